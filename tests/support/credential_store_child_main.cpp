// A second process for the Credential Manager tests: what one process writes
// must be there for another. Accounts and secrets travel as hex, so neither
// the command line's nor the console's code page touches them.
//   credential_store_child SERVICE read ACCOUNT_HEX        prints the hex, or "missing"
//   credential_store_child SERVICE write ACCOUNT_HEX HEX
//   credential_store_child SERVICE remove ACCOUNT_HEX
#include <QByteArray>
#include <QString>

#include <iostream>
#include <string>

#include "settings/secret_store.h"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    settings::CredentialSecretStore store(QString::fromLocal8Bit(argv[1]));
    const std::string command = argv[2];
    const std::string account = QByteArray::fromHex(argv[3]).toStdString();
    if (command == "read") {
        auto secret = store.read(account);
        if (!secret) {
            std::cerr << secret.error().message << '\n';
            return 1;
        }
        if (!secret->has_value()) {
            std::cout << "missing\n";
        } else {
            std::cout << QByteArray::fromStdString(**secret).toHex().toStdString() << '\n';
        }
        return 0;
    }
    if (command == "write" && argc == 5) {
        auto written = store.write(account, QByteArray::fromHex(argv[4]).toStdString());
        if (!written) std::cerr << written.error().message << '\n';
        return written ? 0 : 1;
    }
    if (command == "remove") {
        auto removed = store.remove(account);
        return removed ? 0 : 1;
    }
    return 2;
}
