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
        wait_while(hold_reads_);
        return real_.read(account);
    }
    // Writes (reads) wait from now on until hold_writes(false) (hold_reads(false)).
    void hold_writes(bool on) { set(hold_, on); }
    void hold_reads(bool on) { set(hold_reads_, on); }
    // Calls now waiting in one of them.
    int held() const { return waiting_; }

    local_agent::Result<void> write(const std::string& account, const std::string& secret) override {
        wait_while(hold_);
        if (refuse_all_ || (countdown_ > 0 && --countdown_ == 0)) {
            return local_agent::make_error(local_agent::ErrorKind::permission, "密钥库拒绝写入");
        }
        return real_.write(account, secret);
    }
    local_agent::Result<void> remove(const std::string& account) override { return real_.remove(account); }

private:
    void set(bool& flag, bool on) {
        const std::lock_guard lock(mutex_);
        flag = on;
        released_.notify_all();
    }
    void wait_while(const bool& flag) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        released_.wait(lock, [&flag] { return !flag; });
        --waiting_;
    }

    settings::PlatformSecretStore real_;
    // Set by the test, read on the thread the window saves on.
    std::atomic<bool> refuse_all_ = false;
    std::atomic<int> countdown_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
    bool hold_ = false;
    bool hold_reads_ = false;
    std::atomic<int> waiting_ = 0;
};

// Holds a store's writes or reads while it lives, so a test that stops early
// leaves no call waiting; release() lets them go at once and forgets a store
// that may be gone afterwards.
class StoreHold {
public:
    enum class What { writes, reads };
    StoreHold(RefusingSecretStore* store, What what) : store_(store), what_(what) { set(true); }
    ~StoreHold() {
        if (store_ != nullptr) set(false);
    }
    StoreHold(const StoreHold&) = delete;
    StoreHold& operator=(const StoreHold&) = delete;

    void release() {
        set(false);
        store_ = nullptr;
    }

private:
    void set(bool on) {
        if (what_ == What::writes) {
            store_->hold_writes(on);
        } else {
            store_->hold_reads(on);
        }
    }

    RefusingSecretStore* store_;
    What what_;
};

}  // namespace test_support
