// Connecting a workspace, and closing the window. Connecting is still to come:
// the card's connect button leads here and nothing happens yet.

#include "agent_gui/widgets/agent_app.h"

namespace agent_gui {

void AgentApp::_connect_workspace(int) {}

void AgentApp::_on_close() {
    if (!root) return;
    // Called from the window's own close event, so the window goes once that
    // event has been handled; run() returns when it is destroyed.
    root->hide();
    root->deleteLater();
}

}  // namespace agent_gui
