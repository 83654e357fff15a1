// tarnwick-agent-cli: the agent without a window, for servers, containers and
// remote shells. It runs the same connection controller as the desktop
// program and prints what the connection screen would show.

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/console_view.h"
#include "cli/shutdown_signals.h"
#include "connection/agent_loop.h"
#include "connection/connection_controller.h"
#include "connection/tls_trust.h"
#include "connection/workspace_attempt.h"
#include "local_agent/protocol.h"
#include "local_agent/secret_environment.h"
#include "local_agent/trust_settings.h"
#include "local_agent/version.h"
#include "settings/config_store.h"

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
    "  tarnwick-agent-cli list\n"
    "  tarnwick-agent-cli connect NAME [--ca-file FILE] [--mcp NAME=URL]... [TRUST]\n"
    "  tarnwick-agent-cli connect --server URL [--workspace DIR] [--ca-file FILE] [--mcp NAME=URL]... [TRUST]\n"
    "  tarnwick-agent-cli --help\n"
    "  tarnwick-agent-cli --version\n"
    "\n"
    "list prints the workspaces of the settings file, one a line: name, server and\n"
    "folder, separated by tabs.\n"
    "\n"
    "connect connects to the server and serves its requests inside the folder until\n"
    "interrupted. NAME takes the first workspace of that name from the settings file\n"
    "with its token; --server URL (ws:// or wss://) and --workspace DIR give them on\n"
    "the command line instead. Without a folder, or when it does not exist, every\n"
    "request is refused. --mcp passes an MCP server entry on to the server (repeat\n"
    "it for more); without it the settings file's entries are sent. --ca-file FILE\n"
    "(PEM, one or more certificates) trusts these authorities for a wss:// server\n"
    "besides the system's; the host name is checked as always. With NAME, the\n"
    "workspace's own CA file applies unless --ca-file is given.\n"
    "\n"
    "TRUST options of connect:\n"
    "  --access LEVEL        full (default), files (no commands) or read (reading\n"
    "                        only); ask needs a window and is refused here\n"
    "  --strict              resolve links: every path must really lead inside\n"
    "                        the folder\n"
    "  --activity-log DIR    append one JSON line per request to\n"
    "                        DIR/YYYY-MM-DD.jsonl\n"
    "With NAME, the workspace's own access level and confinement apply unless\n"
    "these options say otherwise.\n"
    "\n"
    "The agent token is read from the environment variable TARNWICK_AGENT_TOKEN;\n"
    "with NAME it overrides the token stored for the workspace.\n"
    "\n"
    "Exit status: 0 interrupted (SIGINT, SIGTERM) or list done; 1 failure before\n"
    "connecting; 2 usage error, no token, no such workspace or an unusable CA file;\n"
    "3 registration refused; 4 automatic reconnection gave up.\n";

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
    std::optional<std::string> name;  // a workspace of the settings file
    std::optional<std::string> server;
    std::optional<std::string> workspace;
    std::optional<std::string> ca_file;
    std::optional<json::Array> mcp_servers;
    std::optional<local_agent::AccessLevel> access;
    bool strict = false;
    std::optional<std::string> activity_log;
};

local_agent::AccessLevel headless_level(std::string_view text) {
    const auto level = local_agent::parse_access_level(text);
    if (!level) usage_error("--access needs full, files or read");
    if (*level == local_agent::AccessLevel::ask) usage_error("--access ask needs someone to ask; use the window");
    return *level;
}

// Parses the arguments after "connect".
ConnectOptions parse_connect(const std::vector<std::string>& args) {
    ConnectOptions options;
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
            if (options.server) usage_error("--server given twice");
            options.server = take_value();
            if (options.server->empty()) usage_error("--server needs a URL");
        } else if (name == "--workspace") {
            if (options.workspace) usage_error("--workspace given twice");
            options.workspace = take_value();
        } else if (name == "--ca-file") {
            if (options.ca_file) usage_error("--ca-file given twice");
            options.ca_file = take_value();
            if (options.ca_file->empty()) usage_error("--ca-file needs a file");
        } else if (name == "--access") {
            if (options.access) usage_error("--access given twice");
            options.access = headless_level(take_value());
        } else if (name == "--strict") {
            if (value) usage_error("--strict takes no value");
            options.strict = true;
        } else if (name == "--activity-log") {
            if (options.activity_log) usage_error("--activity-log given twice");
            options.activity_log = take_value();
            if (options.activity_log->empty()) usage_error("--activity-log needs a folder");
        } else if (name == "--mcp") {
            const std::string entry = take_value();
            const auto eq = entry.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) {
                usage_error("--mcp needs NAME=URL");
            }
            if (!options.mcp_servers) options.mcp_servers.emplace();
            options.mcp_servers->emplace_back(
                json::Object{{"name", entry.substr(0, eq)}, {"url", entry.substr(eq + 1)}});
        } else if (name.rfind("-", 0) == 0) {
            usage_error("unknown option " + name);
        } else if (options.name) {
            usage_error("unexpected argument " + name);
        } else {
            options.name = name;
        }
    }
    if (options.name && (options.server || options.workspace)) {
        usage_error("a workspace NAME takes its server and folder from the settings file");
    }
    if (!options.name && !options.server) usage_error("connect needs a workspace NAME or --server URL");
    return options;
}

std::string text_member(const json::Object& object, std::string_view key) {
    const std::string* text = object.find_text(key);
    return text != nullptr ? *text : std::string();
}

// The settings file, through the same store as the desktop program. Its lines
// go to standard error: standard output carries the connection alone.
struct Settings {
    std::unique_ptr<settings::ConfigStore> store;
    json::Object config;
};

Settings load_settings() {
    auto path = settings::ConfigStore::_get_config_path();
    if (!path) {
        print_error(path.error().message);
        leave(EXIT_FAILURE_BEFORE_CONNECT);
    }
    Settings settings;
    settings.store = std::make_unique<settings::ConfigStore>(*path, std::cerr);
    settings.config = settings.store->load_config();
    return settings;
}

const json::Array& workspaces_of(const json::Object& config) {
    static const json::Array none;
    const json::Value* list = config.find("workspaces");
    return list != nullptr && list->is_array() ? list->as_array() : none;
}

// The settings hold the token of every workspace; this run keeps its own in
// the attempt inputs alone.
void wipe_tokens(json::Object& config) {
    json::Value* list = config.find("workspaces");
    if (list == nullptr || !list->is_array()) return;
    for (json::Value& entry : list->as_array()) {
        if (!entry.is_object()) continue;
        json::Value* token = entry.as_object().find("token");
        // The value is not const, only the accessor's view of it.
        if (token != nullptr && token->is_string())
            local_agent::protocol::wipe(const_cast<std::string&>(token->as_string()));
    }
}

[[noreturn]] void run_list() {
    const Settings settings = load_settings();
    for (const json::Value& entry : workspaces_of(settings.config)) {
        if (!entry.is_object()) continue;
        const json::Object& object = entry.as_object();
        cli::write_line(QString::fromStdString(text_member(object, "name") + "\t" + text_member(object, "server") +
                                               "\t" + text_member(object, "workspace")));
    }
    leave(EXIT_SUCCESS);
}

}  // namespace

int main(int argc, char** argv) {
    // Taken out of the environment at once, so no command run for the server
    // can inherit it or read it from this process.
    local_agent::protect_process_memory();
    std::string env_token = local_agent::take_secret_variable(TOKEN_VARIABLE);

    std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            leave(EXIT_SUCCESS);
        }
        if (arg == "--version") {
            std::printf("tarnwick-agent-cli %s\n", local_agent::version());
            leave(EXIT_SUCCESS);
        }
    }
    if (args.empty()) usage_error("no command");
    const std::string command = args.front();
    args.erase(args.begin());
    if (command != "connect" && command != "list") usage_error("unknown command " + command);
    if (command == "list" && !args.empty()) usage_error("list takes no arguments");
    const ConnectOptions options = command == "connect" ? parse_connect(args) : ConnectOptions{};

    connection::ControllerOptions controller_options;
    if (const char* delays = std::getenv(DELAYS_VARIABLE); delays != nullptr && *delays != '\0') {
        const QStringList parts = QString::fromLocal8Bit(delays).split(QLatin1Char(','));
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

    // The secret store's client needs an event loop, so the application comes
    // before the settings.
    QCoreApplication app(argc, argv);
    if (command == "list") run_list();

    // The inputs, as the desktop program's card connect takes them.
    connection::AttemptInputs inputs;
    local_agent::AccessLevel level = options.access.value_or(local_agent::AccessLevel::full);
    Settings settings = load_settings();
    if (options.name) {
        const json::Object* found = nullptr;
        for (const json::Value& entry : workspaces_of(settings.config)) {
            if (entry.is_object() && text_member(entry.as_object(), "name") == *options.name) {
                found = &entry.as_object();
                break;
            }
        }
        if (found == nullptr) {
            print_error("未找到工作区: " + *options.name);
            leave(EXIT_USAGE);
        }
        inputs = connection::attempt_inputs(*found, settings.config);
        // A trust member this version does not understand is a mistake to
        // fix, not something to guess at: nobody here would see a warning.
        const local_agent::WorkspaceTrust trust = local_agent::read_workspace_trust(*found);
        if (!trust.problems.empty()) {
            for (const std::string& problem : trust.problems) print_error(problem);
            leave(EXIT_USAGE);
        }
        if (!options.access) {
            if (trust.level == local_agent::AccessLevel::ask) {
                // Never fall back to more than the user chose.
                print_error("工作区的权限 \"ask\" 需要窗口确认; 用 --access 指定");
                leave(EXIT_USAGE);
            }
            level = trust.level;
        }
    } else {
        inputs = connection::attempt_inputs(json::Object{}, settings.config);
        inputs.server = *options.server;
        inputs.workspace = options.workspace.value_or(std::string());
    }
    if (options.ca_file) inputs.ca_file = *options.ca_file;
    if (options.strict) inputs.strict = true;
    // A token given to this run overrides a stored one. From here on the
    // inputs hold the only copy this program keeps (retries need it).
    if (!env_token.empty()) inputs.token = env_token;
    local_agent::protocol::wipe(env_token);
    wipe_tokens(settings.config);
    if (options.mcp_servers) inputs.mcp_servers = *options.mcp_servers;

    connection::AttemptCheck check = connection::check_attempt(inputs);
    if (check.problem == connection::AttemptProblem::no_token) {
        print_error(check.message);
        leave(EXIT_USAGE);
    }
    // A file that cannot be used is a mistake in the call, told before connecting.
    if (!inputs.ca_file.empty()) {
        if (auto tls = connection::tls_with_ca_file(inputs.ca_file); !tls) {
            print_error(tls.error().message);
            leave(EXIT_USAGE);
        }
    }
    if (check.problem == connection::AttemptProblem::unusable_folder) {
        print_error(check.message);
        leave(EXIT_FAILURE_BEFORE_CONNECT);
    }
    if (level != local_agent::AccessLevel::full) {
        check.access.policy = std::make_shared<local_agent::AccessPolicy>(level);
    }
    if (options.activity_log) {
        check.access.activity = std::make_shared<local_agent::ActivityLog>(*options.activity_log);
    }

    cli::ConsoleView view;
    connection::ConnectionController controller(controller_options);
    controller.set_view(&view);

    // Where the window would wait for the user, the headless agent ends.
    QObject::connect(&controller, &connection::ConnectionController::registration_refused, &app,
                     [] { leave(EXIT_REFUSED); });
    QObject::connect(&controller, &connection::ConnectionController::reconnect_limit_reached, &app,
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
            if (connection::AgentLoop::live_count() == 0) leave(EXIT_INTERRUPTED);
        });
        poll->start(20);
        QTimer::singleShot(500, &app, [] { leave(EXIT_INTERRUPTED); });
    });

    controller._connect_workspace([inputs = std::move(inputs)] { return inputs; }, std::move(check.access));
    return app.exec();
}
