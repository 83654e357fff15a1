#pragma once

// Where agent tokens live: a per-user secret store addressed by account name.

#include <optional>
#include <string>

#include <QString>

#include "local_agent/result.h"

namespace settings {

// Every call blocks the calling thread until the store has answered; a window
// makes its calls on a thread of their own (ConfigStore::save_config_async).
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The secret under that account, or nullopt when the store holds none there.
    // A locked store may answer nullopt for everything; callers that must tell
    // "empty" from "locked" keep a marker of their own.
    [[nodiscard]] virtual local_agent::Result<std::optional<std::string>> read(const std::string& account) = 0;
    [[nodiscard]] virtual local_agent::Result<void> write(const std::string& account, const std::string& secret) = 0;
    // Removing an account that holds nothing succeeds.
    [[nodiscard]] virtual local_agent::Result<void> remove(const std::string& account) = 0;
};

#ifndef _WIN32
// The platform's store through QtKeychain (Keychain, Secret Service). QtKeychain jobs are asynchronous and belong to
// the application's thread. Called on that thread (a program without windows, the load at start), a call runs a
// local event loop until its job finishes; the loop excludes user input, and timers and posted events still run.
// Called on any other thread (a window's saves, see ConfigStore::save_config_async), the job is started on the
// application's thread, which goes on serving events, and only the calling thread waits. A store that has not
// answered after `timeout_ms` (a locked keyring waiting on an unlock prompt nobody sees) counts as failed.
class KeychainSecretStore final : public SecretStore {
public:
    static constexpr int DEFAULT_TIMEOUT_MS = 60'000;

    explicit KeychainSecretStore(QString service = QStringLiteral("Tarnwick Local Agent"),
                                 int timeout_ms = DEFAULT_TIMEOUT_MS);

    local_agent::Result<std::optional<std::string>> read(const std::string& account) override;
    local_agent::Result<void> write(const std::string& account, const std::string& secret) override;
    local_agent::Result<void> remove(const std::string& account) override;

private:
    QString service_;
    int timeout_ms_;
};
using PlatformSecretStore = KeychainSecretStore;
#else
// The Windows Credential Manager: one generic credential per account, its
// target name "<service>/<account>", the secret as UTF-8 bytes. The calls
// answer at once, so this blocks no longer than a file write.
class CredentialSecretStore final : public SecretStore {
public:
    explicit CredentialSecretStore(QString service = QStringLiteral("Tarnwick Local Agent"));

    local_agent::Result<std::optional<std::string>> read(const std::string& account) override;
    local_agent::Result<void> write(const std::string& account, const std::string& secret) override;
    local_agent::Result<void> remove(const std::string& account) override;

private:
    std::wstring target(const std::string& account) const;

    QString service_;
};
using PlatformSecretStore = CredentialSecretStore;
#endif

}  // namespace settings
