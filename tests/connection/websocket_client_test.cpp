// The WebSocket client against a server written out by hand on 127.0.0.1, so
// each case can answer the upgrade or frame its messages exactly as it wants
// and read the client's frames as they are on the wire. The agent loop tests
// cover the same client against the Qt server (ws and wss).

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "connection/websocket_client.h"
#include "connection/websocket_frame.h"
#include "support/connection_support.h"

namespace {

using connection::WebSocketClient;
using connection_test::wait_until;

// Hashes the key's base64 text just as it was sent, without decoding it, followed by the fixed
// GUID from RFC 6455. The digest is encoded from its 20 raw bytes, not from hex, so the result is
// 28 characters long.
QByteArray accept_for(const QByteArray& key) {
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
}

// The smallest complete answer a client can accept. The blank line at its end matters: bytes the
// server sends after it are read as frames. Passing a key other than the client's gives an answer
// that is well formed but has the wrong accept value, which the wrong_accept case uses.
QByteArray good_upgrade(const QByteArray& key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept_for(key) + "\r\n\r\n";
}

// One client frame as RawServer::frames() takes it off the wire. The payload is already unmasked,
// and masked still tells whether the mask bit was set.
struct Frame {
    bool fin = false;
    int opcode = 0;
    bool masked = false;
    QByteArray payload;
};

// Builds one server frame, so frame(1, "x") gives the bytes 81 01 78. Lengths are written in the
// 7-bit or the 16-bit form, so the payload must stay below 65536 bytes. With fin false the message
// stays open for continuation frames (opcode 0).
QByteArray frame(int opcode, const QByteArray& payload, bool fin = true, bool masked = false) {
    QByteArray out;
    out.append(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (payload.size() < 126) {
        out.append(static_cast<char>(mask_bit | payload.size()));
    } else {
        // A length field of 126 says that two length bytes follow, high byte first: 300 bytes are
        // written as 126, 1, 44.
        out.append(static_cast<char>(mask_bit | 126));
        out.append(static_cast<char>(payload.size() >> 8));
        out.append(static_cast<char>(payload.size() & 0xFF));
    }
    if (masked) out.append(QByteArray(4, '\0'));  // a zero mask: the payload reads the same
    return out + payload;
}

// The body of a close frame: the code in two bytes, high byte first, then the reason. 1001 becomes
// 03 E9. Without a reason the body is just those two bytes, and has_frame() tells the two forms
// apart.
QByteArray close_payload(int code, const QByteArray& reason = {}) {
    QByteArray out;
    out.append(static_cast<char>(code >> 8));
    out.append(static_cast<char>(code & 0xFF));
    return out + reason;
}

// One connection at a time: answers the upgrade with `upgrade(key)` and keeps
// what the client sends after its request.
class RawServer : public QObject {
public:
    // Listens as soon as it is built, so url() can be used at once. The handlers run in the test's
    // own thread from its event loop, so nothing is answered while a test blocks without running
    // that loop.
    explicit RawServer(std::function<QByteArray(const QByteArray& key)> upgrade = good_upgrade)
        : upgrade_(std::move(upgrade)) {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            // The socket is a child of server_ and goes with it. A second connection would replace
            // peer but leave upgraded and received as they were, so a test opens one connection
            // per server.
            peer = server_.nextPendingConnection();
            connect(peer, &QTcpSocket::readyRead, this, [this] {
                received += peer->readAll();
                // After the upgrade the bytes just pile up in received; frames() makes sense of
                // them later.
                if (upgraded) return;
                const qsizetype end = received.indexOf("\r\n\r\n");
                // The request may arrive in pieces, so nothing is answered before its blank line
                // is there.
                if (end < 0) return;
                request = received.left(end + 4);
                // Anything behind the blank line stays in received, as the start of the first
                // frame.
                received.remove(0, end + 4);
                upgraded = true;
                QByteArray key;
                for (const QByteArray& line : request.split('\n')) {
                    // Header names are compared without regard to case. 18 is the length of the
                    // name with its colon, and trimmed() drops the space after it and the \r that
                    // splitting at \n leaves behind.
                    if (line.toLower().startsWith("sec-websocket-key:")) key = line.mid(18).trimmed();
                }
                peer->write(upgrade_(key));
            });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/agent?x=1").arg(server_.serverPort())); }
    // peer is null until the client has connected, so wait for that before sending.
    void send(const QByteArray& bytes) { peer->write(bytes); }

    // The client's frames so far, unmasked.
    std::vector<Frame> frames() const {
        // Parses received from its start on each call and removes nothing, so a later call gives
        // the earlier frames again and then the new ones. A frame whose end has not arrived is
        // left out until it has.
        std::vector<Frame> out;
        qsizetype at = 0;
        while (received.size() - at >= 2) {
            const auto b0 = static_cast<unsigned char>(received[at]);
            const auto b1 = static_cast<unsigned char>(received[at + 1]);
            qsizetype length = b1 & 0x7F;
            qsizetype header = 2;
            if (length >= 126) {
                // 126 announces two more length bytes (a header of 4), 127 eight more (a header of
                // 10).
                header = length == 126 ? 4 : 10;
                if (received.size() - at < header) break;
                // Read high byte first: 70000 arrives as 127 followed by 00 00 00 00 00 01 11 70.
                length = 0;
                for (qsizetype i = 2; i < header; ++i)
                    length = (length << 8) | static_cast<unsigned char>(received[at + i]);
            }
            const bool masked = (b1 & 0x80) != 0;
            // The four mask bytes come after the length. Counting them into the header makes the
            // payload start at at + header, and the mask at header - 4.
            if (masked) header += 4;
            if (received.size() - at < header + length) break;
            Frame f{(b0 & 0x80) != 0, b0 & 0x0F, masked, received.mid(at + header, length)};
            if (masked) {
                for (qsizetype i = 0; i < length; ++i)
                    f.payload[i] = static_cast<char>(f.payload[i] ^ received[at + header - 4 + i % 4]);
            }
            out.push_back(f);
            at += header + length;
        }
        return out;
    }
    // The payload must match exactly, but the frame may stand anywhere among those received, so
    // this works as a wait_until() condition whatever else the client sends.
    bool has_frame(int opcode, const QByteArray& payload) const {
        for (const Frame& f : frames()) {
            if (f.opcode == opcode && f.payload == payload) return true;
        }
        return false;
    }

    QTcpSocket* peer = nullptr;
    QByteArray request;
    // Holds the request text until the upgrade, and from then on just frame bytes.
    QByteArray received;
    bool upgraded = false;

private:
    std::function<QByteArray(const QByteArray&)> upgrade_;
    QTcpServer server_;
};

// The client with everything it reports recorded.
struct Observed {
    WebSocketClient client;
    bool connected = false;
    bool disconnected = false;
    std::vector<QByteArray> texts;
    std::vector<QAbstractSocket::SocketError> errors;
    int pongs = 0;
    // Connected before a test calls open(), so no signal of the opening is missed. The lambdas
    // hold this, so an Observed has to stay where it was built.
    Observed() {
        QObject::connect(&client, &WebSocketClient::connected, &client, [this] { connected = true; });
        QObject::connect(&client, &WebSocketClient::disconnected, &client, [this] { disconnected = true; });
        QObject::connect(&client, &WebSocketClient::textMessageReceived, &client,
                         [this](const QByteArray& message) { texts.push_back(message); });
        QObject::connect(&client, &WebSocketClient::error, &client,
                         [this](QAbstractSocket::SocketError code) { errors.push_back(code); });
        QObject::connect(&client, &WebSocketClient::pong, &client, [this] { ++pongs; });
    }
};

TEST(WebSocketClient, upgrade_request_and_masked_frames_both_ways) {
    RawServer server;
    Observed o;
    o.client.open(server.url());
    ASSERT_TRUE(wait_until([&] { return o.connected; }));
    EXPECT_TRUE(server.request.startsWith("GET /agent?x=1 HTTP/1.1\r\n")) << server.request.toStdString();
    EXPECT_TRUE(server.request.contains("\r\nSec-WebSocket-Version: 13\r\n"));
    EXPECT_TRUE(server.request.contains(QByteArray("\r\nHost: 127.0.0.1:") + QByteArray::number(server.url().port())));

    // Every client frame is masked, whatever its size (7-bit, 16-bit and 64-bit lengths).
    for (const QByteArray& text : {QByteArray("hi"), QByteArray(300, 'm'), QByteArray(70000, 'l')}) {
        // 2 bytes fit the 7-bit length, 300 need the 16-bit one, and 70000 are over 65535 and need
        // the 64-bit one.
        EXPECT_TRUE(
            o.client.sendTextMessage(std::string_view(text.constData(), static_cast<std::size_t>(text.size()))));
    }
    o.client.ping();
    // Three texts and the ping. frames() leaves out unfinished frames, so a count of 4 also means
    // the 70000 bytes have arrived whole.
    ASSERT_TRUE(wait_until([&] { return server.frames().size() == 4; })) << server.frames().size();
    const std::vector<Frame> frames = server.frames();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(frames[i].masked && frames[i].fin && frames[i].opcode == 1) << i;
    }
    EXPECT_EQ(frames[2].payload, QByteArray(70000, 'l'));
    EXPECT_EQ(frames[3].opcode, 9);
    EXPECT_TRUE(frames[3].masked);

    // RawServer answers no ping by itself, so the pong is sent by hand.
    server.send(frame(10, ""));
    EXPECT_TRUE(wait_until([&] { return o.pongs == 1; }));
}

TEST(WebSocketClient, fragments_become_one_message_and_pings_between_them_are_answered) {
    RawServer server;
    Observed o;
    o.client.open(server.url());
    ASSERT_TRUE(wait_until([&] { return o.connected; }));
    // "你好" split inside its first character: checked as a whole, not per fragment.
    const QByteArray text = QByteArray(R"({"a": ")") + QByteArray("你好") + "\"}";
    // The text before the characters takes 7 bytes and each character 3. left(8) ends after the
    // first byte of the first one, and mid(8, 3) holds its other two and the first byte of the
    // second, so no fragment is valid UTF-8 alone.
    server.send(frame(1, text.left(8), false) + frame(9, "p") + frame(0, text.mid(8, 3), false) +
                frame(0, text.mid(11)));
    ASSERT_TRUE(wait_until([&] { return o.texts.size() == 1; }));
    EXPECT_EQ(o.texts[0], text);
    EXPECT_TRUE(wait_until([&] { return server.has_frame(10, "p"); }));
    // An unfragmented message afterwards shows that nothing of the first one was left over.
    server.send(frame(1, "second"));
    ASSERT_TRUE(wait_until([&] { return o.texts.size() == 2; }));
    EXPECT_EQ(o.texts[1], "second");
}

TEST(WebSocketClient, close_codes_a_server_may_send) {
    for (const int code : {1000, 1001, 1002, 1003, 1007, 1011, 1014, 3000, 4999}) {
        EXPECT_TRUE(connection::is_valid_close_code(code)) << code;
    }
    for (const int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
        EXPECT_FALSE(connection::is_valid_close_code(code)) << code;
    }
}

TEST(WebSocketClient, server_close_is_echoed_and_reported) {
    RawServer server;
    Observed o;
    o.client.open(server.url());
    ASSERT_TRUE(wait_until([&] { return o.connected; }));
    server.send(frame(8, close_payload(1001, "going")));
    // The echo carries the code without the reason, while closeReason() still gives the server's.
    ASSERT_TRUE(wait_until([&] { return server.has_frame(8, close_payload(1001)); }));
    server.peer->disconnectFromHost();
    ASSERT_TRUE(wait_until([&] { return o.disconnected; }));
    EXPECT_EQ(o.client.closeCode(), 1001);
    EXPECT_EQ(o.client.closeReason(), QStringLiteral("going"));
    // A close the server asked for is reported through disconnected, not as an error.
    EXPECT_TRUE(o.errors.empty());
    EXPECT_FALSE(o.client.sendTextMessage("late"));
}

struct ViolationCase {
    std::string name;
    QByteArray bytes;  // what the server sends once open
    int code;          // the client's close code
    QByteArray reason;
};

void PrintTo(const ViolationCase& c, std::ostream* os) {
    *os << c.name;
}

class Violation : public ::testing::TestWithParam<ViolationCase> {};

TEST_P(Violation, closes_with_its_code_and_delivers_nothing) {
    const ViolationCase& c = GetParam();
    RawServer server;
    Observed o;
    // Larger than any payload in the cases but one, whose fragments of 10 and 7 bytes add up to
    // 17.
    o.client.setMaxAllowedIncomingMessageSize(16);
    o.client.open(server.url());
    ASSERT_TRUE(wait_until([&] { return o.connected; }));
    // A valid text right behind the violation: were the client to read on, it would turn up in
    // texts.
    server.send(c.bytes + frame(1, "after"));
    ASSERT_TRUE(wait_until([&] { return server.has_frame(8, close_payload(c.code, c.reason)); }))
        << server.frames().size();
    // The client ends the TCP connection itself once its close has left.
    ASSERT_TRUE(wait_until([&] { return o.disconnected; }));
    EXPECT_TRUE(o.texts.empty());
    EXPECT_EQ(o.client.closeCode(), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Violation,
    ::testing::Values(
        ViolationCase{"masked_by_the_server", frame(1, "x", true, true), 1002, "Masked frame from the server"},
        ViolationCase{"reserved_bit", QByteArray("\xC1\x01x", 3), 1002, "Reserved bits set"},
        ViolationCase{"unknown_opcode", frame(3, "x"), 1002, "Invalid opcode"},
        ViolationCase{"continuation_without_start", frame(0, "x"), 1002, "Invalid frame sequence"},
        ViolationCase{"text_inside_a_message", frame(1, "a", false) + frame(1, "b"), 1002, "Invalid frame sequence"},
        ViolationCase{"fragmented_ping", frame(9, "x", false), 1002, "Invalid control frame"},
        ViolationCase{"invalid_utf8", frame(1, "\xff"), 1007, "Invalid UTF-8 code encountered."},
        // Close codes a server may not send are answered, not echoed.
        ViolationCase{"close_code_0", frame(8, close_payload(0)), 1002, "Invalid close code"},
        ViolationCase{"close_code_999", frame(8, close_payload(999)), 1002, "Invalid close code"},
        ViolationCase{"close_code_1004", frame(8, close_payload(1004)), 1002, "Invalid close code"},
        ViolationCase{"close_code_1006", frame(8, close_payload(1006, "abnormal")), 1002, "Invalid close code"},
        ViolationCase{"close_code_1015", frame(8, close_payload(1015)), 1002, "Invalid close code"},
        ViolationCase{"close_code_2999", frame(8, close_payload(2999)), 1002, "Invalid close code"},
        ViolationCase{"close_code_5000", frame(8, close_payload(5000)), 1002, "Invalid close code"},
        ViolationCase{"over_the_limit_in_fragments",
                      frame(1, QByteArray(10, 'a'), false) + frame(0, QByteArray(7, 'a')), 1009,
                      "Received message is too big."}),
    [](const ::testing::TestParamInfo<ViolationCase>& case_info) { return case_info.param.name; });

struct UpgradeCase {
    std::string name;
    std::function<QByteArray(const QByteArray& key)> answer;
    // Compared with the start of errorString().
    std::string error_start;
};

void PrintTo(const UpgradeCase& c, std::ostream* os) {
    *os << c.name;
}

class Upgrade : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(Upgrade, other_answers_fail_the_opening) {
    const UpgradeCase& c = GetParam();
    RawServer server(c.answer);
    Observed o;
    o.client.open(server.url());
    ASSERT_TRUE(wait_until([&] { return !o.errors.empty(); }));
    // A failed upgrade has the same code as a refused TCP connection; the error text is what tells
    // them apart.
    EXPECT_EQ(o.errors[0], QAbstractSocket::ConnectionRefusedError);
    // rfind() from position 0 can match nowhere but at the start, so 0 means the text begins with
    // error_start.
    EXPECT_EQ(o.client.errorString().toStdString().rfind(c.error_start, 0), 0u) << o.client.errorString().toStdString();
    EXPECT_FALSE(o.connected);
    EXPECT_EQ(o.client.state(), QAbstractSocket::UnconnectedState);
}

// endless_headers never sends the blank line, so the client has to give up by length instead of
// waiting for the end.
INSTANTIATE_TEST_SUITE_P(
    Answers, Upgrade,
    ::testing::Values(
        UpgradeCase{"not_found", [](const QByteArray&) { return QByteArray("HTTP/1.1 404 Not Found\r\n\r\n"); },
                    "WebSocket upgrade refused: HTTP 404 Not Found"},
        UpgradeCase{"wrong_accept", [](const QByteArray&) { return good_upgrade("wrong-key"); },
                    "WebSocket upgrade answer with a wrong Sec-WebSocket-Accept"},
        UpgradeCase{"no_upgrade_header",
                    [](const QByteArray& key) {
                        return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                               accept_for(key) + "\r\n\r\n";
                    },
                    "WebSocket upgrade answer without the upgrade"},
        UpgradeCase{"endless_headers",
                    [](const QByteArray&) { return "HTTP/1.1 101 Switching Protocols\r\n" + QByteArray(20000, 'h'); },
                    "WebSocket upgrade answer too long"}),
    [](const ::testing::TestParamInfo<UpgradeCase>& case_info) { return case_info.param.name; });

TEST(WebSocketClient, refused_connection_reports_the_socket_error) {
    const quint16 port = connection_test::refused_port();
    ASSERT_NE(port, 0);
    Observed o;
    o.client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)));
    ASSERT_TRUE(wait_until([&] { return !o.errors.empty(); }));
    EXPECT_EQ(o.errors[0], QAbstractSocket::ConnectionRefusedError);
    EXPECT_EQ(o.client.errorString(), QStringLiteral("Connection refused"));
    EXPECT_EQ(o.client.state(), QAbstractSocket::UnconnectedState);
}

TEST(WebSocketClient, no_message_is_taken_while_more_than_the_bound_waits_unsent) {
    RawServer server;
    Observed o;
    o.client.setMaxUnsentBytes(1 << 20);
    o.client.open(server.url());
    ASSERT_TRUE(wait_until([&] { return o.connected; }));
    // The server stops reading: what the client sends piles up.
    server.peer->setReadBufferSize(4096);
    // Takes away the readyRead handler that would empty the socket. With its read buffer limited
    // to 4096 bytes, Qt then stops reading and the system's buffers fill up.
    server.peer->disconnect(&server);
    const std::string big(32 << 20, 'b');
    // 32 MiB are taken although the bound is 1 MiB: the bound holds back incoming messages, not
    // this send.
    ASSERT_TRUE(o.client.sendTextMessage(big));
    server.send(frame(1, "one") + frame(1, "two"));
    // That nothing arrives cannot be waited for as a condition, so the event loop runs for a fixed
    // time.
    connection_test::spin(300);
    EXPECT_GT(o.client.bytesToWrite(), 1 << 20);
    EXPECT_TRUE(o.texts.empty());
    EXPECT_TRUE(o.client.reading_paused());

    // Once the server reads, the messages follow in order.
    QObject::connect(server.peer, &QTcpSocket::readyRead, &server, [&] { server.peer->readAll(); });
    // The bytes already buffered may raise no further readyRead, so the first read is made by
    // hand; it makes room and the signal carries on from there.
    server.peer->readAll();
    ASSERT_TRUE(wait_until([&] { return o.texts.size() == 2; }));
    EXPECT_EQ(o.texts[0], "one");
    EXPECT_EQ(o.texts[1], "two");
}

// The other direction of the framing, which the tests' own server reads the
// agent with: masked frames of each length form, cut anywhere, decode to what
// was masked; an unmasked one fails the connection.
TEST(FrameCodec, a_clients_masked_frames_decode_however_they_are_cut) {
    namespace frame = connection::websocket_frame;
    const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    const std::vector<std::string> texts = {"hi", std::string(300, 'm') + "你好", std::string(70000, 'l') + "end"};
    std::string wire;
    for (const std::string& text : texts) {
        std::uint8_t header[frame::MAX_HEADER];
        const std::size_t n = frame::build_header(header, frame::op_text, text.size(), mask);
        std::string payload = text;
        frame::apply_mask(payload.data(), payload.size(), mask);
        wire += std::string(reinterpret_cast<const char*>(header), n) + payload;
    }
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{16384}, wire.size()}) {
        frame::Decoder decoder(1 << 20, frame::Sender::client);
        std::vector<std::string> got;
        for (std::size_t at = 0; at < wire.size(); at += piece) {
            const std::string cut = wire.substr(at, piece);
            for (std::size_t used = 0; used < cut.size();) {
                frame::Event event;
                used += decoder.feed(cut.data() + used, cut.size() - used, event);
                ASSERT_NE(event.kind, frame::Event::Kind::error) << event.reason;
                if (event.kind == frame::Event::Kind::text) got.push_back(event.payload);
            }
        }
        EXPECT_EQ(got, texts) << "in pieces of " << piece;
    }

    std::uint8_t header[frame::MAX_HEADER];
    const std::size_t n = frame::build_header(header, frame::op_text, 2, nullptr);
    const std::string unmasked = std::string(reinterpret_cast<const char*>(header), n) + "hi";
    frame::Decoder decoder(1 << 20, frame::Sender::client);
    frame::Event event;
    decoder.feed(unmasked.data(), unmasked.size(), event);
    EXPECT_EQ(event.kind, frame::Event::Kind::error);
    EXPECT_EQ(event.code, 1002);
}

}  // namespace
