// Every way a connection ends, against every kind of work it may have
// pending: after the ending nothing more changes on disk, no process the
// command started remains (background jobs, double forks, setsid, nohup
// included), nothing more is answered, and the attempt ends.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "connection/approval_gate.h"
#include "connection/connection_controller.h"
#include "support/connection_support.h"
#include "support/test_support.h"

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
enum class Work { command, queued_write, question };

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
    }
    return "";
}

using test_support::LEAVING_COMMAND;
using test_support::LEAVING_PROCESSES;
using test_support::process_alive;
using test_support::read_pids;

class Endings : public ::testing::TestWithParam<EndingCase> {
protected:
    Endings() : server(TOKEN), relay(server.port()) {}
    void TearDown() override {
        controller.reset();
        EXPECT_TRUE(wait_workers_gone());
        // Whatever a failed case left behind.
        for (const long pid : read_pids(dir.path() / "pids.txt")) ::kill(static_cast<pid_t>(pid), SIGKILL);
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
                server.clients()[0].socket->close(QWebSocketProtocol::CloseCodeNormal);
                break;
            case Ending::tcp_hangup:
                server.clients()[0].socket->abort();
                break;
            case Ending::keepalive:
                relay.stopped = true;
                break;
        }
    }

    test_support::TempDir dir;
    ScriptedServer server;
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
    start(c.work == Work::question);
    ASSERT_TRUE(wait_until([&] { return view.status == "🟢 已连接 — agent-1"; }));

    const fs::path pids_file = dir.path() / "pids.txt";
    switch (c.work) {
        case Work::command:
            server.send(std::string(R"({"type": "exec", "id": "leaver", "action": "run_command", "command": ")") +
                        LEAVING_COMMAND + R"(", "timeout": null})");
            ASSERT_TRUE(wait_until([&] { return read_pids(pids_file).size() == LEAVING_PROCESSES; }));
            ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / "grow.txt"); }));
            break;
        case Work::queued_write:
            server.send(R"({"type": "exec", "id": "long", "action": "run_command", "command": "sleep 30"})");
            server.send(
                R"({"type": "exec", "id": "queued", "action": "write_file", "path": "queued.txt", "content": "late"})");
            ASSERT_TRUE(wait_until([&] { return view.has_log("📨 run_command: "); }));
            spin(200);  // the write has arrived and waits behind the command
            break;
        case Work::question:
            server.send(
                R"({"type": "exec", "id": "asked", "action": "write_file", "path": "asked.txt", "content": "late"})");
            ASSERT_TRUE(wait_until([&] { return pending != nullptr; }));
            break;
    }
    const std::vector<long> pids = read_pids(pids_file);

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

    if (pending) {
        EXPECT_TRUE(wait_until([&] { return withdrawn == 1; }, 5000)) << "the question stayed open";
        pending->answer(ApprovalDecision::allow);  // too late
    }
    if (c.ending == Ending::retry) {
        ASSERT_TRUE(wait_until([&] { return server.connections() == 2 && server.registered_; }));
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
    for (const auto& client : server.clients()) EXPECT_EQ(client.received.size(), 1u);
}

std::vector<EndingCase> all_cases() {
    std::vector<EndingCase> cases;
    for (const Ending ending : {Ending::disconnect, Ending::retry, Ending::window_close, Ending::close_frame,
                                Ending::tcp_hangup, Ending::keepalive}) {
        for (const Work work : {Work::command, Work::queued_write, Work::question}) cases.push_back({ending, work});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(, Endings, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<EndingCase>& param_info) {
                             return ending_name(param_info.param.ending) + "_" + work_name(param_info.param.work);
                         });

}  // namespace
