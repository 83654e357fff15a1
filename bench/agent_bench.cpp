// The agent over a real WebSocket on loopback: sequential exec round trips
// (file_info, read_file of 1 MB, a 100-line page of a 50 MB file, a whole
// read of the 50 MB file by the headless agent in a child process) against a
// bare echo round trip of the same topology (server on this thread, peer on a
// worker thread), measured in the same run; then 200 connect/serve/drop
// cycles with shortened reconnection delays, sampling threads, file
// descriptors and resident memory every 20 cycles.
//
// Goals: file_info within 2x of the echo; the cycle samples flat after the
// first cycles; the whole read of a 50 MB file within 2x of the same read in
// the peer's process and within 1.2x of the same answer bytes sent from
// memory by a bare client to the same lean peer, the agent's peak resident
// within 2.5x the file.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "connection/agent_loop.h"
#include "connection/connection_controller.h"
#include "local_agent/file_operations.h"
#include "local_agent/protocol.h"
#include "local_agent/text.h"

namespace {

namespace json = local_agent::json;
using Clock = std::chrono::steady_clock;

const std::string TOKEN = "bench-token";

// Median in microseconds under the name each benchmark passes to report(). The library may run a
// benchmark function several times while it looks for an iteration count; each run overwrites the
// entry, so main() prints the last one.
std::map<std::string, double> medians_us;
// Medians of the trust variants taken in turn, request by request.
std::map<std::string, double> interleaved_us;

// Ignores whatever the controller shows, so no widget work enters the figures.
class NullView : public connection::ConnectionView {
public:
    void show_status(const QString&, connection::StatusLook) override {}
    void set_connect_button(const QString&, connection::ButtonLook, bool, std::function<void()>) override {}
    void set_disconnect_enabled(bool) override {}
    void _log(const QString&) override {}
};

// Runs the event loop until the flag is set (or 60 s pass).
void wait_for(const bool& flag) {
    // The flag is changed by a slot that runs inside the nested loop. The 1 ms timer ends that
    // loop even when nothing else happens, so flag and deadline are looked at again. On a timeout
    // the function simply returns; a caller that needs to know must test the flag itself.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!flag && Clock::now() < deadline) {
        QEventLoop loop;
        QTimer::singleShot(1, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::WaitForMoreEvents);
    }
}

// The server's side: registers every agent that proves the token (or, in
// echo mode, takes any peer) and sends requests to the latest connection.
class BenchServer : public QObject {
public:
    explicit BenchServer(bool echo_peer) : echo_peer_(echo_peer) {
        server_ = new QWebSocketServer(QStringLiteral("bench"), QWebSocketServer::NonSecureMode, this);
        // Port 0 lets the system choose a free port; url() reads the chosen one back, so several
        // servers can exist at once.
        server_->listen(QHostAddress::LocalHost, 0);
        connect(server_, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* socket = server_->nextPendingConnection()) {
                socket->setParent(this);
                // The newest connection replaces the one before it. Messages that an older socket
                // still delivers are dropped by the comparison in the slot below, so they cannot
                // pass for an answer.
                current_ = socket;
                // An echo peer has no handshake, so it counts as registered at once. An agent does
                // so only after its first text message, which is taken as its reply to the
                // challenge and is not counted as an answer.
                registered_ = echo_peer_;
                connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
                    if (socket != current_) return;
                    if (!registered_) {
                        registered_ = true;
                        socket->sendTextMessage(QStringLiteral(R"({"type": "registered", "agent_id": "bench"})"));
                        return;
                    }
                    // The answer is stored before the loop is told to quit, so round_trip() finds
                    // it complete when exec() returns. `waiting_` is null outside round_trip(),
                    // when there is no loop to wake.
                    answer_ = text;
                    answered_ = true;
                    if (waiting_ != nullptr) waiting_->quit();
                });
                connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
                // The server speaks first to an agent. An echo peer would send the challenge
                // straight back, and it would be counted as the answer to a request.
                if (!echo_peer_) {
                    socket->sendTextMessage(QString::fromStdString(
                        *json::write_as_is(json::Value(local_agent::protocol::make_challenge()))));
                }
            }
        });
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/agent").arg(server_->serverPort()); }
    bool ready() const { return current_ != nullptr && registered_; }
    // Waits up to 30 s for a connection that is also registered. After drop() it waits for the
    // next one, because drop() clears both conditions.
    bool wait_ready() {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!ready() && Clock::now() < deadline) {
            QEventLoop loop;
            QTimer::singleShot(1, &loop, &QEventLoop::quit);
            loop.exec(QEventLoop::WaitForMoreEvents);
        }
        return ready();
    }
    // One round trip; returns the answer's size, or -1.
    qsizetype round_trip(const QString& request) {
        // Cleared before sending, so an answer left from the round before cannot end this one.
        // Call it only when ready() holds: current_ is used without a check.
        answered_ = false;
        current_->sendTextMessage(request);
        // Woken by the answer itself, so the wait adds no polling delay.
        QEventLoop loop;
        // A timer of its own: a single-shot one would outlive the loop and
        // pile up, one per round trip, in the thread's timer list.
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        limit.start(60000);
        waiting_ = &loop;
        // If the answer had come already, its quit() would have found no loop to stop and exec()
        // would sit until the 60 s limit, so the flag is tested first.
        if (!answered_) loop.exec();
        waiting_ = nullptr;
        // The size is in UTF-16 units, which for the ASCII text of these benchmarks equals the
        // number of bytes.
        return answered_ ? answer_.size() : -1;
    }
    // Forgets the socket as well as closing it, so ready() is false at once and the next
    // wait_ready() cannot succeed on the connection that is going away. The socket deletes itself
    // once it reports the disconnection.
    void drop() {
        if (current_ != nullptr) current_->close();
        current_ = nullptr;
        registered_ = false;
    }

private:
    bool echo_peer_;
    QWebSocketServer* server_ = nullptr;
    QWebSocket* current_ = nullptr;
    bool registered_ = false;
    bool answered_ = false;
    QString answer_;
    QEventLoop* waiting_ = nullptr;
};

// A lean server of its own over QTcpSocket: does what any server must with an
// answer (unmask it, check its UTF-8) and nothing more, so the whole-read
// figures show the agent's cost rather than Qt's conversion to UTF-16.
class RawPeer : public QObject {
public:
    RawPeer() {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                socket->setParent(this);
                // Turns Nagle's algorithm off, so a small request is sent at once and does not
                // wait for an acknowledgement of earlier data.
                socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                current_ = socket;
                // A new client begins with its HTTP upgrade, so the handshake state and the bytes
                // left from the client before are reset together.
                registered_ = false;
                upgraded_ = false;
                in_.clear();
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                    if (socket == current_) on_ready();
                });
            }
        });
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/agent").arg(server_.serverPort()); }
    quint16 port() const { return server_.serverPort(); }
    // The next wait_ready() waits for a new client; what the old one still
    // sends (its close frame) is not read.
    void forget_client() {
        current_ = nullptr;
        registered_ = false;
    }
    bool wait_ready() {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!registered_ && Clock::now() < deadline) {
            QEventLoop loop;
            QTimer::singleShot(1, &loop, &QEventLoop::quit);
            loop.exec(QEventLoop::WaitForMoreEvents);
        }
        return registered_;
    }
    // Same scheme as BenchServer::round_trip(), with -1 in `answered_` standing for no answer yet.
    // The size returned is in bytes of UTF-8, since the message is not converted.
    qsizetype round_trip(const QString& request) {
        answered_ = -1;
        send(request.toUtf8());
        QEventLoop loop;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        limit.start(60000);
        waiting_ = &loop;
        if (answered_ < 0) loop.exec();
        waiting_ = nullptr;
        return answered_;
    }

private:
    // Builds one unmasked text frame, as a server sends it: 0x81 is the final-fragment bit plus
    // the text opcode. Below 126 the length fits in the second byte; otherwise 126 is followed by
    // two bytes, high one first, so 300 becomes 0x01 0x2C. There is no 64-bit form, so a payload
    // must stay below 65,536 bytes, which the short requests here do.
    void send(const QByteArray& payload) {
        QByteArray frame;
        frame.append(static_cast<char>(0x81));
        if (payload.size() < 126) {
            frame.append(static_cast<char>(payload.size()));
        } else {
            frame.append(static_cast<char>(126));
            frame.append(static_cast<char>(payload.size() >> 8));
            frame.append(static_cast<char>(payload.size() & 0xFF));
        }
        current_->write(frame + payload);
    }
    // Takes in whatever has arrived, finishes the HTTP upgrade if that is still open, then handles
    // as many whole frames as the buffer holds. An incomplete header or frame stays in `in_` until
    // the next readyRead.
    void on_ready() {
        const qint64 available = current_->bytesAvailable();
        const std::size_t old = in_.size();
        // Reads straight into the end of the string, without a buffer in between: first grow by
        // what is available, then cut back to what read() delivered. An error gives -1, which the
        // max() turns into zero added bytes.
        in_.resize(old + static_cast<std::size_t>(available));
        in_.resize(old + static_cast<std::size_t>(std::max<qint64>(current_->read(in_.data() + old, available), 0)));
        if (!upgraded_) {
            const std::size_t end = in_.find("\r\n\r\n");
            if (end == std::string::npos) return;
            // The name of the header with its colon and space is 19 characters long, hence at +
            // 19; the value runs up to the end of that line.
            const std::size_t at = in_.find("Sec-WebSocket-Key: ");
            const QByteArray key = QByteArray::fromStdString(in_.substr(at + 19, in_.find("\r\n", at) - at - 19));
            // The WebSocket protocol asks the server to prove that it understood the upgrade:
            // SHA-1 over the client's key followed by this fixed GUID, in Base64. A client such as
            // QWebSocket refuses the connection if the value is wrong.
            const QByteArray accept =
                QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                    .toBase64();
            current_->write(
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                accept + "\r\n\r\n");
            // Only the HTTP header is removed. Bytes after it would already belong to the first
            // frame and are left for the loop below.
            in_.erase(0, end + 4);
            upgraded_ = true;
            send(QByteArray::fromStdString(*json::write_as_is(json::Value(local_agent::protocol::make_challenge()))));
        }
        // Whole frames only (the agent sends each message in one frame).
        for (;;) {
            if (in_.size() < 2) return;
            const auto* p = reinterpret_cast<unsigned char*>(in_.data());
            // The low seven bits are the length itself up to 125. The value 126 says that two
            // length bytes follow (header of 4), 127 that eight do (header of 10), high byte
            // first. An answer of 50 MB in one frame uses the long form.
            std::size_t length = p[1] & 0x7F;
            std::size_t header = 2;
            if (length >= 126) {
                header = length == 126 ? 4 : 10;
                if (in_.size() < header) return;
                length = 0;
                for (std::size_t i = 2; i < header; ++i) length = (length << 8) | p[i];
            }
            // Frames from a client carry a four-byte mask between the length and the payload.
            header += 4;
            if (in_.size() < header + length) {
                // Reserving the whole frame once its length is known keeps the string from being
                // reallocated, and its megabytes copied, again and again while the rest arrives.
                in_.reserve(header + length);
                return;
            }
            char* payload = in_.data() + header;
            const char* mask = in_.data() + header - 4;
            // Repeats the four mask bytes to fill 64 bits, with mask[0] in the lowest byte. On a
            // little-endian machine that is the order the payload bytes have in `word`, so one XOR
            // unmasks eight of them.
            std::uint64_t wide = 0;
            for (int i = 0; i < 8; ++i) wide |= std::uint64_t{static_cast<unsigned char>(mask[i % 4])} << (8 * i);
            std::size_t i = 0;
            for (; i + 8 <= length; i += 8) {
                // Loaded and stored with memcpy because the payload starts at an arbitrary offset
                // in the buffer, where a direct 64-bit access might be misaligned.
                std::uint64_t word;
                std::memcpy(&word, payload + i, 8);
                word ^= wide;
                std::memcpy(payload + i, &word, 8);
            }
            // The remaining zero to seven bytes. `i` is a multiple of 8 here, so i % 4 goes on at
            // the right mask byte: with 13 bytes, 0 to 7 went as a word and byte 8 starts again at
            // mask[0].
            for (; i < length; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
            // A fragmented message (QWebSocket sends 512 KiB frames) is
            // gathered first; a whole one is used where it lies.
            const bool fin = (p[0] & 0x80) != 0;
            std::string_view message(payload, length);
            // A fragment is copied out and erased from the buffer at once. After the last one
            // `message` looks at the gathered text, and header and length are set to zero so that
            // the erase at the end of the loop does not remove bytes of the next frame.
            if (!fin || !fragments_.empty()) {
                fragments_.append(payload, length);
                in_.erase(0, header + length);
                if (!fin) continue;
                message = fragments_;
                header = 0;
                length = 0;
            }
            // The check is part of the receiving work being measured. A message that fails it ends
            // the whole program, as its timing would mean nothing.
            if (!local_agent::text::is_valid_utf8(message)) std::abort();
            if (!registered_) {
                registered_ = true;
                send(R"({"type": "registered", "agent_id": "bench"})");
            } else {
                // The size is taken before the clean-up below, because `message` is only a view
                // into `in_` or `fragments_` and is invalid once those change.
                answered_ = static_cast<qsizetype>(message.size());
                if (waiting_ != nullptr) waiting_->quit();
            }
            fragments_.clear();
            in_.erase(0, header + length);
        }
    }

    QTcpServer server_;
    QTcpSocket* current_ = nullptr;
    std::string in_;
    std::string fragments_;
    bool upgraded_ = false;
    bool registered_ = false;
    qsizetype answered_ = -1;
    QEventLoop* waiting_ = nullptr;
};

// The echo peer: a bare QWebSocket on a worker thread that sends back what it gets.
class EchoPeer : public QObject {
public:
    // The socket is created by a queued call after moveToThread(), so it comes into being on the
    // worker thread and its events are served there. The constructor returns before that happens,
    // which is why the URL is captured by value.
    explicit EchoPeer(const QString& url) {
        thread_.start();
        moveToThread(&thread_);
        QMetaObject::invokeMethod(
            this,
            [this, url] {
                socket_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
                connect(socket_, &QWebSocket::textMessageReceived, socket_,
                        [this](const QString& text) { socket_->sendTextMessage(text); });
                socket_->open(QUrl(url));
            },
            Qt::QueuedConnection);
    }
    ~EchoPeer() override {
        // The socket has to be deleted on the thread it lives in. The call blocks until that is
        // done and comes before quit(): with the worker's event loop already stopped, nobody would
        // run it and this thread would wait forever.
        QMetaObject::invokeMethod(
            this, [this] { delete socket_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }

private:
    QThread thread_;
    QWebSocket* socket_ = nullptr;
};

// The floor of a whole read: a client that answers every request with the
// same answer bytes from memory, framed and masked as the agent frames them,
// over a TCP socket on loopback to the same peer. Blocking sockets on a
// thread of its own, as the agent's worker has.
class MemoryAnswerClient {
public:
    // The thread starts last, in the constructor's body, because run() uses the members at once.
    // The masking buffer gets its full size here, so sending the answer allocates nothing during a
    // measured round trip.
    MemoryAnswerClient(quint16 port, std::string answer) : answer_(std::move(answer)) {
        masked_.resize(answer_.size());
        thread_ = std::thread([this, port] { run(port); });
    }
    // shutdown() wakes the thread if it is blocked in read() or write(), so join() can return. The
    // descriptor is closed only after that; closed earlier, its number could be given to another
    // file while the thread still used it.
    ~MemoryAnswerClient() {
        ::shutdown(fd_.load(), SHUT_RDWR);
        thread_.join();
        ::close(fd_.load());
    }
    MemoryAnswerClient(const MemoryAnswerClient&) = delete;
    MemoryAnswerClient& operator=(const MemoryAnswerClient&) = delete;

private:
    // Plays the agent's part in the order RawPeer expects: upgrade, read the challenge, say hello,
    // read the registration, then one answer per request. A failed step ends the thread, and the
    // bench notices because wait_ready() or round_trip() runs into its time limit.
    void run(quint16 port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        fd_.store(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // send_frame() writes header and payload separately. With Nagle's algorithm on, the second
        // small write could be held back until the first is acknowledged.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
        const std::string upgrade =
            "GET /agent HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (!write_all(upgrade.data(), upgrade.size())) return;
        while (in_.find("\r\n\r\n") == std::string::npos) {
            if (!fill()) return;
        }
        // Keeps what follows the HTTP reply, since the challenge frame may have come in the same
        // read.
        in_.erase(0, in_.find("\r\n\r\n") + 4);
        if (!next_frame()) return;  // the challenge
        // RawPeer takes the first message as the registration without looking into it, so this
        // short text is enough.
        const std::string hello = R"({"type": "hello"})";
        if (!send_frame(hello.data(), hello.size())) return;
        if (!next_frame()) return;  // registered
        while (next_frame()) {      // each request gets the answer
            if (!send_frame(answer_.data(), answer_.size())) return;
        }
    }

    // Blocks until something arrives and appends it. False means that the peer closed the
    // connection (0) or that the read failed (negative).
    bool fill() {
        char buffer[65536];
        const ssize_t n = ::read(fd_.load(), buffer, sizeof buffer);
        if (n <= 0) return false;
        in_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // Drops one whole unmasked frame from the peer.
    bool next_frame() {
        // Tries to find a whole frame in the buffer first and reads more only when there is none,
        // so two frames that came in one read are both found.
        for (;;) {
            if (in_.size() >= 2) {
                const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
                std::size_t length = p[1] & 0x7F;
                std::size_t header = 2;
                if (length >= 126) {
                    header = length == 126 ? 4 : 10;
                    length = 0;
                    // The bound on in_.size() keeps the loop inside the buffer when only part of
                    // the length has arrived. The partial value does no harm: the next condition
                    // fails as long as the header is incomplete.
                    for (std::size_t i = 2; i < header && i < in_.size(); ++i) length = (length << 8) | p[i];
                }
                if (in_.size() >= header && in_.size() >= header + length) {
                    in_.erase(0, header + length);
                    return true;
                }
            }
            if (!fill()) return false;
        }
    }

    bool send_frame(const char* payload, std::size_t size) {
        // Fourteen bytes hold the longest header: two fixed bytes, eight of length and four of
        // mask.
        unsigned char header[14] = {0x81};
        std::size_t at = 2;
        if (size < 126) {
            // The 0x80 bit announces the mask that a client must use. The 17 bytes of the hello
            // give 0x80 | 17 = 0x91, and six header bytes in all.
            header[1] = static_cast<unsigned char>(0x80 | size);
        } else if (size < 65536) {
            header[1] = 0x80 | 126;
            header[2] = static_cast<unsigned char>(size >> 8);
            header[3] = static_cast<unsigned char>(size);
            at = 4;
        } else {
            header[1] = 0x80 | 127;
            // High byte first: i = 0 takes the top byte with a shift of 56, i = 7 the lowest with
            // a shift of 0.
            for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<unsigned char>(std::uint64_t{size} >> (56 - 8 * i));
            at = 10;
        }
        const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
        std::memcpy(header + at, mask, 4);
        at += 4;
        // The agent masks its answer as it sends it; so does the floor.
        char* out = size <= masked_.size() ? masked_.data() : nullptr;
        // The masked copy goes to a buffer of its own because `answer_` must stay as it is for the
        // next request. This string is used only for a payload longer than the answer itself.
        std::string small;
        if (out == nullptr) {
            small.resize(size);
            out = small.data();
        }
        std::uint64_t wide = 0;
        for (int i = 0; i < 8; ++i) wide |= std::uint64_t{mask[i % 4]} << (8 * i);
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, payload + i, 8);
            word ^= wide;
            std::memcpy(out + i, &word, 8);
        }
        for (; i < size; ++i) out[i] = static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4]));
        return write_all(reinterpret_cast<const char*>(header), at) && write_all(out, size);
    }

    // write() may accept just a part of a large payload, so the loop goes on from where it stopped
    // until everything is handed over.
    bool write_all(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_.load(), data, size);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    std::string answer_;
    std::string masked_;
    std::string in_;
    // Atomic because the client's thread sets it while the destructor, on another thread, reads
    // it.
    std::atomic<int> fd_{-1};
    std::thread thread_;
};

struct Workspace {
    std::filesystem::path dir;
    Workspace() {
        // mkdtemp() replaces the X's in the string itself, so it needs a writable buffer;
        // afterwards `pattern` is the path of the new folder.
        std::string pattern = (std::filesystem::temp_directory_path() / "agent-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        std::ofstream(dir / "small.txt") << "hello\n";
        write_lines("one_mb.txt", 1 << 20);
        write_lines("fifty_mb.txt", 50 << 20);
        std::filesystem::create_directories(dir / "sub/deeper");
        write_lines("sub/deeper/one_mb.txt", 1 << 20);
    }
    ~Workspace() { std::filesystem::remove_all(dir); }
    void write_lines(const char* name, std::size_t bytes) {
        std::ofstream out(dir / name, std::ios::binary);
        const std::string line = std::string(63, 'x') + "\n";
        // Writes whole lines of 64 bytes and stops before passing `bytes`: 1 << 20 gives 16,384
        // lines, 50 << 20 gives 819,200 lines or 52,428,800 bytes.
        for (std::size_t written = 0; written + line.size() <= bytes; written += line.size()) out << line;
    }
};

// Built on first use and shared from then on, so the files are written once however many
// benchmarks run.
Workspace& workspace() {
    static Workspace w;
    return w;
}

enum class Trust { none, checked_and_logged, strict };

// One controller serving the bench server's requests for all round-trip runs
// of one trust setting.
struct AgentRig {
    // Members are destroyed in reverse order, so the controller goes before the view it was given
    // and the server it talks to.
    BenchServer server{false};
    NullView view;
    connection::ConnectionController controller;
    explicit AgentRig(Trust trust = Trust::none) {
        controller.set_view(&view);
        auto access =
            connection::ConnectionController::open_workspace(workspace().dir.string(), trust == Trust::strict);
        // Policy and log are put in place before the access is handed to the controller, so they
        // apply from the first request on.
        if (trust == Trust::checked_and_logged) {
            // A level that checks every request, and a log line per request.
            access->policy = std::make_shared<local_agent::AccessPolicy>(local_agent::AccessLevel::files);
            access->activity = std::make_shared<local_agent::ActivityLog>((workspace().dir / "activity-log").string());
        }
        const connection::AttemptInputs inputs{server.url().toStdString(), TOKEN, workspace().dir.string(), {}};
        controller._connect_workspace([inputs] { return inputs; }, *access);
        // Without a registered agent no benchmark of this rig could give a figure, so the program
        // stops here.
        if (!server.wait_ready()) std::abort();
    }
};

// Connects on first use. The benchmarks name the rig as an argument of run_round_trips(), so
// connecting is over before the timed loop starts.
AgentRig& rig() {
    static AgentRig r;
    return r;
}

AgentRig& trusted_rig() {
    static AgentRig r(Trust::checked_and_logged);
    return r;
}

AgentRig& strict_rig() {
    static AgentRig r(Trust::strict);
    return r;
}

// Sorts the caller's samples in place. With 200 of them p50 is element 100 and p99 element 198;
// with a single one both are element 0. The rate is the number of samples divided by the time
// given to SetIterationTime().
void report(benchmark::State& state, std::vector<double>& samples_us, const std::string& name) {
    if (samples_us.empty()) return;
    std::sort(samples_us.begin(), samples_us.end());
    const double p50 = samples_us[samples_us.size() / 2];
    const double p99 = samples_us[std::min(samples_us.size() - 1, samples_us.size() * 99 / 100)];
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["req_per_s"] =
        benchmark::Counter(static_cast<double>(samples_us.size()), benchmark::Counter::kIsRate);
    medians_us[name] = p50;
}

// Times each round trip itself: seconds for the library, microseconds for the samples. After an
// error the loop has to be left by hand, as SkipWithError() does not do that; the samples taken so
// far still go into the report.
void run_round_trips(benchmark::State& state, BenchServer& server, const QString& request, const std::string& name) {
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (server.round_trip(request) < 0) {
            state.SkipWithError("no answer");
            break;
        }
        const std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        samples.push_back(took.count() * 1e6);
    }
    report(state, samples, name);
}

// The echo benchmark sends the same text, so both sides of the comparison start from an identical
// request.
const QString FILE_INFO = QStringLiteral(R"({"type": "exec", "id": "b", "action": "file_info", "path": "small.txt"})");

// `peer` is declared after `server` and so is destroyed first, while the server it is connected to
// still exists.
void BM_echo_round_trip(benchmark::State& state) {
    BenchServer server(true);
    EchoPeer peer(server.url());
    if (!server.wait_ready()) return state.SkipWithError("echo peer did not connect");
    run_round_trips(state, server, FILE_INFO, "echo");
}

void BM_exec_file_info(benchmark::State& state) {
    run_round_trips(state, rig().server, FILE_INFO, "file_info");
}

void BM_exec_read_file_1mb(benchmark::State& state) {
    run_round_trips(state, rig().server,
                    QStringLiteral(R"({"type": "exec", "id": "b", "action": "read_file", "path": "one_mb.txt"})"),
                    "read_file_1mb");
}

void BM_exec_read_page_of_50mb(benchmark::State& state) {
    run_round_trips(
        state, rig().server,
        QStringLiteral(
            R"({"type": "exec", "id": "b", "action": "read_file", "path": "fifty_mb.txt", "offset": 400000, "limit": 100})"),
        "read_page_50mb");
}

// Shared by the plain and the strict variant, so the two differ in the workspace setting and not
// in the request. The file lies two folders below the workspace root.
const QString HEAD_PAGE = QStringLiteral(
    R"({"type": "exec", "id": "b", "action": "read_file", "path": "sub/deeper/one_mb.txt", "offset": 1, "limit": 100})");

// The names given to the trust variants are the keys print_trust_costs() looks up. If one is
// changed here alone, its line silently disappears from the summary.
void BM_exec_file_info_checked_logged(benchmark::State& state) {
    run_round_trips(state, trusted_rig().server, FILE_INFO, "file_info_trust");
}

void BM_exec_file_info_strict(benchmark::State& state) {
    run_round_trips(state, strict_rig().server, FILE_INFO, "file_info_strict");
}

void BM_exec_read_page_head(benchmark::State& state) {
    run_round_trips(state, rig().server, HEAD_PAGE, "page_head");
}

void BM_exec_read_page_head_strict(benchmark::State& state) {
    run_round_trips(state, strict_rig().server, HEAD_PAGE, "page_head_strict");
}

void BM_exec_read_page_of_50mb_strict(benchmark::State& state) {
    run_round_trips(
        state, strict_rig().server,
        QStringLiteral(
            R"({"type": "exec", "id": "b", "action": "read_file", "path": "fifty_mb.txt", "offset": 400000, "limit": 100})"),
        "read_page_50mb_strict");
}

long status_kb(const std::string& status_file, const std::string& field) {
    std::ifstream status(status_file);
    std::string line;
    while (std::getline(status, line)) {
        // rfind() with position 0 is a test for the prefix. stol() skips the blanks and stops at
        // the unit, so "VmRSS:   1234 kB" gives 1234. A missing field or a file that cannot be
        // opened gives -1.
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return -1;
}

// User and system CPU time of a process, in milliseconds (`first` 14: user
// only, 15: system only).
double cpu_ms(qint64 pid, int first = 14, int last = 15) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself contain blanks or a
    // ')'. Searching for the last ')' and skipping the blank after it lands on field 3, where the
    // count below starts.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= first && i <= last) ticks += std::stod(field);
    }
    // The kernel counts in clock ticks: at 100 per second, 25 ticks are 250 ms. The resolution is
    // therefore coarse, 10 ms in that case.
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time of the calling thread only. Both peers handle their sockets on the thread that calls
// round_trip(), so their work is included, while the time spent waiting for the agent is not.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Takes the samples by value, so sorting leaves the caller's order alone. For an even number it
// returns the upper of the two middle values, and 0 for none.
double median_of(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0.0 : samples[samples.size() / 2];
}

// A whole read of the 50 MB text file served by the headless agent in a child
// process (so its resident memory is its own), end to end through the bench
// server on loopback, against the same read by FileOperations in this
// process, alternating, in the same run.
template <class Peer>
void whole_read_50mb(benchmark::State& state, Peer& server, const char* peer_name) {
    QProcess agent;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child gets the token through its environment, and its home folders point into the
    // bench's workspace, so it does not pick up the settings of whoever runs the bench.
    environment.insert(QStringLiteral("TARNWICK_AGENT_TOKEN"), QString::fromStdString(TOKEN));
    environment.insert(QStringLiteral("HOME"), QString::fromStdString(workspace().dir.string()));
    environment.insert(QStringLiteral("APPDATA"), QString::fromStdString(workspace().dir.string()));
    agent.setProcessEnvironment(environment);
    agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Standard output is discarded, so it cannot mix with the figures; error messages still come
    // through to the terminal.
    agent.setStandardOutputFile(QProcess::nullDevice());
    // AGENT_BENCH_CLI names another build of the headless agent to measure
    // the same way (an older one, to compare).
    const QString program = qEnvironmentVariableIsEmpty("AGENT_BENCH_CLI") ? QStringLiteral(AGENT_CLI)
                                                                           : qEnvironmentVariable("AGENT_BENCH_CLI");
    agent.start(program, {QStringLiteral("connect"), QStringLiteral("--server"), server.url(),
                          QStringLiteral("--workspace"), QString::fromStdString(workspace().dir.string())});
    if (!server.wait_ready()) return state.SkipWithError("the agent did not register");
    const std::string status_file = "/proc/" + std::to_string(agent.processId()) + "/status";
    // Taken after registration and before the first read, so it is the base for the agent's peak
    // above idle.
    const long idle_kb = status_kb(status_file, "VmRSS:");

    auto access = connection::ConnectionController::open_workspace(workspace().dir.string());
    if (!access || !access->ops) return state.SkipWithError("no workspace");
    const local_agent::FileOperations& ops = *access->ops;
    const QString request =
        QStringLiteral(R"({"type": "exec", "id": "w", "action": "read_file", "path": "fifty_mb.txt"})");
    const double agent_cpu_before = cpu_ms(agent.processId());
    const double agent_system_before = cpu_ms(agent.processId(), 15, 15);
    std::vector<double> end_to_end_ms;
    std::vector<double> in_process_ms;
    std::vector<double> in_process_cpu_ms;
    std::vector<double> peer_cpu_ms;
    qsizetype answer_size = 0;
    // Each iteration does one read through the agent and one in this process, so a change in the
    // machine's load touches both series. Only the first is reported as the iteration's time.
    for (auto _ : state) {
        auto start = Clock::now();
        const double peer_cpu_start = thread_cpu_ms();
        answer_size = server.round_trip(request);
        peer_cpu_ms.push_back(thread_cpu_ms() - peer_cpu_start);
        // The file has 52,428,800 bytes, so an error reply or a cut answer falls below this limit
        // and is not counted as a fast read.
        if (answer_size < 50'000'000) {
            state.SkipWithError("no whole answer");
            break;
        }
        std::chrono::duration<double, std::milli> took = Clock::now() - start;
        end_to_end_ms.push_back(took.count());
        state.SetIterationTime(took.count() / 1000);

        start = Clock::now();
        const double cpu_start = thread_cpu_ms();
        auto text = ops.read_file(json::Value("fifty_mb.txt"));
        took = Clock::now() - start;
        in_process_cpu_ms.push_back(thread_cpu_ms() - cpu_start);
        if (!text || text->as_string().size() < 50'000'000) {
            state.SkipWithError("in-process read failed");
            break;
        }
        in_process_ms.push_back(took.count());
    }
    // Peak memory and CPU time have to be read while the agent is running, because its /proc
    // entries go away with the process.
    const long peak_kb = status_kb(status_file, "VmHWM:");
    // A mean over all reads, not a median per read: the counter's ticks are too coarse for one
    // read, and the difference over the whole loop spreads that error.
    const double agent_cpu = (cpu_ms(agent.processId()) - agent_cpu_before) / static_cast<double>(end_to_end_ms.size());
    const double agent_system =
        (cpu_ms(agent.processId(), 15, 15) - agent_system_before) / static_cast<double>(end_to_end_ms.size());
    agent.terminate();
    agent.waitForFinished(5000);
    const double file_kb = static_cast<double>(std::filesystem::file_size(workspace().dir / "fifty_mb.txt")) / 1024;
    const double e2e = median_of(end_to_end_ms);
    const double local = median_of(in_process_ms);
    state.counters["end_to_end_ms"] = e2e;
    state.counters["in_process_ms"] = local;
    std::printf("\nwhole read of a %.1f MB text file (answer %lld characters), medians of %zu:\n", file_kb / 1024,
                static_cast<long long>(answer_size), end_to_end_ms.size());
    std::printf("  end to end through the loopback peer %8.1f ms (%s)\n", e2e, peer_name);
    std::printf("  in the peer's process                %8.1f ms\n", local);
    std::printf("  ratio                                %8.2fx (goal <= 2x)\n", e2e / local);
    const double local_cpu = median_of(in_process_cpu_ms);
    std::printf("  CPU time of the agent per read       %8.1f ms (mean; %.1f ms of it in the system)\n", agent_cpu,
                agent_system);
    std::printf("  CPU time of the peer per read        %8.1f ms (receiving the answer)\n", median_of(peer_cpu_ms));
    std::printf("  CPU time of the in-process read      %8.1f ms\n", local_cpu);
    std::printf("  ratio of CPU times                   %8.2fx\n", agent_cpu / local_cpu);
    std::printf("  agent's peak resident %ld kB = %.2fx the file (goal <= 2.5x); idle before: %ld kB\n", peak_kb,
                static_cast<double>(peak_kb) / file_kb, idle_kb);
    std::printf("  agent's peak above idle: %.2fx the file\n", static_cast<double>(peak_kb - idle_kb) / file_kb);
    // Only RawPeer has port() and forget_client(), so the branch must be dropped at compile time
    // for the other peer; a plain `if` would not compile.
    if constexpr (std::is_same_v<Peer, RawPeer>) {
        // The same answer's bytes sent from memory to the same peer (goal: the agent within 1.2x).
        auto text = ops.read_file(json::Value("fifty_mb.txt"));
        if (!text) return;
        // Same fields and the same id as in the request above, so the text should match the
        // agent's answer; the last line printed tells whether the sizes agree.
        auto answer = json::write_as_is(
            json::Value(json::Object{{"type", "result"}, {"id", "w"}, {"status", "ok"}, {"data", std::move(*text)}}));
        if (!answer) return;
        // Noted before the answer is moved into the client, after which `answer` no longer holds
        // it.
        const auto answer_bytes = static_cast<qsizetype>(answer->size());
        // Must come before wait_ready(): the peer is still marked as registered from the agent,
        // and the wait would return at once without the new client.
        server.forget_client();
        MemoryAnswerClient floor_client(server.port(), std::move(*answer));
        if (!server.wait_ready()) return state.SkipWithError("the floor client did not register");
        std::vector<double> floor_ms;
        for (std::size_t i = 0; i < end_to_end_ms.size(); ++i) {
            const auto start = Clock::now();
            // Any other size, a timeout's -1 included, means that the exchange broke, and no floor
            // is printed.
            if (server.round_trip(request) != answer_bytes) return state.SkipWithError("floor answer lost");
            floor_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        const double floor = median_of(floor_ms);
        std::printf("  the same %lld answer bytes sent from memory over the same kind of socket: %8.1f ms\n",
                    static_cast<long long>(answer_bytes), floor);
        std::printf("  ratio to that floor                  %8.2fx (goal <= 1.2x; answers %s)\n", e2e / floor,
                    answer_bytes == answer_size ? "of equal size" : "DIFFER IN SIZE");
    }
}

void BM_whole_read_50mb_lean_peer(benchmark::State& state) {
    RawPeer peer;
    whole_read_50mb(state, peer, "a lean peer: unmask, UTF-8 check");
}

void BM_whole_read_50mb_qt_peer(benchmark::State& state) {
    BenchServer peer(false);
    whole_read_50mb(state, peer, "a QWebSocketServer peer: also UTF-16");
}

// The trust settings' costs with the variants taken in turn, one request
// each, so that the drift of a shared machine falls on all of them alike
// (one benchmark after another, it made differences of +-20 %).
void BM_trust_costs_interleaved(benchmark::State& state) {
    struct Variant {
        const char* name;
        BenchServer* server;
        const QString* request;
        std::vector<double> samples_us;
    };
    // Naming the rigs here connects all three agents before the loop starts, so no variant pays
    // for a connection. The pointers stay valid because the rigs and requests are static.
    std::vector<Variant> variants = {
        {"file_info", &rig().server, &FILE_INFO, {}},
        {"file_info_trust", &trusted_rig().server, &FILE_INFO, {}},
        {"file_info_strict", &strict_rig().server, &FILE_INFO, {}},
        {"page_head", &rig().server, &HEAD_PAGE, {}},
        {"page_head_strict", &strict_rig().server, &HEAD_PAGE, {}},
    };
    for (auto _ : state) {
        // One iteration is a round of five requests, and the time reported for it is their sum;
        // the separate samples are what the medians come from.
        double total = 0;
        for (Variant& variant : variants) {
            const auto start = Clock::now();
            if (variant.server->round_trip(*variant.request) < 0) {
                state.SkipWithError("no answer");
                // Returns without storing any medians, so a failed run does not leave a partial
                // set in the summary.
                return;
            }
            const std::chrono::duration<double> took = Clock::now() - start;
            variant.samples_us.push_back(took.count() * 1e6);
            total += took.count();
        }
        state.SetIterationTime(total);
    }
    for (Variant& variant : variants) interleaved_us[variant.name] = median_of(std::move(variant.samples_us));
}

// Benchmarks run in the order of registration. UseManualTime() makes the library use the times set
// in the loops, which leave out the bookkeeping between requests.
BENCHMARK(BM_echo_round_trip)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_trust_costs_interleaved)->UseManualTime()->MinTime(6.0);
BENCHMARK(BM_exec_file_info_checked_logged)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_exec_file_info_strict)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_exec_read_page_head)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_exec_read_page_head_strict)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_exec_read_page_of_50mb_strict)->UseManualTime()->Iterations(20);
BENCHMARK(BM_exec_file_info)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_exec_read_file_1mb)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_exec_read_page_of_50mb)->UseManualTime()->Iterations(20);
// A fixed count makes the library call the function once, so the agent is started and the report
// printed a single time. With seven reads the median is the fourth in order.
BENCHMARK(BM_whole_read_50mb_lean_peer)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_whole_read_50mb_qt_peer)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

long count_entries(const char* folder) {
    const QDir dir(QString::fromLatin1(folder));
    // The System filter is needed for /proc/self/fd, whose links to sockets and pipes lead to no
    // ordinary file and would otherwise be left out of the count.
    return static_cast<long>(dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

// The second number in statm is the resident set in pages: 2,560 pages of 4,096 bytes are 10,240
// kB.
long resident_kb() {
    long pages = 0;
    long resident = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE) / 1024;
}

// Connect, serve one request, drop: the server closes, the agent reports the
// closure and reconnects after the (shortened) delays.
void BM_connect_serve_drop_cycles(benchmark::State& state) {
    for (auto _ : state) {
        // Workers of earlier benchmarks (the round-trip rig) stay alive.
        const int other_workers = connection::AgentLoop::live_count();
        BenchServer server(false);
        NullView view;
        connection::ControllerOptions options;
        // With the delays at 1 ms, the 200 reconnections take little more than the connecting
        // itself.
        options.reconnect_announce_ms = 1;
        options.reconnect_start_ms = 1;
        connection::ConnectionController controller(options);
        controller.set_view(&view);
        auto access = connection::ConnectionController::open_workspace(workspace().dir.string());
        const connection::AttemptInputs inputs{server.url().toStdString(), TOKEN, workspace().dir.string(), {}};
        controller._connect_workspace([inputs] { return inputs; }, *access);

        std::printf("%8s %8s %8s %10s\n", "cycles", "threads", "fds", "rss_kb");
        long first_threads = 0;
        long first_fds = 0;
        long last_threads = 0;
        long last_fds = 0;
        for (int cycle = 1; cycle <= 200; ++cycle) {
            // From the second cycle on, this wait also covers the agent noticing the closure and
            // coming back by itself.
            if (!server.wait_ready() || server.round_trip(FILE_INFO) < 0) {
                state.SkipWithError("cycle failed");
                return;
            }
            if (cycle % 20 == 0) {
                // Let the previous attempt's worker finish before counting.
                bool settled = false;
                QTimer poll;
                QObject::connect(&poll, &QTimer::timeout, &poll,
                                 [&] { settled = connection::AgentLoop::live_count() <= other_workers + 1; });
                poll.start(5);
                wait_for(settled);
                last_threads = count_entries("/proc/self/task");
                last_fds = count_entries("/proc/self/fd");
                // The growth is measured from cycle 20 and not from the start, so what the first
                // cycles set up once does not count as a leak.
                if (cycle == 20) {
                    first_threads = last_threads;
                    first_fds = last_fds;
                }
                std::printf("%8d %8ld %8ld %10ld\n", cycle, last_threads, last_fds, resident_kb());
            }
            server.drop();
        }
        state.counters["threads_growth"] = static_cast<double>(last_threads - first_threads);
        state.counters["fds_growth"] = static_cast<double>(last_fds - first_fds);
        // After the last drop() the agent is about to connect again, so the controller is told to
        // disconnect while its view and server still exist.
        controller._disconnect();
    }
}

BENCHMARK(BM_connect_serve_drop_cycles)->Iterations(1)->Unit(benchmark::kMillisecond);

// What `with` adds to the median of `without`, against its goal; nothing when
// either was not measured.
void print_added(const std::map<std::string, double>& medians, const char* with, const char* without, double goal) {
    // Works on the ratio of the medians: 108 us against 100 us gives 0.08, printed as +8.0 %,
    // which meets a goal of 0.10. Goals are fractions, not percentages.
    const auto a = medians.find(with);
    const auto b = medians.find(without);
    if (a == medians.end() || b == medians.end()) return;
    const double extra = a->second / b->second - 1.0;
    std::printf("%-22s adds %+6.1f %% to %-14s (goal <= %.0f %%) -> %s\n", with, extra * 100, without, goal * 100,
                extra <= goal ? "met" : "NOT met");
}

// Used for both sets of medians, those of the separate benchmarks and the interleaved ones, so the
// same goals apply to each.
void print_trust_costs(const std::map<std::string, double>& medians) {
    print_added(medians, "file_info_trust", "file_info", 0.10);
    print_added(medians, "file_info_strict", "file_info", 0.50);
    print_added(medians, "page_head_strict", "page_head", 0.20);
}

}  // namespace

int main(int argc, char** argv) {
    // Sockets, timers and the nested event loops need an application object, so it has to exist
    // before the first benchmark runs.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A filter on the command line may have left the echo out. Without it there is nothing to
    // compare with, and count() is asked first because operator[] would add an empty entry.
    if (medians_us.count("echo") != 0) {
        const double echo = medians_us["echo"];
        std::printf("\nmedian round trip against the bare echo (%.1f us):\n", echo);
        for (const auto& [name, median] : medians_us) {
            if (name != "echo") std::printf("  %-16s %10.1f us  %8.2fx\n", name.c_str(), median, median / echo);
        }
        if (medians_us.count("file_info") != 0) {
            std::printf("file_info goal: within 2x of the echo -> %s\n",
                        medians_us["file_info"] <= 2 * echo ? "met" : "NOT met");
        }
        // Trust settings against the same request without them, same run.
        print_trust_costs(medians_us);
        // Printed apart from the others because the interleaved run has no variant for this
        // request.
        print_added(medians_us, "read_page_50mb_strict", "read_page_50mb", 0.20);
    }
    if (!interleaved_us.empty()) {
        std::printf("\ntrust settings, the variants taken in turn request by request (medians):\n");
        for (const auto& [name, median] : interleaved_us) std::printf("  %-16s %10.1f us\n", name.c_str(), median);
        print_trust_costs(interleaved_us);
    }
    // std::_Exit() does not flush stdio, so text still buffered, as it is when the output goes to
    // a file or pipe, would be lost without this.
    std::fflush(stdout);
    // The agent's worker may still hold its socket; do not wait for it.
    std::_Exit(0);
}
