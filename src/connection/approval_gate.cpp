#include "connection/approval_gate.h"

#include "connection/post_ui.h"
#include "local_agent/process.h"

namespace connection {

void ApprovalTicket::answer(ApprovalDecision decision) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || decision_) return;
        decision_ = decision;
    }
    changed_.notify_all();
}

ApprovalGate::ApprovalGate(Ask ask, std::chrono::milliseconds limit) : ask_(std::move(ask)), limit_(limit) {}

local_agent::AccessPolicy::Approve ApprovalGate::approver() {
    return [gate = shared_from_this()](const std::string& action, const std::string& subject) {
        return gate->approve(action, subject);
    };
}

bool ApprovalGate::allows_all() const {
    std::lock_guard lock(mutex_);
    return allow_all_;
}

bool ApprovalGate::approve(const std::string& action, const std::string& subject) {
    auto ticket = std::make_shared<ApprovalTicket>();
    ticket->action = action;
    ticket->subject = subject;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (allow_all_) return true;
        generation = generation_;
        waiting_ = ticket;
    }
    // The end of the connection the request came on withdraws the question
    // at once, whoever notices the end first.
    local_agent::process::Cancellation* stop = local_agent::process::current_stop();
    const std::uint64_t waker = stop == nullptr ? 0 : stop->add_waker([ticket] {
        {
            std::lock_guard lock(ticket->mutex_);
            ticket->closed_ = true;
        }
        ticket->changed_.notify_all();
    });
    const bool ended_before = stop != nullptr && stop->cancelled();
    if (!ended_before) post_ui(0, [ask = ask_, ticket] { ask(ticket); });

    ApprovalDecision decision = ApprovalDecision::deny;
    bool decided = false;
    {
        std::unique_lock lock(ticket->mutex_);
        // cancel() and the stop wake the ticket through its own condition.
        ticket->changed_.wait_for(lock, limit_, [&] { return ticket->decision_.has_value() || ticket->closed_; });
        if (ticket->decision_) {
            decided = true;
            decision = *ticket->decision_;
        }
        ticket->closed_ = true;
    }
    if (stop != nullptr) {
        stop->remove_waker(waker);
        // An answer that came with the end is too late.
        if (stop->cancelled()) decided = false;
    }
    {
        std::lock_guard lock(mutex_);
        if (waiting_ == ticket) waiting_.reset();
        if (generation != generation_) decided = false;
        if (decided && decision == ApprovalDecision::allow_all) allow_all_ = true;
    }
    if (!decided) {
        if (!ended_before) {
            post_ui(0, [ticket] {
                if (ticket->on_withdrawn) ticket->on_withdrawn();
            });
        }
        return false;
    }
    return decision != ApprovalDecision::deny;
}

void ApprovalGate::cancel() {
    std::shared_ptr<ApprovalTicket> waiting;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        allow_all_ = false;
        waiting = waiting_;
    }
    if (!waiting) return;
    {
        std::lock_guard lock(waiting->mutex_);
        waiting->closed_ = true;
    }
    waiting->changed_.notify_all();
}

}  // namespace connection
