#pragma once

// The server's half of the protocol, small enough to run in a test: sends the
// challenge, checks the hello, registers the agent and then carries exec
// requests to it and its answers back.

#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local_agent/json.h"
#include "local_agent/result.h"

class QWebSocket;
class QWebSocketServer;

namespace devserver {

namespace json = local_agent::json;

struct AgentInfo {
    QString agent_id;
    QString peer;  // address:port of the agent's connection
    std::string hostname;
    std::string workspace;  // decrypted
    json::Array mcp_servers;
};

class DevServer : public QObject {
    Q_OBJECT

public:
    struct Options {
        std::string token;
        QString path = QStringLiteral("/agent");
        std::optional<QSslConfiguration> tls;  // wss when set
        bool verbose = false;                  // log every frame sent and received
        double max_age = 60;
        // Shifts the "ts" of the challenges made, to try stale and future
        // challenges without waiting a minute.
        std::int64_t challenge_clock_offset = 0;
        // Fixed agent id; a fresh random one per registration when empty.
        QString agent_id;
        int hello_timeout_ms = 30000;
    };

    explicit DevServer(Options options, QObject* parent = nullptr);
    ~DevServer() override;

    // Port 0 picks a free port. False (see error_string) when binding fails.
    bool listen(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost), quint16 port = 0);
    QString error_string() const;
    // ws://address:port/path (wss with TLS) of the listening server.
    QUrl url() const;

    // The most recently registered agent that is still connected receives
    // what the send functions send.
    bool has_agent() const;
    std::optional<AgentInfo> current_agent() const;

    // Adds "type" and a fresh "id" when missing; returns the request's id.
    local_agent::Result<std::string> send_exec(json::Object request);
    // Any text, as typed (raw JSON from the console).
    local_agent::Result<void> send_text(const std::string& text);
    local_agent::Result<void> send_ping();
    // Ends that agent's connection with a close frame (normal closure).
    local_agent::Result<void> close_agent();

Q_SIGNALS:
    void agent_registered(const devserver::AgentInfo& info);
    void registration_refused(const QString& peer, const QString& reason);
    void result_received(const local_agent::json::Value& result);
    void pong_received();
    // A registered agent's connection ended.
    void agent_disconnected(const QString& agent_id);
    // Connection events, refusals, ignored messages and (verbose) every frame.
    void log_line(const QString& line);

private:
    struct Session;

    void on_new_connection();
    void on_message(Session* session, const std::string& text);
    void on_hello(Session* session, const std::string& text);
    void on_agent_message(Session* session, const std::string& text);
    void on_disconnected(Session* session);
    void refuse(Session* session, const std::string& reason);
    void send_frame(Session* session, const std::string& text);
    Session* current_session() const;

    Options options_;
    QWebSocketServer* server_ = nullptr;
    std::vector<std::unique_ptr<Session>> sessions_;
};

}  // namespace devserver
