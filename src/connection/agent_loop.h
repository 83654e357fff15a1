#pragma once

// One connection attempt, from the TCP test to the end of its message loop.
// Split in two: the I/O side, a small state machine on the socket's signals
// with one timer per time limit, runs on the worker thread's event loop and
// never waits for a request (pings, the close handshake, the keep-alive and a
// hang-up are served while a command runs); the execution side runs the
// requests one at a time in arrival order on a thread of its own and hands
// each answer over to the I/O side as it was built. Every ending raises the
// attempt's stop, which everything pending obeys.

#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "connection/connection_events.h"
#include "connection/connection_state.h"
#include "connection/websocket_client.h"
#include "local_agent/command_sandbox.h"
#include "local_agent/json.h"
#include "local_agent/message_handler.h"
#include "local_agent/process.h"

namespace connection {

class ConnectionController;

// Inputs of one attempt, copied when it starts: later edits of the
// configuration do not change an attempt already under way. The attempt's
// worker holds the token from then on and wipes it once the hello is sent or
// the attempt ends, whichever comes first.
struct AttemptInputs {
    std::string server;
    std::string token;
    std::string workspace;  // the path text as configured; may be empty
    local_agent::json::Array mcp_servers;
    // A PEM file of authorities trusted for "wss" besides the system's; empty:
    // the system's alone. Overrides LoopOptions::tls.
    std::string ca_file = std::string();
    // Every path must really lead inside the folder, links resolved. Read when
    // the workspace is opened.
    bool strict = false;
    // How the commands run for the server are confined. Read when the
    // workspace is opened.
    local_agent::CommandSandboxSettings commands = {};
};

// Time limits of an attempt, in milliseconds. Tests shorten them.
struct LoopTimings {
    int tcp_timeout_ms = 8000;
    int open_timeout_ms = 25000;
    int receive_timeout_ms = 10000;
    int ping_interval_ms = 30000;
    int pong_timeout_ms = 20000;  // while idle; a dead peer ends the connection
    int close_timeout_ms = 5000;
};

struct LoopOptions {
    LoopTimings timings;
    // For "wss" only; empty: the system's default (chain and host-name checks
    // against the system trust store).
    std::optional<QSslConfiguration> tls;
};

// Host and port of the TCP test, taken from the URL the way the server's
// operators document it: `wss?://([^:/]+)(?::(\d+))?` at the start of the text.
struct TcpTarget {
    std::string host;
    std::string port_digits;  // empty: the scheme's default
    long long port = 0;
};
TcpTarget tcp_target(const std::string& server);

class AgentLoop;

// How the UI thread reaches the event loop of one attempt's worker. The worker
// clears it before it is destroyed, so a late disconnect queues nothing on a
// freed object.
class LoopHandle {
public:
    // Queues the call on the worker's event loop; false once the worker is gone.
    bool invoke(std::function<void(AgentLoop&)> call);
    // Raises the attempt's stop from this thread: every command it runs or
    // would run ends with all it started, a question to the user is
    // withdrawn, nothing queued starts and nothing more is answered. Needs
    // no event loop, so it acts at once whatever the worker is doing.
    void end_commands() { commands_->cancel(); }

private:
    friend class AgentLoop;
    std::mutex mutex_;
    AgentLoop* worker_ = nullptr;
    const std::shared_ptr<local_agent::process::Cancellation> commands_ =
        std::make_shared<local_agent::process::Cancellation>();
};

class AgentLoop : public QObject {
    Q_OBJECT
public:
    AgentLoop(AttemptId attempt, AttemptInputs inputs, std::shared_ptr<ConnectionState> state,
              QPointer<ConnectionController> controller, LoopOptions options, std::shared_ptr<LoopHandle> handle);
    ~AgentLoop() override;

    // Body of the worker thread (connected to QThread::started).
    void _run_async();
    // On the worker's loop, scheduled by a disconnect: close `ws` (or the
    // worker's own socket) if open, waiting at most the close time-out, then
    // stop the loop. Silent.
    void _shutdown(QPointer<WebSocketClient> ws);

    // Blocking; run on a pool thread. (reachable, error text).
    static std::pair<bool, std::string> _tcp_test(const std::string& host, long long port, int timeout_ms);

    // Workers alive in this process (tests and figures count them).
    static int live_count();

private:
    enum class Stage { testing, opening, awaiting_challenge, awaiting_reply, serving, closing, ended };

    void _agent_loop();
    void _on_tcp_result(bool reachable, const std::string& error);
    void _on_open();
    void _on_socket_error(QAbstractSocket::SocketError error);
    void _on_disconnected();
    void _on_message(std::string_view raw);
    void _on_handshake_message(std::string_view raw);
    void _on_reply(const local_agent::json::Object& reply);
    void _serve(const QByteArray& raw);
    // Execution side: its thread's body, and the hand-over of an answer.
    void _execute();
    local_agent::Result<void> _send(local_agent::MessageBuffer&& message);
    // Every ending: raised before the endings' effects, idempotent.
    void _stop();
    void _stop_executor();
    // Called on the I/O side whenever the unsent bytes change.
    void _on_unsent(qint64 bytes);
    bool _may_read() const;
    void _on_stage_timeout();
    void _on_ping_timer();
    void _on_pong_timeout();

    // Endings. The socket is closed before the handlers' effects are posted.
    void _timed_out();
    void _connection_closed(const std::string& description);
    void _network_error(const std::string& text);
    void _unhandled(const std::string& text, const std::string& kind, const std::string& place);
    void _close_then(std::function<void()> next);
    void _on_closed();
    void _finish();

    std::string _close_description() const;
    void _wipe_token();
    void _pause_keepalive();
    void _resume_keepalive();
    void _guarded(const std::function<void()>& body);
    // Tells the controller, on the UI thread, in the order of the calls.
    void _report(Event event);
    void _log(const std::string& line);

    const AttemptId attempt_;
    AttemptInputs inputs_;
    const std::shared_ptr<ConnectionState> state_;
    const QPointer<ConnectionController> controller_;
    const LoopOptions options_;
    const std::shared_ptr<LoopHandle> handle_;

    Stage stage_ = Stage::testing;
    std::string host_name_;
    WebSocketClient* ws_ = nullptr;
    std::unique_ptr<local_agent::MessageHandler> handler_;

    // Requests received and not yet run, and what the execution side knows of
    // the I/O side's unsent bytes (answers handed over count from the moment
    // they are): it takes no request while they exceed the bound, and the
    // I/O side reads no message while the queue does.
    // Shared with the stop's waker, which may run on any thread at any time.
    struct Queue {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<QByteArray> requests;
        qint64 bytes = 0;
        bool quit = false;
        bool reading_held = false;  // the I/O side stopped reading for the queue
        qint64 unsent = 0;          // in the socket's queue
        qint64 handed_over = 0;     // posted to the I/O side, not yet queued there
    };
    const std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
    std::uint64_t stop_waker_ = 0;
    std::thread executor_;
    std::string socket_error_;  // last error text of the open socket
    std::string own_close_reason_;
    std::function<void()> after_close_;
    QTimer stage_timer_;
    QTimer ping_timer_;
    QTimer pong_timer_;
    QTimer close_timer_;
};

}  // namespace connection
