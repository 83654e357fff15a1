#pragma once

// Shared pieces of the connection tests: a view that records what it is told,
// a scripted WebSocket server on 127.0.0.1 port 0 (over Qt WebSockets), one
// over plain QTcpServer with the agent's own framing (for the Windows build,
// which has no Qt WebSockets), plain TCP peers that misbehave, and a relay
// that can stop forwarding (a peer that went dead).

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
// The scripted server needs Qt WebSockets, which the Windows build has not;
// the rest serves the window tests there too.
#if __has_include(<QWebSocketServer>)
#define TARNWICK_TEST_WEBSOCKET_SERVER 1
#include <QWebSocket>
#include <QWebSocketServer>
#endif

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connection/agent_loop.h"
#include "connection/connection_view.h"
#include "connection/websocket_frame.h"
#include "local_agent/json.h"
#include "local_agent/protocol.h"
#ifdef _WIN32
#include "support/windows_support.h"
#endif

namespace connection_test {

namespace json = local_agent::json;
namespace protocol = local_agent::protocol;

// Runs the event loop until the condition holds or the time is up.
inline bool wait_until(const std::function<bool()>& condition, int timeout_ms = 10000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeout_ms) return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

inline void spin(int ms) {
    QElapsedTimer clock;
    clock.start();
    wait_until([&] { return clock.elapsed() >= ms; }, ms + 1000);
}

// A port of this machine that refuses connections for the whole test run.
// A port found free and let go could be handed to another test's server
// running alongside, and the agent would reach that server instead; this one
// stays bound (never listening), so it is given to no one else.
inline quint16 refused_port() {
    static QTcpSocket* const holder = [] {
        auto* socket = new QTcpSocket;
        socket->bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress);
        return socket;
    }();
    return holder->localPort();
}

inline std::string s(const QString& text) {
    return text.toStdString();
}

inline json::Object parse_object(const std::string& text) {
    auto value = json::parse(text);
    if (!value || !value->is_object()) return {};
    return value->as_object();
}

inline std::string look_name(connection::StatusLook look) {
    switch (look) {
        case connection::StatusLook::connecting:
            return "connecting";
        case connection::StatusLook::connected:
            return "connected";
        case connection::StatusLook::failed:
            return "failed";
        case connection::StatusLook::disconnected:
            return "disconnected";
    }
    return "?";
}

inline std::string look_name(connection::ButtonLook look) {
    switch (look) {
        case connection::ButtonLook::busy:
            return "busy";
        case connection::ButtonLook::connected:
            return "connected";
        case connection::ButtonLook::offer:
            return "offer";
    }
    return "?";
}

// Records every call; `events` keeps them in order for sequence checks.
class RecordingView : public connection::ConnectionView {
public:
    void show_status(const QString& text, connection::StatusLook look) override {
        status = s(text);
        status_look = look_name(look);
        events.push_back("status:" + status + "|" + status_look);
    }
    void set_connect_button(const QString& text, connection::ButtonLook look, bool enabled,
                            std::function<void()> action) override {
        button = s(text);
        button_enabled = enabled;
        if (action) button_action = std::move(action);
        events.push_back("button:" + button + "|" + look_name(look) + "|" + (enabled ? "on" : "off") +
                         (action ? "" : "|keep"));
    }
    void set_disconnect_enabled(bool flag) override {
        disconnect_enabled = flag;
        events.push_back(std::string("disconnect:") + (flag ? "on" : "off"));
    }
    void _log(const QString& line) override {
        logs.push_back(s(line));
        events.push_back("log:" + s(line));
    }

    bool has_log(const std::string& line) const {
        for (const auto& l : logs) {
            if (l == line) return true;
        }
        return false;
    }
    int count_prefix(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : logs) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    // Logs after the first one equal to `from` (all when absent).
    std::vector<std::string> logs_after(const std::string& from) const {
        std::vector<std::string> out;
        bool seen = false;
        for (const auto& l : logs) {
            if (seen) out.push_back(l);
            if (l == from) seen = true;
        }
        return out;
    }
    void press_connect() {
        if (button_action) button_action();
    }

    std::vector<std::string> events;
    std::vector<std::string> logs;
    std::string status;
    std::string status_look;
    std::string button;
    bool button_enabled = false;
    bool disconnect_enabled = false;
    std::function<void()> button_action;
};

#ifdef TARNWICK_TEST_WEBSOCKET_SERVER
// A WebSocket server whose handshake is a script. By default it sends a fresh
// challenge, checks the hello and registers the agent as "agent-1".
class ScriptedServer : public QObject {
public:
    // What is kept of each message the agent sends (all of it by default).
    std::function<std::string(const QString& message)> record = [](const QString& message) { return s(message); };

    struct Client {
        QWebSocket* socket = nullptr;
        std::vector<std::string> received;
        bool hello_seen = false;
        bool closed = false;
    };

    explicit ScriptedServer(std::string token, std::optional<QSslConfiguration> tls = std::nullopt)
        : token_(std::move(token)), secure_(tls.has_value()) {
        server_ = new QWebSocketServer(QStringLiteral("test"),
                                       secure_ ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode, this);
        if (tls) server_->setSslConfiguration(*tls);
        server_->setMaxPendingConnections(100);
        server_->listen(QHostAddress::LocalHost, 0);
        connect(server_, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* socket = server_->nextPendingConnection()) accept(socket);
        });
    }

    // First message of each connection; nullopt: say nothing at all.
    std::optional<std::string> first_message = std::string("challenge");
    // Answer to the hello (or to nothing, when first_message is not a challenge).
    std::function<std::optional<std::string>(const json::Object& hello)> reply = [this](const json::Object& hello) {
        return std::optional<std::string>(default_reply(hello));
    };

    std::string default_reply(const json::Object& hello) {
        const json::Value* challenge = hello.find("challenge");
        const json::Value* auth = hello.find("auth");
        bool good = challenge != nullptr && challenge->is_object() && auth != nullptr;
        if (good) {
            auto verified = protocol::verify_challenge(token_, challenge->as_object(), *auth);
            good = verified && *verified;
        }
        return good ? R"({"type": "registered", "agent_id": "agent-1"})" : R"({"type": "error", "error": "bad token"})";
    }

    QString url(const QString& host = QStringLiteral("127.0.0.1")) const {
        return QStringLiteral("%1://%2:%3/agent")
            .arg(secure_ ? QStringLiteral("wss") : QStringLiteral("ws"), host)
            .arg(port());
    }
    quint16 port() const { return server_->serverPort(); }
    int connections() const { return static_cast<int>(clients_.size()); }
    Client& last() { return clients_.back(); }
    std::vector<Client>& clients() { return clients_; }

    void send(const std::string& text) { last().socket->sendTextMessage(QString::fromStdString(text)); }
    // Sends and waits for the next message from the agent.
    std::optional<std::string> request(const std::string& text, int timeout_ms = 10000) {
        const std::size_t before = last().received.size();
        send(text);
        if (!wait_until([&] { return last().received.size() > before; }, timeout_ms)) return std::nullopt;
        return last().received[before];
    }
    bool wait_registered(int timeout_ms = 10000) {
        return wait_until([&] { return connections() > 0 && registered_; }, timeout_ms);
    }
    bool registered() const { return registered_; }

    bool registered_ = false;

private:
    void accept(QWebSocket* socket) {
        socket->setParent(this);  // handed over without a parent
        const std::size_t index = clients_.size();
        clients_.push_back(Client{socket, {}, false, false});
        registered_ = false;
        connect(socket, &QWebSocket::textMessageReceived, this, [this, index](const QString& message) {
            Client& client = clients_[index];
            client.received.push_back(client.hello_seen ? record(message) : s(message));
            if (!client.hello_seen && first_message == std::string("challenge")) {
                client.hello_seen = true;
                answer(client, parse_object(s(message)));
            }
        });
        connect(socket, &QWebSocket::disconnected, this, [this, index] { clients_[index].closed = true; });
        if (!first_message) return;
        if (*first_message == "challenge") {
            auto text = json::write_as_is(json::Value(protocol::make_challenge()));
            socket->sendTextMessage(QString::fromStdString(*text));
        } else {
            clients_[index].hello_seen = true;
            socket->sendTextMessage(QString::fromStdString(*first_message));
            if (first_message->find("\"registered\"") != std::string::npos) registered_ = true;
        }
    }
    void answer(Client& client, const json::Object& hello) {
        auto text = reply(hello);
        if (!text) return;
        if (text->find("\"registered\"") != std::string::npos) registered_ = true;
        client.socket->sendTextMessage(QString::fromStdString(*text));
    }

    std::string token_;
    bool secure_ = false;
    QWebSocketServer* server_ = nullptr;
    std::vector<Client> clients_;
};
#endif

// A WebSocket server over QTcpServer that frames with the agent's own codec:
// the upgrade, the challenge and the registration as "agent-1", then text
// messages both ways, pings, a close frame, a dropped TCP connection.
class FrameServer : public QObject {
public:
    class Client {
    public:
        explicit Client(QTcpSocket* socket)
            : socket_(socket), decoder_(16 * 1024 * 1024, connection::websocket_frame::Sender::client) {}

        void send(const std::string& text) { send_frame(connection::websocket_frame::op_text, text); }
        // Starts the closing handshake; the TCP connection ends once the agent answers.
        void close(int code, const std::string& reason = {}) {
            close_sent_ = true;
            send_frame(connection::websocket_frame::op_close,
                       std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason);
        }
        void abort() { socket_->abort(); }
        // Each ping carries its number; its pong's round trip lands in pong_ms.
        void ping() {
            const std::string number = std::to_string(next_ping_++);
            ping_clocks_[number].start();
            send_frame(connection::websocket_frame::op_ping, number);
        }

        std::vector<std::string> received;  // the agent's text messages, its hello first
        std::vector<qint64> pong_ms;        // round trip of each ping answered, in order
        std::optional<int> close_code;      // of the agent's close frame
        bool hello_seen = false;
        bool closed = false;  // the TCP connection ended

    private:
        friend class FrameServer;

        void send_frame(std::uint8_t opcode, const std::string& payload) {
            std::uint8_t header[connection::websocket_frame::MAX_HEADER];
            const std::size_t n = connection::websocket_frame::build_header(header, opcode, payload.size(), nullptr);
            socket_->write(reinterpret_cast<const char*>(header), static_cast<qint64>(n));
            socket_->write(payload.data(), static_cast<qint64>(payload.size()));
        }

        QTcpSocket* socket_;
        connection::websocket_frame::Decoder decoder_;
        QByteArray upgrade_;
        bool open_ = false;
        bool close_sent_ = false;
        int next_ping_ = 0;
        std::map<std::string, QElapsedTimer> ping_clocks_;
    };

    explicit FrameServer(std::string token) : token_(std::move(token)) {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) accept(socket);
        });
    }
    // The sockets go with server_, after clients_: none may report to a client that is gone.
    ~FrameServer() override {
        for (Client& client : clients_) client.socket_->disconnect(this);
    }
    FrameServer(const FrameServer&) = delete;
    FrameServer& operator=(const FrameServer&) = delete;

    // As ScriptedServer's: the first message of each connection (nullopt:
    // none), and the answer to the hello.
    std::optional<std::string> first_message = std::string("challenge");
    std::function<std::optional<std::string>(const json::Object& hello)> reply = [this](const json::Object& hello) {
        return std::optional<std::string>(default_reply(hello));
    };

    std::string default_reply(const json::Object& hello) const {
        const json::Value* challenge = hello.find("challenge");
        const json::Value* auth = hello.find("auth");
        bool good = challenge != nullptr && challenge->is_object() && auth != nullptr;
        if (good) {
            auto verified = protocol::verify_challenge(token_, challenge->as_object(), *auth);
            good = verified && *verified;
        }
        return good ? R"({"type": "registered", "agent_id": "agent-1"})" : R"({"type": "error", "error": "bad token"})";
    }

    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/agent").arg(server_.serverPort()); }
    quint16 port() const { return server_.serverPort(); }
    bool wait_registered(int timeout_ms = 10000) {
        return wait_until([&] { return connections() > 0 && registered_; }, timeout_ms);
    }
    // Connections that upgraded (the agent's TCP test before each attempt does not).
    int connections() const { return static_cast<int>(open_.size()); }
    Client& last() { return *open_.back(); }
    const std::vector<Client*>& clients() const { return open_; }
    bool registered() const { return registered_; }

    void send(const std::string& text) { last().send(text); }
    // Sends and waits for the next message from the agent.
    std::optional<std::string> request(const std::string& text, int timeout_ms = 10000) {
        const std::size_t before = last().received.size();
        send(text);
        if (!wait_until([&] { return last().received.size() > before; }, timeout_ms)) return std::nullopt;
        return last().received[before];
    }

private:
    void accept(QTcpSocket* socket) {
        clients_.emplace_back(socket);
        Client* client = &clients_.back();  // a deque keeps its elements in place
        connect(socket, &QTcpSocket::readyRead, this, [this, client] { read(*client); });
        connect(socket, &QTcpSocket::disconnected, this, [client] { client->closed = true; });
    }

    void read(Client& client) {
        QByteArray data = client.socket_->readAll();
        if (!client.open_) {
            client.upgrade_ += data;
            const qsizetype end = client.upgrade_.indexOf("\r\n\r\n");
            if (end < 0) return;
            data = client.upgrade_.mid(end + 4);
            if (!upgrade(client, client.upgrade_.left(end))) return;
        }
        namespace frame = connection::websocket_frame;
        std::size_t at = 0;
        while (at < static_cast<std::size_t>(data.size()) && !client.decoder_.failed()) {
            frame::Event event;
            at += client.decoder_.feed(data.constData() + at, static_cast<std::size_t>(data.size()) - at, event);
            switch (event.kind) {
                case frame::Event::Kind::text:
                    client.received.push_back(event.payload);
                    if (!client.hello_seen) {
                        client.hello_seen = true;
                        if (auto text = reply(parse_object(event.payload))) send_first(client, *text);
                    }
                    break;
                case frame::Event::Kind::ping:
                    client.send_frame(frame::op_pong, event.payload);
                    break;
                case frame::Event::Kind::pong:
                    if (auto found = client.ping_clocks_.find(event.payload); found != client.ping_clocks_.end()) {
                        client.pong_ms.push_back(found->second.elapsed());
                        client.ping_clocks_.erase(found);
                    }
                    break;
                case frame::Event::Kind::close:
                    client.close_code = event.code;
                    if (!client.close_sent_) client.close(event.code);
                    client.socket_->disconnectFromHost();
                    return;
                case frame::Event::Kind::error:
                    client.socket_->abort();
                    return;
                case frame::Event::Kind::binary:
                case frame::Event::Kind::none:
                    break;
            }
        }
    }

    bool upgrade(Client& client, const QByteArray& request) {
        QByteArray key;
        for (const QByteArray& line : request.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == "sec-websocket-key")
                key = line.mid(colon + 1).trimmed();
        }
        if (key.isEmpty()) {
            client.socket_->abort();
            return false;
        }
        const QByteArray accept =
            QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
        client.socket_->write(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            accept + "\r\n\r\n");
        client.open_ = true;
        open_.push_back(&client);
        registered_ = false;
        if (!first_message) return true;
        if (*first_message == "challenge") {
            client.send(*json::write_as_is(json::Value(protocol::make_challenge())));
        } else {
            client.hello_seen = true;
            send_first(client, *first_message);
        }
        return true;
    }

    void send_first(Client& client, const std::string& text) {
        if (text.find("\"registered\"") != std::string::npos) registered_ = true;
        client.send(text);
    }

    std::string token_;
    QTcpServer server_;
    std::deque<Client> clients_;  // every connection accepted
    std::vector<Client*> open_;
    bool registered_ = false;
};

// The server the connection tests use: Qt's where the build has it (an
// implementation apart from the agent's, to check its framing against), else
// FrameServer; with the few calls whose form differs between the two.
#ifdef TARNWICK_TEST_WEBSOCKET_SERVER
using TestServer = ScriptedServer;
inline ScriptedServer::Client& nth_client(ScriptedServer& server, std::size_t i) {
    return server.clients()[i];
}
inline void close_normally(ScriptedServer::Client& client, const std::string& reason = {}) {
    client.socket->close(QWebSocketProtocol::CloseCodeNormal, QString::fromStdString(reason));
}
#else
using TestServer = FrameServer;
inline FrameServer::Client& nth_client(FrameServer& server, std::size_t i) {
    return *server.clients()[i];
}
inline void close_normally(FrameServer::Client& client, const std::string& reason = {}) {
    client.close(1000, reason);
}
#endif

// An exec of a command that waits `ms` and then runs `then` (whole seconds
// on Windows, through the helper program).
inline std::string pausing_exec(const std::string& id, int ms, const std::string& then = {}) {
#ifdef _WIN32
    std::string command =
        "\"" + test_support::helper_program() + "\" sleep " + std::to_string((ms + 999) / 1000) + " pause.pid";
    if (!then.empty()) command += " & " + then;
#else
    std::string command = "sleep " + std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100);
    if (!then.empty()) command += "; " + then;
#endif
    return *json::write_as_is(
        json::Value(json::Object{{"type", "exec"}, {"id", id}, {"action", "run_command"}, {"command", command}}));
}

// The checked-in test CA and the certificates it signed.
inline QString tls_file(const char* name) {
    return QStringLiteral(TARNWICK_SOURCE_DIR "/tests/data/tls/") + QLatin1String(name);
}

inline QSslConfiguration server_tls(const char* certificate, const char* key) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(QSslCertificate::fromPath(tls_file(certificate)));
    QFile key_file(tls_file(key));
    key_file.open(QIODevice::ReadOnly);
    config.setPrivateKey(QSslKey(key_file.readAll(), QSsl::Ec));
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    return config;
}

// Plain TCP peers: one that accepts and never says a word, and one that
// answers the upgrade request with a fixed HTTP response.
class TcpPeer : public QObject {
public:
    explicit TcpPeer(std::string response = {}) : response_(std::move(response)) {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                ++accepted;
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    socket->readAll();
                    if (!response_.empty()) {
                        socket->write(response_.data(), static_cast<qint64>(response_.size()));
                        socket->disconnectFromHost();
                    }
                });
            }
        });
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/agent").arg(server_.serverPort()); }
    int accepted = 0;

private:
    std::string response_;
    QTcpServer server_;
};

// Forwards TCP both ways until told to stop; then it keeps the connections
// open and drops every byte, like a peer that hangs. While `held`, what the
// agent sends is left unread, like a server that reads nothing: the relay
// buffers at most 64 KiB, then the agent's TCP window closes.
class Relay : public QObject {
public:
    explicit Relay(quint16 target) : target_(target) {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* inbound = server_.nextPendingConnection()) {
                auto* outbound = new QTcpSocket(inbound);
                outbound->connectToHost(QHostAddress::LocalHost, target_);
                inbound->setReadBufferSize(64 * 1024);
                forward_ = [this, inbound, outbound] {
                    if (held) return;
                    const QByteArray data = inbound->readAll();
                    if (!stopped) outbound->write(data);
                };
                connect(inbound, &QTcpSocket::readyRead, inbound, [this] { forward_(); });
                connect(outbound, &QTcpSocket::readyRead, inbound, [this, inbound, outbound] {
                    const QByteArray data = outbound->readAll();
                    if (!stopped) inbound->write(data);
                });
            }
        });
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/agent").arg(server_.serverPort()); }
    // Forwards what waited while held, and all that follows.
    void release() {
        held = false;
        if (forward_) forward_();
    }
    bool stopped = false;
    bool held = false;

private:
    quint16 target_;
    QTcpServer server_;
    std::function<void()> forward_;  // of the latest connection
};

// No worker of an earlier test may outlive it.
inline bool wait_workers_gone(int timeout_ms = 15000) {
    return wait_until([] { return connection::AgentLoop::live_count() == 0; }, timeout_ms);
}

}  // namespace connection_test
