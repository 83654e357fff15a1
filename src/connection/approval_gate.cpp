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
    return [gate = shared_from_this()](const local_agent::ApprovalRequest& request) { return gate->approve(request); };
}

bool ApprovalGate::allows_all() const {
    std::lock_guard lock(mutex_);
    return allow_all_;
}

bool ApprovalGate::approve(const std::string& action, const std::string& subject) {
    return approve(local_agent::ApprovalRequest{action, subject, std::nullopt, std::nullopt, std::nullopt}) ==
           local_agent::Approval::allowed;
}

local_agent::Approval ApprovalGate::approve(const local_agent::ApprovalRequest& request) {
    auto ticket = std::make_shared<ApprovalTicket>();
    ticket->action = request.action;
    ticket->subject = request.subject;
    ticket->request = request;
    ticket->deadline = std::chrono::steady_clock::now() + limit_;
    std::uint64_t generation = 0;
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        if (allow_all_) return local_agent::Approval::allowed;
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
        ticket->changed_.wait_until(lock, ticket->deadline,
                                    [&] { return ticket->decision_.has_value() || ticket->closed_; });
        if (ticket->decision_) {
            decided = true;
            decision = *ticket->decision_;
        }
        cancelled = ticket->closed_;
        ticket->closed_ = true;
    }
    if (stop != nullptr) {
        stop->remove_waker(waker);
        // An answer that came with the end is too late.
        if (stop->cancelled()) {
            decided = false;
            cancelled = true;
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (waiting_ == ticket) waiting_.reset();
        if (generation != generation_) {
            decided = false;
            cancelled = true;
        }
        if (decided && decision == ApprovalDecision::allow_all) allow_all_ = true;
    }
    if (!decided) {
        if (!ended_before) {
            post_ui(0, [ticket] {
                if (ticket->on_withdrawn) ticket->on_withdrawn();
            });
        }
        // Ended by the connection's end, or by nobody answering in time.
        return cancelled ? local_agent::Approval::refused : local_agent::Approval::timed_out;
    }
    return decision != ApprovalDecision::deny ? local_agent::Approval::allowed : local_agent::Approval::refused;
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
