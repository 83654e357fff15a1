#pragma once

// The application object: the main window, the configuration in memory and
// the screens shown in the window. The main screen lists the workspaces as
// cards and the MCP server entries; the connection screen replaces it while a
// workspace is connected.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QPointer>
#include <QWidget>

#include "connection/approval_gate.h"
#include "desktop/connection_screen.h"
#include "desktop/prompts.h"
#include "desktop/tray.h"
#include "local_agent/json.h"
#include "local_agent/message_handler.h"
#include "settings/config_store.h"

class QCloseEvent;
class QGroupBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace connection {
class ConnectionController;
}

namespace desktop {

class AgentApp;

// A text member of a settings entry, or `missing` when it has none.
QString text_member(const local_agent::json::Object& object, std::string_view key, const QString& missing);

// The one main window. Its close control goes to AgentApp::_on_close, which
// decides whether and when the window goes.
class RootWindow final : public QWidget {
public:
    explicit RootWindow(AgentApp& app);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    AgentApp& app_;
};

class AgentApp {
public:
    // Loads the configuration from `config_file` (ConfigStore::_get_config_path)
    // and builds the window with the main screen; run() shows it. Needs a
    // QApplication.
    explicit AgentApp(std::string config_file);
    // The same with the tokens kept in `secrets` instead of the platform's store.
    AgentApp(std::string config_file, std::unique_ptr<settings::SecretStore> secrets);
    ~AgentApp();
    AgentApp(const AgentApp&) = delete;
    AgentApp& operator=(const AgentApp&) = delete;

    // Shows the window and runs the UI event loop until the window is destroyed.
    int run();
    // Connects the workspace the settings name for the start, if any.
    void auto_connect();
    // At start, over the window: a settings file that could not be read, and
    // where it is kept.
    void report_load_problems();
    // Ends the process after run() has returned, with `code` as its status,
    // waiting for nothing still running: a worker busy with a request (a
    // command may run for minutes) or a connection test blocked on a silent
    // server. A plain return from main would wait for that test's thread pool
    // and then tear down objects those threads still use. Output is flushed
    // first; the settings file and the secret store were written when they
    // changed.
    [[noreturn]] void end_process(int code);

    settings::ConfigStore store;
    // Workspace list changes go through store.append_workspace /
    // replace_workspace / erase_workspace so tokens stay with their entries;
    // then save_or_take_back (editor_dialog.h), which saves off this thread.
    local_agent::json::Object config;

    // Message boxes and the folder chooser; tests put a ScriptedPrompts here.
    Prompts* prompts = &qt_prompts();

    // Widgets; null while their screen is not shown.
    QPointer<RootWindow> root;
    QPointer<QWidget> workspace_frame;  // the cards, inside the scrollable list area
    QPointer<QGroupBox> mcp_frame;
    QPointer<QLabel> main_status;
    QPointer<QLabel> status_label;  // the connection screen's
    QPointer<QPushButton> connect_btn;
    QPointer<LogView> log_text;
    QPointer<QPushButton> disconnect_btn;

private:
    // Declared before the controller, which talks to it until it goes.
    ShownScreenView shown_view_;

public:
    // The connection: attempts on worker threads, automatic reconnection,
    // disconnecting. It holds the shared connection fields (connected,
    // _user_disconnect, _reconnect_count, ws, loop, sandbox, ops).
    std::unique_ptr<connection::ConnectionController> controller;
    // Position in "workspaces" of the workspace on the connection screen.
    std::optional<std::size_t> active_workspace;
    // The tray icon, from the start to the end.
    std::unique_ptr<Tray> tray;
    // Whether the desktop shows a tray now; closing hides the window only then,
    // or it could not come back. Tests put their own answer here.
    std::function<bool()> tray_available;
    // The questions of a workspace whose level is "ask", for this connection.
    std::shared_ptr<connection::ApprovalGate> approval_gate;
    // How long a question waits for the user; tests shorten it.
    std::chrono::milliseconds approval_limit = std::chrono::seconds(60);
    // {settings folder}/activity/{workspace key}
    std::string _activity_folder(const local_agent::json::Object& entry) const;
    // {settings folder}/history/{history key of the workspace folder}
    std::string _history_folder(const std::string& workspace) const;
    // The entry's access level, confinement and activity log on an opened workspace.
    void _apply_trust(const local_agent::json::Object& entry, local_agent::WorkspaceAccess& access);

    // Destroys the current screen. Its widgets go at the next turn of the event
    // loop, so a button may clear the screen it sits on.
    void _clear();
    void _build_main_screen();  // callers follow it with _refresh_list()
    void _build_mcp_section();
    void _refresh_mcp_list();
    void _refresh_list();
    // The card, or null without a list to put it in.
    QWidget* _render_workspace_card(const local_agent::json::Object& entry, int index);

    // Actions of the main screen's controls and the window's close control.
    void _show_add_dialog();
    void _show_edit_dialog(std::optional<int> index);  // no index: add a workspace
    void _delete_workspace(int index);
    void _add_mcp_server();
    // Removes the first MCP entry equal to `entry`, the one its row showed when
    // drawn (a row drawn before a failed save may show one already gone).
    void _remove_mcp_server(const local_agent::json::Object& entry);
    void _connect_workspace(int index);
    void _on_close();
    void _show_settings_dialog();
    // The tray's actions: bring the window back (and a dialog open in front of
    // it), connect a workspace (asking first before it ends the one
    // connected), and end the program as the window's close does.
    void show_window();
    void connect_from_tray(int index);
    // A modal dialog or question in front of the window: shows the window and
    // brings that dialog forward, and says so. False when none is open.
    bool bring_dialog_forward();
    // Ends the program as the window's close does. A save still waiting on
    // the secret store ends first: the window hides, and the program ends
    // once the save's outcome is in.
    void quit();
    bool quit_when_saved = false;

    // The connection screen for `entry`, in its connecting state.
    void _build_connection_screen(const local_agent::json::Object& entry);
    // The back button: disconnects and shows the workspace list again.
    void _disconnect_and_return();

private:
    QPointer<QVBoxLayout> screen_layout_;  // the main screen's column
    QPointer<QWidget> mcp_rows_;           // the rows area inside mcp_frame
    QPointer<QScrollArea> mcp_scroll_;     // around mcp_rows_
    // As high as the rows, up to MCP_ROWS_SHOWN of them; it scrolls beyond.
    void fit_mcp_scroller();
    // The Tab order follows the screen from top to bottom: the cards, the
    // add and settings buttons, then the MCP rows and their add button.
    void order_tabs();
    bool closed_while_connected_ = false;
    // The tokens the secret store answered with, into the entries shown.
    void _take_tokens(const local_agent::json::Object& loaded);
    bool auto_connect_waiting_ = false;  // until the tokens are read
};

}  // namespace desktop
