#pragma once

// Starts connection attempts, reconnects automatically after failures
// (2000 ms after the failure it announces the next attempt, 5000 ms later it
// starts it, at most 10 times in a row; when told to retry forever, further
// attempts follow with a growing, jittered delay), retries, disconnects.
// Lives on the UI thread; every attempt runs on a worker thread of its own
// (AgentLoop), which reports to it through events.
//
// Used by the desktop window, which owns one together with its connection
// screen, and by the headless agent.

#include <QDateTime>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

#include "connection/agent_loop.h"
#include "connection/connection_events.h"
#include "connection/connection_presenter.h"
#include "connection/connection_state.h"
#include "connection/connection_view.h"
#include "connection/post_ui.h"
#include "local_agent/message_handler.h"
#include "local_agent/result.h"

namespace connection {

// The delays after a series of automatic reconnections has failed, for
// unattended use: `first_ms` doubled for each further attempt up to `max_ms`,
// then scaled by a random factor in [1 - jitter, 1 + jitter), so that many
// agents cut off together do not come back together.
struct Backoff {
    qint64 first_ms = 10000;
    qint64 max_ms = 300000;
    double jitter = 0.5;
};
// The delay before the `k`-th attempt beyond the series (k from 1); `random`
// in [0, 1).
qint64 backoff_delay_ms(const Backoff& backoff, int k, double random);

struct ControllerOptions {
    // Tests shorten the timers; the lines keep naming the usual delays.
    int reconnect_announce_ms = RECONNECT_ANNOUNCE_MS;  // failure → "🔄 将在 5 秒后自动重连..."
    int reconnect_start_ms = RECONNECT_START_MS;        // announcement → next attempt
    LoopOptions loop;
    // After the series, go on with the backoff instead of giving up.
    bool retry_forever = false;
    Backoff backoff = {};
    Surface surface = Surface::window;
    // The wall clock the next attempt's time is shown in, and the source of
    // the jitter; empty: the system's.
    std::function<QDateTime()> clock = {};
    std::function<double()> random = {};
};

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

    // A worker's report, on the UI thread: shown, and acted on, only while its
    // attempt is current.
    void _on_event(AttemptId attempt, const Event& event);
    // The action of the connect button after a failure.
    std::function<void()> retry_action();
    // Read at the next failure; the window sets it from its settings.
    void set_retry_forever(bool on) { retry_forever_ = on; }
    bool retry_forever() const { return retry_forever_; }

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
    // A failure that retrying would not mend (an untrusted certificate) is
    // not retried automatically; the user has to act first.
    void failure_not_retried();

private:
    void _start_attempt(AttemptInputs inputs);
    void _cancel_reconnect();
    void _show(const Event& event);
    // Shows the event after what the workers have posted so far.
    void _show_later(Event event);

    const ControllerOptions options_;
    bool retry_forever_ = false;
    ConnectionView* view_ = nullptr;
    InputsSource inputs_;
    std::shared_ptr<LoopHandle> loop;
    UiTimerId _reconnect_after_id = 0;  // 0: none pending
    AttemptId last_attempt_ = 0;
};

}  // namespace connection
