// Changes to the configuration made from the main screen: the workspace
// dialog, deleting a workspace, the MCP dialog and removing an MCP entry.
// The main screen's buttons already lead here; the dialogs are still to come,
// so for now nothing happens.

#include "agent_gui/widgets/agent_app.h"

namespace agent_gui {

void AgentApp::_show_add_dialog() {
    _show_edit_dialog(std::nullopt);
}

void AgentApp::_show_edit_dialog(std::optional<int>) {}

void AgentApp::_delete_workspace(int) {}

void AgentApp::_add_mcp_server() {}

void AgentApp::_remove_mcp_server(const local_agent::json::Object&) {}

}  // namespace agent_gui
