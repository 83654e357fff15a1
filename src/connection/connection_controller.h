#pragma once

// Starts connection attempts, reconnects automatically after failures
// (2000 ms after the failure it announces the next attempt, 5000 ms later it
// starts it, at most 10 times in a row), retries, disconnects. Lives on the UI
// thread; every attempt runs on a worker thread of its own (AgentLoop).
//
// Used by the desktop window, which owns one together with its connection
// screen, and by the headless agent.

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

#include "connection/agent_loop.h"
#include "connection/connection_state.h"
#include "connection/connection_view.h"
#include "connection/post_ui.h"
#include "local_agent/message_handler.h"
#include "local_agent/result.h"

namespace connection {

struct ControllerOptions {
    int reconnect_announce_ms = 2000;  // failure → "🔄 将在 5 秒后自动重连..."
    int reconnect_start_ms = 5000;     // announcement → next attempt
    LoopOptions loop;
};

inline constexpr int MAX_AUTO_RECONNECTS = 10;

class ConnectionController : public QObject {
    Q_OBJECT

    // First, so the reference fields below can bind to it.
    const std::shared_ptr<ConnectionState> state_;

public:
    // Reads the inputs of an attempt again at every start (a retry takes the
    // entry and the MCP entries as they are then).
    using InputsSource = std::function<AttemptInputs()>;

    explicit ConnectionController(ControllerOptions options = {}, QObject* parent = nullptr);
    ~ConnectionController() override;
    ConnectionController(const ConnectionController&) = delete;
    ConnectionController& operator=(const ConnectionController&) = delete;

    // The screen that shows attempts; may be replaced or cleared at any time.
    void set_view(ConnectionView* view) { view_ = view; }
    ConnectionView* view() const { return view_; }

    // Sandbox and operations for a configured folder: both absent for an empty
    // path or one that is not an existing folder (requests are then refused),
    // an error when the folder exists but cannot be used.
    // `strict`: links are resolved and must lead inside the folder.
    [[nodiscard]] static local_agent::Result<local_agent::WorkspaceAccess> open_workspace(const std::string& path,
                                                                                          bool strict = false);

    // A connect from the list, after the caller's checks (token present,
    // workspace opened) and with the screen in its connecting state: resets
    // the flags, keeps the workspace for every attempt of this session, logs
    // "正在连接 {server} ..." and starts an attempt.
    void _connect_workspace(InputsSource inputs, local_agent::WorkspaceAccess workspace);
    void _retry_connect(bool manual = true);
    void _schedule_auto_reconnect(AttemptId attempt);
    void _auto_reconnect();
    // Never waits for the worker: its shutdown is queued on the worker's loop.
    void _disconnect();
    // After a disconnect on the way back to the list: ws, loop, sandbox and ops
    // become absent.
    void _release();

    // Runs a worker's view effect on the UI thread, only while its attempt is
    // current and a view is set.
    void _apply(AttemptId attempt, const std::function<void(ConnectionController&, ConnectionView&)>& effect);
    // Posted by a worker after its socket has closed.
    void _attempt_finished(AttemptId attempt, bool refused);
    // The action of the connect button after a failure.
    std::function<void()> retry_action();

    // Shared with the workers; see ConnectionState.
    std::atomic<bool>& connected;
    std::atomic<bool>& _user_disconnect;
    std::atomic<int>& _reconnect_count;

    AttemptId current_attempt() const;
    // An automatic reconnection is pending (the 2000 ms or the 5000 ms timer).
    bool reconnect_pending() const { return _reconnect_after_id != 0; }

Q_SIGNALS:
    // A registration the server refused; its socket has closed. No retry follows.
    void registration_refused();
    // The eleventh automatic reconnection of a series gave up.
    void reconnect_limit_reached();

private:
    void _start_attempt(AttemptInputs inputs);
    void _cancel_reconnect();

    const ControllerOptions options_;
    ConnectionView* view_ = nullptr;
    InputsSource inputs_;
    std::shared_ptr<LoopHandle> loop;
    UiTimerId _reconnect_after_id = 0;  // 0: none pending
    AttemptId last_attempt_ = 0;
};

}  // namespace connection
