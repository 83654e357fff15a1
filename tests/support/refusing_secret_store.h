#pragma once

// A secret store that passes everything to the real one but can be told to
// refuse writes (a store that stops cooperating, at once or in the middle of
// a save) or to hold them until released (a store that answers late or, for
// as long as the test likes, never).

#include <atomic>
#include <condition_variable>
#include <mutex>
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
    // Writes wait from now on until hold_writes(false).
    void hold_writes(bool on) {
        const std::lock_guard lock(mutex_);
        hold_ = on;
        released_.notify_all();
    }
    // Writes now waiting in hold_writes.
    int held() const { return waiting_; }

    local_agent::Result<void> write(const std::string& account, const std::string& secret) override {
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            released_.wait(lock, [this] { return !hold_; });
            --waiting_;
        }
        if (refuse_all_ || (countdown_ > 0 && --countdown_ == 0)) {
            return local_agent::make_error(local_agent::ErrorKind::permission, "密钥库拒绝写入");
        }
        return real_.write(account, secret);
    }
    local_agent::Result<void> remove(const std::string& account) override { return real_.remove(account); }

private:
    settings::PlatformSecretStore real_;
    // Set by the test, read on the thread the window saves on.
    std::atomic<bool> refuse_all_ = false;
    std::atomic<int> countdown_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
    bool hold_ = false;
    std::atomic<int> waiting_ = 0;
};

}  // namespace test_support
