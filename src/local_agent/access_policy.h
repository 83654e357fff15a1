#pragma once

// How much a workspace lets the server do. Checked per request before it is
// routed; a refusal is an ordinary error answer, the connection stays.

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

class AccessPolicy {
public:
    // Asks the user about one action; `subject` is what it acts on (see
    // action_subject). Blocks the calling (worker) thread until the
    // answer; true allows. Absent: every question is answered no.
    using Approve = std::function<bool(const std::string& action, const std::string& subject)>;

    explicit AccessPolicy(AccessLevel level, Approve approve = {});

    const AccessLevel level;

    // Nothing when `action` may run; else the refusal (ErrorKind::refusal) with
    // the text the server receives. Judged by the row's reach alone, so a row
    // that does not say it is harmless is refused or asked about.
    [[nodiscard]] Result<void> check(const Action& action, const std::string& subject) const;

private:
    Approve approve_;
};

}  // namespace local_agent
