#pragma once

// Trust for "wss" connections to servers whose certificates come from a
// private certificate authority.

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

#include <string>

#include "local_agent/result.h"

namespace connection {

// The system's trusted authorities plus every certificate of a PEM file (one
// or more), for one connection; chain and host-name checks are unchanged.
// Fails with a text for the user when the file cannot be read or holds no
// certificate.
[[nodiscard]] local_agent::Result<QSslConfiguration> tls_with_ca_file(const std::string& pem_path);

// Whether `certificate` is for `host` (a name or an IP address) by RFC 6125:
// when it has DNS or IP alternative names only those count and the subject is
// never consulted; without any, its common name is. Wildcards only as a whole
// left-most label.
bool certificate_names_host(const QSslCertificate& certificate, const QString& host);

}  // namespace connection
