#include "connection/tls_trust.h"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QUrl>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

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

bool certificate_names_host(const QSslCertificate& certificate, const QString& host) {
    const QByteArray der = certificate.toDer();
    const auto* data = reinterpret_cast<const unsigned char*>(der.constData());
    const std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &data, der.size()), &X509_free);
    if (!x509 || host.isEmpty()) return false;
    const auto names = certificate.subjectAlternativeNames();
    const bool has_alternatives = names.contains(QSsl::DnsEntry) || names.contains(QSsl::IpAddressEntry);
    unsigned flags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
    // An IP alternative name alone must stop the common name too; OpenSSL
    // itself lets only DNS names do that.
    if (has_alternatives) flags |= X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;
    QString bare = host;
    if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']'))) bare = bare.mid(1, bare.size() - 2);
    if (QHostAddress address; address.setAddress(bare)) {
        const QByteArray text = address.toString().toLatin1();
        return X509_check_ip_asc(x509.get(), text.constData(), flags) == 1;
    }
    const QByteArray name = QUrl::toAce(bare);
    if (name.isEmpty()) return false;
    return X509_check_host(x509.get(), name.constData(), static_cast<std::size_t>(name.size()), flags, nullptr) == 1;
}

}  // namespace connection
