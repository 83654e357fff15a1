#include "connection/tls_trust.h"

#include <QFile>
#include <QSslCertificate>

namespace connection {

local_agent::Result<QSslConfiguration> tls_with_ca_file(const std::string& pem_path) {
    QFile file(QString::fromStdString(pem_path));
    if (!file.open(QIODevice::ReadOnly)) {
        return local_agent::make_error(local_agent::ErrorKind::io,
                                       "无法读取 CA 证书文件: " + pem_path + ": " + file.errorString().toStdString());
    }
    // Bounded: a certificate bundle is some hundred kilobytes at most.
    const QList<QSslCertificate> added = QSslCertificate::fromData(file.read(16 * 1024 * 1024), QSsl::Pem);
    if (added.isEmpty()) {
        return local_agent::make_error(local_agent::ErrorKind::invalid_value,
                                       "CA 证书文件中没有 PEM 证书: " + pem_path);
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // The system's list is named explicitly: a configuration whose list was
    // changed no longer loads the system's authorities on demand.
    QList<QSslCertificate> trusted = QSslConfiguration::systemCaCertificates();
    trusted += added;
    config.setCaCertificates(trusted);
    return config;
}

}  // namespace connection
