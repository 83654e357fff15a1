// Changes to the configuration made from the main screen: the workspace
// dialog, deleting a workspace, the MCP dialog and removing an MCP entry.
//
// Every change is made in memory, then saved whole. When the save fails the
// change is taken back in memory too and the error box says why, so the
// screen, the configuration in memory and the file never disagree: a card
// always acts on the workspace it shows, and a dialog left open after a failed
// save can be saved again without adding a second entry.

#include <optional>

#include "desktop/agent_app.h"
#include "desktop/editor_dialog.h"
#include "desktop/mcp_dialog.h"
#include "desktop/settings_dialog.h"
#include "desktop/workspace_dialog.h"

namespace desktop {

namespace json = local_agent::json;

void AgentApp::_show_add_dialog() {
    _show_edit_dialog(std::nullopt);
}

void AgentApp::_show_edit_dialog(std::optional<int> index) {
    if (!root) return;
    json::Object prefill;
    if (index) {
        const json::Value* list = config.find("workspaces");
        if (list == nullptr || !list->is_array() || position(*index) >= list->as_array().size()) return;
        const json::Value& entry = list->as_array()[position(*index)];
        if (entry.is_object()) prefill = entry.as_object();
    }
    (new WorkspaceDialog(*this, index, prefill))->show();
}

void AgentApp::_show_settings_dialog() {
    if (!root) return;
    (new SettingsDialog(*this))->show();
}

void AgentApp::_delete_workspace(int index) {
    if (!root) return;
    if (!prompts->question(root, QStringLiteral("确认"), QStringLiteral("删除这个工作区配置？"))) return;
    const settings::ConfigStore::Checkpoint before = store.checkpoint(config);
    save_or_take_back(*this, root, before, store.erase_workspace(config, position(index)), [this](bool saved) {
        if (saved) _refresh_list();
    });
}

void AgentApp::_add_mcp_server() {
    if (!root) return;
    (new McpDialog(*this))->show();
}

void AgentApp::_remove_mcp_server(const json::Object& entry) {
    if (!root) return;
    const settings::ConfigStore::Checkpoint before = store.checkpoint(config);
    if (!settings::ConfigStore::remove_mcp_server(config, entry)) return;  // already gone: nothing to save or redraw
    save_or_take_back(*this, root, before, {}, [this](bool saved) {
        if (saved) _refresh_mcp_list();
    });
}

}  // namespace desktop
