#pragma once

// How much a workspace lets the server do. Checked per request before it is
// routed; a refusal is an ordinary error answer, the connection stays.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local_agent/actions.h"
#include "local_agent/result.h"

namespace local_agent {

enum class AccessLevel {
    full,   // everything (also what a workspace without a level gets)
    files,  // everything but actions that run code
    read,   // only the actions the table marks harmless
    ask,    // everything; an action not marked harmless needs the user's yes
};

// "full", "files", "read", "ask"; nullopt for anything else.
std::optional<AccessLevel> parse_access_level(std::string_view text);
std::string_view access_level_name(AccessLevel level);

// One question to the user, with what a person needs to judge it.
struct ApprovalRequest {
    std::string action;
    std::string subject;                 // its path or, for run_command, the command
    std::optional<std::string> content;  // write_file: the new content
    std::optional<std::string> current;  // write_file over a small text file: its text now
    std::optional<std::uint64_t> size;   // write_file, delete_file: the existing file's size
};

enum class Approval { allowed, refused, timed_out };

class AccessPolicy {
public:
    // Asks the user about one action; the request's subject is what it acts
    // on (see action_subject). Blocks the calling (worker) thread until the
    // answer or the time limit. Absent: every question is answered no.
    using Approve = std::function<Approval(const ApprovalRequest& request)>;

    explicit AccessPolicy(AccessLevel level, Approve approve = {});

    const AccessLevel level;

    // Nothing when `action` may run; else the refusal (ErrorKind::refusal) with
    // the text the server receives. Judged by the row's reach alone, so a row
    // that does not say it is harmless is refused or asked about.
    [[nodiscard]] Result<void> check(const Action& action, const std::string& subject) const;
    // The same with what the question shows beside the subject.
    [[nodiscard]] Result<void> check(const Action& action, const ApprovalRequest& request) const;
    // Whether `action` would be put to the user (so the caller can gather what
    // the question shows before checking).
    bool asks(const Action& action) const;

private:
    Approve approve_;
};

}  // namespace local_agent
