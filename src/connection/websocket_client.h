#pragma once

// The client side of RFC 6455 over a QTcpSocket or QSslSocket, with the
// signal shape of QWebSocket where the agent loop uses it. It exists for what
// QWebSocket cannot do:
// - send a text message from UTF-8 bytes: an answer is framed and masked where
//   it was built (local_agent::MessageBuffer) and written to the socket from
//   there in slices, without a UTF-16 round trip or a copy of the whole;
// - flow control: while more than a bound of bytes waits unsent, no further
//   message is taken from the socket, whose bounded read buffer then leaves
//   requests in the kernel, so the peer's TCP window pushes back.
// Implemented: the upgrade with its Sec-WebSocket-Accept check, masking,
// fragmented and interleaved control frames on receive, ping/pong, the
// closing handshake with codes and reasons, an incoming size limit (1009),
// UTF-8 checks of text (1007), protocol errors (1002). Not implemented: any
// extension (no compression), subprotocols, proxies, redirects, sending
// fragmented messages.

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "connection/websocket_frame.h"
#include "local_agent/message_buffer.h"

namespace connection {

class WebSocketClient : public QObject {
    Q_OBJECT
public:
    explicit WebSocketClient(QObject* parent = nullptr);
    ~WebSocketClient() override;

    // For wss only; without it the system's default (chain and host name
    // checked against the system trust store).
    void setSslConfiguration(const QSslConfiguration& configuration) { tls_ = configuration; }
    // A longer message closes the connection with 1009.
    void setMaxAllowedIncomingMessageSize(qint64 bytes) {
        max_incoming_ = bytes;
        decoder_ = websocket_frame::Decoder(static_cast<std::uint64_t>(bytes));
    }
    // Above this many unsent bytes no further message is taken from the socket.
    void setMaxUnsentBytes(qint64 bytes) { max_unsent_ = bytes; }

    void open(const QUrl& url);
    QAbstractSocket::SocketState state() const { return state_; }
    QString errorString() const { return error_string_; }
    // The last TLS handshake failed because no trusted authority vouches for
    // the server's certificate (a host-name mismatch is not that).
    bool certificate_untrusted() const { return certificate_untrusted_; }
    // Of the close the server sent, or of our own when we closed first;
    // 1006 when the connection ended without either.
    int closeCode() const { return close_code_; }
    QString closeReason() const { return close_reason_; }

    // Starts the closing handshake (an opening is abandoned at once).
    void close(int code = 1000, const QString& reason = QString());
    void abort();
    void ping();
    // False when the connection is not open.
    bool sendTextMessage(std::string_view text);
    bool sendText(local_agent::MessageBuffer&& message);
    // Hands the system whatever it takes now.
    void flush();
    // Bytes queued here and in the socket, not yet taken by the system.
    qint64 bytesToWrite() const;
    // Incoming messages wait while this is true (flow control).
    bool reading_paused() const { return flow_paused_; }
    // Asked between messages: false stops reading until resume_reading (the
    // owner's queue of requests is full).
    void set_read_gate(std::function<bool()> may_read) { read_gate_ = std::move(may_read); }
    void resume_reading();
    // What the frames waiting here cost in memory, the socket's buffer
    // included: each frame's whole buffer plus a constant, so a flood of tiny
    // frames is bounded like a few large ones.
    qint64 bytesHeld() const;
    // Told the new bytesHeld() whenever frames are queued or leave.
    void set_unsent_observer(std::function<void(qint64)> observer) { unsent_observer_ = std::move(observer); }
    // The transport's descriptor once connected, -1 before (for watching the
    // peer hang up while this thread is busy).
    qintptr socketDescriptor() const { return socket_ != nullptr ? socket_->socketDescriptor() : -1; }

Q_SIGNALS:
    void connected();
    void disconnected();
    void error(QAbstractSocket::SocketError error);
    // The payload of one whole message; a text one is valid UTF-8.
    void textMessageReceived(const QByteArray& message);
    void binaryMessageReceived(const QByteArray& message);
    void pong();
    // The server's close frame arrived (its echo is on the way).
    void closing();

private:
    enum class Phase { idle, connecting, upgrading, open };

    void _on_transport_ready();
    void _on_transport_error(QAbstractSocket::SocketError code);
    void _on_transport_disconnected();
    void _read_upgrade();
    void _process_incoming();
    void _on_event(websocket_frame::Event&& event);
    void _on_close_frame(int code, const std::string& reason);
    void _fail(QAbstractSocket::SocketError code, const QString& message);
    void _protocol_error(int code, const QString& reason);
    void _disconnect_when_sent();
    void _queue_frame(std::uint8_t opcode, local_agent::MessageBuffer&& payload);
    void _pump();
    void _resume_if_drained();
    void _become_unconnected();

    std::optional<QSslConfiguration> tls_;
    qint64 max_incoming_ = 1048576;
    qint64 max_unsent_ = qint64{16} << 20;

    QAbstractSocket* socket_ = nullptr;
    QAbstractSocket::SocketState state_ = QAbstractSocket::UnconnectedState;
    Phase phase_ = Phase::idle;
    QString error_string_;
    bool certificate_untrusted_ = false;
    int close_code_ = 1006;
    QString close_reason_;
    bool close_sent_ = false;
    bool close_received_ = false;
    bool discard_input_ = false;
    bool disconnect_when_sent_ = false;

    // Upgrade.
    QByteArray key_;
    QByteArray response_;

    // Incoming frames: bytes taken from the socket and not yet decoded.
    websocket_frame::Decoder decoder_{1048576};
    std::string in_;
    std::size_t in_at_ = 0;
    bool processing_ = false;
    bool flow_paused_ = false;
    bool resume_queued_ = false;

    // Outgoing frames, in order; the front one may be partly written.
    struct Pending {
        local_agent::MessageBuffer buffer;
        std::size_t at = 0;  // offset in buffer.block()
        std::size_t end = 0;
        std::uint8_t opcode = 0;
        bool started = false;
        qint64 cost = 0;  // what it holds in memory
    };
    std::deque<Pending> out_;
    qint64 queued_ = 0;
    qint64 held_ = 0;  // the costs of out_
    std::function<bool()> read_gate_;
    std::function<void(qint64)> unsent_observer_;
    bool pumping_ = false;
};

}  // namespace connection
