// Access levels, the question asked before an action, strict confinement and
// the activity log, through the real agent loop serving the reference server.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "connection/approval_gate.h"
#include "connection/connection_controller.h"
#include "devserver/dev_server.h"
#include "support/connection_support.h"
#include "support/test_support.h"

namespace {

using namespace connection_test;
using connection::ApprovalDecision;
using connection::ApprovalGate;
using connection::ApprovalTicket;
using connection::AttemptInputs;
using connection::ConnectionController;
using connection::ControllerOptions;
using local_agent::AccessLevel;
using local_agent::AccessPolicy;
namespace fs = std::filesystem;

// Sends requests from an in-process DevServer to a ConnectionController working on a temporary
// workspace, then checks the answers and the files on disk. A test opens the workspace, puts a
// policy or activity log into the access object, and passes it to start(), which returns once
// connected; exec() then handles one request at a time. For the "ask" level an ApprovalGate sits
// between the worker, which blocks on a question, and the test's callback, which answers its
// ticket. That gate has to be cancelled before the controller is torn down.
const std::string TOKEN = "trust-token-令牌";

class TrustTest : public ::testing::Test {
protected:
    TrustTest() {
        // The workspace is a subfolder, so that "outside" and the log folder can lie beside it in
        // the same temporary tree yet beyond its bounds.
        fs::create_directories(root.path() / "ws");
        root.write("ws/a.txt", "alpha\n");
        root.write("outside/secret.txt", "SECRET\n");
        devserver::DevServer::Options options;
        options.token = TOKEN;
        reference = std::make_unique<devserver::DevServer>(options);
        // Keeps results in order of arrival; exec() finds its own by position.
        QObject::connect(reference.get(), &devserver::DevServer::result_received, reference.get(),
                         [this](const json::Value& result) { results.push_back(result); });
    }
    void TearDown() override {
        // Releases a worker still waiting for an answer; otherwise ending it could take as long as
        // the question's time limit.
        if (gate) gate->cancel();
        controller.reset();
        EXPECT_TRUE(wait_workers_gone());
    }

    std::string ws() const { return (root.path() / "ws").string(); }

    // The access object is complete when it comes in: policy and activity log are set by the
    // caller beforehand, since it is moved into the connection here.
    void start(local_agent::WorkspaceAccess access) {
        ASSERT_TRUE(reference->listen());
        ControllerOptions options;
        // Ten minutes, so a lost connection is not silently replaced during a test.
        options.reconnect_announce_ms = 600000;
        options.loop.timings.close_timeout_ms = 1000;
        controller = std::make_unique<ConnectionController>(options);
        controller->set_view(&view);
        // Captured by value below, because this local is gone when start() returns while the
        // controller may still call the provider.
        const AttemptInputs inputs{reference->url().toString().toStdString(), TOKEN, ws(), {}};
        controller->_connect_workspace([inputs] { return inputs; }, std::move(access));
        ASSERT_TRUE(wait_until([&] { return controller->connected.load(); }));
    }
    local_agent::WorkspaceAccess open(bool strict = false) {
        auto access = ConnectionController::open_workspace(ws(), strict);
        EXPECT_TRUE(access.ok());
        // A failed open is reported above and gives a default access object, as there is no value
        // to dereference.
        return access ? *access : local_agent::WorkspaceAccess{};
    }
    // Sends one request and waits for its result.
    json::Object exec(json::Object request, int timeout_ms = 10000) {
        // With two results already stored, the call waits for a third and returns results[2]. This
        // pairing holds only while no other request is outstanding. On a timeout the returned
        // object is empty, which status_of turns into "(none)" and error_of into an empty string.
        const std::size_t before = results.size();
        auto id = reference->send_exec(std::move(request));
        EXPECT_TRUE(id.ok());
        if (!wait_until([&] { return results.size() > before; }, timeout_ms)) return {};
        return results[before].as_object();
    }
    static std::string error_of(const json::Object& result) {
        const json::Value* e = result.find("error");
        return e != nullptr && e->is_string() ? e->as_string() : std::string();
    }
    // The placeholder keeps a missing status distinct from both "ok" and "error" in a failure
    // message.
    static std::string status_of(const json::Object& result) {
        const json::Value* e = result.find("status");
        return e != nullptr && e->is_string() ? e->as_string() : std::string("(none)");
    }

    test_support::TempDir root;
    std::unique_ptr<devserver::DevServer> reference;
    std::vector<json::Value> results;
    RecordingView view;
    std::unique_ptr<ConnectionController> controller;
    // Null in tests that ask no questions; start_asking() sets it.
    std::shared_ptr<ApprovalGate> gate;
};

struct LevelCase {
    AccessLevel level;
    const char* action;
    const char* refusal;  // empty: allowed
};

// Found by GoogleTest through the argument's namespace, so a failing case is shown as level and
// action instead of raw bytes.
void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << local_agent::access_level_name(c.level) << "/" << c.action;
}

class Levels : public TrustTest, public ::testing::WithParamInterface<LevelCase> {};

// The requests leave traces: a write or delete changes a.txt and the command creates made.txt, so
// a refusal can be checked on disk as well as in the answer.
json::Object request_for(const std::string& action) {
    if (action == "write_file") return json::Object{{"action", "write_file"}, {"path", "a.txt"}, {"content", "new"}};
    if (action == "delete_file") return json::Object{{"action", "delete_file"}, {"path", "a.txt"}};
    if (action == "run_command") return json::Object{{"action", "run_command"}, {"command", "echo hi > made.txt"}};
    if (action == "search_files") return json::Object{{"action", "search_files"}, {"pattern", "alpha"}};
    if (action == "list_dir") return json::Object{{"action", "list_dir"}, {"path", "."}};
    // Serves read_file, file_info and workspace_info; the last is sent a path as well.
    return json::Object{{"action", action}, {"path", "a.txt"}};
}

TEST_P(Levels, refuse_with_an_error_answer_and_keep_the_connection) {
    const LevelCase& c = GetParam();
    local_agent::WorkspaceAccess access = open();
    // No approver is given, which is what the "ask" cases in the table rely on.
    access.policy = std::make_shared<AccessPolicy>(c.level);
    start(access);
    const json::Object result = exec(request_for(c.action));
    if (*c.refusal == '\0') {
        EXPECT_EQ(status_of(result), "ok") << error_of(result);
    } else {
        EXPECT_EQ(status_of(result), "error");
        EXPECT_EQ(error_of(result), c.refusal);
        // Nothing changed, and the connection still serves.
        EXPECT_EQ(test_support::read_bytes(root.path() / "ws/a.txt"), "alpha\n");
        EXPECT_FALSE(fs::exists(root.path() / "ws/made.txt"));
        // file_info is allowed in each refusing case of the table, so an "ok" here shows that the
        // refusal did not end the connection.
        EXPECT_EQ(status_of(exec(json::Object{{"action", "file_info"}, {"path", "a.txt"}})), "ok");
        EXPECT_TRUE(controller->connected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Levels,
    ::testing::Values(LevelCase{AccessLevel::read, "write_file", "权限不足: 工作区为只读，不允许 write_file"},
                      LevelCase{AccessLevel::read, "delete_file", "权限不足: 工作区为只读，不允许 delete_file"},
                      LevelCase{AccessLevel::read, "run_command", "权限不足: 工作区为只读，不允许 run_command"},
                      LevelCase{AccessLevel::read, "read_file", ""}, LevelCase{AccessLevel::read, "list_dir", ""},
                      LevelCase{AccessLevel::read, "search_files", ""}, LevelCase{AccessLevel::read, "file_info", ""},
                      LevelCase{AccessLevel::read, "workspace_info", ""},
                      LevelCase{AccessLevel::files, "run_command", "权限不足: 工作区不允许执行命令"},
                      LevelCase{AccessLevel::files, "write_file", ""}, LevelCase{AccessLevel::files, "delete_file", ""},
                      LevelCase{AccessLevel::full, "run_command", ""},
                      // No one to ask: "ask" without a way to ask refuses.
                      LevelCase{AccessLevel::ask, "write_file", "用户拒绝了此操作: write_file"},
                      LevelCase{AccessLevel::ask, "read_file", ""}));

// The user's side of the questions: answered on the UI thread by `answer`.
class AskTest : public TrustTest {
protected:
    void start_asking(std::function<void(const std::shared_ptr<ApprovalTicket>&)> answer,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        gate = std::make_shared<ApprovalGate>(
            [this, answer = std::move(answer)](std::shared_ptr<ApprovalTicket> ticket) {
                asked.push_back(ticket->action + " " + ticket->subject);
                requests.push_back(ticket->request);
                ticket->on_withdrawn = [this] { ++withdrawn; };
                answer(ticket);
            },
            limit);
        local_agent::WorkspaceAccess access = open();
        access.policy = std::make_shared<AccessPolicy>(AccessLevel::ask, gate->approver());
        start(access);
    }
    std::vector<std::string> asked;
    std::vector<local_agent::ApprovalRequest> requests;
    int withdrawn = 0;
};

TEST_F(AskTest, allow_and_deny_answer_one_question_each) {
    std::vector<ApprovalDecision> answers{ApprovalDecision::allow, ApprovalDecision::deny};
    start_asking([&](const std::shared_ptr<ApprovalTicket>& t) {
        t->answer(answers.front());
        answers.erase(answers.begin());
    });
    EXPECT_EQ(status_of(exec(request_for("write_file"))), "ok");
    EXPECT_EQ(test_support::read_bytes(root.path() / "ws/a.txt"), "new");
    const json::Object refused = exec(request_for("run_command"));
    EXPECT_EQ(error_of(refused), "用户拒绝了此操作: run_command");
    EXPECT_FALSE(fs::exists(root.path() / "ws/made.txt"));
    // Reading is never asked about; the command is shown whole.
    EXPECT_EQ(status_of(exec(request_for("read_file"))), "ok");
    EXPECT_EQ(asked, (std::vector<std::string>{"write_file a.txt", "run_command echo hi > made.txt"}));
    // A write brings what the box shows: the new content beside the file's text now.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].content, "new");
    EXPECT_EQ(requests[0].current, "alpha\n");
    EXPECT_EQ(requests[0].size, 6u);
    EXPECT_FALSE(requests[1].content || requests[1].size);
}

TEST_F(AskTest, allow_all_holds_until_the_connection_ends) {
    start_asking([](const std::shared_ptr<ApprovalTicket>& t) { t->answer(ApprovalDecision::allow_all); });
    EXPECT_EQ(status_of(exec(request_for("write_file"))), "ok");
    EXPECT_EQ(status_of(exec(request_for("delete_file"))), "ok");
    // Two changing requests but one question: the second was covered by the first answer.
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_TRUE(gate->allows_all());
    gate->cancel();  // what a disconnect does
    EXPECT_FALSE(gate->allows_all());
}

TEST_F(AskTest, an_unanswered_question_times_out_and_is_withdrawn) {
    start_asking([](const std::shared_ptr<ApprovalTicket>&) {}, std::chrono::milliseconds(300));
    const json::Object result = exec(request_for("delete_file"));
    // Nobody refused it: the answer (and so the activity record) says it timed out.
    EXPECT_EQ(error_of(result), "等待确认超时，未执行此操作: delete_file");
    EXPECT_TRUE(fs::exists(root.path() / "ws/a.txt"));
    EXPECT_TRUE(wait_until([&] { return withdrawn == 1; }));
    // The connection goes on serving.
    EXPECT_EQ(status_of(exec(request_for("read_file"))), "ok");
}

TEST_F(AskTest, a_disconnect_wakes_the_waiting_worker_at_once) {
    // Keeps the ticket alive past the end of its question for the late answer below.
    std::shared_ptr<ApprovalTicket> pending;
    start_asking([&](const std::shared_ptr<ApprovalTicket>& t) { pending = t; });
    // Sent without exec(), which would wait for a result while the question stays open.
    ASSERT_TRUE(reference->send_exec(request_for("write_file")).ok());
    ASSERT_TRUE(wait_until([&] { return pending != nullptr; }));
    QElapsedTimer clock;
    clock.start();
    // The cancel wakes the worker from its question; the disconnect then ends its connection.
    gate->cancel();
    controller->_disconnect();
    ASSERT_TRUE(wait_workers_gone(5000));
    // Far below the 60 s limit; an answer that comes too late changes nothing.
    EXPECT_LT(clock.elapsed(), 5000);
    pending->answer(ApprovalDecision::allow);
    // The write was waiting for approval, so the old content shows that neither the cancel nor the
    // late "allow" let it through.
    EXPECT_EQ(test_support::read_bytes(root.path() / "ws/a.txt"), "alpha\n");
    EXPECT_TRUE(wait_until([&] { return withdrawn == 1; }));
}

TEST_F(TrustTest, strict_confinement_sees_a_link_swapped_between_two_requests) {
    // A relative target resolves from the link's own folder, so the link first leads to ws/a.txt,
    // inside the workspace.
    fs::create_symlink("a.txt", root.path() / "ws/swap");
    start(open(true));
    EXPECT_EQ(status_of(exec(json::Object{{"action", "read_file"}, {"path", "swap"}})), "ok");
    fs::remove(root.path() / "ws/swap");
    // Same name, new target: a check remembered from the first request would let this one through.
    fs::create_symlink(root.path() / "outside/secret.txt", root.path() / "ws/swap");
    const json::Object refused = exec(json::Object{{"action", "read_file"}, {"path", "swap"}});
    // The refusal names the resolved target, and the temporary folder's own path may contain
    // links, so the expected text is built from the canonical path.
    const std::string real = fs::canonical(root.path() / "outside/secret.txt").string();
    EXPECT_EQ(error_of(refused), "路径越界！禁止访问: swap -> " + real + "\n工作空间仅限于: " + ws());
    // Without strict confinement the same link is read, as it always was.
}

TEST_F(TrustTest, activity_log_records_each_request_without_contents) {
    const fs::path folder = root.path() / "log";
    local_agent::WorkspaceAccess access = open();
    access.activity = std::make_shared<local_agent::ActivityLog>(folder.string());
    access.policy = std::make_shared<AccessPolicy>(AccessLevel::files);
    start(access);
    exec(json::Object{{"action", "read_file"}, {"path", "a.txt"}});
    exec(json::Object{{"action", "write_file"}, {"path", "b.txt"}, {"content", "CONTENT-NOT-LOGGED"}});
    exec(json::Object{{"action", "run_command"}, {"command", std::string(1500, 'x')}});

    // Each line follows its answer.
    std::vector<json::Object> lines;
    EXPECT_TRUE(wait_until([&] {
        lines = local_agent::ActivityLog::read(folder.string());
        return lines.size() == 3;
    }));
    ASSERT_EQ(lines.size(), 3u);
    // Newest first.
    EXPECT_EQ(*lines[2].find_text("action"), "read_file");
    EXPECT_EQ(*lines[2].find_text("path"), "a.txt");
    EXPECT_EQ(*lines[2].find_text("status"), "ok");
    EXPECT_EQ(lines[2].find("error"), nullptr);
    EXPECT_EQ(*lines[1].find_text("action"), "write_file");
    EXPECT_EQ(*lines[0].find_text("status"), "error");
    EXPECT_EQ(*lines[0].find_text("error"), "权限不足: 工作区不允许执行命令");
    EXPECT_EQ(*lines[0].find_text("command"), std::string(1500, 'x'));  // whole, as it would have run
    for (const json::Object& line : lines) {
        EXPECT_NE(line.find_text("time"), nullptr);
        EXPECT_NE(line.find("id"), nullptr);
        ASSERT_NE(line.find("bytes"), nullptr);
        EXPECT_GT(line.find("bytes")->as_double(), 0);
        EXPECT_NE(line.find("ms"), nullptr);
    }
    // The answer size is that of the whole result message.
    std::string everything;
    for (const auto& entry : fs::directory_iterator(folder)) everything += test_support::read_bytes(entry.path());
    EXPECT_EQ(everything.find("CONTENT-NOT-LOGGED"), std::string::npos);
    EXPECT_EQ(everything.find("alpha"), std::string::npos);
    EXPECT_EQ(everything.find(TOKEN), std::string::npos);
}

}  // namespace
