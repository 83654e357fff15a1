#include "connection/agent_loop.h"

#include <QFutureWatcher>
#include <QHostAddress>
#include <QHostInfo>
#include <QPromise>
#include <QTcpSocket>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <exception>

#include "connection/connection_controller.h"
#include "connection/post_ui.h"
#include "connection/tls_trust.h"
#include "local_agent/protocol.h"
#include "local_agent/text.h"

namespace connection {

namespace json = local_agent::json;
namespace protocol = local_agent::protocol;

namespace {

// Workers constructed and not yet destroyed. Atomic because it is read from other threads: the
// command-line agent polls it at shutdown to leave before its 500 ms limit.
std::atomic<int> live_workers{0};

constexpr int MAX_INCOMING_MESSAGE = 1048576;
// Requests received while one runs, and answers waiting to leave: reading
// stops above either, so memory is bounded by them whatever the server sends.
constexpr qint64 MAX_QUEUED = qint64{16} << 20;
constexpr qint64 MAX_UNSENT = qint64{16} << 20;
// What a queued request costs besides its bytes (the array and the queue's node).
constexpr qint64 REQUEST_COST = 96;

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// TCP tests block for up to their time limit per address; a pool of their own
// keeps a series of slow tests from queueing behind each other or behind
// unrelated work on the global pool.
QThreadPool& tcp_pool() {
    // One pool for the whole process, created at the first test; beyond 64 tests at once, further
    // ones queue.
    static QThreadPool pool;
    pool.setMaxThreadCount(64);
    return pool;
}

// Whole seconds are printed without a fraction: 30000 gives "30", 2500 gives "2.5".
std::string seconds_text(int ms) {
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    return QString::number(ms / 1000.0).toStdString();
}

// What the pool thread hands back to the worker; error stays empty when the host was reachable.
struct TcpResult {
    bool reachable = false;
    std::string error;
};

event::Failed failure(event::Reason reason, QString text = {}, QString tail = {}) {
    return event::Failed{reason, std::move(text), std::move(tail), false};
}

// The server runs here: a refusal then means nothing listens on its port.
bool names_this_machine(const std::string& host) {
    QString name = QString::fromStdString(host).toLower();
    if (name.startsWith(u'[') && name.endsWith(u']')) name = name.mid(1, name.size() - 2);
    if (name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost"))) return true;
    const QHostAddress address(name);
    return !address.isNull() && address.isLoopback();
}

// "None" for a missing or null member, as the server's own tools print it.
std::string text_or_none(const json::Value* value) {
    if (value == nullptr || value->is_null()) return "None";
    return local_agent::member_text(*value);
}

}  // namespace

TcpTarget tcp_target(const std::string& server) {
    TcpTarget target;
    const bool secure = server.rfind("wss", 0) == 0;
    std::size_t pos = std::string::npos;
    if (server.rfind("ws://", 0) == 0) {
        pos = 5;
    } else if (server.rfind("wss://", 0) == 0) {
        pos = 6;
    }
    std::size_t end = pos;
    if (pos != std::string::npos) {
        while (end < server.size() && server[end] != ':' && server[end] != '/') ++end;
    }
    if (pos == std::string::npos || end == pos) {
        target.host = server;
    } else {
        target.host = server.substr(pos, end - pos);
        if (end < server.size() && server[end] == ':') {
            std::size_t digits_end = end + 1;
            while (digits_end < server.size() && server[digits_end] >= '0' && server[digits_end] <= '9') {
                ++digits_end;
            }
            // Only the leading digits count: ":80a" gives "80". A colon with no digit after it
            // gives an empty text, which selects the default port below.
            target.port_digits = server.substr(end + 1, digits_end - end - 1);
        }
    }
    if (target.port_digits.empty()) {
        target.port = secure ? 443 : 80;
    } else {
        // Saturate: anything above the port range fails the TCP test anyway.
        const std::string trimmed =
            target.port_digits.substr(std::min(target.port_digits.find_first_not_of('0'), target.port_digits.size()));
        // Leading zeros do not count towards the length: "00080" becomes 80 and "000" becomes 0.
        // Eight or more remaining digits become 9999999, so std::stoll cannot overflow.
        target.port = trimmed.size() > 7 ? 9999999 : (trimmed.empty() ? 0 : std::stoll(trimmed));
    }
    return target;
}

// Queues the call for the worker's thread, or returns false when there is no worker. The
// destructor clears worker_ under the same mutex, so the worker cannot vanish between the check
// and the queueing. Qt drops a call still queued when its receiver is destroyed.
bool LoopHandle::invoke(std::function<void(AgentLoop&)> call) {
    std::lock_guard lock(mutex_);
    if (worker_ == nullptr) return false;
    AgentLoop* worker = worker_;
    return QMetaObject::invokeMethod(
        worker, [worker, call = std::move(call)] { call(*worker); }, Qt::QueuedConnection);
}

AgentLoop::AgentLoop(AttemptId attempt, AttemptInputs inputs, std::shared_ptr<ConnectionState> state,
                     QPointer<ConnectionController> controller, LoopOptions options, std::shared_ptr<LoopHandle> handle)
    : attempt_(attempt),
      inputs_(std::move(inputs)),
      state_(std::move(state)),
      controller_(std::move(controller)),
      options_(std::move(options)),
      handle_(std::move(handle)),
      stage_timer_(this),
      ping_timer_(this),
      pong_timer_(this),
      close_timer_(this) {
    ++live_workers;
    {
        std::lock_guard lock(handle_->mutex_);
        handle_->worker_ = this;
    }
    stage_timer_.setSingleShot(true);
    pong_timer_.setSingleShot(true);
    close_timer_.setSingleShot(true);
    ping_timer_.setInterval(options_.timings.ping_interval_ms);
    pong_timer_.setInterval(options_.timings.pong_timeout_ms);
    close_timer_.setInterval(options_.timings.close_timeout_ms);
    connect(&stage_timer_, &QTimer::timeout, this, [this] { _guarded([this] { _on_stage_timeout(); }); });
    connect(&ping_timer_, &QTimer::timeout, this, [this] { _on_ping_timer(); });
    connect(&pong_timer_, &QTimer::timeout, this, [this] { _on_pong_timeout(); });
    // The stop wakes the execution side wherever it waits for the queue.
    stop_waker_ = handle_->commands_->add_waker([queue = queue_] {
        std::lock_guard lock(queue->mutex);
        queue->changed.notify_all();
    });
    connect(&close_timer_, &QTimer::timeout, this, [this] {
        // The peer did not finish the closing handshake in time.
        if (ws_ != nullptr) ws_->abort();
        _on_closed();
    });
}

AgentLoop::~AgentLoop() {
    _wipe_token();
    // The request under way obeys the stop (its command ended, its question
    // withdrawn, its search or read cut short), so this wait is short.
    _stop();
    _stop_executor();
    handle_->commands_->remove_waker(stop_waker_);
    if (ws_ != nullptr) {
        ws_->set_read_gate(nullptr);
        ws_->set_unsent_observer(nullptr);
    }
    {
        std::lock_guard lock(handle_->mutex_);
        handle_->worker_ = nullptr;
    }
    --live_workers;
}

int AgentLoop::live_count() {
    return live_workers.load();
}

// Returns as soon as the TCP test has been started. The rest arrives as signals and timeouts, so
// the thread must run an event loop.
void AgentLoop::_run_async() {
    _guarded([this] { _agent_loop(); });
}

void AgentLoop::_guarded(const std::function<void()>& body) {
    // No exception may cross a slot: whatever escapes is the attempt's
    // unhandled failure.
    try {
        body();
    } catch (const std::exception& e) {
        _unhandled(e.what(), "exception", "worker");
    } catch (...) {
        _unhandled("unknown failure", "exception", "worker");
    }
}

void AgentLoop::_report(Event event) {
    post_ui(0, controller_, [controller = controller_.data(), attempt = attempt_, event = std::move(event)] {
        controller->_on_event(attempt, event);
    });
}

void AgentLoop::_log(const std::string& line) {
    _report(event::Progress{q(line)});
}

void AgentLoop::_agent_loop() {
    _log("目标: " + inputs_.server);
    const TcpTarget target = tcp_target(inputs_.server);
    _log("解析: " + target.host + ":" + std::to_string(target.port));

    // Shared because the pool task outlives this function and may outlive the worker. For the same
    // reason the task captures copies of host, port and limit and no pointer to the worker.
    auto promise = std::make_shared<QPromise<TcpResult>>();
    auto* watcher = new QFutureWatcher<TcpResult>(this);
    connect(watcher, &QFutureWatcher<TcpResult>::finished, this, [this, watcher] {
        const TcpResult result = watcher->future().result();
        watcher->deleteLater();
        _guarded([&] { _on_tcp_result(result.reachable, result.error); });
    });
    // The finished handler is connected before this, so the result cannot arrive unnoticed.
    watcher->setFuture(promise->future());
    promise->start();
    tcp_pool().start([promise, host = target.host, port = target.port, limit = options_.timings.tcp_timeout_ms] {
        const auto [reachable, error] = _tcp_test(host, port, limit);
        promise->addResult(TcpResult{reachable, error});
        promise->finish();
    });
}

// Blocks, so it runs on a pool thread. The addresses are tried in turn, each with the full limit:
// three silent addresses at 5000 ms take about 15 s, besides the name lookup. When all fail, the
// error is that of the last address.
std::pair<bool, std::string> AgentLoop::_tcp_test(const std::string& host, long long port, int timeout_ms) {
    // Checked before the narrowing to 16 bits below, where 65616 would wrap round to port 80.
    if (port < 0 || port > 65535) return {false, "port must be 0-65535"};
    const QHostInfo info = QHostInfo::fromName(q(host));
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        const QString reason = info.error() != QHostInfo::NoError ? info.errorString() : QStringLiteral("no address");
        // _network_error looks for the word "getaddrinfo" to choose its DNS message, and for
        // "timeout" from the branch below; changing either wording changes what the user reads.
        return {false, "getaddrinfo failed: " + reason.toStdString()};
    }
    std::string error;
    for (const QHostAddress& address : info.addresses()) {
        QTcpSocket socket;
        socket.connectToHost(address, static_cast<quint16>(port));
        if (socket.waitForConnected(timeout_ms)) {
            // The answer is all that was wanted; the WebSocket makes a connection of its own.
            socket.abort();
            return {true, std::string()};
        }
        if (socket.error() == QAbstractSocket::SocketTimeoutError) {
            error = "timeout after " + seconds_text(timeout_ms) + " s";
        } else {
            error = socket.errorString().toStdString();
        }
        socket.abort();
    }
    return {false, error};
}

void AgentLoop::_on_tcp_result(bool reachable, const std::string& error) {
    if (stage_ != Stage::testing) return;
    if (!reachable) {
        _log("❌ TCP 不通: " + error);
        _log("   可能原因: 防火墙拦截 / 网络不通 / DNS错误");
        _network_error("TCP 连接失败: " + error);
        return;
    }
    _log("✅ TCP 通");
    _log("建立 WebSocket 连接...");

    stage_ = Stage::opening;
    host_name_ = protocol::host_name();
    ws_ = new WebSocketClient(this);
    ws_->setMaxAllowedIncomingMessageSize(MAX_INCOMING_MESSAGE);
    const QUrl url(q(inputs_.server));
    if (url.scheme() == QLatin1String("wss") && !inputs_.ca_file.empty()) {
        auto tls = tls_with_ca_file(inputs_.ca_file);
        if (!tls) return _network_error(tls.error().message);
        ws_->setSslConfiguration(*tls);
    } else if (url.scheme() == QLatin1String("wss") && options_.tls) {
        ws_->setSslConfiguration(*options_.tls);
    }
    connect(ws_, &WebSocketClient::connected, this, [this] { _guarded([this] { _on_open(); }); });
    connect(ws_, &WebSocketClient::disconnected, this, [this] { _guarded([this] { _on_disconnected(); }); });
    connect(ws_, &WebSocketClient::error, this,
            [this](QAbstractSocket::SocketError code) { _guarded([&] { _on_socket_error(code); }); });
    auto on_message = [this](const QByteArray& message) {
        _guarded([&] {
            if (stage_ == Stage::serving) return _serve(message);
            _on_message(std::string_view(message.constData(), static_cast<std::size_t>(message.size())));
        });
    };
    connect(ws_, &WebSocketClient::textMessageReceived, this, on_message);
    connect(ws_, &WebSocketClient::binaryMessageReceived, this, on_message);
    connect(ws_, &WebSocketClient::pong, this, [this] { pong_timer_.stop(); });
    // The server's close ends the work of the connection before the TCP
    // connection is gone.
    connect(ws_, &WebSocketClient::closing, this, [this] { _stop(); });
    ws_->setMaxUnsentBytes(MAX_UNSENT);
    ws_->set_read_gate([this] { return _may_read(); });
    ws_->set_unsent_observer([this](qint64 bytes) { _on_unsent(bytes); });

    handler_ = std::make_unique<local_agent::MessageHandler>(
        [state = state_] { return state->take_workspace(); }, host_name_,
        [this](const std::string& text) -> local_agent::Result<void> {
            local_agent::MessageBuffer message;
            message.append(text);
            return _send(std::move(message));
        },
        // Its lines come with the request's fields escaped and its own line breaks kept.
        [this](const std::string& line) { _report(event::Served{q(line)}); });
    handler_->set_send_message([this](local_agent::MessageBuffer&& message) { return _send(std::move(message)); });
    handler_->set_cancellation(handle_->commands_);

    stage_timer_.start(options_.timings.open_timeout_ms);
    ws_->open(url);
}

local_agent::Result<void> AgentLoop::_send(local_agent::MessageBuffer&& message) {
    // Execution side. Framed where it was built, on the I/O side; the socket
    // takes it in slices as the peer reads, and the next request waits while
    // too much is still unsent.
    const auto& stop = handle_->commands_;
    if (stop->cancelled()) return local_agent::make_error(local_agent::ErrorKind::io, "connection closed");
    const qint64 size = static_cast<qint64>(local_agent::MessageBuffer::HEADROOM + message.capacity()) + REQUEST_COST;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->handed_over += size;
    }
    auto held = std::make_shared<local_agent::MessageBuffer>(std::move(message));
    QMetaObject::invokeMethod(
        this,
        [this, held, size] {
            {
                std::lock_guard lock(queue_->mutex);
                queue_->handed_over -= size;
            }
            // Nothing more is answered once the attempt has ended.
            if (!handle_->commands_->cancelled() && ws_ != nullptr) ws_->sendText(std::move(*held));
            _on_unsent(ws_ != nullptr ? ws_->bytesHeld() : 0);
        },
        Qt::QueuedConnection);
    return {};
}

void AgentLoop::_on_unsent(qint64 bytes) {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->unsent = bytes;
    }
    queue_->changed.notify_all();
}

bool AgentLoop::_may_read() const {
    std::lock_guard lock(queue_->mutex);
    if (queue_->bytes <= MAX_QUEUED) return true;
    queue_->reading_held = true;
    return false;
}

void AgentLoop::_serve(const QByteArray& raw) {
    // A message behind the end of the attempt is not even queued.
    if (handle_->commands_->cancelled()) return;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->requests.push_back(raw);
        queue_->bytes += raw.size() + REQUEST_COST;
    }
    queue_->changed.notify_all();
}

void AgentLoop::_execute() {
    const auto& stop = handle_->commands_;
    for (;;) {
        QByteArray raw;
        bool resume = false;
        {
            std::unique_lock lock(queue_->mutex);
            queue_->changed.wait(lock, [&] {
                return queue_->quit || stop->cancelled() ||
                       (!queue_->requests.empty() && queue_->unsent + queue_->handed_over <= MAX_UNSENT);
            });
            // Nothing queued starts after the ending.
            if (queue_->quit || stop->cancelled()) return;
            raw = std::move(queue_->requests.front());
            queue_->requests.pop_front();
            queue_->bytes -= raw.size() + REQUEST_COST;
            if (queue_->reading_held && queue_->bytes <= MAX_QUEUED) {
                queue_->reading_held = false;
                resume = true;
            }
        }
        if (resume) {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (ws_ != nullptr) ws_->resume_reading();
                },
                Qt::QueuedConnection);
        }
        local_agent::Result<local_agent::MessageHandler::End> outcome = local_agent::MessageHandler::End::done;
        try {
            outcome =
                handler_->_handle_message(std::string_view(raw.constData(), static_cast<std::size_t>(raw.size())));
        } catch (const std::exception& e) {
            outcome = local_agent::make_error(local_agent::ErrorKind::general, e.what());
        }
        if (!outcome && !stop->cancelled()) {
            // The attempt ends here: nothing behind this message runs.
            const std::string text = outcome.error().message;
            const std::string kind = outcome.error().kind == local_agent::ErrorKind::decode ? "DecodeError" : "Error";
            stop->cancel();
            QMetaObject::invokeMethod(
                this, [this, text, kind] { _guarded([&] { _unhandled(text, kind, "_handle_message"); }); },
                Qt::QueuedConnection);
            return;
        }
    }
}

void AgentLoop::_stop() {
    handle_->commands_->cancel();
}

void AgentLoop::_stop_executor() {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->quit = true;
        queue_->requests.clear();
        queue_->bytes = 0;
    }
    queue_->changed.notify_all();
    if (executor_.joinable()) executor_.join();
}

void AgentLoop::_on_open() {
    if (stage_ != Stage::opening) return;
    stage_timer_.stop();
    {
        std::lock_guard attempt_lock(state_->attempt_mutex);
        if (state_->current_attempt == attempt_) {
            std::lock_guard ws_lock(state_->ws_mutex);
            state_->ws = ws_;
        }
    }
    stage_ = Stage::awaiting_challenge;
    stage_timer_.start(options_.timings.receive_timeout_ms);
    _resume_keepalive();
}

// During the opening an error ends the attempt at once. On an open connection it is only
// remembered, and the closure that follows does the reporting. In the other stages it is ignored.
void AgentLoop::_on_socket_error(QAbstractSocket::SocketError error) {
    const std::string text = ws_->errorString().toStdString();
    switch (stage_) {
        case Stage::opening:
            stage_timer_.stop();
            // Qt reports an answer to the upgrade other than 101 as a refused
            // connection, with a text of its own: that is no network failure.
            if (error == QAbstractSocket::ConnectionRefusedError && text != "Connection refused") {
                _unhandled(text, "WebSocketError", "open");
            } else {
                _network_error(text);
            }
            return;
        case Stage::awaiting_challenge:
        case Stage::awaiting_reply:
        case Stage::serving:
            // _close_description prefers this text to the close code.
            socket_error_ = text;
            // Normally `disconnected` follows; make sure the closure is seen.
            QTimer::singleShot(0, this, [this] {
                if (ws_ != nullptr && ws_->state() == QAbstractSocket::UnconnectedState) _on_disconnected();
            });
            return;
        default:
            return;
    }
}

// The most specific cause wins: our own reason, such as a missed pong, then the socket's error,
// then the peer's close frame, as in "code 1001 going away". The peer's reason is escaped because
// it goes to the log.
std::string AgentLoop::_close_description() const {
    if (!own_close_reason_.empty()) return own_close_reason_;
    if (!socket_error_.empty()) return socket_error_;
    std::string description = "code " + std::to_string(ws_->closeCode());
    const QString reason = ws_->closeReason();
    if (!reason.isEmpty()) description += " " + local_agent::text::escape_controls(reason.toStdString());
    return description;
}

void AgentLoop::_on_disconnected() {
    switch (stage_) {
        case Stage::opening:
            stage_timer_.stop();
            _network_error(socket_error_.empty() ? ws_->errorString().toStdString() : socket_error_);
            return;
        case Stage::awaiting_challenge:
        case Stage::awaiting_reply:
        case Stage::serving:
            _connection_closed(_close_description());
            return;
        // The closure this side was waiting for, so the step stored by _close_then can run.
        case Stage::closing:
            _on_closed();
            return;
        default:
            return;
    }
}

void AgentLoop::_on_message(std::string_view raw) {
    switch (stage_) {
        case Stage::awaiting_challenge:
        case Stage::awaiting_reply:
            _on_handshake_message(raw);
            return;
        default:
            return;  // a message behind a close we started (serving goes to _serve)
    }
}

void AgentLoop::_on_handshake_message(std::string_view raw) {
    stage_timer_.stop();
    auto decoded = protocol::decode(raw);
    if (!decoded) return _unhandled(decoded.error().message, "DecodeError", "_agent_loop");
    if (!decoded->is_object()) return _unhandled("message is not a JSON object", "DecodeError", "_agent_loop");
    const json::Object& message = decoded->as_object();
    const json::Value* type = message.find("type");
    const bool challenge = type != nullptr && type->is_string() && type->as_string() == "challenge";
    // Only a first challenge is answered with a hello. Anything else is read as the reply, so a
    // second challenge ends in _on_reply as an unexpected one.
    if (stage_ == Stage::awaiting_reply || !challenge) return _on_reply(message);

    // Fails for a challenge without "nonce" or "ts", naming the member.
    auto hello = protocol::make_hello(inputs_.token, message, inputs_.workspace, host_name_, inputs_.mcp_servers);
    // Its only use in this attempt is behind it.
    _wipe_token();
    if (!hello) return _unhandled(hello.error().message, "ProtocolError", "_agent_loop");
    ws_->sendTextMessage(*hello);
    stage_ = Stage::awaiting_reply;
    stage_timer_.start(options_.timings.receive_timeout_ms);
}

void AgentLoop::_on_reply(const json::Object& reply) {
    const json::Value* type = reply.find("type");
    const std::string kind = type != nullptr && type->is_string() ? type->as_string() : std::string();
    if (kind == "registered") {
        const json::Value* id = reply.find("agent_id");
        const QString agent_id =
            q(local_agent::text::escape_controls(id != nullptr ? local_agent::member_text(*id) : "?"));
        {
            std::lock_guard lock(state_->attempt_mutex);
            if (state_->current_attempt == attempt_) {
                state_->_reconnect_count = 0;
                state_->connected = true;
            }
        }
        stage_ = Stage::serving;
        executor_ = std::thread([this] { _execute(); });
        _report(event::Registered{agent_id, q(inputs_.workspace)});
        return;
    }
    if (kind == "error") {
        const QString error = q(local_agent::text::escape_controls(text_or_none(reply.find("error"))));
        _report(event::Refused{error});
        _close_then([this] {
            _report(event::RefusalClosed{});
            _finish();
        });
        return;
    }
    _unhandled("意外的回复: " + text_or_none(type), "ProtocolError", "_agent_loop");
}

void AgentLoop::_pause_keepalive() {
    ping_timer_.stop();
    pong_timer_.stop();
}

void AgentLoop::_resume_keepalive() {
    // Drops a deadline left from earlier; the next ping then comes one full interval from now.
    pong_timer_.stop();
    ping_timer_.start();
}

// With an interval of 20 s and a limit of 30 s, say, unanswered pings at 20 s and 40 s lead to the
// timeout at 50 s, because the second ping does not restart the deadline.
void AgentLoop::_on_ping_timer() {
    if (ws_ == nullptr || ws_->state() != QAbstractSocket::ConnectedState) return;
    ws_->ping();
    // The deadline runs from the oldest unanswered ping.
    if (!pong_timer_.isActive()) pong_timer_.start();
}

void AgentLoop::_on_pong_timeout() {
    if (stage_ != Stage::awaiting_challenge && stage_ != Stage::awaiting_reply && stage_ != Stage::serving) return;
    _stop();
    own_close_reason_ =
        "keepalive ping timeout: no pong within " + seconds_text(options_.timings.pong_timeout_ms) + " s";
    // A peer that stopped answering will not complete a closing handshake.
    ws_->abort();
    if (stage_ != Stage::ended && stage_ != Stage::closing) _connection_closed(_close_description());
}

void AgentLoop::_on_stage_timeout() {
    if (stage_ == Stage::opening || stage_ == Stage::awaiting_challenge || stage_ == Stage::awaiting_reply) {
        _timed_out();
    }
}

void AgentLoop::_timed_out() {
    auto effects = [this] {
        _report(failure(event::Reason::timed_out));
        _finish();
    };
    if (stage_ == Stage::opening) {
        // Not open yet: nothing to hand shake about.
        _stop();
        stage_ = Stage::ended;
        ws_->abort();
        effects();
        return;
    }
    _close_then(effects);
}

void AgentLoop::_connection_closed(const std::string& description) {
    _stop();
    stage_ = Stage::ended;
    bool report = false;
    {
        std::lock_guard lock(state_->attempt_mutex);
        if (state_->current_attempt == attempt_ && !state_->_user_disconnect) {
            state_->connected = false;
            report = true;
        }
    }
    if (report) {
        _report(failure(event::Reason::closed, q(description)));
    }
    _finish();
}

void AgentLoop::_network_error(const std::string& raw_error) {
    _stop();
    stage_ = Stage::ended;
    // Socket texts may quote what the server answered.
    const std::string error = local_agent::text::escape_controls(raw_error);
    std::string text = error;
    const std::string lower = QString::fromStdString(error).toLower().toStdString();
    bool refused = false;
    if (error.find("Connect call failed") != std::string::npos ||
        error.find("Connection refused") != std::string::npos) {
        text = "服务器拒绝连接，请检查地址和网络";
        refused = true;
    } else if (lower.find("getaddrinfo") != std::string::npos) {
        text = "DNS 解析失败，无法找到服务器";
    } else if (lower.find("timeout") != std::string::npos) {
        text = "连接超时（30秒），请检查网络或防火墙";
    }
    event::Failed failed = failure(event::Reason::unreachable, q(text));
    if (ws_ != nullptr && ws_->certificate_untrusted()) failed.reason = event::Reason::certificate;
    failed.local_refusal = refused && names_this_machine(tcp_target(inputs_.server).host);
    _report(std::move(failed));
    _finish();
}

void AgentLoop::_unhandled(const std::string& raw_text, const std::string& kind, const std::string& place) {
    if (stage_ == Stage::ended) return;
    // Failures often quote what the server sent.
    const std::string text = local_agent::text::escape_controls(raw_text);
    // The catch-all of the attempt: after the close, unless the user ended it.
    _close_then([this, text, kind, place] {
        bool report = false;
        {
            std::lock_guard lock(state_->attempt_mutex);
            if (state_->current_attempt == attempt_ && !state_->_user_disconnect) {
                // The screen no longer shows a connection, so neither does the flag.
                state_->connected = false;
                report = true;
            }
        }
        if (report) {
            const std::string report_text = "  in " + place + "\n" + kind + ": " + text + "\n";
            const std::string tail(local_agent::text::last_code_points(report_text, 200));
            _report(failure(event::Reason::unhandled, q(text), q(tail)));
        }
        _finish();
    });
}

void AgentLoop::_close_then(std::function<void()> next) {
    if (stage_ == Stage::ended) return;
    _stop();
    const bool already_closing = stage_ == Stage::closing;
    stage_ = Stage::closing;
    stage_timer_.stop();
    _pause_keepalive();
    after_close_ = std::move(next);
    if (ws_ == nullptr || ws_->state() == QAbstractSocket::UnconnectedState) {
        QTimer::singleShot(0, this, [this] { _on_closed(); });
        return;
    }
    if (already_closing && close_timer_.isActive()) return;  // the close under way ends the wait
    ws_->close();
    close_timer_.start();
}

// Reached from `disconnected`, from the close timer and from the deferred call in _close_then. The
// first to arrive takes the step; once that has finished the attempt, later arrivals stop at the
// stage check.
void AgentLoop::_on_closed() {
    close_timer_.stop();
    if (stage_ != Stage::closing) return;
    auto next = std::move(after_close_);
    // Emptied before the step runs, not after: a step that throws goes through _unhandled to
    // _close_then, and the new step stored there must survive.
    after_close_ = nullptr;
    if (next) {
        _guarded(next);
    } else {
        _finish();
    }
}

void AgentLoop::_shutdown(QPointer<WebSocketClient> ws) {
    if (stage_ == Stage::ended) return;
    // The socket handed over is this worker's own once it was stored; one not
    // stored (still opening, or never current) is closed all the same.
    if (ws.isNull()) ws = ws_;
    // Without an open connection there is no closing handshake to make, so a test or an opening in
    // progress ends right here.
    if (ws.isNull() || ws->state() != QAbstractSocket::ConnectedState) {
        _finish();
        return;
    }
    // Whatever the attempt was doing, it now only ends, silently.
    _close_then([this] { _finish(); });
}

// Clears this worker's copy only; the command-line agent's inputs callback keeps another for
// retries.
void AgentLoop::_wipe_token() {
    protocol::wipe(inputs_.token);
}

void AgentLoop::_finish() {
    _stop();
    stage_ = Stage::ended;
    _wipe_token();
    stage_timer_.stop();
    _pause_keepalive();
    close_timer_.stop();
    thread()->quit();
}

}  // namespace connection
