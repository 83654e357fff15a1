// tarnwick-agent-cli: the agent without a window, for servers, containers and
// remote shells. It runs the same connection controller as the desktop
// program and prints what the connection screen would show.

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent_gui/core/agent_loop.h"
#include "agent_gui/core/connection_controller.h"
#include "cli/console_view.h"
#include "cli/shutdown_signals.h"

namespace {

namespace json = local_agent::json;

constexpr int EXIT_INTERRUPTED = 0;
constexpr int EXIT_FAILURE_BEFORE_CONNECT = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_REFUSED = 3;
constexpr int EXIT_GAVE_UP = 4;

constexpr const char* TOKEN_VARIABLE = "TARNWICK_AGENT_TOKEN";
// "ANNOUNCE,START" in milliseconds instead of 2000,5000, so that a test (or a
// curious operator) can run a whole reconnection series quickly.
constexpr const char* DELAYS_VARIABLE = "TARNWICK_AGENT_RECONNECT_DELAYS_MS";

const char* const USAGE =
    "Usage:\n"
    "  tarnwick-agent-cli connect --server URL [--workspace DIR] [--mcp NAME=URL]...\n"
    "  tarnwick-agent-cli --help\n"
    "\n"
    "Connects to the server at URL (ws:// or wss://) and serves its requests inside\n"
    "DIR until interrupted. Without --workspace, or when DIR does not exist, every\n"
    "request is refused. --mcp passes an MCP server entry on to the server; repeat\n"
    "it for more entries.\n"
    "\n"
    "The agent token is read from the environment variable TARNWICK_AGENT_TOKEN.\n"
    "\n"
    "Exit status: 0 interrupted (SIGINT, SIGTERM); 1 failure before connecting;\n"
    "2 usage error or no token; 3 registration refused; 4 automatic reconnection\n"
    "gave up.\n";

void print_error(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

[[noreturn]] void leave(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // A worker may still be busy with a request; ending here neither waits for
    // it nor destroys its running thread.
    std::_Exit(code);
}

[[noreturn]] void usage_error(const std::string& problem) {
    print_error("tarnwick-agent-cli: " + problem);
    std::fputs(USAGE, stderr);
    leave(EXIT_USAGE);
}

struct ConnectOptions {
    std::string server;
    std::string workspace;
    json::Array mcp_servers;
};

// Parses the arguments after "connect".
ConnectOptions parse_connect(const std::vector<std::string>& args) {
    ConnectOptions options;
    bool have_server = false;
    bool have_workspace = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        auto take_value = [&]() -> std::string {
            if (value) return *value;
            if (i + 1 >= args.size()) usage_error(name + " needs a value");
            return args[++i];
        };
        if (name == "--server") {
            if (have_server) usage_error("--server given twice");
            options.server = take_value();
            if (options.server.empty()) usage_error("--server needs a URL");
            have_server = true;
        } else if (name == "--workspace") {
            if (have_workspace) usage_error("--workspace given twice");
            options.workspace = take_value();
            have_workspace = true;
        } else if (name == "--mcp") {
            const std::string entry = take_value();
            const auto eq = entry.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) {
                usage_error("--mcp needs NAME=URL");
            }
            options.mcp_servers.emplace_back(
                json::Object{{"name", entry.substr(0, eq)}, {"url", entry.substr(eq + 1)}});
        } else if (name.rfind("-", 0) == 0) {
            usage_error("unknown option " + name);
        } else {
            // `connect NAME` takes a workspace of the settings file; it comes
            // with the configuration store.
            usage_error("unexpected argument " + name);
        }
    }
    if (!have_server) usage_error("connect needs --server URL");
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    // Taken out of the environment at once, so no command run for the server
    // can inherit it.
    const char* token_value = std::getenv(TOKEN_VARIABLE);
    const std::string token = token_value != nullptr ? token_value : "";
    qunsetenv(TOKEN_VARIABLE);

    std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            leave(EXIT_SUCCESS);
        }
    }
    if (args.empty()) usage_error("no command");
    const std::string command = args.front();
    args.erase(args.begin());
    if (command != "connect") usage_error("unknown command " + command);
    const ConnectOptions options = parse_connect(args);

    if (token.empty()) {
        print_error("请先填写 Agent Token");
        leave(EXIT_USAGE);
    }

    QCoreApplication app(argc, argv);

    auto workspace = agent_gui::ConnectionController::open_workspace(options.workspace);
    if (!workspace) {
        print_error("无法访问工作空间:\n" + workspace.error().message);
        leave(EXIT_FAILURE_BEFORE_CONNECT);
    }

    agent_gui::ControllerOptions controller_options;
    if (const QString delays = qEnvironmentVariable(DELAYS_VARIABLE); !delays.isEmpty()) {
        const QStringList parts = delays.split(QLatin1Char(','));
        bool ok_announce = false;
        bool ok_start = false;
        const int announce = parts.size() == 2 ? parts[0].toInt(&ok_announce) : 0;
        const int start = parts.size() == 2 ? parts[1].toInt(&ok_start) : 0;
        if (!ok_announce || !ok_start || announce < 0 || start < 0) {
            usage_error(std::string(DELAYS_VARIABLE) + " must be ANNOUNCE_MS,START_MS");
        }
        controller_options.reconnect_announce_ms = announce;
        controller_options.reconnect_start_ms = start;
    }

    cli::ConsoleView view;
    agent_gui::ConnectionController controller(controller_options);
    controller.set_view(&view);

    // Where the window would wait for the user, the headless agent ends.
    QObject::connect(&controller, &agent_gui::ConnectionController::registration_refused, &app,
                     [] { leave(EXIT_REFUSED); });
    QObject::connect(&controller, &agent_gui::ConnectionController::reconnect_limit_reached, &app,
                     [] { leave(EXIT_GAVE_UP); });

    cli::ShutdownSignals signals_;
    QObject::connect(&signals_, &cli::ShutdownSignals::requested, &app, [&controller, &app] {
        static bool stopping = false;
        if (stopping) return;
        stopping = true;
        controller._disconnect();  // "👋 已断开" is its last line
        // Give an idle worker a moment to complete the closing handshake; a
        // busy one is not waited for.
        auto* poll = new QTimer(&app);
        QObject::connect(poll, &QTimer::timeout, &app, [] {
            if (agent_gui::AgentLoop::live_count() == 0) leave(EXIT_INTERRUPTED);
        });
        poll->start(20);
        QTimer::singleShot(500, &app, [] { leave(EXIT_INTERRUPTED); });
    });

    const agent_gui::AttemptInputs inputs{options.server, token, options.workspace, options.mcp_servers};
    controller._connect_workspace([inputs] { return inputs; }, std::move(*workspace));
    return app.exec();
}
