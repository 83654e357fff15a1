// The agent over a real WebSocket on loopback: sequential exec round trips
// (file_info, read_file of 1 MB, a 100-line page of a 50 MB file) against a
// bare echo round trip of the same topology (server on this thread, peer on a
// worker thread), measured in the same run; then 200 connect/serve/drop
// cycles with shortened reconnection delays, sampling threads, file
// descriptors and resident memory every 20 cycles.
//
// Goals: file_info within 2x of the echo; the cycle samples flat after the
// first cycles.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "connection/agent_loop.h"
#include "connection/connection_controller.h"
#include "local_agent/protocol.h"

namespace {

namespace json = local_agent::json;
using Clock = std::chrono::steady_clock;

const std::string TOKEN = "bench-token";

std::map<std::string, double> medians_us;

class NullView : public connection::ConnectionView {
public:
    void show_status(const QString&, connection::StatusLook) override {}
    void set_connect_button(const QString&, connection::ButtonLook, bool, std::function<void()>) override {}
    void set_disconnect_enabled(bool) override {}
    void _log(const QString&) override {}
};

// Runs the event loop until the flag is set (or 60 s pass).
void wait_for(const bool& flag) {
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
        server_->listen(QHostAddress::LocalHost, 0);
        connect(server_, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* socket = server_->nextPendingConnection()) {
                socket->setParent(this);
                current_ = socket;
                registered_ = echo_peer_;
                connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
                    if (socket != current_) return;
                    if (!registered_) {
                        registered_ = true;
                        socket->sendTextMessage(QStringLiteral(R"({"type": "registered", "agent_id": "bench"})"));
                        return;
                    }
                    answer_ = text;
                    answered_ = true;
                    if (waiting_ != nullptr) waiting_->quit();
                });
                connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
                if (!echo_peer_) {
                    socket->sendTextMessage(QString::fromStdString(
                        *json::write_as_is(json::Value(local_agent::protocol::make_challenge()))));
                }
            }
        });
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/agent").arg(server_->serverPort()); }
    bool ready() const { return current_ != nullptr && registered_; }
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
        if (!answered_) loop.exec();
        waiting_ = nullptr;
        return answered_ ? answer_.size() : -1;
    }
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

// The echo peer: a bare QWebSocket on a worker thread that sends back what it gets.
class EchoPeer : public QObject {
public:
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
        QMetaObject::invokeMethod(
            this, [this] { delete socket_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }

private:
    QThread thread_;
    QWebSocket* socket_ = nullptr;
};

struct Workspace {
    std::filesystem::path dir;
    Workspace() {
        std::string pattern = (std::filesystem::temp_directory_path() / "agent-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        std::ofstream(dir / "small.txt") << "hello\n";
        write_lines("one_mb.txt", 1 << 20);
        write_lines("fifty_mb.txt", 50 << 20);
    }
    ~Workspace() { std::filesystem::remove_all(dir); }
    void write_lines(const char* name, std::size_t bytes) {
        std::ofstream out(dir / name, std::ios::binary);
        const std::string line = std::string(63, 'x') + "\n";
        for (std::size_t written = 0; written + line.size() <= bytes; written += line.size()) out << line;
    }
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

// One controller serving the bench server's requests for all round-trip runs.
struct AgentRig {
    BenchServer server{false};
    NullView view;
    connection::ConnectionController controller;
    AgentRig() {
        controller.set_view(&view);
        auto access = connection::ConnectionController::open_workspace(workspace().dir.string());
        const connection::AttemptInputs inputs{server.url().toStdString(), TOKEN, workspace().dir.string(), {}};
        controller._connect_workspace([inputs] { return inputs; }, *access);
        if (!server.wait_ready()) std::abort();
    }
};

AgentRig& rig() {
    static AgentRig r;
    return r;
}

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

const QString FILE_INFO = QStringLiteral(R"({"type": "exec", "id": "b", "action": "file_info", "path": "small.txt"})");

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

BENCHMARK(BM_echo_round_trip)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_exec_file_info)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_exec_read_file_1mb)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_exec_read_page_of_50mb)->UseManualTime()->Iterations(20);

long count_entries(const char* folder) {
    const QDir dir(QString::fromLatin1(folder));
    return static_cast<long>(dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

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
        controller._disconnect();
    }
}

BENCHMARK(BM_connect_serve_drop_cycles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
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
    }
    std::fflush(stdout);
    // The agent's worker may still hold its socket; do not wait for it.
    std::_Exit(0);
}
