#pragma once

// The worker's side of asking the user before an action: the question goes to
// the UI thread by post_ui, the worker waits for the answer with a time limit.
// The UI thread never waits for the worker.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "local_agent/access_policy.h"

namespace connection {

enum class ApprovalDecision { allow, deny, allow_all };

// One question. `answer` and `withdrawn` belong to the UI thread.
class ApprovalTicket {
public:
    std::string action;
    std::string subject;                   // the path, or the command
    local_agent::ApprovalRequest request;  // the same, with what a change would do
    // When the worker stops waiting; the box counts down to it.
    std::chrono::steady_clock::time_point deadline;

    // The user's answer; a late one (after the time limit or a disconnect) is ignored.
    void answer(ApprovalDecision decision);
    // Set by whoever shows the question: called on the UI thread when the worker
    // stopped waiting without an answer, so the box can go.
    std::function<void()> on_withdrawn;

private:
    friend class ApprovalGate;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<ApprovalDecision> decision_;
    bool closed_ = false;
};

class ApprovalGate : public std::enable_shared_from_this<ApprovalGate> {
public:
    // Runs on the UI thread for each question; shows it and later calls
    // ticket->answer (or never).
    using Ask = std::function<void(std::shared_ptr<ApprovalTicket> ticket)>;

    explicit ApprovalGate(Ask ask, std::chrono::milliseconds limit = std::chrono::seconds(60));

    // Worker side. Blocks until the answer, the time limit or cancel() (refused).
    local_agent::Approval approve(const local_agent::ApprovalRequest& request);
    bool approve(const std::string& action, const std::string& subject);
    // The Approve of an AccessPolicy that asks through this gate.
    local_agent::AccessPolicy::Approve approver();

    // The connection ended: every question still waiting is refused now.
    // Later questions are asked as usual.
    void cancel();
    // "本次连接内都允许" was chosen.
    bool allows_all() const;

private:
    const Ask ask_;
    const std::chrono::milliseconds limit_;
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;  // bumped by cancel()
    bool allow_all_ = false;
    std::shared_ptr<ApprovalTicket> waiting_;
};

}  // namespace connection
