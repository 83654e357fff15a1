#pragma once

// The program's own choices, kept in the top-level "settings" object of the
// configuration beside "workspaces" and "mcp_servers":
//   "keep_in_tray"  (bool)   closing the window hides it to the tray
//   "start_at_login" (bool)  the platform starts the program at login
//   "auto_connect"  (text)   identity (ConfigStore::workspace_id) of the workspace
//                            connected at start; a name in older files; absent: none
//   "retry_forever" (bool)   after the 10 automatic reconnections, go on with a
//                            growing delay instead of giving up ("一直重连")
// A file without the object, or with members of other kinds, reads as the
// defaults (all off); members this program does not know are kept on write.

#include <optional>
#include <string>

#include "local_agent/json.h"

namespace settings {

struct AppSettings {
    bool keep_in_tray = false;
    bool start_at_login = false;
    std::optional<std::string> auto_connect;
    bool retry_forever = false;

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

AppSettings read_app_settings(const local_agent::json::Object& config);
// Stores `values` in the configuration's "settings" object, creating it when
// missing (or replacing a member of another kind); save_config follows.
void write_app_settings(local_agent::json::Object& config, const AppSettings& values);

}  // namespace settings
