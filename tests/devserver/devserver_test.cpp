#include "devserver/dev_server.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "devserver/console.h"
#include "devserver/console_runner.h"
#include "devserver/tls.h"
#include "local_agent/protocol.h"
#include "support/test_support.h"

namespace json = local_agent::json;
namespace protocol = local_agent::protocol;
using devserver::DevServer;

namespace {

// Holds non-ASCII characters, so both sides have to turn it into the same bytes for the proof to
// match.
const std::string TOKEN = "dev-令牌-token";
// Backslashes and Chinese characters have to come through encryption, JSON and decryption
// unchanged; the registration test compares the result with this constant.
const std::string WORKSPACE = "C:\\工作\\项目";
// The macro is a string literal joined to the rest at compile time. File names are appended
// directly, so the closing slash is needed.
const QString TLS_DIR = QStringLiteral(TARNWICK_SOURCE_DIR "/tests/data/tls/");

// Throws because the ASSERT macros cannot be used in a function that returns a value. Thrown from
// a test's body, the exception is reported by GoogleTest as a failure of that test.
json::Object object_of(const std::string& text) {
    auto value = protocol::decode(text);
    if (!value || !value->is_object()) throw std::runtime_error("not a JSON object: " + text);
    return value->as_object();
}

// Comparing text and not values lets a test notice a change in the order of members as well.
std::string text_of(const json::Value& value) {
    auto text = json::write_as_is(value);
    if (!text) throw std::runtime_error(text.error().message);
    return *text;
}

// Goes into the hello and is compared with what the server reports about the agent, so the list
// has to arrive complete.
const json::Array MCP{json::Object{{"name", "工具"}, {"url", "http://127.0.0.1:9/mcp"}}};

// The proof depends on the challenge, so a hello is made anew for each connection and cannot be
// prepared in advance.
std::string good_hello(const json::Object& challenge) {
    auto hello = protocol::make_hello(TOKEN, challenge, WORKSPACE, "主机-1", MCP);
    if (!hello) throw std::runtime_error(hello.error().message);
    return *hello;
}

// The good hello with one member replaced (or removed when the value is absent).
std::function<std::string(const json::Object&)> hello_with(const std::string& key, std::optional<json::Value> value) {
    // Captures copies, because the function runs when the challenge arrives, long after hello_with
    // has returned. It starts from a valid hello, so a refusal can be put down to the one member
    // that changed.
    return [key, value](const json::Object& challenge) {
        json::Object hello = object_of(good_hello(challenge));
        if (value) {
            hello.set(key, *value);
        } else {
            hello.erase(key);
        }
        return text_of(hello);
    };
}

// An agent of our own on QWebSocket and the protocol module: answers the
// challenge with whatever hello the test gives it and records the rest.
class ScriptedAgent : public QObject {
public:
    explicit ScriptedAgent(std::function<std::string(const json::Object&)> make_hello = good_hello)
        : make_hello_(std::move(make_hello)) {
        connect(&ws, &QWebSocket::textMessageReceived, this, [this](const QString& message) {
            received.push_back(message.toStdString());
            // Just the first message can set off a hello. It is already stored at this point, so a
            // size of 1 means that this is the first.
            if (received.size() != 1) return;
            auto first = protocol::decode(received.front());
            // An error may come in place of a challenge, as for an unknown path. The agent then
            // sends nothing and keeps the message for the test to read.
            const json::Value* type = first ? first->get("type") : nullptr;
            if (type != nullptr && type->is_string() && type->as_string() == "challenge")
                ws.sendTextMessage(QString::fromStdString(make_hello_(first->as_object())));
        });
        connect(&ws, &QWebSocket::disconnected, this, [this] { closed = true; });
    }

    void open(const QUrl& url, const QString& ca_file = QString()) {
        if (!ca_file.isEmpty()) {
            // The authority is added to the default ones and set before open, since the TLS
            // handshake uses the configuration the socket has at that time.
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.addCaCertificates(ca_file);
            ws.setSslConfiguration(config);
        }
        ws.open(url);
    }

    // The handshake's reply: the second message received.
    bool wait_for_reply() {
        // A close ends the wait early but does not count as a reply. If the server closes after
        // the challenge alone, one message is stored and the result is false at once, not after
        // ten seconds.
        return QTest::qWaitFor([this] { return received.size() >= 2 || closed; }, 10000) && received.size() >= 2;
    }
    // The count includes the challenge and the reply to the hello, so the first request to a
    // registered agent is message 3, at index 2.
    bool wait_for_messages(std::size_t n) {
        return QTest::qWaitFor([this, n] { return received.size() >= n; }, 10000);
    }
    void send(const std::string& text) { ws.sendTextMessage(QString::fromStdString(text)); }

    QWebSocket ws;
    // Holds the messages in order of arrival: for an agent on the right path, index 0 is the
    // challenge, index 1 the registration or error, and the requests follow.
    std::vector<std::string> received;
    bool closed = false;

private:
    std::function<std::string(const json::Object&)> make_hello_;
};

std::unique_ptr<DevServer> start_server(DevServer::Options options = {}) {
    // Fills in the token the default agent uses, so a test sets one only when it wants a different
    // token.
    if (options.token.empty()) options.token = TOKEN;
    // A QObject can be neither copied nor moved, so the server is handed over by pointer.
    auto server = std::make_unique<DevServer>(options);
    if (!server->listen()) throw std::runtime_error(server->error_string().toStdString());
    return server;
}

// Registers a well-behaved agent.
std::unique_ptr<ScriptedAgent> registered_agent(DevServer& server) {
    auto agent = std::make_unique<ScriptedAgent>();
    agent->open(server.url());
    // The checks run in this order because received[1] exists only once the wait has succeeded.
    // The server has to use TOKEN, as the agent sends the default hello.
    if (!agent->wait_for_reply() || object_of(agent->received[1]).find("type")->as_string() != "registered")
        throw std::runtime_error("the agent did not register");
    return agent;
}

// ---- registration ----------------------------------------------------------

struct HelloCase {
    const char* name;
    std::function<std::string(const json::Object&)> hello;
    // Handed to the server as challenge_clock_offset. A value other than 0 moves the time in its
    // challenges, so even a correct hello is refused.
    std::int64_t clock_offset;
    const char* refusal;  // part of the reason; nullptr: registered
};

// GoogleTest finds this by its name and argument type. Without it, a failure would print the raw
// bytes of the struct.
void PrintTo(const HelloCase& c, std::ostream* os) {
    *os << c.name;
}

// GoogleTest lists the instantiated tests under Cases/Registration, so the plain tests below can
// use the name Registration without a clash of fixtures.
class Registration : public ::testing::TestWithParam<HelloCase> {};

TEST_P(Registration, checks_the_hello_and_keeps_serving_after_a_refusal) {
    const HelloCase& c = GetParam();
    DevServer::Options options;
    options.challenge_clock_offset = c.clock_offset;
    auto server = start_server(options);
    // Both spies have to be in place before the agent connects, since a signal sent earlier would
    // not be counted.
    QSignalSpy registered(server.get(), &DevServer::agent_registered);
    QSignalSpy refused(server.get(), &DevServer::registration_refused);

    ScriptedAgent agent(c.hello);
    agent.open(server->url());
    ASSERT_TRUE(agent.wait_for_reply());

    const json::Object challenge = object_of(agent.received[0]);
    ASSERT_EQ(challenge.size(), 3u);
    // Reads by position to check that the type is the first member, not just that it is present.
    EXPECT_EQ(challenge.members()[0].second.as_string(), "challenge");
    const json::Object reply = object_of(agent.received[1]);
    // The one accepted case ends in this branch; everything after it is about refusals.
    if (c.refusal == nullptr) {
        EXPECT_EQ(reply.find("type")->as_string(), "registered");
        ASSERT_EQ(registered.count(), 1);
        const auto info = registered.at(0).at(0).value<devserver::AgentInfo>();
        // The identifier is not set in the options here, so the test compares what the agent was
        // told with what the signal carries.
        EXPECT_EQ(reply.find("agent_id")->as_string(), info.agent_id.toStdString());
        EXPECT_EQ(info.workspace, WORKSPACE);
        EXPECT_EQ(info.hostname, "主机-1");
        EXPECT_EQ(info.mcp_servers, MCP);
        EXPECT_TRUE(server->has_agent());
        return;
    }
    EXPECT_EQ(reply.members()[0].second.as_string(), "error");
    const std::string reason = reply.find("error")->as_string();
    // Looks for part of the reason, which leaves the wording around it free to change.
    EXPECT_NE(reason.find(c.refusal), std::string::npos) << reason;
    // The reason has already arrived at this point, so the order is fixed: first the error
    // message, then the close.
    EXPECT_TRUE(QTest::qWaitFor([&] { return agent.closed; }, 5000));
    EXPECT_EQ(refused.count(), 1);
    EXPECT_EQ(registered.count(), 0);
    EXPECT_FALSE(server->has_agent());

    // Still serving: a later agent with a good proof gets in (unless the
    // server's own challenges are off the clock).
    if (c.clock_offset == 0) {
        ScriptedAgent next;
        next.open(server->url());
        ASSERT_TRUE(next.wait_for_reply());
        EXPECT_EQ(object_of(next.received[1]).find("type")->as_string(), "registered");
    }
}

// Each refused row differs from an accepted registration in one respect, so its reason points to
// one check. The row names become test names and have to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Registration,
    ::testing::Values(
        HelloCase{"good_proof", good_hello, 0, nullptr},
        HelloCase{"wrong_token",
                  [](const json::Object& ch) { return *protocol::make_hello("other-token", ch, WORKSPACE, "h", {}); },
                  0, "wrong agent token"},
        HelloCase{"stale_ts", good_hello, -120, "away from the server's clock"},
        HelloCase{"future_ts", good_hello, 120, "away from the server's clock"},
        HelloCase{"not_json", [](const json::Object&) { return std::string("hello, server {"); }, 0, "not valid JSON"},
        HelloCase{"not_an_object", [](const json::Object&) { return std::string("[1, 2]"); }, 0, "not a JSON object"},
        HelloCase{"wrong_type", hello_with("type", json::Value("register")), 0, "expected a \"hello\""},
        HelloCase{"type_missing", hello_with("type", std::nullopt), 0, "expected a \"hello\""},
        HelloCase{"auth_not_text", hello_with("auth", json::Value(42)), 0, "invalid proof"},
        HelloCase{"auth_missing", hello_with("auth", std::nullopt), 0, "no \"auth\""},
        HelloCase{"challenge_not_echoed", hello_with("challenge", std::nullopt), 0, "challenge that was sent"},
        HelloCase{"challenge_of_its_own",
                  [](const json::Object& ch) {
                      // The right token signs a nonce the server did not send. The proof fits the
                      // challenge it carries, so the refusal has to come from comparing that
                      // challenge with the one sent.
                      json::Object own = ch;
                      own.set("nonce", "bm9uY2Ugb2YgbXkgb3du");
                      return *protocol::make_hello(TOKEN, own, WORKSPACE, "h", {});
                  },
                  0, "challenge that was sent"},
        HelloCase{"workspace_not_text", hello_with("workspace_enc", json::Value(7)), 0, "workspace_enc"},
        HelloCase{"workspace_garbage", hello_with("workspace_enc", json::Value("AAAA")), 0,
                  "cannot decrypt the workspace"},
        HelloCase{"workspace_other_token",
                  [](const json::Object& ch) {
                      // The proof stays correct while the workspace is encrypted with something
                      // other than the server's token, so the hello gets past the proof and fails
                      // at decryption.
                      return hello_with("workspace_enc", json::Value(*protocol::encrypt_workspace("x", "p")))(ch);
                  },
                  0, "cannot decrypt the workspace"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Registration, unknown_path_is_refused_with_a_reason) {
    auto server = start_server();
    ScriptedAgent agent;
    QUrl url = server->url();
    url.setPath(QStringLiteral("/other"));
    agent.open(url);
    // The error comes in place of the challenge, so this waits for one message; wait_for_reply
    // would need two.
    ASSERT_TRUE(agent.wait_for_messages(1));
    const json::Object reply = object_of(agent.received[0]);
    EXPECT_EQ(reply.find("type")->as_string(), "error");
    EXPECT_NE(reply.find("error")->as_string().find("unknown path /other"), std::string::npos);
    EXPECT_TRUE(QTest::qWaitFor([&] { return agent.closed; }, 5000));
}

TEST(Registration, works_over_tls_with_the_test_ca) {
    auto tls =
        devserver::load_server_tls(TLS_DIR + QStringLiteral("server.pem"), TLS_DIR + QStringLiteral("server.key"));
    ASSERT_TRUE(tls.ok()) << tls.error().message;
    DevServer::Options options;
    options.tls = *tls;
    auto server = start_server(options);
    EXPECT_EQ(server->url().scheme(), QStringLiteral("wss"));

    ScriptedAgent agent;
    // The agent's socket verifies the server, so registering shows that the certificate leads back
    // to the test authority and fits the host in the URL.
    agent.open(server->url(), TLS_DIR + QStringLiteral("ca.pem"));
    ASSERT_TRUE(agent.wait_for_reply()) << agent.ws.errorString().toStdString();
    EXPECT_EQ(object_of(agent.received[1]).find("type")->as_string(), "registered");
}

// ---- serving ---------------------------------------------------------------

TEST(Serving, carries_requests_and_answers_and_logs_every_frame) {
    // Declared before the server so that it is destroyed after it; the connected lambda may still
    // add lines while the server shuts down.
    std::vector<std::string> log;
    DevServer::Options options;
    options.verbose = true;
    options.agent_id = QStringLiteral("agent-fixed");
    auto server = start_server(options);
    QObject::connect(server.get(), &DevServer::log_line, server.get(),
                     [&log](const QString& line) { log.push_back(line.toStdString()); });
    QSignalSpy results(server.get(), &DevServer::result_received);
    QSignalSpy pongs(server.get(), &DevServer::pong_received);
    QSignalSpy left(server.get(), &DevServer::agent_disconnected);

    auto agent = registered_agent(*server);
    EXPECT_EQ(object_of(agent->received[1]).find("agent_id")->as_string(), "agent-fixed");

    auto id = server->send_exec(json::Object{{"action", "read_file"}, {"path", "说明.txt"}, {"offset", 2}});
    ASSERT_TRUE(id.ok()) << id.error().message;
    // The identifier differs from run to run, so its shape is checked here and its value is reused
    // in the texts expected below.
    EXPECT_TRUE(std::regex_match(*id, std::regex("req_[0-9a-f]{12}"))) << *id;
    ASSERT_TRUE(agent->wait_for_messages(3));
    const std::string exec_text = agent->received[2];
    // Compares the exact text: type and id come first, then the caller's members in the order
    // given, with the Chinese file name written as it is and not as escapes.
    EXPECT_EQ(exec_text,
              R"({"type": "exec", "id": ")" + *id + R"(", "action": "read_file", "path": "说明.txt", "offset": 2})");

    // Nonsense from a registered agent is logged and ignored.
    for (const char* junk : {"not json", "[1]", "{\"type\": 5}", "{\"no\": \"type\"}", "{\"type\": \"hello\"}"})
        agent->send(junk);

    protocol::ResultMessage result;
    result.id = *id;
    // The text has a line break and a character that takes four bytes in UTF-8 and two units in a
    // QString, so the comparison below covers the conversion in both directions.
    result.data = json::Object{{"content", "第一行\n第二行 \xF0\x9F\x98\x80"}, {"total_lines", 2}};
    const std::string result_text = *protocol::encode(result);
    agent->send(result_text);
    // The five bad messages went out before the result on the same connection. A count of exactly
    // 1 shows that none of them was taken for a result.
    ASSERT_TRUE(QTest::qWaitFor([&] { return results.count() == 1; }, 5000));
    EXPECT_EQ(text_of(results.at(0).at(0).value<json::Value>()), result_text);

    ASSERT_TRUE(server->send_ping().ok());
    ASSERT_TRUE(agent->wait_for_messages(4));
    EXPECT_EQ(agent->received[3], R"({"type": "ping"})");
    agent->send(protocol::pong_text());
    ASSERT_TRUE(QTest::qWaitFor([&] { return pongs.count() == 1; }, 5000));

    auto contains = [&log](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };
    // The server's log names the agent by the address and port at the agent's own end of the
    // socket.
    const std::string peer =
        agent->ws.localAddress().toString().toStdString() + ":" + std::to_string(agent->ws.localPort());
    EXPECT_TRUE(contains(peer + " >> " + exec_text));
    EXPECT_TRUE(contains(peer + " << " + result_text));
    EXPECT_TRUE(contains(peer + " << not json"));
    // Five bad messages give five such lines; the result and the pong must not add to them.
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(),
                      [](const std::string& line) { return line.find(": ignored a message") != std::string::npos; }),
        5);

    agent->ws.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return left.count() == 1; }, 5000));
    EXPECT_EQ(left.at(0).at(0).toString(), QStringLiteral("agent-fixed"));
    EXPECT_FALSE(server->has_agent());
    // With no agent left, a request fails at once and is not kept for a later one.
    EXPECT_FALSE(server->send_exec(json::Object{{"action", "list_dir"}}).ok());
}

TEST(Serving, requests_go_to_the_latest_agent_still_connected) {
    auto server = start_server();
    QSignalSpy left(server.get(), &DevServer::agent_disconnected);
    auto first = registered_agent(*server);
    auto second = registered_agent(*server);
    ASSERT_TRUE(server->send_ping().ok());
    // The second agent's third message can only be the ping, as the challenge and the registration
    // came before it.
    ASSERT_TRUE(second->wait_for_messages(3));
    second->ws.close();
    // Until the server has noticed the departure it may still choose the second agent, so the next
    // ping waits for this signal.
    ASSERT_TRUE(QTest::qWaitFor([&] { return left.count() == 1; }, 5000));
    ASSERT_TRUE(server->send_ping().ok());
    ASSERT_TRUE(first->wait_for_messages(3));
    EXPECT_EQ(first->received[2], R"({"type": "ping"})");
}

// ---- console language ------------------------------------------------------

struct ParseCase {
    const char* line;
    const char* expected;  // the request without its "id"; or the error's start when error is set
    // Defaults to false, so just the failing rows have to set it.
    bool error = false;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.line;
}

class ConsoleLine : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ConsoleLine, becomes_the_request_or_an_error) {
    auto command = devserver::parse_console_line(GetParam().line);
    if (GetParam().error) {
        ASSERT_FALSE(command.ok());
        // Searching backwards from position 0 matches at the very start or not at all, so this
        // tests how the message begins. The rest of the message stays open.
        EXPECT_EQ(command.error().message.rfind(GetParam().expected, 0), 0u) << command.error().message;
        return;
    }
    ASSERT_TRUE(command.ok()) << command.error().message;
    json::Object request = command->request;
    if (command->kind == devserver::ConsoleCommand::Kind::exec) {
        // The identifier is random, so its place and shape are checked and it is then removed
        // before the text is compared. A request typed as JSON gets one too: the move_file row has
        // no id in its input, yet passes through here.
        ASSERT_EQ(request.members()[1].first, "id");
        EXPECT_TRUE(std::regex_match(request.find("id")->as_string(), std::regex("req_[0-9a-f]{12}")));
        request.erase("id");
    }
    EXPECT_EQ(text_of(request), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleLine,
    ::testing::Values(
        ParseCase{"read_file src/main.cpp 1 40",
                  R"({"type": "exec", "action": "read_file", "path": "src/main.cpp", "offset": 1, "limit": 40})"},
        ParseCase{"read_file 'a b.txt'", R"({"type": "exec", "action": "read_file", "path": "a b.txt"})"},
        ParseCase{
            R"(write_file "新 文件.txt" "第一行\n\"引号\" \\ end")",
            R"({"type": "exec", "action": "write_file", "path": "新 文件.txt", "content": "第一行\n\"引号\" \\ end"})"},
        ParseCase{"  list_dir  ", R"({"type": "exec", "action": "list_dir", "path": "."})"},
        ParseCase{"list_dir docs", R"({"type": "exec", "action": "list_dir", "path": "docs"})"},
        ParseCase{"search_files TODO", R"({"type": "exec", "action": "search_files", "path": ".", "pattern": "TODO"})"},
        ParseCase{R"(search_files "a\\d+" src)",
                  R"({"type": "exec", "action": "search_files", "path": "src", "pattern": "a\\d+"})"},
        ParseCase{"delete_file old.txt force",
                  R"({"type": "exec", "action": "delete_file", "path": "old.txt", "force": true})"},
        ParseCase{"delete_file old.txt", R"({"type": "exec", "action": "delete_file", "path": "old.txt"})"},
        ParseCase{"file_info a.txt", R"({"type": "exec", "action": "file_info", "path": "a.txt"})"},
        ParseCase{"workspace_info", R"({"type": "exec", "action": "workspace_info", "path": ""})"},
        ParseCase{R"(run_command "git status" 5)",
                  R"({"type": "exec", "action": "run_command", "path": "", "command": "git status", "timeout": 5})"},
        ParseCase{"ping", R"({"type": "ping"})"},
        ParseCase{R"({"type": "exec", "action": "move_file"})", R"({"type": "exec", "action": "move_file"})"},
        ParseCase{"# a comment", "{}"}, ParseCase{"", "{}"}, ParseCase{"read_file", "usage: read_file PATH", true},
        ParseCase{"read_file a x", "OFFSET must be", true},
        ParseCase{"run_command git status", "usage: run_command", true},
        ParseCase{"run_command \"git status\" 5 6", "usage: run_command", true},
        ParseCase{"delete_file a now", "usage: delete_file", true},
        ParseCase{"write_file \"a.txt", "unterminated \"", true}, ParseCase{"read_file 'a", "unterminated '", true},
        ParseCase{"frobnicate", "unknown command: frobnicate", true},
        ParseCase{"{\"type\": ", "not a JSON object", true}, ParseCase{"ping now", "usage: ping", true},
        ParseCase{"close now", "usage: close", true}),
    [](const auto& param_info) { return "line" + std::to_string(param_info.index); });

TEST(FormatResult, shows_id_status_and_data_for_a_person) {
    struct Case {
        const char* result;
        const char* shown;
    };
    // Text with line breaks becomes a block, and neither the \r nor the final line break adds a
    // line: 一\r\n二\n prints as two. An array shows its size and one item a line, while an empty
    // one stays []. A missing id prints as ?, and data that is not an object is shown under the
    // name data.
    for (const Case& c : {
             Case{R"({"type": "result", "id": "req_1", "status": "ok", "data": {"content": "一\r\n二\n", "lines": 2}})",
                  "[req_1] ok\n  content:\n    | 一\n    | 二\n  lines: 2\n"},
             Case{R"({"type": "result", "id": "req_2", "status": "error", "error": "未知操作: move_file"})",
                  "[req_2] error: 未知操作: move_file\n"},
             Case{R"({"type": "result", "id": "req_3", "status": "ok", "data": {"entries": ["a", {"n": 1}], "e": []}})",
                  "[req_3] ok\n  entries: (2)\n    - a\n    - {\"n\": 1}\n  e: []\n"},
             Case{R"({"type": "result", "status": "ok", "data": "plain"})", "[?] ok\n  data: plain\n"},
         }) {
        EXPECT_EQ(devserver::format_result(*protocol::decode(c.result)), c.shown);
    }
}

// ---- console runner and the program itself ---------------------------------

// Answers every exec with a result echoing its action and path.
void answer_execs(ScriptedAgent& agent) {
    // This is a second handler on the same socket, next to the one that records messages and
    // answers the challenge. Connect it before the first request can arrive; the challenge and the
    // registration pass through it unanswered.
    QObject::connect(&agent.ws, &QWebSocket::textMessageReceived, &agent, [&agent](const QString& message) {
        auto value = protocol::decode(message.toStdString());
        if (!value || !value->is_object()) return;
        const json::Object& m = value->as_object();
        const std::string type = m.find("type")->as_string();
        if (type == "ping") agent.send(protocol::pong_text());
        if (type != "exec") return;
        protocol::ResultMessage result;
        result.id = *m.find("id");
        // Sending back the action and the path makes the printed result predictable, apart from
        // the identifier.
        result.data = json::Object{{"action", *m.find("action")}, {"path", *m.find("path")}};
        agent.send(*protocol::encode(result));
    });
}

TEST(ConsoleRunner, script_runs_line_by_line_once_an_agent_registers_then_quits) {
    auto server = start_server();
    std::string output;
    devserver::ConsoleRunner runner(*server, [&output](const std::string& text) { output += text; });
    QSignalSpy quit(&runner, &devserver::ConsoleRunner::quit_requested);
    runner.run_script({"# list first", "list_dir", "bogus", "ping", "read_file 说明.txt"});
    // With no agent registered, the script waits and prints nothing, not even its first comment
    // line.
    EXPECT_EQ(output, "");

    ScriptedAgent agent;
    answer_execs(agent);
    agent.open(server->url());
    ASSERT_TRUE(QTest::qWaitFor([&] { return quit.count() == 1; }, 10000)) << output;
    // The unknown command in the middle does not stop the script and does not change the exit
    // code, which is still 0.
    EXPECT_EQ(quit.at(0).at(0).toInt(), 0);
    // Each answer stands before the next prompt, which shows that a line waits for the previous
    // one to finish. The comment line is echoed but sends nothing.
    EXPECT_TRUE(std::regex_match(
        output, std::regex("> # list first\n> list_dir\n\\[req_[0-9a-f]{12}\\] ok\n  action: list_dir\n  path: \\.\n"
                           "> bogus\nerror: unknown command: bogus \\(type help\\)\n> ping\npong\n"
                           "> read_file 说明.txt\n\\[req_[0-9a-f]{12}\\] ok\n  action: read_file\n  path: 说明.txt\n")))
        << output;
}

TEST(ConsoleRunner, script_fails_when_its_agent_leaves_first) {
    auto server = start_server();
    std::string output;
    devserver::ConsoleRunner runner(*server, [&output](const std::string& text) { output += text; });
    QSignalSpy quit(&runner, &devserver::ConsoleRunner::quit_requested);
    runner.run_script({"list_dir", "list_dir"});
    auto agent = registered_agent(*server);  // never answers
    // The third message is the first list_dir. It stays unanswered, so the script is held there
    // and its second line is still waiting when the agent leaves.
    ASSERT_TRUE(agent->wait_for_messages(3));
    agent->ws.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return quit.count() == 1; }, 5000));
    // A script cut short asks to quit with 1, where a finished one gives 0.
    EXPECT_EQ(quit.at(0).at(0).toInt(), 1);
}

TEST(ConsoleRunner, close_ends_the_agents_connection_with_a_close_frame) {
    auto server = start_server();
    std::string output;
    devserver::ConsoleRunner runner(*server, [&output](const std::string& text) { output += text; });
    runner.handle_line("close");
    EXPECT_EQ(output, "error: no agent is connected\n");
    auto agent = registered_agent(*server);
    QSignalSpy left(server.get(), &DevServer::agent_disconnected);
    runner.handle_line("close");
    ASSERT_TRUE(QTest::qWaitFor([&] { return agent->closed; }, 5000));
    EXPECT_EQ(agent->ws.closeCode(), QWebSocketProtocol::CloseCodeNormal);
    EXPECT_EQ(agent->ws.closeReason(), QStringLiteral("closed from the server console"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return left.count() == 1; }, 5000));
    EXPECT_FALSE(server->has_agent());
}

struct ProgramRun {
    QProcess process;
    std::string out;

    explicit ProgramRun(const QStringList& args, const QString& token) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Removes a token inherited from the shell that runs the tests, so an empty argument
        // really means that the variable is unset.
        env.remove(QStringLiteral("TARNWICK_AGENT_TOKEN"));
        if (!token.isEmpty()) env.insert(QStringLiteral("TARNWICK_AGENT_TOKEN"), token);
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TARNWICK_DEVSERVER_EXE), args);
    }
    ~ProgramRun() {
        // Runs on failed assertions too, so no server process is left behind. The wait lets it end
        // before the QProcess is destroyed.
        process.kill();
        process.waitForFinished(5000);
    }
    bool wait_for_output(const std::string& text) {
        return QTest::qWaitFor(
            [&] {
                // Reading empties the process's buffer, so the pieces are added up in out. Text
                // found by an earlier wait stays there, and a later search for it succeeds at
                // once.
                out += process.readAllStandardOutput().toStdString();
                return out.find(text) != std::string::npos;
            },
            10000);
    }
};

TEST(Program, prints_its_url_first_and_serves_typed_requests) {
    // Port 0 lets the system pick a free port, so the address has to be taken from the program's
    // first line of output.
    ProgramRun run({QStringLiteral("--port"), QStringLiteral("0")}, QString::fromStdString(TOKEN));
    ASSERT_TRUE(run.wait_for_output("\n")) << run.process.readAllStandardError().toStdString();
    // More than one line may have been read by now, so the text is cut at the first line break.
    const std::string url = run.out.substr(0, run.out.find('\n'));
    EXPECT_TRUE(std::regex_match(url, std::regex("ws://127\\.0\\.0\\.1:[0-9]+/agent"))) << url;

    ScriptedAgent agent;
    answer_execs(agent);
    agent.open(QUrl(QString::fromStdString(url)));
    ASSERT_TRUE(agent.wait_for_reply());
    // The agent may know of its registration before the program has printed it. Waiting for the
    // line makes sure the typed request finds an agent.
    ASSERT_TRUE(run.wait_for_output("agent registered"));
    run.process.write("search_files \"待办|TODO\" src\n");
    ASSERT_TRUE(agent.wait_for_messages(3));
    const json::Object exec = object_of(agent.received[2]);
    EXPECT_EQ(exec.find("pattern")->as_string(), "待办|TODO");
    // The search text starts after the identifier, whose value the test does not know.
    EXPECT_TRUE(run.wait_for_output("] ok\n  action: search_files\n  path: src\n")) << run.out;
}

TEST(Program, keeps_the_token_out_of_its_environment_block) {
    ProgramRun run({QStringLiteral("--port"), QStringLiteral("0")}, QString::fromStdString(TOKEN));
    // The first line of output marks the point by which the token has to be gone from the
    // environment block.
    ASSERT_TRUE(run.wait_for_output("\n"));
    const std::string proc = "/proc/" + std::to_string(run.process.processId());
    // Read as root (CI): the block is readable, its value overwritten. As
    // another user it cannot be read at all, the program not being dumpable.
    std::ifstream block(proc + "/environ", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. A file that cannot be opened gives an empty string.
    const std::string text((std::istreambuf_iterator<char>(block)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(TOKEN), std::string::npos);
    if (::geteuid() == 0) {
        // Finding the variable's name proves that the block was really read, so the missing token
        // above means that its value was overwritten and not that the text was empty.
        EXPECT_NE(text.find("TARNWICK_AGENT_TOKEN="), std::string::npos);
    }
}

TEST(Program, a_malformed_command_line_is_one_line_and_a_pointer_to_help_with_status_2) {
    for (const QStringList& args : {QStringList{QStringLiteral("--bogus")}, QStringList{QStringLiteral("--port")}}) {
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        ProgramRun run(args, QString::fromStdString(TOKEN));
        ASSERT_TRUE(run.process.waitForFinished(10000));
        EXPECT_EQ(run.process.exitCode(), 2);
        const std::string err = run.process.readAllStandardError().toStdString();
        EXPECT_EQ(err.rfind("tarnwick-devserver: ", 0), 0u) << err;
        EXPECT_NE(err.find("\nTry 'tarnwick-devserver --help' for more information.\n"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    }
}

TEST(Program, refuses_to_start_without_a_token_and_reads_a_token_file) {
    ProgramRun no_token({QStringLiteral("--port"), QStringLiteral("0")}, QString());
    ASSERT_TRUE(no_token.process.waitForFinished(10000));
    // A missing token ends the program with code 2, and the message on standard error has to name
    // the variable to set.
    EXPECT_EQ(no_token.process.exitCode(), 2);
    EXPECT_NE(no_token.process.readAllStandardError().toStdString().find("TARNWICK_AGENT_TOKEN"), std::string::npos);

    const test_support::TempDir dir;
    // The line ending must not count as part of the token, or the proof of the agent below would
    // not match.
    const auto token_file = dir.write("token", TOKEN + "\r\n");
    const auto script = dir.write("script.txt", "list_dir\n");
    ProgramRun run({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--token-file"),
                    QString::fromStdString(token_file.string()), QStringLiteral("--script"),
                    QString::fromStdString(script.string())},
                   QStringLiteral("not-the-token"));
    ASSERT_TRUE(run.wait_for_output("\n"));
    ScriptedAgent agent;  // proves the file's token, not the environment's
    answer_execs(agent);
    agent.open(QUrl(QString::fromStdString(run.out.substr(0, run.out.find('\n')))));
    ASSERT_TRUE(agent.wait_for_reply());
    EXPECT_EQ(object_of(agent.received[1]).find("type")->as_string(), "registered");
    // The script has a single line, so the program ends by itself once it is answered; the exit
    // code is read after that.
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.process.state() == QProcess::NotRunning; }, 10000)) << run.out;
    EXPECT_EQ(run.process.exitCode(), 0);
}

}  // namespace
