#include <algorithm>

#include "local_agent/process.h"

namespace local_agent::process {

namespace {
thread_local Cancellation* current = nullptr;
}  // namespace

void Cancellation::cancel() {
    std::map<std::uint64_t, std::function<void()>> wakers;
    {
        // The lock is held while killing, so no group leaves (and has its id
        // reused) between the look-up and the kill.
        std::lock_guard lock(mutex_);
        if (!cancelled_) wakers.swap(wakers_);
        cancelled_ = true;
        for (const std::intptr_t group : groups_) detail::kill_group(group);
        for (const std::intptr_t keeper : keepers_) detail::end_keeper(keeper);
        keepers_.clear();
    }
    // Outside the lock: a waker may take locks of its own.
    for (auto& [id, wake] : wakers) wake();
}

Cancellation::~Cancellation() {
    for (const std::intptr_t keeper : keepers_) detail::release_keeper(keeper);
}

void Cancellation::adopt(std::intptr_t keeper) {
    std::lock_guard lock(mutex_);
    if (cancelled_) {
        detail::end_keeper(keeper);
        return;
    }
    // Keepers whose processes have all ended are let go, so a long
    // connection running many commands holds only the live ones.
    keepers_.erase(std::remove_if(keepers_.begin(), keepers_.end(),
                                  [](std::intptr_t held) {
                                      if (!detail::keeper_done(held)) return false;
                                      detail::release_keeper(held);
                                      return true;
                                  }),
                   keepers_.end());
    keepers_.push_back(keeper);
}

std::uint64_t Cancellation::add_waker(std::function<void()> wake) {
    std::unique_lock lock(mutex_);
    const std::uint64_t id = ++next_waker_;
    if (cancelled_) {
        lock.unlock();
        wake();
        return id;
    }
    wakers_.emplace(id, std::move(wake));
    return id;
}

void Cancellation::remove_waker(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    wakers_.erase(id);
}

StopScope::StopScope(Cancellation* stop) : previous_(current) {
    current = stop;
}

StopScope::~StopScope() {
    current = previous_;
}

Cancellation* current_stop() {
    return current;
}

bool stop_requested() {
    return current != nullptr && current->cancelled();
}

bool Cancellation::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void Cancellation::enter(std::intptr_t group) {
    std::lock_guard lock(mutex_);
    groups_.push_back(group);
    if (cancelled_) detail::kill_group(group);
}

void Cancellation::leave(std::intptr_t group) {
    std::lock_guard lock(mutex_);
    groups_.erase(std::remove(groups_.begin(), groups_.end(), group), groups_.end());
}

}  // namespace local_agent::process
