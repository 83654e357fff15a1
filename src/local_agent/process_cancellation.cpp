#include <algorithm>

#include "local_agent/process.h"

namespace local_agent::process {

void Cancellation::cancel() {
    // The lock is held while killing, so no group leaves (and has its id
    // reused) between the look-up and the kill.
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (const std::intptr_t group : groups_) detail::kill_group(group);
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
