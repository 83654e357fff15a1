#pragma once

// Trust for "wss" connections to servers whose certificates come from a
// private certificate authority.

#include <QSslConfiguration>

#include <string>

#include "local_agent/result.h"

namespace connection {

// The system's trusted authorities plus every certificate of a PEM file (one
// or more), for one connection; chain and host-name checks are unchanged.
// Fails with a text for the user when the file cannot be read or holds no
// certificate.
[[nodiscard]] local_agent::Result<QSslConfiguration> tls_with_ca_file(const std::string& pem_path);

}  // namespace connection
