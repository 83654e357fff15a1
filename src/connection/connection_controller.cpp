#include "connection/connection_controller.h"

#include <QFileInfo>
#include <QThread>

#include "local_agent/command_sandbox.h"

namespace connection {

ConnectionController::ConnectionController(ControllerOptions options, QObject* parent)
    : QObject(parent),
      state_(std::make_shared<ConnectionState>()),
      connected(state_->connected),
      _user_disconnect(state_->_user_disconnect),
      _reconnect_count(state_->_reconnect_count),
      options_(std::move(options)) {}

ConnectionController::~ConnectionController() {
    // Like a disconnect without a screen: a worker still running ends quietly.
    _cancel_reconnect();
    {
        std::lock_guard lock(state_->attempt_mutex);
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

std::function<void()> ConnectionController::retry_action() {
    return [self = QPointer<ConnectionController>(this)] {
        if (self) self->_retry_connect(true);
    };
}

void ConnectionController::_apply(AttemptId attempt,
                                  const std::function<void(ConnectionController&, ConnectionView&)>& effect) {
    if (view_ == nullptr || attempt != current_attempt()) return;
    effect(*this, *view_);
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
    if (view_ != nullptr) {
        view_->_log(QStringLiteral("正在连接 ") + QString::fromStdString(first.server) + QStringLiteral(" ..."));
        if (commands) view_->_log(QString::fromStdString(commands->description()));
    }
    _start_attempt(std::move(first));
}

void ConnectionController::_start_attempt(AttemptInputs inputs) {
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
    if (attempt != current_attempt()) return;
    _cancel_reconnect();
    _reconnect_after_id = post_ui(options_.reconnect_announce_ms, this, [this] { _auto_reconnect(); });
}

void ConnectionController::_auto_reconnect() {
    _reconnect_after_id = 0;
    if (_user_disconnect) return;
    const int n = ++_reconnect_count;
    const AttemptId attempt = current_attempt();
    auto post = [this, attempt](std::function<void(ConnectionController&, ConnectionView&)> effect) {
        post_ui(0, this, [this, attempt, effect = std::move(effect)] { _apply(attempt, effect); });
    };
    if (n > MAX_AUTO_RECONNECTS) {
        post([](ConnectionController& controller, ConnectionView& view) {
            view._log(QStringLiteral("⚠️ 自动重连已达上限(10次)，请手动重试"));
            view.show_status(QStringLiteral("🔴 重连失败"), StatusLook::failed);
            view.set_connect_button(QStringLiteral("🔌 重试"), ButtonLook::offer, true, controller.retry_action());
        });
        // After the lines above, so a headless run prints them before it ends.
        post_ui(0, this, [this, attempt] {
            if (attempt == current_attempt()) Q_EMIT reconnect_limit_reached();
        });
        return;
    }
    post([n](ConnectionController&, ConnectionView& view) {
        view._log(QStringLiteral("🔄 将在 5 秒后自动重连... (第%1次)").arg(n));
        view.show_status(QStringLiteral("🟡 %1/10 重连中...").arg(n), StatusLook::connecting);
    });
    _cancel_reconnect();
    _reconnect_after_id = post_ui(options_.reconnect_start_ms, this, [this] { _retry_connect(false); });
}

void ConnectionController::_retry_connect(bool manual) {
    _cancel_reconnect();
    if (manual) {
        _user_disconnect = false;
        _reconnect_count = 0;
    }
    if (view_ != nullptr) show_connecting(*view_);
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
    if (view_ != nullptr) {
        view_->show_status(QStringLiteral("⚪ 已断开"), StatusLook::disconnected);
        view_->set_connect_button(QStringLiteral("🔌 重新连接"), ButtonLook::offer, true, retry_action());
        view_->set_disconnect_enabled(false);
        view_->_log(QStringLiteral("👋 已断开"));
    }
}

void ConnectionController::_release() {
    {
        std::lock_guard lock(state_->ws_mutex);
        state_->ws.clear();
    }
    loop.reset();
    state_->set_workspace(local_agent::WorkspaceAccess{});
}

void ConnectionController::_attempt_finished(AttemptId attempt, bool refused) {
    if (refused && attempt == current_attempt()) Q_EMIT registration_refused();
}

void show_connecting(ConnectionView& view) {
    view.set_connect_button(QStringLiteral("⏳ 连接中..."), ButtonLook::busy, false);
    view.show_status(QStringLiteral("🟡 正在连接..."), StatusLook::connecting);
}

}  // namespace connection
