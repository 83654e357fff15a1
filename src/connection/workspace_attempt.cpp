/*
 * Gathers what a connection attempt needs from the JSON settings and checks what can be checked
 * locally. attempt_inputs copies the values out, and check_attempt takes that copy and returns
 * either an opened workspace or a problem with a message for the user. activity_folder works
 * separately, deriving a path from the settings file's location.
 */
#include "connection/workspace_attempt.h"

#include <filesystem>

#include "connection/connection_controller.h"
#include "local_agent/activity_log.h"
#include "local_agent/trust_settings.h"

namespace connection {

namespace json = local_agent::json;

// A missing text setting becomes an empty string. The MCP servers come from the whole config, not
// from the workspace's entry.
AttemptInputs attempt_inputs(const json::Object& entry, const json::Object& config) {
    const auto text = [&entry](std::string_view key) {
        const std::string* value = entry.find_text(key);
        return value != nullptr ? *value : std::string();
    };
    AttemptInputs inputs;
    inputs.server = text("server");
    inputs.token = text("token");
    inputs.workspace = text("workspace");
    inputs.ca_file = text("ca_file");
    inputs.strict = local_agent::read_workspace_trust(entry).strict;
    // Absent or not an array, the list keeps its default.
    if (const json::Value* mcp = config.find("mcp_servers"); mcp != nullptr && mcp->is_array()) {
        inputs.mcp_servers = mcp->as_array();
    }
    return inputs;
}

std::string activity_folder(const std::string& config_file, const json::Object& entry) {
    const std::filesystem::path settings_folder =
        std::filesystem::path(std::u8string(config_file.begin(), config_file.end())).parent_path();
    // Keyed by the workspace's identity, so a rename keeps its history.
    const std::string key = local_agent::activity_folder_name(local_agent::workspace_identity(entry));
    // For /home/a/config.json this is /home/a/activity/ plus the key. Going through u8string keeps
    // the bytes UTF-8 whatever the platform's narrow encoding.
    const std::u8string folder = (settings_folder / "activity" / std::u8string(key.begin(), key.end())).u8string();
    return {folder.begin(), folder.end()};
}

// The token comes first, so without one the folder is not opened. access is filled only on
// success.
AttemptCheck check_attempt(const AttemptInputs& inputs) {
    AttemptCheck check;
    if (inputs.token.empty()) {
        check.problem = AttemptProblem::no_token;
        check.message = "请先填写 Agent Token";
        return check;
    }
    auto access = ConnectionController::open_workspace(inputs.workspace, inputs.strict);
    if (!access) {
        check.problem = AttemptProblem::unusable_folder;
        check.message = "无法访问工作空间:\n" + access.error().message;
        return check;
    }
    check.access = std::move(*access);
    return check;
}

}  // namespace connection
