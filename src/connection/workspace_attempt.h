#pragma once

// A saved workspace as a connection attempt: what the window's card and the
// headless agent's `connect` both do before the first attempt.

#include <string>

#include "connection/agent_loop.h"
#include "local_agent/json.h"
#include "local_agent/message_handler.h"

namespace connection {

// The inputs of an attempt for `entry` of the settings, with the MCP entries
// of the whole configuration `config`. Missing or non-text members are empty.
AttemptInputs attempt_inputs(const local_agent::json::Object& entry, const local_agent::json::Object& config);

// Where the activity record of workspace `entry` lives: "activity/{key}" beside
// the settings file `config_file`, for the window and the headless agent alike.
std::string activity_folder(const std::string& config_file, const local_agent::json::Object& entry);

enum class AttemptProblem { none, no_token, unusable_folder };

struct AttemptCheck {
    AttemptProblem problem = AttemptProblem::none;
    std::string message;  // the text to show when there is a problem
    local_agent::WorkspaceAccess access;
};

// Refuses an attempt without a token or with a folder that cannot be used; an
// empty folder is allowed (the requests then have no workspace).
AttemptCheck check_attempt(const AttemptInputs& inputs);

}  // namespace connection
