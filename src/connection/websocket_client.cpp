#include "connection/websocket_client.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QSslError>
#include <QSslSocket>
#include <QTcpSocket>

#include <algorithm>
#include <cstring>

#include "connection/tls_trust.h"
#include "local_agent/text.h"

namespace connection {

namespace {

// What the socket may hold at a time: slices of a large frame are copied into
// it as it drains, so a frame is never held twice whole.
constexpr qint64 WRITE_SLICE = qint64{1} << 20;
// Incoming bytes the socket buffers before it leaves the rest to the kernel.
constexpr qint64 READ_BUFFER = qint64{256} << 10;
constexpr int MAX_UPGRADE_RESPONSE = 16384;
// Incoming bytes taken from the socket at a time to be decoded.
constexpr std::size_t READ_CHUNK = 16384;
// Memory of one queued frame besides its buffer: the allocator's and the
// queue's bookkeeping.
constexpr qint64 FRAME_COST = 96;
// The protocol's fixed suffix: the server hashes our key with it to form Sec-WebSocket-Accept.
constexpr char ACCEPT_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The name must be given in lower case. The first matching line wins, and a missing header looks
// the same as an empty one. Trimming also removes the carriage return left by the split at line
// feeds.
QByteArray header_value(const QList<QByteArray>& lines, const QByteArray& name) {
    for (const QByteArray& line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name) return line.mid(colon + 1).trimmed();
    }
    return {};
}

}  // namespace

WebSocketClient::WebSocketClient(QObject* parent) : QObject(parent) {}

WebSocketClient::~WebSocketClient() {
    if (socket_ != nullptr) {
        // Signals are cut before the abort, so its disconnected cannot call back into an object
        // being destroyed; destruction therefore emits nothing to the client's own listeners.
        socket_->disconnect(this);
        socket_->abort();
    }
}

void WebSocketClient::open(const QUrl& url) {
    if (state_ != QAbstractSocket::UnconnectedState) return;
    const bool secure = url.scheme() == QLatin1String("wss");
    if (!secure && url.scheme() != QLatin1String("ws")) {
        _fail(QAbstractSocket::UnsupportedSocketOperationError,
              QStringLiteral("Unsupported WebSocket scheme: ") + url.scheme());
        return;
    }
    const QString host = url.host();
    const quint16 port = static_cast<quint16>(url.port(secure ? 443 : 80));
    QByteArray resource = url.path(QUrl::FullyEncoded).toUtf8();
    if (resource.isEmpty()) resource = "/";
    if (url.hasQuery()) resource += "?" + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray host_header = url.host(QUrl::FullyEncoded).toUtf8();
    if (host_header.contains(':')) host_header = "[" + host_header + "]";
    if (url.port() != -1 && url.port() != (secure ? 443 : 80)) host_header += ":" + QByteArray::number(url.port());

    QByteArray nonce(16, '\0');
    QRandomGenerator::system()->generate(nonce.begin(), nonce.end());
    key_ = nonce.toBase64();
    response_.clear();
    const QByteArray request = "GET " + resource + " HTTP/1.1\r\nHost: " + host_header +
                               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key_ +
                               "\r\nSec-WebSocket-Version: 13\r\n\r\n";

    if (secure) {
        auto* tls = new QSslSocket(this);
        if (tls_) tls->setSslConfiguration(*tls_);
        socket_ = tls;
        certificate_untrusted_ = false;
        connect(tls, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
            for (const QSslError& error : errors) {
                if (error.error() != QSslError::HostNameMismatch) certificate_untrusted_ = true;
            }
        });
        connect(tls, &QSslSocket::encrypted, this, [this, tls, request, host] {
            // Qt's own check also accepts the common name beside other
            // alternative names; the stricter rule of RFC 6125 decides.
            if (tls->peerVerifyMode() != QSslSocket::VerifyNone &&
                !certificate_names_host(tls->peerCertificate(), host)) {
                _fail(QAbstractSocket::SslHandshakeFailedError,
                      QStringLiteral("The host name did not match any of the valid hosts for this certificate"));
                return;
            }
            socket_->write(request);
            socket_->flush();
            phase_ = Phase::upgrading;
        });
    } else {
        socket_ = new QTcpSocket(this);
        connect(socket_, &QAbstractSocket::connected, this, [this, request] {
            socket_->write(request);
            socket_->flush();
            phase_ = Phase::upgrading;
        });
    }
    socket_->setReadBufferSize(READ_BUFFER);
    connect(socket_, &QAbstractSocket::connected, this,
            [this] { socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    connect(socket_, &QAbstractSocket::readyRead, this, [this] { _on_transport_ready(); });
    connect(socket_, &QAbstractSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError code) { _on_transport_error(code); });
    connect(socket_, &QAbstractSocket::disconnected, this, [this] { _on_transport_disconnected(); });
    connect(socket_, &QAbstractSocket::bytesWritten, this, [this] { _pump(); });

    state_ = QAbstractSocket::ConnectingState;
    phase_ = Phase::connecting;
    if (secure) {
        static_cast<QSslSocket*>(socket_)->connectToHostEncrypted(host, port);
    } else {
        socket_->connectToHost(host, port);
    }
}

void WebSocketClient::_on_transport_ready() {
    // Input after a protocol error is still drained. Left unread, it would fill the bounded buffer
    // and hold up the server's end of the connection queued behind it.
    if (discard_input_) {
        socket_->skip(socket_->bytesAvailable());
        return;
    }
    if (phase_ == Phase::upgrading) _read_upgrade();
    if (phase_ == Phase::open) _process_incoming();
}

void WebSocketClient::_read_upgrade() {
    while (socket_->bytesAvailable() > 0) {
        // Byte by byte up to the blank line: what follows it are frames.
        char c = 0;
        if (socket_->read(&c, 1) != 1) return;
        response_.append(c);
        if (response_.endsWith("\r\n\r\n")) break;
        if (response_.size() > MAX_UPGRADE_RESPONSE) {
            _fail(QAbstractSocket::ConnectionRefusedError, QStringLiteral("WebSocket upgrade answer too long"));
            return;
        }
    }
    // Only part of the answer is here; response_ keeps it and the next readyRead goes on from
    // there.
    if (!response_.endsWith("\r\n\r\n")) return;
    const QList<QByteArray> lines = response_.split('\n');
    const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
    // "HTTP/1.1 101 Switching Protocols" gives 101. A line without a numeric second word gives 0
    // and is refused like any other code.
    const int code = status.size() >= 2 ? status[1].toInt() : 0;
    if (code != 101) {
        const QString reason = QString::fromLatin1(lines.value(0).trimmed()).section(QLatin1Char(' '), 2);
        _fail(QAbstractSocket::ConnectionRefusedError,
              QStringLiteral("WebSocket upgrade refused: HTTP %1 %2").arg(code).arg(reason).trimmed());
        return;
    }
    // The base64 of SHA-1 over key and suffix shows that the answer was made for this very request
    // by something that speaks WebSocket, not replayed from a cache.
    const QByteArray expected = QCryptographicHash::hash(key_ + ACCEPT_GUID, QCryptographicHash::Sha1).toBase64();
    if (header_value(lines, "upgrade").toLower() != "websocket" ||
        !header_value(lines, "connection").toLower().contains("upgrade")) {
        _fail(QAbstractSocket::ConnectionRefusedError, QStringLiteral("WebSocket upgrade answer without the upgrade"));
        return;
    }
    if (header_value(lines, "sec-websocket-accept") != expected) {
        _fail(QAbstractSocket::ConnectionRefusedError,
              QStringLiteral("WebSocket upgrade answer with a wrong Sec-WebSocket-Accept"));
        return;
    }
    // The request offers no extension, and one in force could change the meaning of frames in ways
    // _read_frame does not handle.
    if (!header_value(lines, "sec-websocket-extensions").isEmpty()) {
        _fail(QAbstractSocket::ConnectionRefusedError, QStringLiteral("WebSocket extension not asked for"));
        return;
    }
    response_.clear();
    phase_ = Phase::open;
    state_ = QAbstractSocket::ConnectedState;
    QPointer<WebSocketClient> self(this);
    Q_EMIT connected();
    // Frames may have arrived together with the answer, and no further readyRead is certain to
    // announce them. The slot may also have closed or deleted the client, so both are checked
    // first.
    if (self && phase_ == Phase::open && socket_->bytesAvailable() > 0) _process_incoming();
}

void WebSocketClient::_process_incoming() {
    if (processing_ || socket_ == nullptr) return;
    processing_ = true;
    QPointer<WebSocketClient> self(this);
    while (self && phase_ == Phase::open && !close_received_) {
        // Between messages, the bound of unsent bytes and the owner's queue
        // decide whether to go on.
        if (decoder_.between_messages() && (bytesHeld() > max_unsent_ || (read_gate_ && !read_gate_()))) {
            flow_paused_ = true;
            break;
        }
        if (in_at_ == in_.size()) {
            in_.resize(READ_CHUNK);
            const qint64 got = socket_->read(in_.data(), static_cast<qint64>(in_.size()));
            in_.resize(static_cast<std::size_t>(std::max<qint64>(got, 0)));
            in_at_ = 0;
            if (got <= 0) break;
        }
        websocket_frame::Event event;
        in_at_ += decoder_.feed(in_.data() + in_at_, in_.size() - in_at_, event);
        if (event.kind != websocket_frame::Event::Kind::none) _on_event(std::move(event));
    }
    if (self) processing_ = false;
}

void WebSocketClient::_on_event(websocket_frame::Event&& event) {
    using Kind = websocket_frame::Event::Kind;
    switch (event.kind) {
        case Kind::none:
            return;
        case Kind::error:
            _protocol_error(event.code, QString::fromStdString(event.reason));
            return;
        case Kind::text:
        case Kind::binary: {
            // Messages behind a close we started are dropped.
            if (close_sent_) return;
            const QByteArray message(event.payload.data(), static_cast<qsizetype>(event.payload.size()));
            if (event.kind == Kind::text) {
                Q_EMIT textMessageReceived(message);
            } else {
                Q_EMIT binaryMessageReceived(message);
            }
            return;
        }
        case Kind::ping: {
            if (close_sent_) return;
            // A pong still waiting unsent answers for this ping too: a server
            // that pings and reads nothing gets one pong held, not one per ping.
            if (!out_.empty() && out_.back().opcode == websocket_frame::op_pong && !out_.back().started) {
                queued_ -= static_cast<qint64>(out_.back().end - out_.back().at);
                held_ -= out_.back().cost;
                out_.pop_back();
            }
            local_agent::MessageBuffer body;
            body.append(event.payload);
            _queue_frame(websocket_frame::op_pong, std::move(body));
            return;
        }
        case Kind::pong:
            Q_EMIT pong();
            return;
        case Kind::close:
            _on_close_frame(event.code, event.payload);
            return;
    }
}

void WebSocketClient::_on_close_frame(int code, const std::string& reason_utf8) {
    // Record the server's code and reason unless we closed first, echo the
    // code, and let the server end the TCP connection (we end it too once
    // our frames have left).
    close_received_ = true;
    Q_EMIT closing();
    if (!close_sent_) {
        close_code_ = code;
        close_reason_ = QString::fromUtf8(reason_utf8.data(), static_cast<qsizetype>(reason_utf8.size()));
        local_agent::MessageBuffer body;
        if (code != 1005) {
            const char echo[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
            body.append(echo, 2);
        }
        close_sent_ = true;
        _queue_frame(websocket_frame::op_close, std::move(body));
    }
    state_ = QAbstractSocket::ClosingState;
    _disconnect_when_sent();
}

void WebSocketClient::_protocol_error(int code, const QString& reason) {
    // The connection is failed: our close goes out, then the TCP connection
    // ends; whatever else arrives is dropped unread.
    close(code, reason);
    close_received_ = true;
    discard_input_ = true;
    in_.clear();
    in_at_ = 0;
    if (socket_ != nullptr) socket_->skip(socket_->bytesAvailable());
    _disconnect_when_sent();
}

void WebSocketClient::_disconnect_when_sent() {
    disconnect_when_sent_ = true;
    // With nothing queued this ends the connection at once. Called from within a running _pump it
    // returns, and the outer one sees the flag when its loop is done.
    _pump();
}

void WebSocketClient::close(int code, const QString& reason) {
    if (state_ == QAbstractSocket::UnconnectedState) return;
    if (phase_ != Phase::open) {
        abort();
        return;
    }
    if (close_sent_) return;
    close_sent_ = true;
    close_code_ = code;
    close_reason_ = reason;
    local_agent::MessageBuffer body;
    const char bytes[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    body.append(bytes, 2);
    // Control frames carry at most 125 bytes; the reason is cut between characters.
    const QByteArray utf8 = reason.toUtf8();
    std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(utf8.size()), 123);
    while (keep > 0 && keep < static_cast<std::size_t>(utf8.size()) &&
           (static_cast<unsigned char>(utf8[static_cast<qsizetype>(keep)]) & 0xC0) == 0x80) {
        --keep;
    }
    body.append(utf8.constData(), keep);
    _queue_frame(websocket_frame::op_close, std::move(body));
    state_ = QAbstractSocket::ClosingState;
    if (close_received_) _disconnect_when_sent();
}

void WebSocketClient::abort() {
    if (socket_ != nullptr) socket_->abort();
    // The socket's abort may already have come here through its disconnected signal; the repeated
    // call then does nothing.
    _become_unconnected();
}

void WebSocketClient::ping() {
    if (state_ != QAbstractSocket::ConnectedState) return;
    _queue_frame(websocket_frame::op_ping, local_agent::MessageBuffer());
}

bool WebSocketClient::sendTextMessage(std::string_view text_bytes) {
    local_agent::MessageBuffer message;
    message.append(text_bytes);
    return sendText(std::move(message));
}

bool WebSocketClient::sendText(local_agent::MessageBuffer&& message) {
    if (state_ != QAbstractSocket::ConnectedState || close_sent_) return false;
    _queue_frame(websocket_frame::op_text, std::move(message));
    return true;
}

void WebSocketClient::_queue_frame(std::uint8_t opcode, local_agent::MessageBuffer&& payload) {
    if (socket_ == nullptr) return;
    const std::size_t n = payload.size();
    if (payload.block() == nullptr) payload.reserve(1);
    const std::size_t header = websocket_frame::header_length(n);
    auto* start = reinterpret_cast<std::uint8_t*>(payload.block() + local_agent::MessageBuffer::HEADROOM - header);
    const quint32 mask_word = QRandomGenerator::global()->generate();
    std::uint8_t mask[4];
    std::memcpy(mask, &mask_word, 4);
    websocket_frame::build_header(start, opcode, n, mask);
    websocket_frame::apply_mask(payload.data(), n, mask);
    Pending pending;
    pending.at = local_agent::MessageBuffer::HEADROOM - header;
    pending.end = local_agent::MessageBuffer::HEADROOM + n;
    pending.buffer = std::move(payload);
    pending.opcode = opcode;
    pending.cost = static_cast<qint64>(local_agent::MessageBuffer::HEADROOM + pending.buffer.capacity()) + FRAME_COST;
    queued_ += static_cast<qint64>(pending.end - pending.at);
    held_ += pending.cost;
    out_.push_back(std::move(pending));
    _pump();
}

void WebSocketClient::_pump() {
    if (pumping_ || socket_ == nullptr) return;
    pumping_ = true;
    // Signals of the socket may end the connection during a write: the queue
    // is looked at afresh after each call.
    while (!out_.empty() && state_ != QAbstractSocket::UnconnectedState &&
           socket_->state() == QAbstractSocket::ConnectedState) {
        const qint64 room = WRITE_SLICE - socket_->bytesToWrite();
        if (room <= 0) {
            // Hand over what the system takes now; stop when it takes nothing.
            socket_->flush();
            if (socket_->bytesToWrite() >= WRITE_SLICE) break;
            continue;
        }
        const qint64 n = std::min<qint64>(room, static_cast<qint64>(out_.front().end - out_.front().at));
        const qint64 written = socket_->write(out_.front().buffer.block() + out_.front().at, n);
        if (written <= 0 || out_.empty()) break;
        out_.front().started = true;
        out_.front().at += static_cast<std::size_t>(written);
        queued_ -= written;
        if (out_.front().at == out_.front().end) {
            held_ -= out_.front().cost;
            out_.pop_front();
        }
    }
    if (socket_->state() == QAbstractSocket::ConnectedState) {
        socket_->flush();
        if (out_.empty() && disconnect_when_sent_) socket_->disconnectFromHost();
    }
    pumping_ = false;
    if (state_ == QAbstractSocket::UnconnectedState) {
        out_.clear();
        queued_ = 0;
        held_ = 0;
        if (unsent_observer_) unsent_observer_(0);
        return;
    }
    if (unsent_observer_) unsent_observer_(bytesHeld());
    _resume_if_drained();
}

void WebSocketClient::resume_reading() {
    if (!flow_paused_ || bytesHeld() > max_unsent_ || resume_queued_) return;
    flow_paused_ = false;
    // Not from inside a write: the next message may run for minutes.
    resume_queued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            resume_queued_ = false;
            if (phase_ == Phase::open) _process_incoming();
        },
        Qt::QueuedConnection);
}

qint64 WebSocketClient::bytesHeld() const {
    qint64 held = held_;
    if (socket_ != nullptr) {
        held += socket_->bytesToWrite();
        if (auto* tls = qobject_cast<QSslSocket*>(socket_)) held += tls->encryptedBytesToWrite();
    }
    return held;
}

void WebSocketClient::_resume_if_drained() {
    if (flow_paused_ && read_gate_ && !read_gate_()) return;  // resume_reading comes when the queue drains
    resume_reading();
}

void WebSocketClient::flush() {
    _pump();
}

qint64 WebSocketClient::bytesToWrite() const {
    // Adds up the queued frames, the socket's own buffer and, under TLS, the encrypted bytes not
    // yet sent. Leaving one out would let reading resume before the backlog is really down.
    qint64 pending = queued_;
    if (socket_ != nullptr) {
        pending += socket_->bytesToWrite();
        if (auto* tls = qobject_cast<QSslSocket*>(socket_)) pending += tls->encryptedBytesToWrite();
    }
    return pending;
}

void WebSocketClient::_fail(QAbstractSocket::SocketError code, const QString& message) {
    // Set before the signal, so a slot can already read the text. The slot may also delete the
    // client, hence the guard before the abort.
    error_string_ = message;
    QPointer<WebSocketClient> self(this);
    Q_EMIT error(code);
    if (self) abort();
}

void WebSocketClient::_on_transport_error(QAbstractSocket::SocketError code) {
    if (state_ == QAbstractSocket::UnconnectedState) return;
    // The end of a closing handshake is no error.
    if (code == QAbstractSocket::RemoteHostClosedError && close_sent_ && close_received_) return;
    error_string_ = socket_->errorString();
    QPointer<WebSocketClient> self(this);
    Q_EMIT error(code);
    // A connection that never opened sends no `disconnected` of its own.
    if (self && socket_ != nullptr && socket_->state() == QAbstractSocket::UnconnectedState) _become_unconnected();
}

void WebSocketClient::_on_transport_disconnected() {
    _become_unconnected();
}

void WebSocketClient::_become_unconnected() {
    if (state_ == QAbstractSocket::UnconnectedState) return;
    state_ = QAbstractSocket::UnconnectedState;
    phase_ = Phase::idle;
    if (!pumping_) {
        out_.clear();
        queued_ = 0;
        held_ = 0;
    }
    flow_paused_ = false;
    Q_EMIT disconnected();
}

}  // namespace connection
