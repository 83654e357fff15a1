#pragma once

// How much a workspace lets the server do. Checked per request before it is
// routed; a refusal is an ordinary error answer, the connection stays.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local_agent/result.h"

namespace local_agent {

enum class AccessLevel {
    full,   // everything (also what a workspace without a level gets)
    files,  // everything but run_command
    read,   // read_file, list_dir, search_files, file_info, workspace_info
    ask,    // everything; run_command, write_file and delete_file need the user's yes
};

// "full", "files", "read", "ask"; nullopt for anything else.
std::optional<AccessLevel> parse_access_level(std::string_view text);
std::string_view access_level_name(AccessLevel level);

class AccessPolicy {
public:
    // Asks the user about one action; `subject` is its path or, for
    // run_command, the command. Blocks the calling (worker) thread until the
    // answer; true allows. Absent: every question is answered no.
    using Approve = std::function<bool(const std::string& action, const std::string& subject)>;

    explicit AccessPolicy(AccessLevel level, Approve approve = {});

    const AccessLevel level;

    // Nothing when `action` may run; else the refusal (ErrorKind::refusal) with
    // the text the server receives. Actions this agent does not know pass, so
    // they get the router's own answer.
    [[nodiscard]] Result<void> check(const std::string& action, const std::string& subject) const;

private:
    Approve approve_;
};

}  // namespace local_agent
