// Every way a connection ends, against every kind of work it may have
// pending: after the ending nothing more changes on disk, no process the
// command started remains (background jobs, double forks, setsid, nohup
// included; on Windows "start /b" and a grandchild), nothing more is
// answered, and the attempt ends. Served by FrameServer, so the same table
// runs in the Windows build.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <algorithm>
#include <cstdint>
#include <optional>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#ifndef _WIN32
#include <csignal>
#endif

#include "connection/approval_gate.h"
#include "connection/connection_controller.h"
#include "support/connection_support.h"
#include "support/test_support.h"
#ifdef _WIN32
#include "support/windows_support.h"
#endif

namespace {

using namespace connection_test;
using connection::AgentLoop;
using connection::ApprovalDecision;
using connection::ApprovalGate;
using connection::ApprovalTicket;
using connection::AttemptInputs;
using connection::ConnectionController;
using connection::ControllerOptions;
namespace fs = std::filesystem;

const std::string TOKEN = "endings-token";

enum class Ending { disconnect, retry, window_close, close_frame, tcp_hangup, keepalive };
enum class Work { command, queued_write, question, search, whole_read };

struct EndingCase {
    Ending ending;
    Work work;
};

std::string ending_name(Ending ending) {
    switch (ending) {
        case Ending::disconnect:
            return "disconnect";
        case Ending::retry:
            return "retry";
        case Ending::window_close:
            return "window_close";
        case Ending::close_frame:
            return "close_frame";
        case Ending::tcp_hangup:
            return "tcp_hangup";
        case Ending::keepalive:
            return "keepalive";
    }
    return "";
}

std::string work_name(Work work) {
    switch (work) {
        case Work::command:
            return "command";
        case Work::queued_write:
            return "queued_write";
        case Work::question:
            return "question";
        case Work::search:
            return "search";
        case Work::whole_read:
            return "whole_read";
    }
    return "";
}

using test_support::process_alive;
using test_support::read_pids;

#ifdef _WIN32
// The helper's quoted path for cmd.exe.
std::string helper() {
    return "\"" + test_support::helper_program() + "\"";
}
// A job "start /b" leaves, a grandchild whose parent is gone, and the
// command's own child, which grows grow.txt until it is ended.
std::string leaving_command() {
    return "start /b \"\" " + helper() + " sleep 300 background.pid & " + helper() + " daemon 300 grandchild.pid & " +
           helper() + " grow grow.txt main.pid";
}
const std::vector<std::string> LEAVING_PID_FILES = {"background.pid", "grandchild.pid", "main.pid"};
std::string long_command() {
    return helper() + " sleep 30 long.pid";
}
const std::vector<std::string> LONG_PID_FILES = {"long.pid"};
#else
std::string leaving_command() {
    return test_support::LEAVING_COMMAND;
}
const std::vector<std::string> LEAVING_PID_FILES(test_support::LEAVING_PROCESSES, "pids.txt");
std::string long_command() {
    return "sleep 30";
}
const std::vector<std::string> LONG_PID_FILES;
#endif

// The pids the command wrote to these files so far (a file named n times holds n).
std::vector<long> pids_in(const fs::path& folder, const std::vector<std::string>& files) {
    std::vector<long> pids;
    std::vector<std::string> seen;
    for (const std::string& file : files) {
        if (std::find(seen.begin(), seen.end(), file) != seen.end()) continue;
        seen.push_back(file);
        for (const long pid : read_pids(folder / file)) pids.push_back(pid);
    }
    return pids;
}

std::string exec_message(const std::string& id, const std::string& action, json::Object members) {
    members.set("type", "exec");
    members.set("id", id);
    members.set("action", action);
    return *json::write_as_is(json::Value(std::move(members)));
}

// Lines the search's expression needs its whole step limit for, so the
// search would run to its time limit: `(a|aa)+` backtracks exponentially over
// a run of "a" that no digit follows.
constexpr const char* SLOW_PATTERN = "^(a|aa)+\\d";
void write_slow_tree(const test_support::TempDir& dir) {
    const std::string line(40, 'a');
    std::string text;
    for (int i = 0; i < 100; ++i) text += line + "\n";
    for (int folder = 0; folder < 30; ++folder) {
        for (int file = 0; file < 20; ++file) {
            dir.write("tree/d" + std::to_string(folder) + "/f" + std::to_string(file) + ".txt", text);
        }
    }
}
// A file whose whole text is far beyond what is read in the time the test
// looks: 1 GiB of NUL, each sent as six characters, so the read ends by its
// size limit only after some 170 MiB. Sparse where the file system can.
constexpr std::uintmax_t BIG_FILE = std::uintmax_t{1} << 30;

class Endings : public ::testing::TestWithParam<EndingCase> {
protected:
    Endings() : server(TOKEN), relay(server.port()) {}
    void TearDown() override {
        controller.reset();
        EXPECT_TRUE(wait_workers_gone());
        // Whatever a failed case left behind.
        for (const long pid : pids_in(dir.path(), LEAVING_PID_FILES)) test_support::kill_process(pid);
        for (const long pid : pids_in(dir.path(), LONG_PID_FILES)) test_support::kill_process(pid);
    }

    void start(bool asking) {
        ControllerOptions options;
        options.reconnect_announce_ms = 600000;
        options.loop.timings.close_timeout_ms = 1000;
        options.loop.timings.ping_interval_ms = 200;
        options.loop.timings.pong_timeout_ms = 600;
        controller = std::make_unique<ConnectionController>(options);
        controller->set_view(&view);
        auto access = ConnectionController::open_workspace(dir.str());
        ASSERT_TRUE(access.ok());
        if (asking) {
            gate = std::make_shared<ApprovalGate>([this](std::shared_ptr<ApprovalTicket> ticket) {
                ticket->on_withdrawn = [this] { ++withdrawn; };
                pending = std::move(ticket);
            });
            access->policy =
                std::make_shared<local_agent::AccessPolicy>(local_agent::AccessLevel::ask, gate->approver());
        }
        // The keep-alive needs a peer that can go silent.
        const QString url = GetParam().ending == Ending::keepalive ? relay.url() : server.url();
        inputs = AttemptInputs{s(url), TOKEN, dir.str(), {}};
        controller->_connect_workspace([this] { return inputs; }, *access);
    }

    void end_it() {
        switch (GetParam().ending) {
            case Ending::disconnect:
                controller->_disconnect();
                break;
            case Ending::retry:
                controller->_retry_connect(true);
                break;
            case Ending::window_close:
                controller.reset();
                break;
            case Ending::close_frame:
                server.clients()[0]->close(1000);
                break;
            case Ending::tcp_hangup:
                server.clients()[0]->abort();
                break;
            case Ending::keepalive:
                relay.stopped = true;
                break;
        }
    }

    test_support::TempDir dir;
    FrameServer server;
    Relay relay;
    RecordingView view;
    AttemptInputs inputs;
    std::unique_ptr<ConnectionController> controller;
    std::shared_ptr<ApprovalGate> gate;
    std::shared_ptr<ApprovalTicket> pending;
    int withdrawn = 0;
};

TEST_P(Endings, stop_all_pending_work_of_the_connection) {
    const EndingCase c = GetParam();
    if (c.work == Work::search) write_slow_tree(dir);
    if (c.work == Work::whole_read) {
        std::ofstream(dir.path() / "big.txt").close();
        fs::resize_file(dir.path() / "big.txt", BIG_FILE);
    }
    start(c.work == Work::question);
    ASSERT_TRUE(wait_until([&] { return view.status == "🟢 已连接 — agent-1"; }));

    std::vector<std::string> pid_files;
    std::optional<std::uint64_t> read_before;
    switch (c.work) {
        case Work::command:
            pid_files = LEAVING_PID_FILES;
            server.send(exec_message("leaver", "run_command",
                                     {{"command", leaving_command()}, {"timeout", json::Value(nullptr)}}));
            ASSERT_TRUE(wait_until([&] { return pids_in(dir.path(), pid_files).size() == pid_files.size(); }));
            ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / "grow.txt"); }));
            break;
        case Work::queued_write:
            pid_files = LONG_PID_FILES;
            server.send(exec_message("long", "run_command", {{"command", long_command()}}));
            server.send(exec_message("queued", "write_file", {{"path", "queued.txt"}, {"content", "late"}}));
            ASSERT_TRUE(wait_until([&] { return view.has_log("📨 run_command: "); }));
            ASSERT_TRUE(wait_until([&] { return pids_in(dir.path(), pid_files).size() == pid_files.size(); }));
            spin(200);  // the write has arrived and waits behind the command
            break;
        case Work::question:
            server.send(exec_message("asked", "write_file", {{"path", "asked.txt"}, {"content", "late"}}));
            ASSERT_TRUE(wait_until([&] { return pending != nullptr; }));
            break;
        case Work::search:
            server.send(exec_message("search", "search_files", {{"pattern", SLOW_PATTERN}, {"path", "tree"}}));
            ASSERT_TRUE(wait_until([&] { return view.has_log("📨 search_files: tree"); }));
            spin(300);  // well into the walk
            break;
        case Work::whole_read:
            read_before = test_support::bytes_read_by_process();
            server.send(exec_message("read", "read_file", {{"path", "big.txt"}}));
            ASSERT_TRUE(wait_until([&] { return view.has_log("📨 read_file: big.txt"); }));
            break;
    }
    const std::vector<long> pids = pids_in(dir.path(), pid_files);

    QElapsedTimer clock;
    clock.start();
    end_it();
    const int workers_left = c.ending == Ending::retry ? 1 : 0;
    // Generous limits: the pending work alone would take 30 s to 300 s.
    ASSERT_TRUE(wait_until([&] { return AgentLoop::live_count() <= workers_left; }, 5000)) << "the attempt did not end";
    const qint64 attempt_ms = clock.elapsed();
    ASSERT_TRUE(wait_until(
        [&] {
            for (const long pid : pids) {
                if (process_alive(pid)) return false;
            }
            return true;
        },
        5000))
        << "a process of the command outlived the connection";
    const qint64 processes_ms = clock.elapsed();
    std::printf("%s/%s: attempt ended after %lld ms, last process gone after %lld ms\n", ending_name(c.ending).c_str(),
                work_name(c.work).c_str(), static_cast<long long>(attempt_ms), static_cast<long long>(processes_ms));
    if (read_before) {
        // Where the process's reads can be counted: the read stopped soon
        // after the ending, far from the 170 MiB of its size limit. Not for
        // the keep-alive, whose ending is seen only after its limit (the read
        // goes on meanwhile, as it should).
        const std::optional<std::uint64_t> read_after = test_support::bytes_read_by_process();
        ASSERT_TRUE(read_after.has_value());
        const std::uint64_t read = *read_after - *read_before;
        std::printf("whole read: %llu MiB read\n", static_cast<unsigned long long>(read >> 20));
        if (c.ending != Ending::keepalive) {
            EXPECT_LT(read, BIG_FILE / 6 / 4) << "the read went on after the ending";
        }
    }

    if (pending) {
        EXPECT_TRUE(wait_until([&] { return withdrawn == 1; }, 5000)) << "the question stayed open";
        pending->answer(ApprovalDecision::allow);  // too late
    }
    if (c.ending == Ending::retry) {
        ASSERT_TRUE(wait_until([&] { return server.connections() == 2 && server.registered(); }));
    }
    spin(500);
    EXPECT_FALSE(fs::exists(dir.path() / "queued.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "asked.txt"));
    if (c.work == Work::command) {
        const std::uintmax_t size = fs::file_size(dir.path() / "grow.txt");
        spin(300);
        EXPECT_EQ(fs::file_size(dir.path() / "grow.txt"), size) << "the command went on";
    }
    // Nothing answered, on the old connection or a new one: the hellos alone.
    for (const auto* client : server.clients()) EXPECT_EQ(client->received.size(), 1u);
}

std::vector<EndingCase> all_cases() {
    std::vector<EndingCase> cases;
    for (const Ending ending : {Ending::disconnect, Ending::retry, Ending::window_close, Ending::close_frame,
                                Ending::tcp_hangup, Ending::keepalive}) {
        for (const Work work : {Work::command, Work::queued_write, Work::question, Work::search, Work::whole_read}) {
            cases.push_back({ending, work});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(, Endings, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<EndingCase>& param_info) {
                             return ending_name(param_info.param.ending) + "_" + work_name(param_info.param.work);
                         });

// WebSocket pings are the I/O side's: answered while a command runs, not
// after it.
TEST(Pings, answered_throughout_a_long_command) {
    test_support::TempDir dir;
    FrameServer server(TOKEN);
    RecordingView view;
    {
        ConnectionController controller;
        controller.set_view(&view);
        auto access = ConnectionController::open_workspace(dir.str());
        ASSERT_TRUE(access.ok());
        const AttemptInputs inputs{s(server.url()), TOKEN, dir.str(), {}};
        controller._connect_workspace([&] { return inputs; }, *access);
        ASSERT_TRUE(wait_until([&] { return view.status == "🟢 已连接 — agent-1"; }));
        FrameServer::Client& client = server.last();
#ifdef _WIN32
        const std::string command = helper() + " sleep 30 ping.pid";
#else
        const std::string command = "sleep 30";
#endif
        client.send(exec_message("long", "run_command", {{"command", command}, {"timeout", 60}}));
        ASSERT_TRUE(wait_until([&] { return view.has_log("📨 run_command: "); }));
        // One ping every 250 ms until the command's answer comes; at most
        // four unanswered at a time is every ping answered within a second.
        int sent = 0;
        std::size_t most_unanswered = 0;
        while (client.received.size() < 2 && sent < 200) {
            most_unanswered = std::max(most_unanswered, static_cast<std::size_t>(sent) - client.pong_ms.size());
            client.ping();
            ++sent;
            spin(250);
        }
        ASSERT_EQ(client.received.size(), 2u) << "the command did not end";
        EXPECT_EQ(parse_object(client.received[1]).find("id")->as_string(), "long");
        EXPECT_GE(sent, 100) << "the command ended early";
        EXPECT_LE(most_unanswered, 4u) << "pings waited for the command";
        ASSERT_TRUE(wait_until([&] { return client.pong_ms.size() == static_cast<std::size_t>(sent); }));
        std::printf("%d pings over %d s of command, slowest answered after %lld ms\n", sent, sent / 4,
                    static_cast<long long>(*std::max_element(client.pong_ms.begin(), client.pong_ms.end())));
    }
    EXPECT_TRUE(wait_workers_gone());
}

}  // namespace
