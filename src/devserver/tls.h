#pragma once

#include <QSslConfiguration>
#include <QString>

#include "local_agent/result.h"

namespace devserver {

// A server-side TLS configuration from PEM files: the certificate file may
// hold the chain after the server's own certificate; the key is RSA or EC.
local_agent::Result<QSslConfiguration> load_server_tls(const QString& cert_path, const QString& key_path);

}  // namespace devserver
