// The agent loop end to end: a real worker thread, a real WebSocket on
// 127.0.0.1 and real workspace files, observed through a recording view and
// from the server's side of the socket. The Windows build has no Qt
// WebSockets: there FrameServer serves, and the reference server, TLS and
// memory cases are left out.

#include <gtest/gtest.h>
#include <algorithm>

#include <QSysInfo>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "connection/connection_controller.h"
#include "connection/tls_trust.h"
#include "local_agent/text.h"
#ifndef _WIN32
#include "devserver/dev_server.h"
#endif
#include "support/connection_support.h"
#include "support/test_support.h"

namespace {

using namespace connection_test;
using connection::AttemptInputs;
using connection::ConnectionController;
using connection::ControllerOptions;
using connection::LoopTimings;

// Runs a ConnectionController against servers inside the test process and compares what the two
// ends saw. The fixture owns the workspace folder, the server, the view and the controller;
// start() opens the workspace and begins one attempt, after which the view fills with events and
// the server with messages. Both trail behind the call that causes them, so a test first waits for
// a status, a log line or a message and then compares. At the end the controller has to go before
// the view and the server, and its worker has to be gone before the next test begins.
const std::string TOKEN = "test-token-令牌";

// Limits of a few seconds make a hanging attempt fail soon. The ping interval and the pong limit
// keep their defaults; the two tests about a peer that falls silent or a long request set their
// own.
LoopTimings quick_timings() {
    LoopTimings timings;
    timings.tcp_timeout_ms = 2000;
    timings.open_timeout_ms = 3000;
    timings.receive_timeout_ms = 3000;
    timings.close_timeout_ms = 1000;
    return timings;
}

class AgentLoopTest : public ::testing::Test {
protected:
    AgentLoopTest() : server(TOKEN) {
        // Later checks rely on these contents: three lines of six bytes make 18 bytes, and the
        // word needle occurs only in the file below sub.
        dir.write("a.txt", "line1\nline2\nline3\n");
        dir.write("sub/b.txt", "needle here\n");
    }
    void TearDown() override {
        // Destroyed here and not with the other members, so that the wait below can confirm that
        // no worker thread is left while the view and the server still exist.
        controller.reset();
        EXPECT_TRUE(wait_workers_gone());
    }

    // Begins one attempt and returns without waiting for its outcome. Without a TLS configuration
    // the loop uses its own default.
    void start(const QString& url, const std::string& workspace, LoopTimings timings = quick_timings(),
               json::Array mcp = {}, std::optional<QSslConfiguration> tls = std::nullopt) {
        ControllerOptions options;
        options.loop.tls = std::move(tls);
        // Reconnections are the controller tests' subject; here they only
        // need to be requested.
        options.reconnect_announce_ms = 600000;
        options.loop.timings = timings;
        controller = std::make_unique<ConnectionController>(options);
        // Set before the attempt starts, or its first events would have no view to go to.
        controller->set_view(&view);
        auto access = ConnectionController::open_workspace(workspace);
        // This ASSERT leaves only start(), not the test; the caller's next wait then fails. An
        // empty path and a missing folder have to pass as well, since the test without a workspace
        // registers with both.
        ASSERT_TRUE(access.ok());
        const AttemptInputs inputs{s(url), TOKEN, workspace, std::move(mcp)};
        // The callback keeps its own copy of the inputs, because the local variable is gone once
        // start() returns.
        controller->_connect_workspace([inputs] { return inputs; }, *access);
    }
    // Returns as soon as the status changes, which is before the registration's own log lines. A
    // test that looks at the log has to allow for lines that are still on their way.
    void start_registered(const std::string& workspace) {
        start(server.url(), workspace);
        ASSERT_TRUE(wait_until([&] { return view.status == "🟢 已连接 — agent-1"; }));
    }
    // Sends one request and takes the next message as its answer. A missing answer is recorded as
    // a failure and yields an empty object, so the caller's own checks still run.
    json::Object exec(const std::string& request) {
        auto answer = server.request(request);
        EXPECT_TRUE(answer.has_value()) << request;
        return answer ? parse_object(*answer) : json::Object{};
    }
    bool wait_log(const std::string& line, int timeout_ms = 10000) {
        return wait_until([&] { return view.has_log(line); }, timeout_ms);
    }

    test_support::TempDir dir;
    TestServer server;
    RecordingView view;
    // Declared last and therefore destroyed first, ahead of the view and the server it works with,
    // even when TearDown has not reset it.
    std::unique_ptr<ConnectionController> controller;
};

std::string workspace_folder(const test_support::TempDir& dir) {
    // The agent reports the folder with symbolic links resolved, while the temporary folder may be
    // reached through one.
    return std::filesystem::canonical(dir.path()).string();
}

TEST_F(AgentLoopTest, registration_logs_each_stage_and_sends_the_hello) {
    const json::Array mcp{json::Object{{"name", "文档"}, {"url", "http://127.0.0.1:9/mcp"}},
                          json::Object{{"name", "b"}, {"url", "http://b"}}};
    start(server.url(), dir.str(), quick_timings(), mcp);
    ASSERT_TRUE(wait_until([&] { return view.status == "🟢 已连接 — agent-1"; }));

    const std::string url = s(server.url());
    const std::vector<std::string> expected_logs{"正在连接 " + url + " ...",
                                                 "目标: " + url,
                                                 "解析: 127.0.0.1:" + std::to_string(server.port()),
                                                 "✅ TCP 通",
                                                 "建立 WebSocket 连接...",
                                                 "✅ 已连接",
                                                 "   Agent ID: agent-1",
                                                 "   工作空间: " + dir.str(),
                                                 "   等待 AI 员工指令..."};
    // The status waited for above comes before the last log lines, so these need a wait of their
    // own. An unexpected additional line then fails the comparison of the whole list.
    ASSERT_TRUE(wait_until([&] { return view.logs.size() >= expected_logs.size(); }));
    EXPECT_EQ(view.logs, expected_logs);
    // Status and buttons change before the registration's log lines.
    const auto first = std::find(view.events.begin(), view.events.end(), "status:🟢 已连接 — agent-1|connected");
    ASSERT_NE(first, view.events.end());
    // The three events right after the status are compared by position, so nothing may slip in
    // between them.
    EXPECT_EQ(*(first + 1), "button:🟢 已连接|connected|off|keep");
    EXPECT_EQ(*(first + 2), "disconnect:on");
    EXPECT_EQ(*(first + 3), "log:✅ 已连接");
    EXPECT_TRUE(controller->connected);

    ASSERT_EQ(server.last().received.size(), 1u);
    const std::string& hello_text = server.last().received[0];
    // The loop variable is unsigned on purpose: in a signed char the bytes from 0x80 up are
    // negative and would pass this test. The MCP entry with a Chinese name makes sure that there
    // is something to escape.
    for (unsigned char c : hello_text) ASSERT_LT(c, 0x80) << "hello must be ASCII-only";
    const json::Object hello = parse_object(hello_text);
    // An object is walked in the order of its members, so this checks their sequence as well as
    // their names.
    std::vector<std::string> keys;
    for (const auto& [key, value] : hello) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"type", "auth", "workspace_enc", "hostname", "challenge", "mcp_servers"}));
    // The folder is not readable in the hello; the same token has to turn it back into the path.
    auto path = protocol::decrypt_workspace(TOKEN, hello.find("workspace_enc")->as_string());
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, dir.str());
    EXPECT_EQ(*hello.find("mcp_servers"), json::Value(mcp));
    EXPECT_EQ(hello.find("hostname")->as_string(), protocol::host_name());
}

// One request with its expected outcome. The check function receives the parsed answer and the
// workspace folder, for cases where the effect shows on disk and not in the answer.
struct ExecCase {
    std::string name;
    std::string request;  // the exec message
    std::string status;   // "ok" or "error"
    std::string log;      // expected "📨" line
    std::function<void(const json::Object& result, const test_support::TempDir& dir)> check;
};

void PrintTo(const ExecCase& c, std::ostream* os) {
    *os << c.name;
}

class ExecRouting : public AgentLoopTest, public ::testing::WithParamInterface<ExecCase> {};

TEST_P(ExecRouting, answers_with_one_result_and_logs_it) {
    const ExecCase& c = GetParam();
    start_registered(dir.str());
    const json::Object result = exec(c.request);
    ASSERT_NE(result.find("status"), nullptr) << c.request;
    EXPECT_EQ(result.find("status")->as_string(), c.status);
    EXPECT_EQ(result.find("type")->as_string(), "result");
    // An answer carries either data or error, never both, so each branch also checks that the
    // other member is absent.
    if (c.status == "ok") {
        EXPECT_EQ(result.find("error"), nullptr);
        EXPECT_TRUE(wait_log("   ✅ 完成"));
    } else {
        EXPECT_EQ(result.find("data"), nullptr);
        // The log repeats the error text of the answer word for word.
        EXPECT_TRUE(wait_log("   ❌ " + result.find("error")->as_string()));
    }
    // Needs no wait, because the line announcing a request is logged before the result line that
    // was just waited for.
    EXPECT_TRUE(view.has_log(c.log)) << c.log;
    c.check(result, dir);
}

// Stands in a default value when the answer has no data, so the checks can compare without testing
// for null first. The value is static because a reference to it is returned; in the other case the
// reference lives only as long as the result passed in.
const json::Value& data(const json::Object& result) {
    static const json::Value none;
    const json::Value* d = result.find("data");
    return d != nullptr ? *d : none;
}

// Anything but an array counts as not listing the name, and entries without a text name are passed
// over. A malformed answer thus fails the check instead of ending the test program.
bool lists(const json::Value& entries, const std::string& name) {
    if (!entries.is_array()) return false;
    for (const auto& entry : entries.as_array()) {
        const json::Value* n = entry.get("name");
        if (n != nullptr && n->is_string() && n->as_string() == name) return true;
    }
    return false;
}

// The announcing line shows the action and the path as text: false appears as "false" and 12 as
// "12", while a request without a path leaves nothing after the colon. For run_command the command
// itself is not shown.
INSTANTIATE_TEST_SUITE_P(
    Actions, ExecRouting,
    ::testing::Values(
        ExecCase{"read_whole", R"({"type": "exec", "id": "r1", "action": "read_file", "path": "a.txt"})", "ok",
                 "📨 read_file: a.txt",
                 [](const json::Object& r, const auto&) {
                     // A read without offset or limit returns the whole file as one string, where
                     // a paged read returns an object.
                     EXPECT_EQ(data(r), json::Value("line1\nline2\nline3\n"));
                     EXPECT_EQ(*r.find("id"), json::Value("r1"));
                 }},
        ExecCase{"read_page_null_offset",
                 R"({"type": "exec", "id": "r2", "action": "read_file", "path": "a.txt", "offset": null, "limit": 2})",
                 "ok", "📨 read_file: a.txt",
                 [](const json::Object& r, const auto&) {
                     // A null offset counts as absent, so the page starts at the first line. With
                     // limit 2 it holds two of the three lines and no line break after the last of
                     // them.
                     EXPECT_EQ(*data(r).get("content"), json::Value("line1\nline2"));
                     EXPECT_EQ(*data(r).get("total_lines"), json::Value(3));
                 }},
        ExecCase{"read_missing", R"({"type": "exec", "id": "r3", "action": "read_file", "path": "nope.txt"})", "error",
                 "📨 read_file: nope.txt",
                 [](const json::Object& r, const auto&) {
                     EXPECT_EQ(*r.find("error"), json::Value("文件不存在: nope.txt"));
                 }},
        ExecCase{"write_without_content", R"({"type": "exec", "id": "w1", "action": "write_file", "path": "new.txt"})",
                 "ok", "📨 write_file: new.txt",
                 [](const json::Object&, const test_support::TempDir& d) {
                     ASSERT_TRUE(std::filesystem::exists(d.path() / "new.txt"));
                     // Missing content is taken as empty text: the file is created with zero bytes
                     // and the request succeeds.
                     EXPECT_EQ(std::filesystem::file_size(d.path() / "new.txt"), 0u);
                 }},
        ExecCase{"list_empty_path", R"({"type": "exec", "id": "l1", "action": "list_dir", "path": ""})", "ok",
                 "📨 list_dir: ", [](const json::Object& r, const auto&) { EXPECT_TRUE(lists(data(r), "a.txt")); }},
        ExecCase{"list_missing_path", R"({"type": "exec", "id": "l2", "action": "list_dir"})", "ok",
                 "📨 list_dir: ", [](const json::Object& r, const auto&) { EXPECT_TRUE(lists(data(r), "sub")); }},
        ExecCase{"list_false_path", R"({"type": "exec", "id": "l3", "action": "list_dir", "path": false})", "ok",
                 "📨 list_dir: false", [](const json::Object& r, const auto&) { EXPECT_TRUE(lists(data(r), "a.txt")); }},
        ExecCase{"search_blank_path", R"({"type": "exec", "id": "s1", "action": "search_files", "pattern": "needle"})",
                 "ok", "📨 search_files: ",
                 [](const json::Object& r, const auto&) {
                     ASSERT_TRUE(data(r).is_array());
                     // One hit, in sub/b.txt. Without a path the search covers the whole workspace
                     // including its subfolders.
                     EXPECT_EQ(data(r).as_array().size(), 1u);
                 }},
        ExecCase{"delete_without_force", R"({"type": "exec", "id": "d1", "action": "delete_file", "path": "a.txt"})",
                 "ok", "📨 delete_file: a.txt",
                 [](const json::Object&, const test_support::TempDir& d) {
                     // Leaving force out does not stop a plain file from being deleted.
                     EXPECT_FALSE(std::filesystem::exists(d.path() / "a.txt"));
                 }},
        ExecCase{"file_info", R"({"type": "exec", "id": "f1", "action": "file_info", "path": "a.txt"})", "ok",
                 "📨 file_info: a.txt",
                 [](const json::Object& r, const auto&) { EXPECT_EQ(*data(r).get("size"), json::Value(18)); }},
        ExecCase{"run_command", R"({"type": "exec", "id": "c1", "action": "run_command", "command": "echo hi"})", "ok",
                 "📨 run_command: ",
                 [](const json::Object& r, const auto&) {
                     // Only the beginning is compared because echo ends its output with a line
                     // break.
                     EXPECT_EQ(data(r).get("stdout")->as_string().rfind("hi", 0), 0u);
                     EXPECT_EQ(*data(r).get("exit_code"), json::Value(0));
                 }},
        ExecCase{"run_without_command", R"({"type": "exec", "id": "c2", "action": "run_command"})", "ok",
                 "📨 run_command: ",
                 [](const json::Object& r, const auto&) { EXPECT_TRUE(data(r).get("exit_code") != nullptr); }},
        ExecCase{"workspace_info", R"({"type": "exec", "id": "i1", "action": "workspace_info"})", "ok",
                 "📨 workspace_info: ",
                 [](const json::Object& r, const test_support::TempDir& d) {
                     // Compared as a whole object, so an additional member would fail too.
                     EXPECT_EQ(data(r), json::Value(json::Object{{"workspace", workspace_folder(d)},
                                                                 {"hostname", protocol::host_name()}}));
                 }},
        ExecCase{"move_file_has_no_route",
                 R"({"type": "exec", "id": "m1", "action": "move_file", "path": "a.txt", "dst": "b.txt"})", "error",
                 "📨 move_file: a.txt",
                 [](const json::Object& r, const test_support::TempDir& d) {
                     // The action is treated like an unknown word, and the file has to stay where
                     // it was.
                     EXPECT_EQ(*r.find("error"), json::Value("未知操作: move_file"));
                     EXPECT_TRUE(std::filesystem::exists(d.path() / "a.txt"));
                 }},
        ExecCase{"missing_action", R"({"type": "exec", "id": "x1"})", "error", "📨 ?: ",
                 [](const json::Object& r, const auto&) { EXPECT_EQ(*r.find("error"), json::Value("未知操作: ?")); }},
        ExecCase{"missing_id", R"({"type": "exec", "action": "file_info", "path": "a.txt"})", "ok",
                 "📨 file_info: a.txt",
                 [](const json::Object& r, const auto&) { EXPECT_EQ(*r.find("id"), json::Value("?")); }},
        ExecCase{"lone_surrogate_id", R"({"type": "exec", "id": "a\udeff", "action": "file_info", "path": "a.txt"})",
                 "ok", "📨 file_info: a.txt",
                 [](const json::Object& r, const auto&) {
                     // No UTF-8 form exists for it: it comes back escaped, the same value.
                     EXPECT_EQ(*r.find("id"), *json::parse(R"("a\udeff")"));
                 }},
        ExecCase{"read_whole_lone_surrogate_id",
                 R"({"type": "exec", "id": "a\udeff", "action": "read_file", "path": "a.txt"})", "ok",
                 "📨 read_file: a.txt",
                 [](const json::Object& r, const auto&) {
                     // The streamed answer cannot carry it; the ASCII form of the whole answer can.
                     EXPECT_EQ(*r.find("id"), *json::parse(R"("a\udeff")"));
                     EXPECT_EQ(data(r), json::Value("line1\nline2\nline3\n"));
                 }},
        ExecCase{"read_whole_null_id", R"({"type": "exec", "id": null, "action": "read_file", "path": "a.txt"})", "ok",
                 "📨 read_file: a.txt",
                 [](const json::Object& r, const auto&) {
                     // Asserted first because an id of null has to come back as a member holding
                     // null. Leaving the member out would be a different answer, and a missing id
                     // is answered with "?".
                     ASSERT_NE(r.find("id"), nullptr);
                     EXPECT_TRUE(r.find("id")->is_null());
                 }},
        ExecCase{"null_id", R"({"type": "exec", "id": null, "action": "file_info", "path": "a.txt"})", "ok",
                 "📨 file_info: a.txt",
                 [](const json::Object& r, const auto&) {
                     ASSERT_NE(r.find("id"), nullptr);
                     EXPECT_TRUE(r.find("id")->is_null());
                 }},
        ExecCase{"numeric_id_and_path", R"({"type": "exec", "id": 7, "action": "file_info", "path": 12})", "error",
                 "📨 file_info: 12",
                 [](const json::Object& r, const auto&) { EXPECT_EQ(*r.find("id"), json::Value(7)); }}),
    [](const ::testing::TestParamInfo<ExecCase>& case_info) { return case_info.param.name; });

TEST_F(AgentLoopTest, results_keep_member_order_and_travel_unescaped) {
    dir.write("中文.txt", "你好🐱\n");
    start_registered(dir.str());
    const auto answer = server.request(R"({"type": "exec", "id": "u1", "action": "read_file", "path": "中文.txt"})");
    ASSERT_TRUE(answer.has_value());
    // Compared as exact text: the members in this order, a space after each colon and comma, the
    // Chinese text and the emoji as plain UTF-8, and only the line break escaped.
    EXPECT_EQ(*answer, "{\"type\": \"result\", \"id\": \"u1\", \"status\": \"ok\", \"data\": \"你好🐱\\n\"}");
}

TEST_F(AgentLoopTest, without_a_workspace_every_action_is_refused) {
    // A workspace that was never set and one whose folder does not exist have to behave alike
    // towards the server.
    for (const std::string& workspace : {std::string(), (dir.path() / "missing").string()}) {
        SCOPED_TRACE(workspace);
        // Assigned in place, so the object keeps its address and the pointer that start() hands to
        // the controller stays good.
        view = RecordingView{};
        start_registered(workspace);
        for (const char* action : {"read_file", "write_file", "list_dir", "search_files", "delete_file", "run_command",
                                   "file_info", "workspace_info", "move_file"}) {
            const json::Object result =
                exec(std::string(R"({"type": "exec", "id": "n", "action": ")") + action + R"(", "path": "a.txt"})");
            EXPECT_EQ(*result.find("error"), json::Value("未设置工作空间")) << action;
        }
        // One refusal for each of the nine actions. That move_file, which has no route, gets the
        // same text shows that the workspace is checked before the action is looked up.
        EXPECT_EQ(view.count_prefix("   ❌ 未设置工作空间"), 9);
        // A folder that does not exist is still named after registration; the line is left out
        // only when the path is empty.
        EXPECT_EQ(view.has_log("   工作空间: " + workspace), !workspace.empty());
        EXPECT_TRUE(controller->connected);
        // The old worker has to be gone before the next round replaces the view, or a late event
        // of this round could land in the new recording.
        controller.reset();
        ASSERT_TRUE(wait_workers_gone());
    }
}

TEST_F(AgentLoopTest, ping_gets_pong_and_other_messages_are_ignored) {
    start_registered(dir.str());
    EXPECT_EQ(server.request(R"({"type": "ping"})"), std::optional<std::string>(R"({"type": "pong"})"));
    const std::size_t logs_before = view.logs.size();
    // A second registration, an unknown type, a missing type and a type that is not text: each is
    // valid JSON, which is what sets them apart from the malformed message that ends a connection.
    for (const char* ignored : {R"({"type": "registered", "agent_id": "again"})", R"({"type": "other"})",
                                R"({"no_type": 1})", R"({"type": 5})"}) {
        server.send(ignored);
    }
    // The next answer is the exec's: nothing was sent for the ignored ones.
    const json::Object result = exec(R"({"type": "exec", "id": "after", "action": "file_info", "path": "a.txt"})");
    EXPECT_EQ(*result.find("id"), json::Value("after"));
    EXPECT_EQ(server.last().received.size(), 3u);  // hello, pong, result
    ASSERT_TRUE(wait_until([&] { return view.logs.size() >= logs_before + 2; }));
    // Gives a line logged by mistake for one of the ignored messages time to arrive before the
    // comparison.
    spin(50);
    EXPECT_EQ(std::vector<std::string>(view.logs.begin() + static_cast<long>(logs_before), view.logs.end()),
              (std::vector<std::string>{"📨 file_info: a.txt", "   ✅ 完成"}));
    EXPECT_EQ(view.status, "🟢 已连接 — agent-1");
}

TEST_F(AgentLoopTest, back_to_back_requests_are_answered_in_arrival_order) {
    start_registered(dir.str());
    server.send(pausing_exec("slow", 500, "echo first"));
    server.send(R"({"type": "exec", "id": "fast", "action": "workspace_info"})");
    ASSERT_TRUE(wait_until([&] { return server.last().received.size() >= 3; }));
    EXPECT_EQ(*parse_object(server.last().received[1]).find("id"), json::Value("slow"));
    EXPECT_EQ(*parse_object(server.last().received[2]).find("id"), json::Value("fast"));
}

TEST_F(AgentLoopTest, an_answer_leaves_before_the_next_request_runs) {
    start_registered(dir.str());
    // Both arrive together, so the long one starts right after the first is
    // answered; that answer must not wait in a buffer until the long one ends.
    server.send(R"({"type": "exec", "id": "quick", "action": "file_info", "path": "a.txt"})");
    server.send(pausing_exec("long", 3000));
    ASSERT_TRUE(wait_until([&] { return server.last().received.size() >= 2; }, 2000));
    EXPECT_EQ(*parse_object(server.last().received[1]).find("id"), json::Value("quick"));
    EXPECT_EQ(server.last().received.size(), 2u);
}

// What the server says at each step and how the attempt has to end. A first of "challenge" asks
// the server for its regular challenge; other text is sent as it stands.
struct HandshakeCase {
    std::string name;
    std::optional<std::string> first;  // "challenge" or a message of its own
    std::optional<std::string> reply;  // answer to the hello; nullopt: the default check
    std::vector<std::string> logs;     // expected at the end of the log (tail checked by prefix)
    std::string status;
    bool reconnect;
    bool hello_sent;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) {
    *os << c.name;
}

class Handshake : public AgentLoopTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(Handshake, ends_as_expected) {
    const HandshakeCase& c = GetParam();
    server.first_message = c.first;
    // The lambda refers to the case itself, which GoogleTest keeps for the duration of the test.
    if (c.reply) server.reply = [&](const json::Object&) { return c.reply; };
    start(server.url(), dir.str());
    ASSERT_TRUE(wait_until([&] { return view.status == c.status; })) << view.status;
    // The first five lines are the attempt's start, up to "建立 WebSocket 连接...".
    ASSERT_TRUE(wait_until([&] { return view.logs.size() >= 5 + c.logs.size(); }));
    // A pause for whatever should not happen: a late reconnection request or another log line
    // would show up in the checks below.
    spin(100);
    for (std::size_t i = 0; i < c.logs.size(); ++i) {
        const std::string& line = view.logs[5 + i];
        EXPECT_EQ(line.rfind(c.logs[i], 0), 0u) << line << " should start with " << c.logs[i];
    }
    EXPECT_EQ(controller->reconnect_pending(), c.reconnect);
    // The hello is sent only in answer to a challenge. A server that opens with a registration, an
    // error or something unreadable never gets to see it.
    EXPECT_EQ(!server.last().received.empty(), c.hello_sent);
    EXPECT_EQ(controller->connected.load(), c.status.rfind("🟢", 0) == 0);
}

// Only the cases ending in the catch-all request a reconnection; a refusal by the server does not.
// A missing error member and a null one both read "None", a number is shown by its digits, and an
// object is written out as JSON with a space after each colon and comma.
INSTANTIATE_TEST_SUITE_P(
    Variants, Handshake,
    ::testing::Values(
        HandshakeCase{"registered_without_challenge",
                      R"({"type": "registered", "agent_id": "a-2"})",
                      std::nullopt,
                      {"✅ 已连接", "   Agent ID: a-2"},
                      "🟢 已连接 — a-2",
                      false,
                      false},
        HandshakeCase{"error_without_challenge",
                      R"({"type": "error", "error": "denied"})",
                      std::nullopt,
                      {"❌ 注册失败: denied"},
                      "🔴 注册失败",
                      false,
                      false},
        HandshakeCase{"error_reply",
                      "challenge",
                      R"({"type": "error", "error": "无效令牌"})",
                      {"❌ 注册失败: 无效令牌"},
                      "🔴 注册失败",
                      false,
                      true},
        HandshakeCase{"error_without_member",
                      "challenge",
                      R"({"type": "error"})",
                      {"❌ 注册失败: None"},
                      "🔴 注册失败",
                      false,
                      true},
        HandshakeCase{"error_null_member",
                      "challenge",
                      R"({"type": "error", "error": null})",
                      {"❌ 注册失败: None"},
                      "🔴 注册失败",
                      false,
                      true},
        HandshakeCase{"error_object_member",
                      "challenge",
                      R"({"type": "error", "error": {"code":1,"why":"x"}})",
                      {R"(❌ 注册失败: {"code": 1, "why": "x"})"},
                      "🔴 注册失败",
                      false,
                      true},
        HandshakeCase{"registered_without_agent_id",
                      "challenge",
                      R"({"type": "registered"})",
                      {"✅ 已连接", "   Agent ID: ?"},
                      "🟢 已连接 — ?",
                      false,
                      true},
        HandshakeCase{"registered_numeric_agent_id",
                      "challenge",
                      R"({"type": "registered", "agent_id": 42})",
                      {"✅ 已连接", "   Agent ID: 42"},
                      "🟢 已连接 — 42",
                      false,
                      true},
        HandshakeCase{"challenge_without_ts",
                      R"({"type": "challenge", "nonce": "bm9uY2U="})",
                      std::nullopt,
                      {"❌ 错误: ", "   "},
                      "🔴 连接异常",
                      true,
                      false},
        HandshakeCase{"reply_of_another_type",
                      "challenge",
                      R"({"type": "welcome"})",
                      {"❌ 错误: 意外的回复: welcome", "   "},
                      "🔴 连接异常",
                      true,
                      true},
        HandshakeCase{"reply_without_type",
                      "challenge",
                      R"({"agent_id": "x"})",
                      {"❌ 错误: 意外的回复: None", "   "},
                      "🔴 连接异常",
                      true,
                      true},
        HandshakeCase{
            "first_message_not_json", "hello there", std::nullopt, {"❌ 错误: ", "   "}, "🔴 连接异常", true, false},
        HandshakeCase{
            "first_message_an_array", "[1, 2]", std::nullopt, {"❌ 错误: ", "   "}, "🔴 连接异常", true, false}),
    [](const ::testing::TestParamInfo<HandshakeCase>& case_info) { return case_info.param.name; });

TEST_F(AgentLoopTest, catch_all_tail_is_the_end_of_a_report_with_a_final_line_break) {
    server.reply = [](const json::Object&) { return std::optional<std::string>(R"({"type": "welcome"})"); };
    start(server.url(), dir.str());
    ASSERT_TRUE(wait_until([&] { return view.status == "🔴 连接异常"; }));
    const std::string& tail = view.logs.back();
    ASSERT_EQ(tail.rfind("   ", 0), 0u);
    EXPECT_EQ(tail.back(), '\n');
    EXPECT_NE(tail.find("意外的回复: welcome\n"), std::string::npos);
    // After the catch-all the screen shows no connection, and neither does the flag.
    EXPECT_FALSE(controller->connected);
    // Switching the disconnect button off is the last event of the attempt, so it comes after the
    // report and the status.
    EXPECT_EQ(view.events.back(), "disconnect:off");
    EXPECT_TRUE(server.last().closed);
}

TEST_F(AgentLoopTest, catch_all_tail_keeps_the_last_200_characters) {
    // Longer than the 200 characters that are kept, so the beginning of the report has to go.
    const std::string long_type(300, 'x');
    server.reply = [&](const json::Object&) {
        return std::optional<std::string>(R"({"type": ")" + long_type + R"("})");
    };
    start(server.url(), dir.str());
    ASSERT_TRUE(wait_until([&] { return view.status == "🔴 连接异常"; }));
    // Skips the three blanks of indentation, which do not count towards the 200.
    const std::string tail = view.logs.back().substr(3);
    // The kept part includes the final line break: 199 letters and the break make 200.
    EXPECT_EQ(tail, std::string(199, 'x') + "\n");
}

struct ClosureCase {
    std::string name;
    bool before_registration;
};

class Closure : public AgentLoopTest, public ::testing::WithParamInterface<ClosureCase> {};

TEST_P(Closure, is_shown_as_a_disconnection_and_requests_a_reconnection) {
    if (GetParam().before_registration) server.reply = [](const json::Object&) { return std::nullopt; };
    start(server.url(), dir.str());
    if (GetParam().before_registration) {
        ASSERT_TRUE(wait_until([&] { return server.connections() == 1 && !server.last().received.empty(); }));
    } else {
        ASSERT_TRUE(wait_until([&] { return view.status == "🟢 已连接 — agent-1"; }));
    }
    close_normally(server.last(), "bye");
    ASSERT_TRUE(wait_until([&] { return view.status == "🔴 已断开"; }));
    EXPECT_EQ(view.logs.back(), "⚠️ 连接断开: code 1000 bye");
    EXPECT_EQ(view.button, "🔌 重试");
    EXPECT_TRUE(view.button_enabled);
    EXPECT_FALSE(view.disconnect_enabled);
    EXPECT_TRUE(wait_until([&] { return controller->reconnect_pending(); }));
    EXPECT_FALSE(controller->connected);
}

INSTANTIATE_TEST_SUITE_P(WhileServingOrBefore, Closure,
                         ::testing::Values(ClosureCase{"serving", false}, ClosureCase{"handshake", true}),
                         [](const ::testing::TestParamInfo<ClosureCase>& case_info) { return case_info.param.name; });

TEST_F(AgentLoopTest, refused_port_fails_the_tcp_test) {
    const quint16 closed_port = refused_port();
    const QString url = QStringLiteral("ws://127.0.0.1:%1/agent").arg(closed_port);
    start(url, dir.str());
    ASSERT_TRUE(wait_until([&] { return view.status == "🔴 无法连接"; }));
    const std::vector<std::string> expected{
        "❌ TCP 不通: Connection refused", "   可能原因: 防火墙拦截 / 网络不通 / DNS错误",
        "❌ 无法连接: 服务器拒绝连接，请检查地址和网络", "   下一步: 本机此端口上没有程序在监听，请确认服务器已启动"};
    EXPECT_EQ(std::vector<std::string>(view.logs.end() - 4, view.logs.end()), expected);
    EXPECT_EQ(view.button, "🔌 重试");
    EXPECT_TRUE(wait_until([&] { return controller->reconnect_pending(); }));
}

TEST_F(AgentLoopTest, unknown_host_is_a_name_resolution_failure) {
    // The top-level name invalid is reserved and never resolves, so no real host can answer. The
    // resolver may take its time to say so, hence the long wait below.
    start(QStringLiteral("ws://no-such-host.invalid:8652/agent"), dir.str());
    ASSERT_TRUE(wait_until([&] { return view.status == "🔴 无法连接"; }, 30000));
    EXPECT_TRUE(view.has_log("解析: no-such-host.invalid:8652"));
    // Third from the end, because the line with possible causes and the closing line follow. The
    // resolver's own wording differs between systems and is not compared.
    EXPECT_EQ(view.logs[view.logs.size() - 3].rfind("❌ TCP 不通: getaddrinfo failed: ", 0), 0u);
    EXPECT_EQ(view.logs.back(), "❌ 无法连接: DNS 解析失败，无法找到服务器");
}

TEST_F(AgentLoopTest, unanswered_tcp_connect_times_out_after_the_limit) {
    // A listener whose accept queue is full drops further handshakes, so the
    // connect hangs exactly like one to a host that does not answer.
    QTcpServer full;
    full.setListenBacklogSize(0);
    ASSERT_TRUE(full.listen(QHostAddress::LocalHost, 0));
    full.pauseAccepting();
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    // With the smallest backlog and no accepting, a handful of connections fills the queue. They
    // have to stay open in the vector, or their places would become free again.
    for (int i = 0; i < 8; ++i) {
        fillers.push_back(std::make_unique<QTcpSocket>());
        fillers.back()->connectToHost(QHostAddress::LocalHost, full.serverPort());
    }
    // connectToHost only starts connecting; this pause lets the fillers take up the queue before
    // the agent tries.
    spin(200);
    LoopTimings timings = quick_timings();
    timings.tcp_timeout_ms = 500;
    start(QStringLiteral("ws://127.0.0.1:%1/agent").arg(full.serverPort()), dir.str(), timings);
    ASSERT_TRUE(wait_until([&] { return view.status == "🔴 无法连接"; }, 10000));
    // How a full queue is handled depends on the kernel, so the test is skipped, not failed, where
    // the connection was accepted. A limit of 500 ms is shown as 0.5 s.
    if (view.has_log("❌ TCP 不通: timeout after 0.5 s")) {
        // The 30 seconds are fixed wording and do not follow the limit set above.
        EXPECT_EQ(view.logs.back(), "❌ 无法连接: 连接超时（30秒），请检查网络或防火墙");
    } else {
        GTEST_SKIP() << "this kernel accepted the connection anyway: " << view.logs[view.logs.size() - 3];
    }
}

TEST_F(AgentLoopTest, url_without_a_recognised_scheme_is_looked_up_whole) {
    start(QStringLiteral("WS://127.0.0.1:1/agent"), dir.str());
    ASSERT_TRUE(wait_until([&] { return view.status == "🔴 无法连接"; }, 30000));
    // Schemes are matched in lower case only. The whole text is therefore taken as the host name,
    // and the default port 80 is appended to it.
    EXPECT_TRUE(view.has_log("解析: WS://127.0.0.1:1/agent:80"));
    EXPECT_EQ(view.logs.back().rfind("❌ 无法连接: ", 0), 0u);
}

TEST(TcpTarget, takes_host_and_port_like_the_documented_expression) {
    struct Case {
        std::string url, host;
        long long port;
    };
    for (const Case& c : std::vector<Case>{{"ws://localhost:8652/agent", "localhost", 8652},
                                           {"ws://localhost/agent", "localhost", 80},
                                           {"wss://localhost/agent", "localhost", 443},
                                           {"wss://h:9", "h", 9},
                                           {"ws://h:abc/x", "h", 80},
                                           {"ws://h:0080", "h", 80},
                                           {"WSS://h:9/", "WSS://h:9/", 80},
                                           {"wssx://h", "wssx://h", 443},
                                           {"ws:///agent", "ws:///agent", 80},
                                           {"ws://user@h:1", "user@h", 1}}) {
        const auto target = connection::tcp_target(c.url);
        EXPECT_EQ(target.host, c.host) << c.url;
        EXPECT_EQ(target.port, c.port) << c.url;
    }
}

struct SilenceCase {
    std::string name;
    bool websocket;  // false: TCP accepted, upgrade never answered
};

class Silence : public AgentLoopTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(Silence, runs_into_the_time_limit) {
    // Built for both cases but used only by the one in which the upgrade stays unanswered.
    TcpPeer silent_tcp;
    // The WebSocket opens as usual, but the server sends no challenge, so the agent waits for a
    // first message that never comes.
    server.first_message = std::nullopt;
    LoopTimings timings = quick_timings();
    // Each case meets one of these limits: the first covers the unanswered upgrade, the second the
    // wait for the challenge. Both have to end with the same lines and status.
    timings.open_timeout_ms = 400;
    timings.receive_timeout_ms = 400;
    start(GetParam().websocket ? server.url() : silent_tcp.url(), dir.str(), timings);
    ASSERT_TRUE(wait_until([&] { return view.status == "🔴 连接超时"; }));
    const std::vector<std::string> expected{"❌ 连接超时（30秒）", "   请检查: 1)网络连接 2)防火墙设置 3)服务器地址"};
    EXPECT_EQ(std::vector<std::string>(view.logs.end() - 2, view.logs.end()), expected);
    EXPECT_EQ(view.button, "🔌 重试");
    EXPECT_TRUE(wait_until([&] { return controller->reconnect_pending(); }));
    if (GetParam().websocket) {
        // The agent closes the connection itself after the limit. In the other case no WebSocket
        // was ever opened.
        EXPECT_TRUE(wait_until([&] { return server.last().closed; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, Silence,
                         ::testing::Values(SilenceCase{"upgrade_unanswered", false}, SilenceCase{"no_challenge", true}),
                         [](const ::testing::TestParamInfo<SilenceCase>& case_info) { return case_info.param.name; });

TEST_F(AgentLoopTest, answer_to_the_upgrade_other_than_101_goes_to_the_catch_all) {
    // A complete and well-formed HTTP answer, so the attempt fails because of what the server said
    // and not because of a broken connection or a time limit.
    TcpPeer http("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    start(http.url(), dir.str());
    ASSERT_TRUE(wait_until([&] { return view.status == "🔴 连接异常"; }));
    EXPECT_EQ(view.count_prefix("❌ 错误: "), 1);
    // The TCP connection succeeded, so the attempt must not be reported as a server that cannot be
    // reached.
    EXPECT_EQ(view.count_prefix("❌ 无法连接"), 0);
    EXPECT_TRUE(wait_until([&] { return controller->reconnect_pending(); }));
}

TEST_F(AgentLoopTest, message_at_the_size_limit_passes_and_one_byte_more_closes) {
    start_registered(dir.str());
    const std::string head = R"({"type": "filler", "x": ")";
    const std::string at_limit = head + std::string(1048576 - head.size() - 2, 'a') + "\"}";
    ASSERT_EQ(at_limit.size(), 1048576u);
    server.send(at_limit);  // received and ignored: the next answer is the pong
    EXPECT_EQ(server.request(R"({"type": "ping"})", 20000), std::optional<std::string>(R"({"type": "pong"})"));

    const std::string over = head + std::string(1048577 - head.size() - 2, 'a') + "\"}";
    server.send(over);
    ASSERT_TRUE(wait_until([&] { return view.status == "🔴 已断开"; }, 20000));
    EXPECT_EQ(view.logs.back().rfind("⚠️ 连接断开: code 1009", 0), 0u) << view.logs.back();
    EXPECT_TRUE(wait_until([&] { return controller->reconnect_pending(); }));
}

#ifndef _WIN32
// Counted in /proc.
// kB of a "VmRSS:" or "VmHWM:" line of /proc/self/status.
long status_kb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return -1;
}

TEST_F(AgentLoopTest, a_server_that_reads_nothing_gets_no_more_answers_queued_than_the_bound) {
    // 1,500 whole reads of a 900 KB file would queue 1.35 GB of answers; the
    // agent stops taking requests once 16 MiB wait unsent, and every answer
    // still arrives, in order, once the server reads.
    constexpr int requests = 1500;
    const std::string line = std::string(89, 'x') + "\n";
    std::string content;
    while (content.size() + line.size() <= 900000) content += line;
    dir.write("big.txt", content);
    const std::size_t answer_size =
        (R"({"type": "result", "id": "r0000", "status": "ok", "data": ")" + content + "\"}").size() +
        content.size() / line.size();  // each line end travels as \n
    // Keeps the id and size of each answer, not the text.
    server.record = [](const QString& message) {
        return s(message.left(message.indexOf(QStringLiteral("\"data\"")))) + "|" +
               std::to_string(message.size());  // ASCII: as many bytes
    };
    Relay relay(server.port());
    start(relay.url(), dir.str());
    ASSERT_TRUE(wait_until([&] { return view.status == "🟢 已连接 — agent-1"; }));

    relay.held = true;
    const long before_kb = status_kb("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM restarts from here
    char id[8];
    for (int i = 0; i < requests; ++i) {
        std::snprintf(id, sizeof id, "r%04d", i);
        server.send(std::string(R"({"type": "exec", "id": ")") + id +
                    R"(", "action": "read_file", "path": "big.txt"})");
    }
    // Until the agent stops taking requests.
    int served = 0;
    for (int quiet = 0; quiet < 10;) {
        spin(100);
        const int now = view.count_prefix("📨 read_file: big.txt");
        quiet = now == served ? quiet + 1 : 0;
        served = now;
    }
    const long held_peak_kb = status_kb("VmHWM:") - before_kb;
    EXPECT_LT(served, 100) << "requests taken while nothing was read";
    EXPECT_LT(held_peak_kb, 256 * 1024) << "peak resident growth while the server read nothing";
    std::printf("while nothing was read: %d requests taken, peak resident +%ld kB\n", served, held_peak_kb);

    relay.release();
    ASSERT_TRUE(wait_until([&] { return server.last().received.size() == 1 + requests; }, 240000))
        << server.last().received.size();
    for (int i = 0; i < requests; ++i) {
        std::snprintf(id, sizeof id, "r%04d", i);
        const std::string& got = server.last().received[1 + static_cast<std::size_t>(i)];
        ASSERT_EQ(got, std::string(R"({"type": "result", "id": ")") + id + R"(", "status": "ok", |)" +
                           std::to_string(answer_size));
    }
    EXPECT_EQ(view.status, "🟢 已连接 — agent-1");
}

#endif

TEST_F(AgentLoopTest, dead_peer_is_detected_while_idle) {
    Relay relay(server.port());
    LoopTimings timings = quick_timings();
    // Pings go out every 100 ms and a pong may take up to 400 ms, so a silent peer is noticed well
    // within the three seconds allowed below.
    timings.ping_interval_ms = 100;
    timings.pong_timeout_ms = 400;
    start(relay.url(), dir.str(), timings);
    ASSERT_TRUE(wait_until([&] { return view.status == "🟢 已连接 — agent-1"; }));
    // Longer than the pong limit, so the connection survives this pause only if the pongs are
    // being counted.
    spin(600);  // several pings answered: a healthy peer is never dropped
    ASSERT_EQ(view.status, "🟢 已连接 — agent-1");
    relay.stopped = true;
    ASSERT_TRUE(wait_until([&] { return view.status == "🔴 已断开"; }, 3000));
    // The 400 ms of the pong limit appear as 0.4 s.
    EXPECT_EQ(view.logs.back(), "⚠️ 连接断开: keepalive ping timeout: no pong within 0.4 s");
    EXPECT_FALSE(controller->connected);
    EXPECT_TRUE(wait_until([&] { return controller->reconnect_pending(); }));
}

TEST_F(AgentLoopTest, long_request_does_not_count_as_a_dead_peer) {
    LoopTimings timings = quick_timings();
    timings.ping_interval_ms = 50;
    timings.pong_timeout_ms = 100;
    start(server.url(), dir.str(), timings);
    ASSERT_TRUE(wait_until([&] { return view.status == "🟢 已连接 — agent-1"; }));
    const json::Object result = exec(pausing_exec("long", 1000));
    EXPECT_EQ(*result.find("status"), json::Value("ok"));
    spin(300);
    EXPECT_EQ(view.status, "🟢 已连接 — agent-1");
    EXPECT_EQ(server.request(R"({"type": "ping"})"), std::optional<std::string>(R"({"type": "pong"})"));
}

TEST_F(AgentLoopTest, malformed_message_while_serving_goes_to_the_catch_all_unanswered) {
    start_registered(dir.str());
    server.send("{not json");
    ASSERT_TRUE(wait_until([&] { return view.status == "🔴 连接异常"; }));
    EXPECT_EQ(view.count_prefix("❌ 错误: "), 1);
    EXPECT_FALSE(controller->connected);
    EXPECT_TRUE(wait_until([&] { return server.last().closed; }));
    EXPECT_EQ(server.last().received.size(), 1u);  // the hello, no answer
}

#ifndef _WIN32
// The reference server and the TLS servers are Qt WebSockets'.
TEST_F(AgentLoopTest, serves_the_reference_server) {
    devserver::DevServer::Options options;
    options.token = TOKEN;
    options.agent_id = QStringLiteral("dev-agent");
    devserver::DevServer reference(options);
    ASSERT_TRUE(reference.listen());
    std::optional<devserver::AgentInfo> registered;
    std::vector<json::Value> results;
    QObject::connect(&reference, &devserver::DevServer::agent_registered, &reference,
                     [&](const devserver::AgentInfo& info) { registered = info; });
    QObject::connect(&reference, &devserver::DevServer::result_received, &reference,
                     [&](const json::Value& result) { results.push_back(result); });
    start(reference.url().toString(), dir.str(), quick_timings(),
          json::Array{json::Object{{"name", "m"}, {"url", "http://m"}}});
    ASSERT_TRUE(wait_until([&] { return registered.has_value() && view.status == "🟢 已连接 — dev-agent"; }));
    EXPECT_EQ(registered->workspace, dir.str());
    EXPECT_EQ(registered->hostname, protocol::host_name());
    EXPECT_EQ(registered->mcp_servers.size(), 1u);

    auto id = reference.send_exec(json::Object{{"action", "read_file"}, {"path", "a.txt"}});
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(wait_until([&] { return !results.empty(); }));
    EXPECT_EQ(*results[0].get("id"), json::Value(*id));
    EXPECT_EQ(*results[0].get("data"), json::Value("line1\nline2\nline3\n"));
}

const std::string AUTHORITY_STEP = std::string("   下一步: 在「✏️ 编辑」的「自定义 CA 证书」") +
                                   "中选择签发该证书的 CA，再按「🔌 重试」";

struct TlsCase {
    std::string name;
    const char* certificate;
    bool trust_ca;
    std::string outcome;  // expected status, then the last log lines
    std::vector<std::string> log;
    bool retried = true;
};

void PrintTo(const TlsCase& c, std::ostream* os) {
    *os << c.name;
}

class Tls : public AgentLoopTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(Tls, verifies_the_chain_and_the_host_name) {
    const TlsCase& c = GetParam();
    const std::string key = std::string(c.certificate).replace(std::string(c.certificate).find(".pem"), 4, ".key");
    ScriptedServer secure(TOKEN, server_tls(c.certificate, key.c_str()));
    std::optional<QSslConfiguration> client;
    if (c.trust_ca) {
        client = QSslConfiguration::defaultConfiguration();
        client->addCaCertificates(tls_file("ca.pem"));
    }
    int not_retried = 0;
    start(secure.url(QStringLiteral("localhost")), dir.str(), quick_timings(), {}, client);
    QObject::connect(controller.get(), &ConnectionController::failure_not_retried, controller.get(),
                     [&] { ++not_retried; });
    ASSERT_TRUE(wait_until([&] { return view.status == c.outcome; })) << view.status;
    ASSERT_TRUE(wait_until([&] {
        return view.logs.size() >= c.log.size() &&
               std::vector<std::string>(view.logs.end() - static_cast<std::ptrdiff_t>(c.log.size()), view.logs.end()) ==
                   c.log;
    })) << view.logs.back();
    if (c.outcome == "🔴 无法连接") {
        // Decided in the same turn as the failure's lines.
        EXPECT_EQ(controller->reconnect_pending(), c.retried);
        EXPECT_EQ(not_retried, c.retried ? 0 : 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, Tls,
    ::testing::Values(TlsCase{"trusted", "server.pem", true, "🟢 已连接 — agent-1", {"   等待 AI 员工指令..."}},
                      // Retrying would fail the same way: the user is told where to add the authority instead.
                      TlsCase{
                          "untrusted_issuer",
                          "server.pem",
                          false,
                          "🔴 无法连接",
                          {"❌ 无法连接: The issuer certificate of a locally looked up certificate could not be found",
                           AUTHORITY_STEP},
                          false},
                      TlsCase{"host_name_mismatch",
                              "wrong-host.pem",
                              true,
                              "🔴 无法连接",
                              {"❌ 无法连接: The host name did not match any of the valid hosts for this certificate"}}),
    [](const ::testing::TestParamInfo<TlsCase>& case_info) { return case_info.param.name; });

#endif

// ---- text from the server on the screen ----

// What a server sends is shown with its control characters escaped: it can
// neither drive a terminal nor start a line of its own. Answers stay exact.
struct ShownTextCase {
    std::string name;
    std::string reply;    // the answer to the hello
    std::string request;  // sent once registered; empty: none
    bool close_with_reason = false;
    std::string expected_log;
    std::string expected_status;  // empty: not checked
};

void PrintTo(const ShownTextCase& c, std::ostream* os) {
    *os << c.name;
}

class ShownText : public AgentLoopTest, public ::testing::WithParamInterface<ShownTextCase> {};

TEST_P(ShownText, escapes_control_characters_of_peer_fields) {
    const ShownTextCase& c = GetParam();
    server.reply = [&c](const json::Object&) { return std::optional<std::string>(c.reply); };
    start(server.url(), dir.str());
    if (!c.request.empty() || c.close_with_reason) {
        ASSERT_TRUE(server.wait_registered());
        ASSERT_TRUE(wait_log("   等待 AI 员工指令..."));
    }
    if (!c.request.empty()) {
        auto answer = server.request(c.request);
        ASSERT_TRUE(answer.has_value());
        // The answer names the path exactly as it came.
        EXPECT_NE(parse_object(*answer).find("error")->as_string().find("p\x1b[2J\n"), std::string::npos) << *answer;
    }
    if (c.close_with_reason) {
        close_normally(server.last(), "bye\n⚠️ 连接断开: forged");
    }
    ASSERT_TRUE(wait_log(c.expected_log)) << testing::PrintToString(view.logs);
    if (!c.expected_status.empty()) {
        EXPECT_EQ(view.status, c.expected_status);
    }
    // Line breaks of the system's own (the catch-all's report) aside.
    for (const std::string& event : view.events) {
        for (const unsigned char byte : event) {
            EXPECT_FALSE((byte < 0x20 && byte != '\n') || byte == 0x7f) << testing::PrintToString(event);
        }
        EXPECT_EQ(event.find("\xC2\x85"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ShownText,
    ::testing::Values(
        ShownTextCase{
            "agent_id",
            R"({"type": "registered", "agent_id": "a\u001b]0;title\u0007\n[status] 🟢 已连接 — forged"})", "",
            false, R"(   Agent ID: a\x1b]0;title\x07\n[status] 🟢 已连接 — forged)",
            R"(🟢 已连接 — a\x1b]0;title\x07\n[status] 🟢 已连接 — forged)"},
        ShownTextCase{"agent_id_reordering", R"({"type": "registered", "agent_id": "a\u202eb\u2069"})", "", false,
                      R"(   Agent ID: a\u202eb\u2069)", R"(🟢 已连接 — a\u202eb\u2069)"},
        ShownTextCase{"registration_error", R"({"type": "error", "error": "no\u001b]52;c;aGk=\u0007\r\n✅ 已连接"})", "",
                      false, R"(❌ 注册失败: no\x1b]52;c;aGk=\x07\r\n✅ 已连接)", "🔴 注册失败"},
        ShownTextCase{"request_path", R"({"type": "registered", "agent_id": "agent-1"})",
                      R"({"type": "exec", "id": "1", "action": "read_file", "path": "p\u001b[2J\n📨 x\u0085"})", false,
                      R"(📨 read_file: p\x1b[2J\n📨 x\x85)", ""},
        ShownTextCase{
            "request_path_reordering", R"({"type": "registered", "agent_id": "agent-1"})",
            R"({"type": "exec", "id": "1", "action": "read_file", "path": "p\u001b[2J\n\u202ex\u2066\u2028"})", false,
            R"(📨 read_file: p\x1b[2J\n\u202ex\u2066\u2028)", ""},
        ShownTextCase{"close_reason", R"({"type": "registered", "agent_id": "agent-1"})", "", true,
                      R"(⚠️ 连接断开: code 1000 bye\n⚠️ 连接断开: forged)", "🔴 已断开"},
        ShownTextCase{"unexpected_reply", R"({"type": "w\u001bc"})", "", false, R"(❌ 错误: 意外的回复: w\x1bc)",
                      "🔴 连接异常"}),
    [](const ::testing::TestParamInfo<ShownTextCase>& case_info) { return case_info.param.name; });

TEST_F(AgentLoopTest, the_agents_own_two_line_refusal_keeps_its_lines_and_escapes_only_the_path) {
    start_registered(dir.str());
    const json::Object result = exec(R"({"type": "exec", "id": "o1", "action": "read_file", "path": "../x\u202e\ny"})");
    const std::string error = result.find("error")->as_string();
    // The answer is exact: the path as it came.
    EXPECT_EQ(error.rfind("路径越界！禁止访问: ../x\u202e\ny -> ", 0), 0u) << error;
    const std::string head = "   ❌ 路径越界！禁止访问: ../x\\u202e\\ny -> ";
    ASSERT_TRUE(wait_until([&] {
        return std::any_of(view.logs.begin(), view.logs.end(),
                           [&](const std::string& line) { return line.rfind(head, 0) == 0; });
    })) << testing::PrintToString(view.logs);
    const auto line =
        std::find_if(view.logs.begin(), view.logs.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
    // Two lines, the second the agent's own; its folder shown the one way
    // every shown path is (a Windows folder's "\u" or "\r" doubled).
    EXPECT_EQ(std::count(line->begin(), line->end(), '\n'), 1) << *line;
    EXPECT_NE(line->find("\n工作空间仅限于: " + local_agent::text::escape_controls(dir.str())), std::string::npos)
        << *line;
}

TEST(TlsHostCheck, alternative_names_alone_decide_when_a_certificate_has_them) {
    const auto certificate = [](const char* name) {
        const QList<QSslCertificate> loaded = QSslCertificate::fromPath(tls_file(name));
        return loaded.isEmpty() ? QSslCertificate() : loaded.front();
    };
    const struct {
        const char* file;
        const char* host;
        bool matches;
    } cases[] = {
        {"server.pem", "localhost", true},        {"server.pem", "LocalHost", true},
        {"server.pem", "127.0.0.1", true},        {"server.pem", "127.0.0.2", false},
        {"server.pem", "other.localhost", false}, {"wrong-host.pem", "localhost", false},
        {"common-name.pem", "localhost", false},  {"common-name.pem", "other-host.invalid", true},
        {"common-name.pem", "192.0.2.1", true},   {"common-name.pem", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connection::certificate_names_host(certificate(c.file), QString::fromLatin1(c.host)), c.matches)
            << c.file << " " << c.host;
    }
}

#ifndef _WIN32
// A private authority's server is trusted with its certificate file, on top
// of the system's authorities; host names are checked all the same.
struct CaFileCase {
    std::string name;
    const char* certificate;
    std::string ca_file;  // below tests/data/tls; empty: none
    std::string outcome;
};

void PrintTo(const CaFileCase& c, std::ostream* os) {
    *os << c.name;
}

class CaFile : public AgentLoopTest, public ::testing::WithParamInterface<CaFileCase> {};

// Sets up the controller itself and not through start(), because the certificate file travels with
// the inputs of the attempt while the TLS configuration in the options stays empty.
TEST_P(CaFile, adds_its_authorities_for_the_connection) {
    const CaFileCase& c = GetParam();
    const std::string key = std::string(c.certificate).replace(std::string(c.certificate).find(".pem"), 4, ".key");
    ScriptedServer secure(TOKEN, server_tls(c.certificate, key.c_str()));
    controller = std::make_unique<ConnectionController>(ControllerOptions{600000, 600000, {quick_timings(), {}}});
    controller->set_view(&view);
    auto access = ConnectionController::open_workspace(dir.str());
    ASSERT_TRUE(access.ok());
    AttemptInputs inputs{s(secure.url(QStringLiteral("localhost"))), TOKEN, dir.str(), {}};
    // For a case without a file the member keeps its default, so the connection has only the
    // system's authorities.
    if (!c.ca_file.empty()) inputs.ca_file = s(tls_file(c.ca_file.c_str()));
    controller->_connect_workspace([inputs] { return inputs; }, *access);
    ASSERT_TRUE(wait_until([&] { return view.status == c.outcome; })) << view.status;
}

INSTANTIATE_TEST_SUITE_P(Trust, CaFile,
                         ::testing::Values(CaFileCase{"trusted", "server.pem", "ca.pem", "🟢 已连接 — agent-1"},
                                           CaFileCase{"without_it", "server.pem", "", "🔴 无法连接"},
                                           CaFileCase{"host_name_mismatch", "wrong-host.pem", "ca.pem", "🔴 无法连接"},
                                           // Its common name is the host, its alternative names are not.
                                           CaFileCase{"common_name_only", "common-name.pem", "ca.pem", "🔴 无法连接"},
                                           CaFileCase{"not_a_certificate", "server.pem", "server.key", "🔴 无法连接"}),
                         [](const ::testing::TestParamInfo<CaFileCase>& case_info) { return case_info.param.name; });

#endif

}  // namespace
