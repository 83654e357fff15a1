#include "connection/connection_controller.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <cmath>

#include "local_agent/command_sandbox.h"

namespace connection {

ConnectionController::ConnectionController(ControllerOptions options, QObject* parent)
    : QObject(parent),
      state_(std::make_shared<ConnectionState>()),
      connected(state_->connected),
      _user_disconnect(state_->_user_disconnect),
      _reconnect_count(state_->_reconnect_count),
      options_(std::move(options)),
      retry_forever_(options_.retry_forever) {}

// The worker may outlive this object: it shares ownership of the state and reaches the controller
// only through a QPointer, which is null from then on.
ConnectionController::~ConnectionController() {
    // Like a disconnect without a screen: a worker still running ends quietly.
    _cancel_reconnect();
    {
        std::lock_guard lock(state_->attempt_mutex);
        // Numbers start at 1, so 0 matches no attempt that was ever started.
        state_->current_attempt = 0;
        state_->_user_disconnect = true;
        state_->connected = false;
    }
    if (loop) {
        loop->end_commands();
        QPointer<WebSocketClient> ws;
        {
            std::lock_guard lock(state_->ws_mutex);
            ws = state_->ws;
        }
        (void)loop->invoke([ws](AgentLoop& worker) { worker._shutdown(ws); });
    }
}

qint64 backoff_delay_ms(const Backoff& backoff, int k, double random) {
    qint64 base = std::max<qint64>(backoff.first_ms, 1);
    for (int i = 1; i < k && base < backoff.max_ms; ++i) base *= 2;
    base = std::min(base, std::max<qint64>(backoff.max_ms, 1));
    const double jitter = std::clamp(backoff.jitter, 0.0, 1.0);
    const double factor = 1.0 - jitter + 2.0 * jitter * std::clamp(random, 0.0, 1.0);
    return std::max<qint64>(1, std::llround(static_cast<double>(base) * factor));
}

local_agent::Result<local_agent::WorkspaceAccess> ConnectionController::open_workspace(const std::string& path,
                                                                                       bool strict) {
    if (path.empty() || !QFileInfo(QString::fromStdString(path)).isDir()) return local_agent::WorkspaceAccess{};
    auto sandbox = local_agent::Sandbox::create(path, strict);
    if (!sandbox) return sandbox.error();
    local_agent::WorkspaceAccess access;
    access.sandbox = *sandbox;
    access.ops = std::make_shared<const local_agent::FileOperations>(access.sandbox);
    return access;
}

AttemptId ConnectionController::current_attempt() const {
    std::lock_guard lock(state_->attempt_mutex);
    return state_->current_attempt;
}

// A button may keep this action after the controller is gone; the QPointer then turns the click
// into a no-op.
std::function<void()> ConnectionController::retry_action() {
    return [self = QPointer<ConnectionController>(this)] {
        if (self) self->_retry_connect(true);
    };
}

void ConnectionController::_show(const Event& event) {
    if (view_ != nullptr) present(event, options_.surface, *view_, retry_action());
}

void ConnectionController::_show_later(Event event) {
    post_ui(0, this, [this, attempt = current_attempt(), event = std::move(event)] {
        if (attempt == current_attempt()) _show(event);
    });
}

void ConnectionController::_on_event(AttemptId attempt, const Event& event) {
    if (attempt != current_attempt()) return;
    _show(event);
    if (const auto* failed = std::get_if<event::Failed>(&event)) {
        // An authority the system does not trust stays untrusted until someone
        // adds it: ten identical failures would only bury the next step. Left
        // unattended, the agent keeps trying (the server may change its
        // certificate).
        if (failed->reason == event::Reason::certificate && !retry_forever_) {
            Q_EMIT failure_not_retried();
            return;
        }
        _schedule_auto_reconnect(attempt);
    } else if (std::holds_alternative<event::RefusalClosed>(event)) {
        Q_EMIT registration_refused();
    }
}

void ConnectionController::_connect_workspace(InputsSource inputs, local_agent::WorkspaceAccess workspace) {
    _cancel_reconnect();
    _user_disconnect = false;
    _reconnect_count = 0;
    inputs_ = std::move(inputs);
    const std::shared_ptr<const local_agent::CommandSandbox> commands =
        workspace.ops ? workspace.ops->commands() : nullptr;
    state_->set_workspace(std::move(workspace));
    AttemptInputs first = inputs_();
    _show(event::Progress{QStringLiteral("正在连接 ") + QString::fromStdString(first.server) + QStringLiteral(" ...")});
    if (commands) _show(event::Progress{QString::fromStdString(commands->description())});
    _start_attempt(std::move(first));
}

void ConnectionController::_start_attempt(AttemptInputs inputs) {
    // The new number becomes current before the old worker is told to end, so anything that worker
    // still posts is already stale in _apply.
    const AttemptId attempt = ++last_attempt_;
    {
        std::lock_guard lock(state_->attempt_mutex);
        state_->current_attempt = attempt;
    }
    // The previous loop, if any, belongs to a worker that has ended or is
    // ending; it is dropped, never reused. Should that worker still be around,
    // it is told to end: its attempt is no longer current.
    if (loop) {
        // Its commands end before the next attempt can start any.
        loop->end_commands();
        (void)loop->invoke([](AgentLoop& worker) { worker._shutdown(nullptr); });
    }
    loop = std::make_shared<LoopHandle>();
    auto* thread = new QThread;
    auto* worker =
        new AgentLoop(attempt, std::move(inputs), state_, QPointer<ConnectionController>(this), options_.loop, loop);
    // Must precede start(): the queued call to _run_async goes to the thread the worker belongs to
    // when started is emitted. Both objects delete themselves once the thread has finished, so no
    // pointer to either is kept here.
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &AgentLoop::_run_async);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

void ConnectionController::_cancel_reconnect() {
    if (_reconnect_after_id != 0) cancel_ui(_reconnect_after_id);
    _reconnect_after_id = 0;
}

void ConnectionController::_schedule_auto_reconnect(AttemptId attempt) {
    // A failure reported by a replaced attempt, or after a disconnect, must not start a timer.
    if (attempt != current_attempt()) return;
    _cancel_reconnect();
    _reconnect_after_id = post_ui(options_.reconnect_announce_ms, this, [this] { _auto_reconnect(); });
}

void ConnectionController::_auto_reconnect() {
    _reconnect_after_id = 0;
    if (_user_disconnect) return;
    const int n = ++_reconnect_count;
    const AttemptId attempt = current_attempt();
    qint64 delay = options_.reconnect_start_ms;
    if (n > MAX_AUTO_RECONNECTS && !retry_forever_) {
        _show_later(event::GaveUp{});
        // After the lines above, so a headless run prints them before it ends.
        post_ui(0, this, [this, attempt] {
            if (attempt == current_attempt()) Q_EMIT reconnect_limit_reached();
        });
        return;
    }
    if (n > MAX_AUTO_RECONNECTS) {
        const double random = options_.random ? options_.random() : QRandomGenerator::global()->generateDouble();
        delay = backoff_delay_ms(options_.backoff, n - MAX_AUTO_RECONNECTS, random);
        const QDateTime now = options_.clock ? options_.clock() : QDateTime::currentDateTime();
        _show_later(event::Waiting{n, delay, now.addMSecs(delay)});
    } else {
        _show_later(event::Announced{n});
    }
    _cancel_reconnect();
    _reconnect_after_id = post_ui(static_cast<int>(delay), this, [this] { _retry_connect(false); });
}

void ConnectionController::_retry_connect(bool manual) {
    _cancel_reconnect();
    if (manual) {
        _user_disconnect = false;
        _reconnect_count = 0;
    }
    _show(event::Retrying{});
    if (inputs_) _start_attempt(inputs_());
}

void ConnectionController::_disconnect() {
    {
        std::lock_guard lock(state_->attempt_mutex);
        state_->_user_disconnect = true;
        state_->connected = false;
        state_->current_attempt = 0;
    }
    _cancel_reconnect();
    const std::shared_ptr<LoopHandle> current_loop = loop;
    QPointer<WebSocketClient> ws;
    {
        std::lock_guard lock(state_->ws_mutex);
        ws = state_->ws;
    }
    // A worker that already ended has nothing to stop; a failure to queue is
    // of no consequence either. A running command is ended from here: the
    // worker waits for it and would see the shutdown only after it.
    if (current_loop) {
        current_loop->end_commands();
        (void)current_loop->invoke([ws](AgentLoop& worker) { worker._shutdown(ws); });
    }
    _show(event::Disconnected{});
}

// Drops references only and stops nothing. It has to follow _disconnect, which needs both the
// socket pointer and the loop to queue the shutdown.
void ConnectionController::_release() {
    {
        std::lock_guard lock(state_->ws_mutex);
        state_->ws.clear();
    }
    loop.reset();
    state_->set_workspace(local_agent::WorkspaceAccess{});
}

}  // namespace connection
