#include "devserver/dev_server.h"

#include <QSslError>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <limits>

#include "local_agent/protocol.h"
#include "local_agent/text.h"

namespace devserver {

namespace protocol = local_agent::protocol;
using local_agent::ErrorKind;
using local_agent::make_error;
using local_agent::Result;

namespace {

// Results may carry whole files; this bounds what one message can make us hold.
constexpr qint64 MAX_INCOMING_MESSAGE = 64 * 1024 * 1024;

QString qs(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

// A missing member gives an empty text here, so an absent host name is simply blank in AgentInfo
// and in the log.
std::string text_of(const json::Value* value) {
    if (value == nullptr) return {};
    if (value->is_string()) return value->as_string();
    auto text = json::write_as_is(*value);
    return text ? *text : std::string();
}

// A URL without a path and one with a bare slash mean the same, so both sides of the comparison in
// on_new_connection go through this.
QString normalised_path(const QString& path) {
    return path.isEmpty() ? QStringLiteral("/") : path;
}

}  // namespace

// One connection from its acceptance to its close. It leaves awaiting_hello either for registered,
// through on_hello, or for closed, through refuse; a closed session stays listed until its socket
// has disconnected.
struct DevServer::Session {
    enum class Stage { awaiting_hello, registered, closed };

    // Not owned by the session: the socket is a child of the DevServer and is released with
    // deleteLater in on_disconnected.
    QWebSocket* socket = nullptr;
    QString peer;
    // Kept exactly as sent, including a shifted ts, because on_hello compares the agent's echo
    // with it.
    json::Object challenge;
    Stage stage = Stage::awaiting_hello;
    // Before registration only the peer is filled in.
    AgentInfo info;
    // A child of the socket. It stays null when a connection is refused for its path, so its users
    // check it first.
    QTimer* hello_timer = nullptr;
};

// Only sets the server up; no port is opened before listen. Failures to accept, in the handshake
// or in TLS are logged and leave the server running.
DevServer::DevServer(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    const auto mode = options_.tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode;
    server_ = new QWebSocketServer(QStringLiteral("tarnwick-devserver"), mode, this);
    if (options_.tls) server_->setSslConfiguration(*options_.tls);
    connect(server_, &QWebSocketServer::newConnection, this, &DevServer::on_new_connection);
    connect(server_, &QWebSocketServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        Q_EMIT log_line(QStringLiteral("accept failed: ") + server_->errorString());
    });
    connect(server_, &QWebSocketServer::serverError, this, [this](QWebSocketProtocol::CloseCode) {
        Q_EMIT log_line(QStringLiteral("handshake failed: ") + server_->errorString());
    });
    connect(server_, &QWebSocketServer::sslErrors, this, [this](const QList<QSslError>& errors) {
        for (const QSslError& e : errors) Q_EMIT log_line(QStringLiteral("TLS error: ") + e.errorString());
    });
}

DevServer::~DevServer() {
    // Sockets may still report their closing; none of that may reach a
    // half-destroyed server.
    for (const auto& session : sessions_) {
        // Cutting the connection to this first matters for the loop as well: abort can report a
        // disconnect, and on_disconnected would then erase from sessions_ while it is being
        // walked.
        session->socket->disconnect(this);
        session->socket->abort();
    }
}

bool DevServer::listen(const QHostAddress& address, quint16 port) {
    return server_->listen(address, port);
}

QString DevServer::error_string() const {
    return server_->errorString();
}

QUrl DevServer::url() const {
    QUrl url;
    url.setScheme(options_.tls ? QStringLiteral("wss") : QStringLiteral("ws"));
    QHostAddress host = server_->serverAddress();
    // A wildcard address is good for listening but not for connecting, so the URL names the
    // loopback address of the same family in its place. The port is the one really in use, also
    // when listen was asked for port 0.
    if (host == QHostAddress::Any || host == QHostAddress::AnyIPv4) host = QHostAddress(QHostAddress::LocalHost);
    if (host == QHostAddress::AnyIPv6) host = QHostAddress(QHostAddress::LocalHostIPv6);
    url.setHost(host.toString());
    url.setPort(server_->serverPort());
    url.setPath(options_.path.isEmpty() ? QStringLiteral("/") : options_.path);
    return url;
}

// Sessions are appended as they connect, so walking backwards finds the latest connection that has
// registered. When it goes, an earlier registered one becomes current again.
DevServer::Session* DevServer::current_session() const {
    for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it)
        if ((*it)->stage == Session::Stage::registered) return it->get();
    return nullptr;
}

bool DevServer::has_agent() const {
    return current_session() != nullptr;
}

std::optional<AgentInfo> DevServer::current_agent() const {
    if (Session* session = current_session()) return session->info;
    return std::nullopt;
}

// Fills in type and id where they are missing and returns the id, by which the caller can
// recognise the result. Success means that the message was handed to the socket, not that the
// agent has acted on it.
Result<std::string> DevServer::send_exec(json::Object request) {
    Session* session = current_session();
    if (session == nullptr) return make_error(ErrorKind::general, "no agent is connected");
    if (!request.contains("type")) {
        // Rebuilt, not just added to, so that type comes first in the message.
        json::Object ordered{{"type", "exec"}};
        for (auto& [key, value] : request) ordered.set(key, std::move(value));
        request = std::move(ordered);
    }
    std::string id;
    if (const json::Value* existing = request.find("id"); existing != nullptr && existing->is_string()) {
        id = existing->as_string();
    } else if (existing == nullptr) {
        // Right after "type", where the agent's own records put it.
        id = protocol::generate_request_id();
        json::Object ordered;
        bool placed = false;
        for (auto& [key, value] : request) {
            ordered.set(key, std::move(value));
            if (key == "type") {
                ordered.set("id", id);
                placed = true;
            }
        }
        if (!placed) ordered.set("id", id);
        request = std::move(ordered);
    } else {
        // An id that is not a string goes out unchanged; only the returned copy is turned into
        // text.
        id = text_of(existing);
    }
    auto text = protocol::encode(json::Value(std::move(request)));
    if (!text) return text.error();
    send_frame(session, *text);
    return id;
}

// The text is not checked in any way, which lets the console send messages that the agent should
// reject.
Result<void> DevServer::send_text(const std::string& text) {
    Session* session = current_session();
    if (session == nullptr) return make_error(ErrorKind::general, "no agent is connected");
    send_frame(session, text);
    return {};
}

Result<void> DevServer::send_ping() {
    return send_text(R"({"type": "ping"})");
}

Result<void> DevServer::close_agent() {
    Session* session = current_session();
    if (session == nullptr) return make_error(ErrorKind::general, "no agent is connected");
    session->socket->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("closed from the server console"));
    return {};
}

void DevServer::on_new_connection() {
    while (server_->hasPendingConnections()) {
        QWebSocket* socket = server_->nextPendingConnection();
        if (socket == nullptr) break;
        socket->setParent(this);
        socket->setMaxAllowedIncomingMessageSize(MAX_INCOMING_MESSAGE);

        auto owned = std::make_unique<Session>();
        // The slots below keep this raw pointer. The unique_ptr in sessions_ holds the Session at
        // one address while the list grows, so the pointer stays good until on_disconnected erases
        // the entry.
        Session* session = owned.get();
        session->socket = socket;
        session->peer = socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort());
        session->info.peer = session->peer;
        sessions_.push_back(std::move(owned));

        // The signals are connected before the path is checked, so that a refused connection also
        // ends in on_disconnected and is removed. Binary messages are handled just like text.
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, session](const QString& message) { on_message(session, message.toStdString()); });
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, session](const QByteArray& message) { on_message(session, message.toStdString()); });
        connect(socket, &QWebSocket::disconnected, this, [this, session] { on_disconnected(session); });

        const QString path = socket->requestUrl().path();
        Q_EMIT log_line(QStringLiteral("connection from ") + session->peer + QStringLiteral(" to ") +
                        normalised_path(path));
        // An empty path in the options accepts every path, while "/" accepts the root only.
        if (!options_.path.isEmpty() && normalised_path(path) != normalised_path(options_.path)) {
            refuse(session,
                   "unknown path " + path.toStdString() + ", the agents' path is " + options_.path.toStdString());
            continue;
        }

        session->challenge = protocol::make_challenge();
        // Makes the server's clock look wrong on purpose: with an offset of -600 a ts of 1000 is
        // sent as 400. The stored challenge is changed before it is encoded, so the echo still
        // matches.
        if (options_.challenge_clock_offset != 0) {
            const json::Value* ts = session->challenge.find("ts");
            const long long shifted = std::stoll(ts->as_string()) + options_.challenge_clock_offset;
            session->challenge.set("ts", std::to_string(shifted));
        }
        session->hello_timer = new QTimer(socket);
        session->hello_timer->setSingleShot(true);
        // Without this limit a client that connects and stays silent would hold its session for as
        // long as it liked. The message gives whole seconds, so 1500 ms reads as 1 s.
        connect(session->hello_timer, &QTimer::timeout, this, [this, session] {
            refuse(session, "no hello within " + std::to_string(options_.hello_timeout_ms / 1000) + " s");
        });
        session->hello_timer->start(options_.hello_timeout_ms);
        auto text = protocol::encode(json::Value(session->challenge));
        if (text) send_frame(session, *text);
    }
}

// A message is logged before the stage is looked at, so the verbose log also shows what arrives
// after a refusal, although it is then ignored. Bytes that are not valid UTF-8 are replaced for
// the log only; the handlers get the text as received.
void DevServer::on_message(Session* session, const std::string& text) {
    if (options_.verbose) {
        Q_EMIT log_line(session->peer + QStringLiteral(" << ") + qs(local_agent::text::decode_utf8_lossy(text)));
    }
    switch (session->stage) {
        case Session::Stage::awaiting_hello:
            on_hello(session, text);
            break;
        case Session::Stage::registered:
            on_agent_message(session, text);
            break;
        case Session::Stage::closed:
            break;
    }
}

void DevServer::on_hello(Session* session, const std::string& text) {
    // Any first message counts as the one attempt at a hello: it stops the timer, and each failed
    // check below refuses the connection for good.
    session->hello_timer->stop();
    auto value = protocol::decode(text);
    if (!value) return refuse(session, "the hello is not valid JSON: " + value.error().message);
    if (!value->is_object()) return refuse(session, "the hello is not a JSON object");
    const json::Object& hello = value->as_object();

    const json::Value* type = hello.find("type");
    if (type == nullptr || !type->is_string() || type->as_string() != "hello")
        return refuse(session, "expected a \"hello\" message, got type " + (type ? text_of(type) : "none"));
    const json::Value* auth = hello.find("auth");
    if (auth == nullptr) return refuse(session, "the hello has no \"auth\"");
    // The proof must answer the challenge this connection was given, not one
    // of the agent's choosing.
    const json::Value* echoed = hello.find("challenge");
    // The comparison covers the whole object, so a changed, missing or extra member is refused.
    if (echoed == nullptr || !echoed->is_object() || !(echoed->as_object() == session->challenge))
        return refuse(session, "the hello does not carry the challenge that was sent");

    const std::string& token = options_.token;
    auto verdict = protocol::verify_challenge(token, session->challenge, *auth, options_.max_age);
    if (!verdict) return refuse(session, "invalid proof: " + verdict.error().message);
    if (!*verdict) {
        // A false verdict does not say whether the token or the age was at fault. Checking again
        // with no age limit tells them apart: if the proof now holds, only the clocks disagree.
        // This affects the wording alone, and the agent is refused in both cases.
        auto without_age =
            protocol::verify_challenge(token, session->challenge, *auth, std::numeric_limits<double>::infinity());
        if (without_age && *without_age) {
            return refuse(session, "the challenge's timestamp is more than " +
                                       std::to_string(static_cast<long long>(options_.max_age)) +
                                       " s away from the server's clock");
        }
        return refuse(session, "authentication failed: wrong agent token");
    }

    const json::Value* workspace_enc = hello.find("workspace_enc");
    if (workspace_enc == nullptr || !workspace_enc->is_string())
        return refuse(session, "the hello has no \"workspace_enc\" text");
    // Decryption uses the same token as the proof, so it comes after it; a wrong token is then
    // reported as such and not as a path that cannot be decrypted.
    auto workspace = protocol::decrypt_workspace(token, workspace_enc->as_string());
    if (!workspace) return refuse(session, "cannot decrypt the workspace path: " + workspace.error().message);

    session->info.workspace = std::move(*workspace);
    session->info.hostname = text_of(hello.find("hostname"));
    // Optional: without an array here the list stays empty and the agent registers all the same.
    if (const json::Value* mcp = hello.find("mcp_servers"); mcp != nullptr && mcp->is_array())
        session->info.mcp_servers = mcp->as_array();
    // Without a configured id the agent gets "agent-" and eight characters of a fresh request id,
    // from the fifth on. A configured id is given to every agent that connects.
    session->info.agent_id = options_.agent_id.isEmpty()
                                 ? QStringLiteral("agent-") + qs(protocol::generate_request_id().substr(4, 8))
                                 : options_.agent_id;
    // Has to be set before agent_registered is emitted: ConsoleRunner may send its first script
    // line from that signal, and current_session finds only registered sessions.
    session->stage = Session::Stage::registered;

    auto reply = protocol::encode(
        json::Value(json::Object{{"type", "registered"}, {"agent_id", session->info.agent_id.toStdString()}}));
    // Sent before the signal below, so the agent reads its registration ahead of any request that
    // the signal sets off.
    if (reply) send_frame(session, *reply);
    Q_EMIT log_line(QStringLiteral("agent registered: ") + session->info.agent_id + QStringLiteral(" host=") +
                    qs(session->info.hostname) + QStringLiteral(" workspace=") + qs(session->info.workspace) +
                    QStringLiteral(" mcp_servers=") + QString::number(session->info.mcp_servers.size()));
    Q_EMIT agent_registered(session->info);
}

// A message that cannot be used is logged and skipped, and the connection stays open. Results are
// passed on from any registered session without matching ids; that is left to the receiver.
void DevServer::on_agent_message(Session* session, const std::string& text) {
    auto value = protocol::decode(text);
    if (!value) {
        Q_EMIT log_line(session->info.agent_id + QStringLiteral(": ignored a message that is not JSON: ") +
                        qs(value.error().message));
        return;
    }
    if (!value->is_object()) {
        Q_EMIT log_line(session->info.agent_id + QStringLiteral(": ignored a message that is not a JSON object"));
        return;
    }
    const json::Value* type = value->get("type");
    const std::string kind = type != nullptr && type->is_string() ? type->as_string() : std::string();
    if (kind == "result") {
        Q_EMIT result_received(*value);
    } else if (kind == "pong") {
        Q_EMIT pong_received();
    } else {
        Q_EMIT log_line(session->info.agent_id + QStringLiteral(": ignored a message of type ") +
                        qs(type != nullptr ? text_of(type) : std::string("(none)")));
    }
}

void DevServer::on_disconnected(Session* session) {
    // Copied now because the session is erased below, before the log line and the signal that need
    // these values.
    const bool was_registered = session->stage == Session::Stage::registered;
    const QString agent_id = session->info.agent_id;
    const QString peer = session->peer;
    QWebSocket* socket = session->socket;
    socket->disconnect(this);
    // The socket, and the timer with it, lives on until the event loop deletes it, but the session
    // goes at once. A timeout in between would otherwise call refuse with a dangling pointer.
    if (session->hello_timer != nullptr) session->hello_timer->disconnect(this);
    socket->deleteLater();
    sessions_.erase(
        std::remove_if(sessions_.begin(), sessions_.end(), [session](const auto& s) { return s.get() == session; }),
        sessions_.end());

    QString line = QStringLiteral("connection from ") + peer + QStringLiteral(" closed");
    if (was_registered) line = QStringLiteral("agent ") + agent_id + QStringLiteral(" disconnected");
    // The socket is still readable here, since deleteLater only takes effect back in the event
    // loop. An ordinary close without a reason adds nothing; code 1001 with the reason "bye" adds
    // " (1001: bye)".
    if (socket->closeCode() != QWebSocketProtocol::CloseCodeNormal || !socket->closeReason().isEmpty()) {
        line += QStringLiteral(" (") + QString::number(socket->closeCode());
        if (!socket->closeReason().isEmpty()) line += QStringLiteral(": ") + socket->closeReason();
        line += QLatin1Char(')');
    }
    Q_EMIT log_line(line);
    // Emitted after the erase, so has_agent, which ConsoleRunner asks in its slot, no longer
    // counts the agent that left.
    if (was_registered) Q_EMIT agent_disconnected(agent_id);
}

void DevServer::refuse(Session* session, const std::string& reason) {
    // A session is refused once at most. Setting the stage before anything is emitted or sent
    // keeps a second call from repeating the log line, the signal and the close.
    if (session->stage == Session::Stage::closed) return;
    session->stage = Session::Stage::closed;
    if (session->hello_timer != nullptr) session->hello_timer->stop();
    Q_EMIT log_line(QStringLiteral("refused ") + session->peer + QStringLiteral(": ") + qs(reason));
    Q_EMIT registration_refused(session->peer, qs(reason));
    // The agent gets the full reason in this message, since the close frame below carries only a
    // fixed text.
    auto text = protocol::encode(json::Value(json::Object{{"type", "error"}, {"error", reason}}));
    if (text) send_frame(session, *text);
    // Comes last because the disconnect that follows frees the session. The callers likewise
    // return or go on to the next connection without touching it again.
    session->socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("registration refused"));
}

// Every outgoing message passes through here, so the verbose log shows them all, marked ">>" where
// incoming ones have "<<".
void DevServer::send_frame(Session* session, const std::string& text) {
    if (options_.verbose) Q_EMIT log_line(session->peer + QStringLiteral(" >> ") + qs(text));
    session->socket->sendTextMessage(qs(text));
}

}  // namespace devserver
