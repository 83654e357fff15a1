// tarnwick-agent-cli as a real process: its output lines, its exit codes and
// how it ends on a signal, against a scripted server in this process.

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "local_agent/activity_log.h"
#include "local_agent/version.h"
#include "support/connection_support.h"
#include "support/test_support.h"
#include "support/unprivileged.h"

namespace {

using namespace connection_test;

// Starts the built program as a child process, steers it through arguments, environment and
// signals, and compares what it printed and how it exited. A Cli object holds one run and gathers
// its output, while a ScriptedServer, where a peer is needed, plays the other end of the socket.
// Output and messages arrive later than the step that causes them, so the tests wait for a line of
// text or for the exit before they compare. Named workspaces need a settings file, which has to be
// written before the Cli that reads it is built.
const std::string TOKEN = "cli-token";
// The build hands the directory over as a string literal that joins with the rest of the path, so
// the tests run the program of their own build tree and not one found on PATH.
const QString PROGRAM = QStringLiteral(TARNWICK_BINARY_DIR "/src/cli/tarnwick-agent-cli");

// An empty settings folder unless a test brings its own settings file.
const test_support::TempDir& default_appdata() {
    // Made on the first call and kept until the test process ends. The runs that name no folder
    // share it, so whatever one of them leaves there is still there for the next.
    static const test_support::TempDir dir;
    return dir;
}

class Cli {
public:
    explicit Cli(const QStringList& args, const std::optional<std::string>& token = TOKEN,
                 const QString& delays = QString(), const std::string& appdata = default_appdata().str(),
                 bool unprivileged = false, const std::vector<std::pair<QString, QString>>& extra_env = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : extra_env) env.insert(name, value);
        env.insert(QStringLiteral("APPDATA"), QString::fromStdString(appdata));
        env.remove(QStringLiteral("TARNWICK_AGENT_TOKEN"));
        if (token) env.insert(QStringLiteral("TARNWICK_AGENT_TOKEN"), QString::fromStdString(*token));
        if (!delays.isEmpty()) env.insert(QStringLiteral("TARNWICK_AGENT_RECONNECT_DELAYS_MS"), delays);
        process.setProcessEnvironment(env);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                         [this] { out += process.readAllStandardOutput().toStdString(); });
        // As root, switched to nobody before the program starts, as commands
        // of the same user are the ones that could read its memory.
        if (unprivileged && ::geteuid() == 0) {
            process.setChildProcessModifier([] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(test_support::unprivileged_gid()) != 0 ||
                    ::setuid(test_support::unprivileged_uid()) != 0) {
                    ::_exit(126);
                }
            });
        }
        process.start(PROGRAM, args);
        process.waitForStarted();
    }
    ~Cli() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    bool wait_output(const std::string& text, int timeout_ms = 10000) {
        return wait_until([&] { return out.find(text) != std::string::npos; }, timeout_ms);
    }
    bool wait_finished(int timeout_ms = 10000) {
        const bool done = wait_until([&] { return process.state() == QProcess::NotRunning; }, timeout_ms);
        out += process.readAllStandardOutput().toStdString();
        err += process.readAllStandardError().toStdString();
        return done;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::size_t start = 0;
        while (start < out.size()) {
            const std::size_t end = out.find('\n', start);
            if (end == std::string::npos) break;
            result.push_back(out.substr(start, end - start));
            start = end + 1;
        }
        return result;
    }
    // Never pid 0: a program that has already ended would have the signal go
    // to the whole process group, the test runner included.
    void signal(int number) {
        if (process.processId() > 0) ::kill(static_cast<pid_t>(process.processId()), number);
    }

    // The strings below are destroyed before this member. The destructor's body therefore ends the
    // child while they still exist, since waiting for it may run the slot that appends to out.
    QProcess process;
    std::string out;
    std::string err;
};

TEST(AgentCli, help_prints_usage_on_standard_output) {
    Cli cli({QStringLiteral("--help")});
    ASSERT_TRUE(cli.wait_finished());
    EXPECT_EQ(cli.process.exitCode(), 0);
    // With a start position of 0, rfind can match only at the very beginning, so a result of 0
    // means "starts with". The same form serves as a prefix test throughout.
    EXPECT_EQ(cli.out.rfind("Usage:", 0), 0u);
    EXPECT_NE(cli.out.find("connect --server URL [--workspace DIR] [--ca-file FILE] [--mcp NAME=URL]..."),
              std::string::npos);
    EXPECT_EQ(cli.err, "");
}

TEST(AgentCli, version_prints_the_program_and_its_version) {
    Cli cli({QStringLiteral("--version")});
    ASSERT_TRUE(cli.wait_finished());
    EXPECT_EQ(cli.process.exitCode(), 0);
    EXPECT_EQ(cli.out, std::string("tarnwick-agent-cli ") + local_agent::version() + "\n");
    EXPECT_EQ(cli.err, "");
}

// One line for the problem, one for where the help is: the whole help would
// bury the problem.
void expect_usage_error(const Cli& cli) {
    EXPECT_EQ(cli.process.exitCode(), 2);
    const auto newline = cli.err.find('\n');
    ASSERT_NE(newline, std::string::npos) << cli.err;
    EXPECT_EQ(cli.err.rfind("tarnwick-agent-cli: ", 0), 0u) << cli.err;
    EXPECT_EQ(cli.err.substr(newline + 1), "Try 'tarnwick-agent-cli --help' for more information.\n");
    EXPECT_EQ(cli.out, "");
}

TEST(AgentCli, usage_errors_exit_2_with_the_problem_and_a_pointer_to_help) {
    const std::vector<QStringList> cases{
        {},
        {QStringLiteral("frobnicate")},
        {QStringLiteral("connect")},
        {QStringLiteral("connect"), QStringLiteral("--server")},
        {QStringLiteral("connect"), QStringLiteral("--server"), QStringLiteral("")},
        // Forms that are not a WebSocket URL would only fail name resolution.
        {QStringLiteral("connect"), QStringLiteral("--server"), QStringLiteral("http://127.0.0.1:8652/agent")},
        {QStringLiteral("connect"), QStringLiteral("--server"), QStringLiteral("127.0.0.1:8652")},
        {QStringLiteral("connect"), QStringLiteral("--server=localhost")},
        {QStringLiteral("connect"), QStringLiteral("--server"), QStringLiteral("ws://h"),
         QStringLiteral("--strict=yes")},
        {QStringLiteral("connect"), QStringLiteral("--server"), QStringLiteral("ws://h"), QStringLiteral("--mcp"),
         QStringLiteral("noequals")},
        {QStringLiteral("connect"), QStringLiteral("--server"), QStringLiteral("ws://h"), QStringLiteral("--mcp"),
         QStringLiteral("=http://u")},
        {QStringLiteral("connect"), QStringLiteral("--server"), QStringLiteral("ws://h"), QStringLiteral("--mcp"),
         QStringLiteral("name=")},
        {QStringLiteral("connect"), QStringLiteral("--server"), QStringLiteral("ws://h"), QStringLiteral("--bogus")},
        {QStringLiteral("connect"), QStringLiteral("--server"), QStringLiteral("ws://h"), QStringLiteral("--server"),
         QStringLiteral("ws://i")},
        {QStringLiteral("connect"), QStringLiteral("name"), QStringLiteral("--server"), QStringLiteral("ws://h")},
        {QStringLiteral("connect"), QStringLiteral("name"), QStringLiteral("other")},
        {QStringLiteral("list"), QStringLiteral("extra")},
        {QStringLiteral("history")},
        {QStringLiteral("history"), QStringLiteral("--workspace"), QStringLiteral("."), QStringLiteral("extra")},
        {QStringLiteral("history"), QStringLiteral("--workspace"), QStringLiteral("."), QStringLiteral("--force")},
        {QStringLiteral("restore"), QStringLiteral("--workspace"), QStringLiteral(".")},
        {QStringLiteral("restore"), QStringLiteral("ID")},
        {QStringLiteral("connect"), QStringLiteral("--server"), QStringLiteral("ws://h"), QStringLiteral("--force")},
    };
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        Cli cli(args);
        ASSERT_TRUE(cli.wait_finished());
        expect_usage_error(cli);
    }
}

TEST(AgentCli, a_server_that_is_not_a_websocket_url_is_named_with_the_accepted_forms) {
    Cli cli({QStringLiteral("connect"), QStringLiteral("--server"), QStringLiteral("localhost:8652")});
    ASSERT_TRUE(cli.wait_finished());
    expect_usage_error(cli);
    EXPECT_NE(cli.err.find("ws:// or wss://"), std::string::npos) << cli.err;
    EXPECT_NE(cli.err.find("localhost:8652"), std::string::npos) << cli.err;
}

TEST(AgentCli, missing_or_empty_token_exits_2_and_says_where_a_token_comes_from) {
    for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
        Cli cli({QStringLiteral("connect"), QStringLiteral("--server"), QStringLiteral("ws://127.0.0.1:1/")}, token);
        ASSERT_TRUE(cli.wait_finished());
        EXPECT_EQ(cli.process.exitCode(), 2);
        EXPECT_EQ(cli.err.rfind("请先填写 Agent Token", 0), 0u) << cli.err;
        EXPECT_NE(cli.err.find("TARNWICK_AGENT_TOKEN"), std::string::npos) << cli.err;
        EXPECT_NE(cli.err.find("settings"), std::string::npos) << cli.err;
        EXPECT_EQ(std::count(cli.err.begin(), cli.err.end(), '\n'), 1) << cli.err;
        EXPECT_EQ(cli.out, "");
    }
}

TEST(AgentCli, serves_requests_and_a_signal_ends_it_at_once_despite_a_running_command) {
    test_support::TempDir dir;
    ScriptedServer server(TOKEN);
    Cli cli({QStringLiteral("connect"), QStringLiteral("--server"), server.url(), QStringLiteral("--workspace"),
             QString::fromStdString(dir.str()), QStringLiteral("--mcp"), QStringLiteral("docs=http://h/x=1"),
             QStringLiteral("--mcp"), QStringLiteral("二=b")});
    ASSERT_TRUE(cli.wait_output("   等待 AI 员工指令...\n"));

    const json::Object hello = parse_object(server.last().received.at(0));
    const json::Array mcp{json::Object{{"name", "docs"}, {"url", "http://h/x=1"}},
                          json::Object{{"name", "二"}, {"url", "b"}}};
    EXPECT_EQ(*hello.find("mcp_servers"), json::Value(mcp));

    // Commands run for the server never see the token.
    const auto env = server.request(
        R"({"type": "exec", "id": "e", "action": "run_command", "command": "echo ${TARNWICK_AGENT_TOKEN:-unset}"})");
    ASSERT_TRUE(env.has_value());
    // The shell puts "unset" in place of a variable that is missing or empty. Only the beginning
    // is compared because echo adds a line break.
    EXPECT_EQ(parse_object(*env).find("data")->get("stdout")->as_string().rfind("unset", 0), 0u);

    server.send(R"({"type": "exec", "id": "s", "action": "run_command", "command": "sleep 60"})");
    ASSERT_TRUE(cli.wait_output("📨 run_command: \n"));
    // Leaves time for the sleep to get going, so that the signal meets the agent in the middle of
    // a command.
    spin(200);
    QElapsedTimer clock;
    clock.start();
    cli.signal(SIGTERM);
    ASSERT_TRUE(cli.wait_finished(5000));
    // The wait above allows five seconds, so an exit that is merely slow shows up here as a
    // measured time. Waiting for the command would take sixty.
    EXPECT_LT(clock.elapsed(), 1000);
    // A process killed by a signal is reported as CrashExit. NormalExit therefore shows that the
    // program caught SIGTERM and left by itself.
    EXPECT_EQ(cli.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(cli.process.exitCode(), 0);

    const std::string url = s(server.url());
    // The full transcript, so an additional line fails as surely as a missing one. The first
    // run_command is followed by its result line; the second has none because the signal cut it
    // off.
    const std::vector<std::string> expected{"正在连接 " + url + " ...",
                                            "目标: " + url,
                                            "解析: 127.0.0.1:" + std::to_string(server.port()),
                                            "✅ TCP 通",
                                            "建立 WebSocket 连接...",
                                            "[status] 🟢 已连接 — agent-1",
                                            "✅ 已连接",
                                            "   Agent ID: agent-1",
                                            "   工作空间: " + dir.str(),
                                            "   等待 AI 员工指令...",
                                            "📨 run_command: ",
                                            "   ✅ 完成",
                                            "📨 run_command: ",
                                            "[status] ⚪ 已断开",
                                            "👋 已断开"};
    EXPECT_EQ(cli.lines(), expected);
    EXPECT_EQ(cli.err, "");
}

TEST(AgentCli, refused_registration_exits_3_after_the_close) {
    ScriptedServer server("another-token");
    Cli cli({QStringLiteral("connect"), QStringLiteral("--server"), server.url()});
    ASSERT_TRUE(cli.wait_finished());
    EXPECT_EQ(cli.process.exitCode(), 3);
    const auto lines = cli.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "❌ 注册失败: bad token");
    // The next step names what the headless agent reads the token from.
    EXPECT_EQ(
        lines[lines.size() - 2],
        "   下一步: 检查环境变量 TARNWICK_AGENT_TOKEN 或窗口「✏️ 编辑」中保存的 Agent Token");
    EXPECT_EQ(lines.back(), "[status] 🔴 注册失败");
    EXPECT_TRUE(wait_until([&] { return server.last().closed; }));
}

TEST(AgentCli, reconnection_limit_exits_4) {
    const QString url = QStringLiteral("ws://127.0.0.1:%1/").arg(refused_port());
    Cli cli({QStringLiteral("connect"), QStringLiteral("--server"), url}, TOKEN, QStringLiteral("10,10"));
    ASSERT_TRUE(cli.wait_finished(30000));
    EXPECT_EQ(cli.process.exitCode(), 4);
    const auto lines = cli.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "⚠️ 自动重连已达上限(10次)，请手动重试");
    EXPECT_EQ(lines.back(), "[status] 🔴 重连失败");
}

TEST(AgentCli, retry_forever_goes_on_after_the_series_and_shows_the_next_attempt) {
    const QString url = QStringLiteral("ws://127.0.0.1:%1/").arg(refused_port());
    Cli cli({QStringLiteral("connect"), QStringLiteral("--server"), url, QStringLiteral("--retry"),
             QStringLiteral("forever")},
            TOKEN, QStringLiteral("10,10"));
    // The eleventh waits 5 to 15 s, so the run is still going when it is announced.
    ASSERT_TRUE(cli.wait_output("(第11次)\n", 30000)) << cli.out;
    ASSERT_TRUE(cli.wait_output("[status] 🟡 下次重连 ")) << cli.out;
    EXPECT_EQ(cli.out.find("自动重连已达上限"), std::string::npos);
    EXPECT_EQ(cli.process.state(), QProcess::Running);
    cli.signal(SIGTERM);
    ASSERT_TRUE(cli.wait_finished());
    EXPECT_EQ(cli.process.exitCode(), 0);
}

TEST(AgentCli, retry_takes_only_forever) {
    for (const QStringList& extra : std::vector<QStringList>{{QStringLiteral("--retry"), QStringLiteral("always")},
                                                             {QStringLiteral("--retry")},
                                                             {QStringLiteral("--retry=Forever")}}) {
        SCOPED_TRACE(extra.join(QLatin1Char(' ')).toStdString());
        Cli cli(
            QStringList{QStringLiteral("connect"), QStringLiteral("--server"), QStringLiteral("ws://127.0.0.1:1/")} +
            extra);
        ASSERT_TRUE(cli.wait_finished());
        EXPECT_EQ(cli.process.exitCode(), 2);
    }
}

TEST(AgentCli, catch_all_report_is_followed_by_an_empty_line_and_interrupt_exits_0) {
    ScriptedServer server(TOKEN);
    // A reply type that the handshake does not know sends the agent into its catch-all report.
    server.reply = [](const json::Object&) { return std::optional<std::string>(R"({"type": "welcome"})"); };
    // With a minute until the next attempt, the interrupt arrives while the program is waiting to
    // reconnect. That has to end with 0 just as an interrupted connection does.
    Cli cli({QStringLiteral("connect"), QStringLiteral("--server"), server.url()}, TOKEN,
            QStringLiteral("60000,60000"));
    ASSERT_TRUE(cli.wait_output("[status] 🔴 连接异常\n"));
    EXPECT_NE(cli.out.find("❌ 错误: 意外的回复: welcome\n   "), std::string::npos);
    // The last line of the report carries a line break of its own and printing adds another, which
    // gives the empty line before the status.
    EXPECT_NE(cli.out.find("意外的回复: welcome\n\n[status] 🔴 连接异常\n"), std::string::npos);
    cli.signal(SIGINT);
    ASSERT_TRUE(cli.wait_finished(2000));
    EXPECT_EQ(cli.process.exitCode(), 0);
    EXPECT_EQ(cli.lines().back(), "👋 已断开");
}

// A settings file with tokens kept in the file itself, as an older version
// wrote them; the secret store is not needed to read them.
std::string write_cli_settings(const test_support::TempDir& appdata, const std::string& server) {
    // Two entries share the name main and a third stands before them. A lookup that took the first
    // entry of the file, or the last one of that name, would therefore end up with a different
    // server.
    const json::Object config{
        {"workspaces",
         json::Array{json::Object{
                         {"name", "other"}, {"server", "ws://127.0.0.1:1/"}, {"token", "x"}, {"workspace", "/nowhere"}},
                     json::Object{{"name", "main"}, {"server", server}, {"token", TOKEN}, {"workspace", appdata.str()}},
                     json::Object{{"name", "main"}, {"server", "ws://second"}, {"token", "y"}, {"workspace", ""}}}},
        {"mcp_servers", json::Array{json::Object{{"name", "from-file"}, {"url", "http://f"}}}}};
    appdata.write("Tarnwick/workspaces.json", *json::write_pretty(json::Value(config)));
    return appdata.str();
}

TEST(AgentCli, failure_before_the_first_attempt_exits_1) {
    // The settings folder cannot be made below a regular file.
    test_support::TempDir dir;
    const std::string not_a_folder = dir.write("file", "x").string();
    Cli cli({QStringLiteral("connect"), QStringLiteral("--server"), QStringLiteral("ws://127.0.0.1:1/")}, TOKEN,
            QString(), not_a_folder);
    ASSERT_TRUE(cli.wait_finished());
    // 1 stands for a failure before any attempt, apart from 2 for wrong usage or input, 3 for a
    // refused registration and 4 for the reconnection limit.
    EXPECT_EQ(cli.process.exitCode(), 1);
    EXPECT_NE(cli.err.find("无法创建配置文件夹: "), std::string::npos);
    EXPECT_EQ(cli.out, "");
}

TEST(AgentCli, list_prints_name_server_folder_level_and_whether_a_token_is_stored_never_the_token) {
    test_support::TempDir appdata;
    const json::Object config{
        {"workspaces",
         json::Array{json::Object{{"name", "other"},
                                  {"server", "ws://127.0.0.1:1/"},
                                  {"token", "x"},
                                  {"workspace", "/nowhere"},
                                  {"access", "read"}},
                     json::Object{{"name", "main"}, {"server", "ws://h/agent"}, {"token", TOKEN}, {"workspace", "/w"}},
                     json::Object{{"name", "bare"}, {"server", "ws://second"}, {"token", ""}, {"workspace", ""}},
                     json::Object{{"name", "listed"},
                                  {"server", "ws://third"},
                                  {"token", ""},
                                  {"workspace", ""},
                                  {"access", json::Array{"read"}}}}}};
    appdata.write("Tarnwick/workspaces.json", *json::write_pretty(json::Value(config)));
    Cli cli({QStringLiteral("list")}, std::nullopt, QString(), appdata.str());
    ASSERT_TRUE(cli.wait_finished());
    EXPECT_EQ(cli.process.exitCode(), 0);
    EXPECT_EQ(cli.lines(), (std::vector<std::string>{"other\tws://127.0.0.1:1/\t/nowhere\tread\ttoken stored",
                                                     "main\tws://h/agent\t/w\tfull\ttoken stored",
                                                     "bare\tws://second\t\tfull\tno token",
                                                     "listed\tws://third\t\tread (invalid setting)\tno token"}))
        << cli.err;
    EXPECT_EQ(cli.out.find(TOKEN), std::string::npos);
}

TEST(AgentCli, a_secret_store_out_of_reach_is_told_apart_and_exits_5) {
    test_support::TempDir appdata;
    test_support::write_settings(appdata, R"({"workspaces": [{"name": "main", "server": "ws://127.0.0.1:1/",
                                              "workspace": ""}]})");
    const std::vector<std::pair<QString, QString>> no_bus{
        {QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus")}};
    Cli list({QStringLiteral("list")}, std::nullopt, QString(), appdata.str(), false, no_bus);
    ASSERT_TRUE(list.wait_finished());
    EXPECT_EQ(list.lines(), std::vector<std::string>{"main\tws://127.0.0.1:1/\t\tfull\ttoken unknown (secret "
                                                     "store unreachable)"})
        << list.err;
    Cli cli({QStringLiteral("connect"), QStringLiteral("main")}, std::nullopt, QString(), appdata.str(), false, no_bus);
    ASSERT_TRUE(cli.wait_finished());
    EXPECT_EQ(cli.process.exitCode(), 5) << cli.err;
    EXPECT_NE(cli.err.find("secret store"), std::string::npos) << cli.err;
    EXPECT_EQ(cli.out, "");
}

TEST(AgentCli, a_folder_that_does_not_exist_exits_1_before_connecting) {
    test_support::TempDir appdata;
    write_cli_settings(appdata, "ws://127.0.0.1:9/agent");
    const std::string file = appdata.write("plain-file", "x").string();
    ScriptedServer server(TOKEN);
    const std::vector<QStringList> cases{
        {QStringLiteral("connect"), QStringLiteral("--server"), server.url(), QStringLiteral("--workspace"),
         QStringLiteral("/nonexistent/folder")},
        {QStringLiteral("connect"), QStringLiteral("--server"), server.url(), QStringLiteral("--workspace"),
         QString::fromStdString(file)},
        {QStringLiteral("connect"), QStringLiteral("other")},  // saved with the folder /nowhere
    };
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        Cli cli(args, TOKEN, QString(), appdata.str());
        ASSERT_TRUE(cli.wait_finished());
        EXPECT_EQ(cli.process.exitCode(), 1);
        EXPECT_NE(cli.err.find("无法访问工作空间: "), std::string::npos) << cli.err;
        EXPECT_EQ(cli.out, "");
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST(AgentCli, connect_by_name_takes_the_first_entry_and_the_file_mcp_entries) {
    test_support::TempDir appdata;
    // The token given to the run overrides the stored one; without it the
    // stored one is used. The server knows only one of the two.
    for (const bool override_token : {false, true}) {
        SCOPED_TRACE(override_token);
        ScriptedServer server(override_token ? "run-token" : TOKEN);
        write_cli_settings(appdata, s(server.url()));
        Cli cli({QStringLiteral("connect"), QStringLiteral("main")},
                override_token ? std::optional<std::string>("run-token") : std::nullopt, QString(), appdata.str());
        ASSERT_TRUE(cli.wait_output("[status] 🟢 已连接 — agent-1\n"));
        const json::Object hello = parse_object(server.last().received.at(0));
        EXPECT_EQ(*hello.find("mcp_servers"),
                  json::Value(json::Array{json::Object{{"name", "from-file"}, {"url", "http://f"}}}));
        // The folder travels encrypted under the token in use. That it decrypts with the expected
        // token and names the stored folder shows both which token and which entry the run took.
        EXPECT_EQ(*protocol::decrypt_workspace(override_token ? "run-token" : TOKEN,
                                               hello.find("workspace_enc")->as_string()),
                  appdata.str());
        cli.signal(SIGTERM);
        ASSERT_TRUE(cli.wait_finished());
        EXPECT_EQ(cli.process.exitCode(), 0);
        EXPECT_EQ(cli.lines().front(), "正在连接 " + s(server.url()) + " ...");
    }
}

TEST(AgentCli, connect_by_unknown_name_exits_2) {
    test_support::TempDir appdata;
    write_cli_settings(appdata, "ws://127.0.0.1:9/agent");
    Cli cli({QStringLiteral("connect"), QStringLiteral("nope")}, TOKEN, QString(), appdata.str());
    ASSERT_TRUE(cli.wait_finished());
    EXPECT_EQ(cli.process.exitCode(), 2);
    EXPECT_NE(cli.err.find("未找到工作区: nope\n"), std::string::npos);
    EXPECT_EQ(cli.out, "");
}

TEST(AgentCli, connect_with_server_sends_the_settings_file_mcp_entries_unless_given) {
    test_support::TempDir appdata;
    write_cli_settings(appdata, "ws://127.0.0.1:9/agent");
    ScriptedServer server(TOKEN);
    Cli cli({QStringLiteral("connect"), QStringLiteral("--server"), server.url()}, TOKEN, QString(), appdata.str());
    ASSERT_TRUE(cli.wait_output("   等待 AI 员工指令...\n"));
    EXPECT_EQ(*parse_object(server.last().received.at(0)).find("mcp_servers"),
              json::Value(json::Array{json::Object{{"name", "from-file"}, {"url", "http://f"}}}));
    // No folder given: nothing is announced and nothing served.
    EXPECT_EQ(cli.out.find("   工作空间: "), std::string::npos);
}

// ---- what the headless agent keeps to itself ----

// Reads the agent's environment block and memory as a command run for the
// server would (with the token written backwards, so the request that brings
// the probe does not put the token into the agent's memory itself).
const char* const PROBE = R"(import sys
pid, token = sys.argv[1], sys.argv[2][::-1].encode()
found = []
try:
    found.append('environ:' + ('found' if token in open('/proc/%s/environ' % pid, 'rb').read() else 'clean'))
except OSError:
    found.append('environ:denied')
try:
    hit = False
    with open('/proc/%s/mem' % pid, 'rb', 0) as mem:
        for line in open('/proc/%s/maps' % pid):
            span, perms = line.split()[:2]
            if 'r' not in perms:
                continue
            start, end = (int(x, 16) for x in span.split('-'))
            try:
                mem.seek(start)
                hit = hit or token in mem.read(end - start)
            except (OSError, OverflowError, ValueError):
                pass
    found.append('mem:' + ('found' if hit else 'clean'))
except OSError:
    found.append('mem:denied')
print(' '.join(found))
)";

TEST(AgentCli, commands_and_other_processes_cannot_read_the_token) {
    const std::string token = "tok-7f3a9c-secret-zq";
    test_support::TempDir dir;
    test_support::TempDir appdata;
    for (const auto* folder : {&dir, &appdata}) {
        ASSERT_EQ(::chown(folder->str().c_str(), test_support::unprivileged_uid(), test_support::unprivileged_gid()),
                  0);
    }
    dir.write("probe.py", PROBE);
    ::chmod((dir.path() / "probe.py").c_str(), 0644);
    ScriptedServer server(token);
    Cli cli({QStringLiteral("connect"), QStringLiteral("--server"), server.url(), QStringLiteral("--workspace"),
             QString::fromStdString(dir.str())},
            token, QString(), appdata.str(), true);
    ASSERT_TRUE(cli.wait_output("   等待 AI 员工指令...\n")) << cli.out;

    const std::string backwards(token.rbegin(), token.rend());
    const json::Object request{
        {"type", "exec"},
        {"id", "probe"},
        {"action", "run_command"},
        // The agent by its pid: the command's parent is the keeper
        // of its processes, not the agent.
        {"command", "id -u; /usr/bin/python3 probe.py " + std::to_string(cli.process.processId()) + " " + backwards}};
    const auto answer = server.request(*json::write_as_is(json::Value(request)));
    ASSERT_TRUE(answer.has_value());
    const std::string out = parse_object(*answer).find("data")->get("stdout")->as_string();
    EXPECT_EQ(out.rfind(std::to_string(test_support::unprivileged_uid()) + "\n", 0), 0u) << out;
    EXPECT_NE(out.find("environ:"), std::string::npos) << out;
    EXPECT_NE(out.find("mem:"), std::string::npos) << out;
    EXPECT_EQ(out.find("found"), std::string::npos) << out;

    // The block the system shows, read by a privileged process: overwritten.
    const std::string proc = "/proc/" + std::to_string(cli.process.processId());
    const std::string environ_block = test_support::read_bytes(proc + "/environ");
    EXPECT_EQ(environ_block.find(token), std::string::npos);
    // Not dumpable: no core file, and the files of /proc belong to root, not
    // to the user the agent runs as.
    struct stat st {};
    ASSERT_EQ(::stat((proc + "/environ").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST(AgentCli, peer_text_cannot_drive_the_terminal_or_forge_a_status_line) {
    test_support::TempDir dir;
    ScriptedServer server(TOKEN);
    server.reply = [](const json::Object&) {
        // The escapes belong to the JSON text: once parsed, the agent id holds real escape and
        // bell characters and a real line break, followed by something that looks like a status
        // line.
        return std::optional<std::string>(
            R"({"type": "registered", "agent_id": "x\u001b]0;title\u0007\u001b]52;c;aGk=\u0007\n[status] 🟢 已连接 — forged"})");
    };
    Cli cli({QStringLiteral("connect"), QStringLiteral("--server"), server.url(), QStringLiteral("--workspace"),
             QString::fromStdString(dir.str())});
    ASSERT_TRUE(cli.wait_output("   等待 AI 员工指令...\n"));
    ASSERT_TRUE(
        server.request(R"({"type": "exec", "id": "1", "action": "list_dir", "path": "\u001b[2J\r\n[status] 🔴"})")
            .has_value());
    ASSERT_TRUE(cli.wait_output("   ❌ "));
    cli.signal(SIGTERM);
    ASSERT_TRUE(cli.wait_finished());
    EXPECT_EQ(cli.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(cli.out.find('\x07'), std::string::npos);
    EXPECT_EQ(cli.out.find('\r'), std::string::npos);
    int status_lines = 0;
    // If the line break came through, the forged text would start a line of its own and raise this
    // count above two.
    for (const std::string& line : cli.lines()) status_lines += line.rfind("[status] ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(status_lines, 2);  // connected, then disconnected
    // In a raw string \x1b is four visible characters, which is the form in which the program has
    // to print the single control character.
    const std::string shown = R"(x\x1b]0;title\x07\x1b]52;c;aGk=\x07\n[status] 🟢 已连接 — forged)";
    EXPECT_NE(cli.out.find("[status] 🟢 已连接 — " + shown + "\n"), std::string::npos) << cli.out;
    EXPECT_NE(cli.out.find("   Agent ID: " + shown + "\n"), std::string::npos);
    EXPECT_NE(cli.out.find(R"(📨 list_dir: \x1b[2J\r\n[status] 🔴)"), std::string::npos);
}

class SignalEnds : public ::testing::TestWithParam<int> {};

TEST_P(SignalEnds, the_running_command_ends_with_the_agent) {
    test_support::TempDir dir;
    ScriptedServer server(TOKEN);
    Cli cli({QStringLiteral("connect"), QStringLiteral("--server"), server.url(), QStringLiteral("--workspace"),
             QString::fromStdString(dir.str())});
    ASSERT_TRUE(cli.wait_output("   等待 AI 员工指令...\n"));
    // Handed to the helper as its way of waiting, so that events go on being handled while it
    // watches the command.
    const test_support::GrowingCommand growing(dir.path());
    server.send(test_support::GrowingCommand::exec_message());
    const auto wait = [](int ms) { spin(ms); };
    ASSERT_TRUE(growing.started(wait));
    cli.signal(GetParam());
    ASSERT_TRUE(cli.wait_finished(5000));
    EXPECT_EQ(cli.process.exitCode(), 0);
    EXPECT_TRUE(growing.stops_within_a_second(wait));
    // The command that was cut off gets no answer: no message the server received contains that
    // id.
    for (const std::string& message : server.last().received) EXPECT_EQ(message.find("\"grow\""), std::string::npos);
}

// The function supplies the name suffix. GoogleTest takes only letters, digits and underscores
// there, and without it the runs would be called 0 and 1.
INSTANTIATE_TEST_SUITE_P(, SignalEnds, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& signal) {
                             return signal.param == SIGTERM ? "sigterm" : "sigint";
                         });

// The exit code also selects where expected is looked for: on standard error after the exit when
// it is 0 or more, on standard output of a running program when it is -1.
struct CaFileCase {
    std::string name;
    std::vector<QString> extra_args;
    int exit_code;  // -1: still connecting or connected
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case is printed as raw bytes.
void PrintTo(const CaFileCase& c, std::ostream* os) {
    *os << c.name;
}

class CaFileOption : public ::testing::TestWithParam<CaFileCase> {};

TEST_P(CaFileOption, trusts_a_private_authority_only_when_given) {
    const CaFileCase& c = GetParam();
    ScriptedServer secure(TOKEN, server_tls("server.pem", "server.key"));
    QStringList args{QStringLiteral("connect"), QStringLiteral("--server"), secure.url(QStringLiteral("localhost"))};
    for (const QString& arg : c.extra_args) args << arg;
    Cli cli(args, TOKEN, QStringLiteral("60000,60000"));
    if (c.exit_code >= 0) {
        ASSERT_TRUE(cli.wait_finished());
        EXPECT_EQ(cli.process.exitCode(), c.exit_code);
        EXPECT_NE((cli.out + cli.err).find(c.expected), std::string::npos) << cli.out << cli.err;
        return;
    }
    ASSERT_TRUE(cli.wait_output(c.expected)) << cli.out;
    cli.signal(SIGTERM);
    ASSERT_TRUE(cli.wait_finished());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaFileOption,
    ::testing::Values(
        CaFileCase{
            "trusted", {QStringLiteral("--ca-file"), tls_file("ca.pem")}, -1, "[status] 🟢 已连接 — agent-1\n"},
        // Not retried: the run ends at once and names the next step.
        CaFileCase{"refused_without_it",
                   {},
                   4,
                   "❌ 无法连接: The issuer certificate of a locally looked up certificate could not be found\n"
                   "   下一步: 用 --ca-file 指定签发该证书的 CA"},
        CaFileCase{"unreadable_file", {QStringLiteral("--ca-file=/nonexistent/ca.pem")}, 2, "无法读取 CA 证书文件: "},
        CaFileCase{"no_certificate_in_it",
                   {QStringLiteral("--ca-file"), tls_file("server.key")},
                   2,
                   "CA 证书文件中没有 PEM 证书: "}),
    [](const ::testing::TestParamInfo<CaFileCase>& case_info) { return case_info.param.name; });

}  // namespace

namespace {

TEST(AgentCli, trust_options_limit_the_server_and_log_each_request) {
    test_support::TempDir dir;
    dir.write("ws/a.txt", "alpha\n");
    dir.write("outside/secret.txt", "SECRET\n");
    // The link lies inside the workspace while its target lies outside, so the path looks harmless
    // until the link is followed.
    std::filesystem::create_symlink(dir.path() / "outside/secret.txt", dir.path() / "ws/link");
    ScriptedServer server(TOKEN);
    const std::string ws = (dir.path() / "ws").string();
    Cli cli({QStringLiteral("connect"), QStringLiteral("--server"), server.url(), QStringLiteral("--workspace"),
             QString::fromStdString(ws), QStringLiteral("--access=read"), QStringLiteral("--strict"),
             QStringLiteral("--activity-log"), QString::fromStdString((dir.path() / "log").string())});
    ASSERT_TRUE(cli.wait_output("   等待 AI 员工指令...\n"));
    auto answer = [&](const std::string& request) {
        auto text = server.request(request);
        EXPECT_TRUE(text.has_value()) << request;
        return text ? parse_object(*text) : json::Object{};
    };
    const json::Object write =
        answer(R"({"type": "exec", "id": 1, "action": "write_file", "path": "a.txt", "content": "x"})");
    EXPECT_EQ(*write.find_text("error"), "权限不足: 工作区为只读，不允许 write_file");
    const json::Object link = answer(R"({"type": "exec", "id": 2, "action": "read_file", "path": "link"})");
    // The message names the link and then where it leads. The target depends on the temporary
    // folder, so only the part before it is compared.
    EXPECT_EQ(link.find_text("error")->rfind("路径越界！禁止访问: link -> ", 0), 0u);
    const json::Object read = answer(R"({"type": "exec", "id": 3, "action": "read_file", "path": "a.txt"})");
    EXPECT_EQ(*read.find_text("status"), "ok");
    EXPECT_EQ(test_support::read_bytes(dir.path() / "ws/a.txt"), "alpha\n");

    // The line follows the answer.
    std::vector<json::Object> lines;
    EXPECT_TRUE(wait_until([&] {
        lines = local_agent::ActivityLog::read((dir.path() / "log").string());
        return lines.size() == 3;
    }));
    ASSERT_EQ(lines.size(), 3u);
    // The log is read newest first: the last request, id 3, is at index 0 and the refused write,
    // id 1, at index 2.
    EXPECT_EQ(*lines[0].find("id"), json::Value(3));
    EXPECT_EQ(*lines[2].find_text("error"), "权限不足: 工作区为只读，不允许 write_file");
}

TEST(AgentCli, ask_and_unknown_levels_are_usage_errors) {
    for (const char* level : {"ask", "everything", ""}) {
        SCOPED_TRACE(level);
        Cli cli({QStringLiteral("connect"), QStringLiteral("--server"), QStringLiteral("ws://127.0.0.1:1/"),
                 QStringLiteral("--access"), QString::fromLatin1(level)});
        ASSERT_TRUE(cli.wait_finished());
        expect_usage_error(cli);
    }
}

TEST(AgentCli, a_named_workspace_brings_its_level_and_ask_cannot_run_headless) {
    test_support::TempDir appdata;
    test_support::TempDir ws;
    ScriptedServer server(TOKEN);
    const std::string entry =
        R"({"name": "%1", "server": ")" + s(server.url()) + R"(", "workspace": ")" + ws.str() + R"(", "access": "%2"})";
    test_support::write_settings(
        appdata, R"({"workspaces": [)" +
                     s(QString::fromStdString(entry).arg(QStringLiteral("files"), QStringLiteral("files"))) + ", " +
                     s(QString::fromStdString(entry).arg(QStringLiteral("asking"), QStringLiteral("ask"))) + "]}");
    {
        Cli cli({QStringLiteral("connect"), QStringLiteral("asking")}, TOKEN, QString(), appdata.str());
        ASSERT_TRUE(cli.wait_finished());
        EXPECT_EQ(cli.process.exitCode(), 2);
        EXPECT_NE(cli.err.find("\"ask\""), std::string::npos);
    }
    Cli cli({QStringLiteral("connect"), QStringLiteral("files")}, TOKEN, QString(), appdata.str());
    ASSERT_TRUE(cli.wait_output("   等待 AI 员工指令...\n"));
    auto text = server.request(R"({"type": "exec", "id": 1, "action": "run_command", "command": "echo hi"})");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*parse_object(*text).find_text("error"), "权限不足: 工作区不允许执行命令");
    // Recorded where the window's viewer looks for this workspace.
    const std::string record =
        (std::filesystem::path(appdata.str()) / "Tarnwick/activity" / local_agent::activity_key("files", ws.str()))
            .string();
    std::vector<json::Object> lines;
    EXPECT_TRUE(wait_until([&] {
        lines = local_agent::ActivityLog::read(record);
        return lines.size() == 1;
    }));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].find_text("error"), "权限不足: 工作区不允许执行命令");
}

TEST(AgentCli, a_trust_member_it_does_not_understand_stops_it_naming_the_member) {
    test_support::TempDir appdata;
    test_support::TempDir ws;
    ScriptedServer server(TOKEN);
    const std::string entry =
        R"({"name": "%1", "server": ")" + s(server.url()) + R"(", "workspace": ")" + ws.str() + R"(", %2})";
    test_support::write_settings(
        appdata,
        R"({"workspaces": [)" +
            s(QString::fromStdString(entry).arg(QStringLiteral("listed"), QStringLiteral(R"("access": ["read"])"))) +
            ", " +
            s(QString::fromStdString(entry).arg(QStringLiteral("capital"), QStringLiteral(R"("confine": "Strict")"))) +
            "]}");
    for (const auto& [name, member] : {std::pair{"listed", "\"access\""}, std::pair{"capital", "\"confine\""}}) {
        SCOPED_TRACE(name);
        Cli cli({QStringLiteral("connect"), QString::fromLatin1(name)}, TOKEN, QString(), appdata.str());
        ASSERT_TRUE(cli.wait_finished());
        EXPECT_EQ(cli.process.exitCode(), 2);
        EXPECT_NE(cli.err.find(member), std::string::npos) << cli.err;
        EXPECT_EQ(cli.out.find("已连接"), std::string::npos);
    }
}

}  // namespace

namespace {

TEST(AgentCli, sandbox_options_confine_commands_and_the_temporary_folder_goes_with_the_run) {
    test_support::TempDir dir;
    dir.write("outside/keep.txt", "kept\n");
    std::filesystem::create_directories(dir.path() / "ws");
    ScriptedServer server(TOKEN);
    Cli cli({QStringLiteral("connect"), QStringLiteral("--server"), server.url(), QStringLiteral("--workspace"),
             QString::fromStdString((dir.path() / "ws").string()), QStringLiteral("--sandbox-commands"),
             QStringLiteral("all"), QStringLiteral("--no-network")});
    ASSERT_TRUE(cli.wait_output("   等待 AI 员工指令...\n")) << cli.out << cli.err;
    EXPECT_NE(cli.out.find("🔒 命令隔离: all (只可读写: "), std::string::npos) << cli.out;
    EXPECT_NE(cli.out.find("联网: 禁止 TCP 连接与监听"), std::string::npos);
    const std::string outside = (dir.path() / "outside/keep.txt").string();
    auto text = server.request(
        R"({"type": "exec", "id": 1, "action": "run_command", "command": "printf %s \"$TMPDIR\"; cat ')" + outside +
        "' || echo x >> '" + outside + "'\"}");
    ASSERT_TRUE(text.has_value());
    const json::Object data = parse_object(*text).find("data")->as_object();
    const std::string folder = data.find("stdout")->as_string();
    EXPECT_NE(data.find("stderr")->as_string().find("Permission denied"), std::string::npos);
    EXPECT_EQ(test_support::read_bytes(dir.path() / "outside/keep.txt"), "kept\n");
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
    cli.signal(SIGTERM);
    ASSERT_TRUE(cli.wait_finished());
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(AgentCli, sandbox_values_are_checked_and_a_stored_unknown_one_is_named) {
    for (const QStringList& extra :
         std::vector<QStringList>{{QStringLiteral("--sandbox-commands"), QStringLiteral("off")},
                                  {QStringLiteral("--sandbox-commands"), QStringLiteral("All")},
                                  {QStringLiteral("--sandbox-commands")},
                                  {QStringLiteral("--no-network=yes")}}) {
        SCOPED_TRACE(extra.join(QLatin1Char(' ')).toStdString());
        Cli cli(
            QStringList{QStringLiteral("connect"), QStringLiteral("--server"), QStringLiteral("ws://127.0.0.1:1/")} +
            extra);
        ASSERT_TRUE(cli.wait_finished());
        EXPECT_EQ(cli.process.exitCode(), 2);
        EXPECT_NE(cli.err.find("--help' for more information"), std::string::npos) << cli.err;
    }
    test_support::TempDir appdata;
    test_support::TempDir ws;
    ScriptedServer server(TOKEN);
    test_support::write_settings(appdata, R"({"workspaces": [{"name": "w", "server": ")" + s(server.url()) +
                                              R"(", "workspace": ")" + ws.str() +
                                              R"(", "command_sandbox": "Strict"}]})");
    {
        Cli cli({QStringLiteral("connect"), QStringLiteral("w")}, TOKEN, QString(), appdata.str());
        ASSERT_TRUE(cli.wait_finished());
        EXPECT_EQ(cli.process.exitCode(), 2);
        EXPECT_NE(cli.err.find("command_sandbox"), std::string::npos) << cli.err;
    }
    Cli cli({QStringLiteral("connect"), QStringLiteral("w"), QStringLiteral("--sandbox-commands=writes")}, TOKEN,
            QString(), appdata.str());
    ASSERT_TRUE(cli.wait_output("   等待 AI 员工指令...\n")) << cli.err;
    EXPECT_NE(cli.out.find("🔒 命令隔离: writes"), std::string::npos);
}

// A signal, or the agent's sudden death, ends every process of the running
// command, those that left its group or session included, and what was
// queued behind it never runs.
class SignalEndsLeftovers : public ::testing::TestWithParam<int> {};

TEST_P(SignalEndsLeftovers, no_process_of_the_command_remains_and_nothing_queued_runs) {
    test_support::TempDir dir;
    ScriptedServer server(TOKEN);
    Cli cli({QStringLiteral("connect"), QStringLiteral("--server"), server.url(), QStringLiteral("--workspace"),
             QString::fromStdString(dir.str())});
    ASSERT_TRUE(cli.wait_output("   等待 AI 员工指令...\n"));
    server.send(*json::write_as_is(json::Value(json::Object{{"type", "exec"},
                                                            {"id", "leaver"},
                                                            {"action", "run_command"},
                                                            {"command", test_support::LEAVING_COMMAND},
                                                            {"timeout", json::Value()}})));
    server.send(R"({"type": "exec", "id": "q", "action": "write_file", "path": "queued.txt", "content": "late"})");
    const std::filesystem::path pids_file = dir.path() / "pids.txt";
    ASSERT_TRUE(
        wait_until([&] { return test_support::read_pids(pids_file).size() == test_support::LEAVING_PROCESSES; }));
    const std::vector<long> pids = test_support::read_pids(pids_file);
    QElapsedTimer clock;
    clock.start();
    cli.signal(GetParam());
    ASSERT_TRUE(cli.wait_finished(5000));
    const bool gone = wait_until(
        [&] {
            for (const long pid : pids) {
                if (test_support::process_alive(pid)) return false;
            }
            return true;
        },
        5000);
    std::printf("signal %d: last process gone after %lld ms\n", GetParam(), static_cast<long long>(clock.elapsed()));
    EXPECT_TRUE(gone) << "a process of the command outlived the agent";
    if (!gone) {
        for (const long pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    spin(300);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "queued.txt"));
    EXPECT_EQ(server.last().received.size(), 1u);  // the hello alone
}

INSTANTIATE_TEST_SUITE_P(, SignalEndsLeftovers, ::testing::Values(SIGTERM, SIGINT, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& signal) {
                             return signal.param == SIGTERM ? "sigterm" : signal.param == SIGINT ? "sigint" : "sigkill";
                         });

// kB of a "VmRSS:" or "VmHWM:" line of a process's status.
long status_kb(qint64 pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return -1;
}

enum class Flood { websocket_pings, json_pings };

class PingFlood : public ::testing::TestWithParam<Flood> {};

TEST_P(PingFlood, memory_stays_bounded_while_the_server_reads_nothing) {
    // A million pings, each of which wants an answer, while the server reads
    // none of them: the agent holds at most its bound of unsent answers and
    // then stops reading.
    constexpr int pings = 1000000;
    ScriptedServer server(TOKEN);
    server.record = [](const QString&) { return std::string(); };
    Relay relay(server.port());
    Cli cli({QStringLiteral("connect"), QStringLiteral("--server"), relay.url()});
    ASSERT_TRUE(cli.wait_output("   等待 AI 员工指令...\n"));
    const qint64 pid = cli.process.processId();
    relay.held = true;
    const long before_kb = status_kb(pid, "VmRSS:");
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";  // VmHWM restarts from here
    QWebSocket* socket = server.last().socket;
    for (int sent = 0; sent < pings;) {
        for (int i = 0; i < 20000; ++i, ++sent) {
            if (GetParam() == Flood::websocket_pings) {
                socket->ping();
            } else {
                socket->sendTextMessage(QStringLiteral(R"({"type": "ping"})"));
            }
        }
        spin(20);
    }
    spin(2000);
    const long growth_kb = status_kb(pid, "VmHWM:") - before_kb;
    std::printf("%s: peak resident growth of the agent %ld kB\n",
                GetParam() == Flood::websocket_pings ? "websocket pings" : "json pings", growth_kb);
    // The bound is 16 MiB of unsent data and as much of queued requests.
    // AddressSanitizer keeps freed memory in quarantine, so there the
    // resident size tells nothing about what is held.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(growth_kb, 48 * 1024);
#endif
    EXPECT_EQ(cli.process.state(), QProcess::Running);
    EXPECT_EQ(cli.out.find("断开"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(, PingFlood, ::testing::Values(Flood::websocket_pings, Flood::json_pings),
                         [](const ::testing::TestParamInfo<Flood>& flood) {
                             return flood.param == Flood::websocket_pings ? "websocket_pings" : "json_pings";
                         });

// The fields of each line history prints.
std::vector<std::vector<std::string>> history_lines(const test_support::TempDir& appdata, const std::string& ws) {
    Cli cli({QStringLiteral("history"), QStringLiteral("--workspace"), QString::fromStdString(ws)}, std::nullopt,
            QString(), appdata.str());
    EXPECT_TRUE(cli.wait_finished());
    EXPECT_EQ(cli.process.exitCode(), 0) << cli.err;
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : cli.lines()) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
            fields.push_back(line.substr(start, tab - start));
        }
        fields.push_back(line.substr(start));
        rows.push_back(fields);
    }
    return rows;
}

}  // namespace

TEST(AgentCli, history_lists_what_the_server_changed_and_restore_brings_it_back_without_a_connection) {
    test_support::TempDir dir;
    test_support::TempDir appdata;
    dir.write("ws/a.txt", "old\r\n");
    dir.write("ws/b.bin", std::string("\x00\xff", 2));
    const std::string ws = (dir.path() / "ws").string();
    {
        ScriptedServer server(TOKEN);
        Cli cli({QStringLiteral("connect"), QStringLiteral("--server"), server.url(), QStringLiteral("--workspace"),
                 QString::fromStdString(ws)},
                TOKEN, QString(), appdata.str());
        ASSERT_TRUE(cli.wait_output("   等待 AI 员工指令...\n"));
        for (const char* request :
             {R"({"type": "exec", "id": 1, "action": "write_file", "path": "a.txt", "content": "new"})",
              R"({"type": "exec", "id": 2, "action": "delete_file", "path": "b.bin"})"}) {
            const auto answer = server.request(request);
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(*parse_object(*answer).find_text("status"), "ok") << *answer;
        }
        cli.signal(SIGINT);
        ASSERT_TRUE(cli.wait_finished());
    }
    // Nothing of the history is in the workspace.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "ws")) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"a.txt"});

    auto rows = history_lines(appdata, ws);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(rows[0].begin() + 2, rows[0].end()),
              (std::vector<std::string>{"delete", "b.bin", "2"}));
    EXPECT_EQ(std::vector<std::string>(rows[1].begin() + 2, rows[1].end()),
              (std::vector<std::string>{"overwrite", "a.txt", "5"}));

    auto restore = [&](const std::string& id, bool force = false) {
        QStringList args{QStringLiteral("restore"), QStringLiteral("--workspace"), QString::fromStdString(ws)};
        if (force) args << QStringLiteral("--force");
        args << QString::fromStdString(id);
        Cli cli(args, std::nullopt, QString(), appdata.str());
        EXPECT_TRUE(cli.wait_finished());
        return cli.process.exitCode();
    };
    EXPECT_EQ(restore(rows[1][0]), 0);
    EXPECT_EQ(restore(rows[0][0]), 0);
    EXPECT_EQ(test_support::read_bytes(dir.path() / "ws/a.txt"), "old\r\n");
    EXPECT_EQ(test_support::read_bytes(dir.path() / "ws/b.bin"), std::string("\x00\xff", 2));

    // Each restore kept what it replaced: undoing the first brings "new" back,
    // but only with --force once the file has been changed by hand.
    rows = history_lines(appdata, ws);
    ASSERT_EQ(rows.size(), 4u);
    const std::string undo_first = rows[1][0];
    dir.write("ws/a.txt", "mine");
    EXPECT_EQ(restore(undo_first), 1);
    EXPECT_EQ(test_support::read_bytes(dir.path() / "ws/a.txt"), "mine");
    EXPECT_EQ(restore(undo_first, true), 0);
    EXPECT_EQ(test_support::read_bytes(dir.path() / "ws/a.txt"), "new");
    EXPECT_EQ(restore("no-such-change"), 1);

    Cli help({QStringLiteral("--help")});
    ASSERT_TRUE(help.wait_finished());
    EXPECT_NE(help.out.find("tarnwick-agent-cli history --workspace DIR\n"), std::string::npos);
    EXPECT_NE(help.out.find("tarnwick-agent-cli restore --workspace DIR [--force] ID\n"), std::string::npos);
}
