#pragma once

// A secret store that passes everything to the real one but can be told to
// refuse writes: a store that stops cooperating, at once or in the middle of
// a save.

#include <optional>
#include <string>

#include "local_agent/result.h"
#include "settings/secret_store.h"

namespace test_support {

class RefusingSecretStore final : public settings::SecretStore {
public:
    // Every write fails while on.
    void refuse_writes(bool on) { refuse_all_ = on; }
    // The n-th write from now fails; 0 disarms.
    void refuse_write(int n) { countdown_ = n; }

    local_agent::Result<std::optional<std::string>> read(const std::string& account) override {
        return real_.read(account);
    }
    local_agent::Result<void> write(const std::string& account, const std::string& secret) override {
        if (refuse_all_ || (countdown_ > 0 && --countdown_ == 0)) {
            return local_agent::make_error(local_agent::ErrorKind::permission, "密钥库拒绝写入");
        }
        return real_.write(account, secret);
    }
    local_agent::Result<void> remove(const std::string& account) override { return real_.remove(account); }

private:
    settings::PlatformSecretStore real_;
    bool refuse_all_ = false;
    int countdown_ = 0;
};

}  // namespace test_support
