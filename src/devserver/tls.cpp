/*
 * Builds the server's TLS configuration from a PEM certificate file and a PEM key file, giving an
 * error result as soon as one of them yields nothing usable.
 */
#include "devserver/tls.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

namespace devserver {

using local_agent::ErrorKind;
using local_agent::make_error;

local_agent::Result<QSslConfiguration> load_server_tls(const QString& cert_path, const QString& key_path) {
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(cert_path, QSsl::Pem);
    // A missing file also gives an empty list, so it gets this same message.
    if (chain.isEmpty())
        return make_error(ErrorKind::invalid_value, "no PEM certificate in " + cert_path.toStdString());

    QFile key_file(key_path);
    if (!key_file.open(QIODevice::ReadOnly))
        return make_error(ErrorKind::io,
                          "cannot read " + key_path.toStdString() + ": " + key_file.errorString().toStdString());
    const QByteArray pem = key_file.readAll();
    QSslKey key;
    // QSslKey must be told the algorithm and is null when the data does not fit it, so each is
    // tried in turn. No passphrase is passed, so an encrypted key stays null.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa}) {
        key = QSslKey(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull()) break;
    }
    if (key.isNull())
        return make_error(ErrorKind::invalid_value,
                          "no unencrypted RSA or EC private key in " + key_path.toStdString());

    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    // Agents do not present certificates.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    return config;
}

}  // namespace devserver
