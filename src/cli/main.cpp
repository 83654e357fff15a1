// tarnwick-agent-cli: the agent without a window, for servers, containers and
// remote shells. It runs the same connection controller as the desktop
// program and prints what the connection screen would show.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "cli/command_line.h"
#include "cli/console_platform.h"
#include "cli/console_view.h"
#include "cli/shutdown_signals.h"
#include "connection/agent_loop.h"
#include "connection/connection_controller.h"
#include "connection/tls_trust.h"
#include "connection/workspace_attempt.h"
#include "local_agent/change_history.h"
#include "local_agent/command_sandbox.h"
#include "local_agent/protocol.h"
#include "local_agent/sandbox.h"
#include "local_agent/secret_environment.h"
#include "local_agent/text.h"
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
constexpr int EXIT_SECRET_STORE = 5;

constexpr const char* TOKEN_VARIABLE = "TARNWICK_AGENT_TOKEN";
// "ANNOUNCE,START" in milliseconds instead of 2000,5000, so that a test (or a
// curious operator) can run a whole reconnection series quickly.
constexpr const char* DELAYS_VARIABLE = "TARNWICK_AGENT_RECONNECT_DELAYS_MS";

const char* const USAGE =
    "Usage:\n"
    "  tarnwick-agent-cli list\n"
    "  tarnwick-agent-cli connect NAME [--ca-file FILE] [--mcp NAME=URL]... [--retry forever] [TRUST]\n"
    "  tarnwick-agent-cli connect --server URL [--workspace DIR] [--ca-file FILE] [--mcp NAME=URL]...\n"
    "                             [--retry forever] [TRUST]\n"
    "  tarnwick-agent-cli history --workspace DIR\n"
    "  tarnwick-agent-cli restore --workspace DIR [--force] ID\n"
    "  tarnwick-agent-cli --help\n"
    "  tarnwick-agent-cli --version\n"
    "\n"
    "list prints the workspaces of the settings file, one a line: name, server,\n"
    "folder, access level and whether a token is stored, separated by tabs.\n"
    "\n"
    "history lists the changes kept for the folder, newest first, one a line: id,\n"
    "time, kind (overwrite, delete, create), path and the size replaced, separated\n"
    "by tabs; \"not kept\" ends the line when the content replaced was not kept.\n"
    "Every write and delete the server makes keeps what it replaced; changes made\n"
    "by commands the server runs are not captured. restore brings back what the\n"
    "change ID replaced (a created file is removed), after keeping the current\n"
    "content as a change of its own; a file changed since is only restored with\n"
    "--force. Neither needs a connection.\n"
    "\n"
    "connect connects to the server and serves its requests inside the folder until\n"
    "interrupted. NAME takes the first workspace of that name from the settings file\n"
    "with its token; --server URL (ws:// or wss://) and --workspace DIR give them on\n"
    "the command line instead (URL: ws://HOST[:PORT][/PATH] or wss://...). A folder\n"
    "that does not exist ends the program at once; without a folder every request\n"
    "is refused. With NAME, every request is recorded where the window's activity\n"
    "viewer shows it (--activity-log DIR records elsewhere). --mcp passes an MCP server entry on to the server "
    "(repeat\n"
    "it for more); without it the settings file's entries are sent. --ca-file FILE\n"
    "(PEM, one or more certificates) trusts these authorities for a wss:// server\n"
    "besides the system's; the host name is checked as always. With NAME, the\n"
    "workspace's own CA file applies unless --ca-file is given.\n"
    "\n"
    "After a failure, connect reconnects 10 times, 7 s apart, then gives up (exit\n"
    "status 4); a certificate that is not trusted is not retried. --retry forever\n"
    "never gives up, for unattended use: after those 10, attempts follow 10 s\n"
    "apart, doubling up to 5 minutes, each delay varied by up to half of it, and\n"
    "an untrusted certificate is retried the same way.\n"
    "\n"
    "TRUST options of connect:\n"
    "  --access LEVEL        full (default), files (no commands) or read (reading\n"
    "                        only); ask needs a window and is refused here\n"
    "  --strict              resolve links: every path must really lead inside\n"
    "                        the folder\n"
    "  --activity-log DIR    append one JSON line per request to\n"
    "                        DIR/YYYY-MM-DD.jsonl\n"
    "  --sandbox-commands MODE\n"
    "                        writes: commands may write only in the folder and\n"
    "                        a temporary folder of their own; all: they may also\n"
    "                        read only there and in the system's folders\n"
    "  --no-network          commands may open no TCP connection and listen on\n"
    "                        no TCP port\n"
    "With NAME, the workspace's own access level and confinement apply unless\n"
    "these options say otherwise. Commands are confined by the kernel (Linux:\n"
    "Landlock); a confinement it cannot enforce is refused before connecting.\n"
    "\n"
    "The agent token is read from the environment variable TARNWICK_AGENT_TOKEN;\n"
    "with NAME it overrides the token stored for the workspace in the settings.\n"
    "\n"
    "Exit status: 0 interrupted (SIGINT, SIGTERM), or list, history or restore\n"
    "done; 1 failure before connecting, a folder that cannot be used or a change\n"
    "not restored; 2 usage error, no token, no such workspace or an unusable CA file;\n"
    "3 registration refused; 4 automatic reconnection gave up, or a certificate not\n"
    "trusted; 5 the secret store could not be read (worth retrying).\n";

void print_error(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

// The commands' temporary folder, removed when this run ends (through _Exit,
// which runs no destructors).
std::shared_ptr<const local_agent::CommandSandbox>& confined_commands() {
    static std::shared_ptr<const local_agent::CommandSandbox> held;
    return held;
}

[[noreturn]] void leave(int code) {
    if (const auto& commands = confined_commands()) commands->remove_temporary_folder();
    std::fflush(stdout);
    std::fflush(stderr);
    // A worker may still be busy with a request; ending here neither waits for
    // it nor destroys its running thread.
    std::_Exit(code);
}

const QString PROGRAM = QStringLiteral("tarnwick-agent-cli");

[[noreturn]] void usage_error(const std::string& problem) {
    command_line::usage_error(PROGRAM, QString::fromStdString(problem));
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
    std::optional<local_agent::CommandConfinement> sandbox_commands;
    bool no_network = false;
    bool retry_forever = false;
};

struct HistoryOptions {
    std::string workspace;
    std::string id;  // restore only
    bool force = false;
};

struct CommandLine {
    std::string command;
    ConnectOptions connect;
    HistoryOptions history;
};

local_agent::AccessLevel headless_level(std::string_view text) {
    const auto level = local_agent::parse_access_level(text);
    if (!level) usage_error("--access needs full, files or read");
    if (*level == local_agent::AccessLevel::ask) usage_error("--access ask needs someone to ask; use the window");
    return *level;
}

// A server is a ws:// or wss:// URL with a host; anything else (http://, a
// bare host:port) would only fail name resolution again and again.
bool is_server_url(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && (url.scheme() == QLatin1String("ws") || url.scheme() == QLatin1String("wss")) &&
           !url.host().isEmpty();
}

std::optional<std::string> single(const QCommandLineParser& parser, const QCommandLineOption& option) {
    if (!parser.isSet(option)) return std::nullopt;
    return command_line::single_value(parser, option, PROGRAM).toStdString();
}

// --help and --version end the program here; anything malformed is a usage error.
CommandLine parse_command_line(int argc, char** argv) {
    QCommandLineParser parser;
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption version(QStringLiteral("version"), QString());
    const QCommandLineOption server(QStringLiteral("server"), QString(), QStringLiteral("URL"));
    const QCommandLineOption workspace(QStringLiteral("workspace"), QString(), QStringLiteral("DIR"));
    const QCommandLineOption ca_file(QStringLiteral("ca-file"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption access(QStringLiteral("access"), QString(), QStringLiteral("LEVEL"));
    const QCommandLineOption strict(QStringLiteral("strict"), QString());
    const QCommandLineOption activity_log(QStringLiteral("activity-log"), QString(), QStringLiteral("DIR"));
    const QCommandLineOption mcp(QStringLiteral("mcp"), QString(), QStringLiteral("NAME=URL"));
    const QCommandLineOption sandbox_commands(QStringLiteral("sandbox-commands"), QString(), QStringLiteral("MODE"));
    const QCommandLineOption no_network(QStringLiteral("no-network"), QString());
    const QCommandLineOption force(QStringLiteral("force"), QString());
    const QCommandLineOption retry(QStringLiteral("retry"), QString(), QStringLiteral("MODE"));
    parser.addOptions({help, version, server, workspace, ca_file, access, strict, activity_log, mcp, sandbox_commands,
                       retry, no_network, force});
    command_line::parse(parser, command_line::arguments(argc, argv), PROGRAM);
    if (parser.isSet(help)) {
        std::fputs(USAGE, stdout);
        leave(EXIT_SUCCESS);
    }
    if (parser.isSet(version)) {
        std::printf("tarnwick-agent-cli %s\n", local_agent::version());
        leave(EXIT_SUCCESS);
    }

    CommandLine line;
    QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) usage_error("no command");
    line.command = positional.takeFirst().toStdString();
    const bool any_connect_option = parser.isSet(server) || parser.isSet(workspace) || parser.isSet(ca_file) ||
                                    parser.isSet(access) || parser.isSet(strict) || parser.isSet(activity_log) ||
                                    parser.isSet(mcp) || parser.isSet(sandbox_commands) || parser.isSet(no_network) ||
                                    parser.isSet(retry);
    if (line.command == "list") {
        if (!positional.isEmpty() || any_connect_option || parser.isSet(force)) usage_error("list takes no arguments");
        return line;
    }
    if (line.command == "history" || line.command == "restore") {
        const bool restoring = line.command == "restore";
        const bool other = parser.isSet(server) || parser.isSet(ca_file) || parser.isSet(access) ||
                           parser.isSet(strict) || parser.isSet(activity_log) || parser.isSet(mcp) ||
                           parser.isSet(sandbox_commands) || parser.isSet(no_network) || parser.isSet(retry) ||
                           (!restoring && parser.isSet(force));
        if (other) usage_error(line.command + " takes --workspace DIR" + (restoring ? " [--force] ID" : ""));
        const auto folder = single(parser, workspace);
        if (!folder || folder->empty()) usage_error(line.command + " needs --workspace DIR");
        line.history.workspace = *folder;
        if (restoring) {
            if (positional.size() != 1) usage_error("restore needs the ID of one change (history lists them)");
            line.history.id = positional.front().toStdString();
            line.history.force = parser.isSet(force);
        } else if (!positional.isEmpty()) {
            usage_error("unexpected argument " + positional.front().toStdString());
        }
        return line;
    }
    if (parser.isSet(force)) usage_error("--force belongs to restore");
    if (line.command != "connect") usage_error("unknown command " + line.command);

    ConnectOptions& options = line.connect;
    if (positional.size() > 1) usage_error("unexpected argument " + positional[1].toStdString());
    if (!positional.isEmpty()) options.name = positional.front().toStdString();
    options.server = single(parser, server);
    if (options.server && options.server->empty()) usage_error("--server needs a URL");
    if (options.server && !is_server_url(QString::fromStdString(*options.server))) {
        usage_error("--server needs a ws:// or wss:// URL, such as ws://127.0.0.1:8652/agent (not " + *options.server +
                    ")");
    }
    options.workspace = single(parser, workspace);
    options.ca_file = single(parser, ca_file);
    if (options.ca_file && options.ca_file->empty()) usage_error("--ca-file needs a file");
    if (const auto level = single(parser, access)) options.access = headless_level(*level);
    options.strict = parser.isSet(strict);
    options.activity_log = single(parser, activity_log);
    if (options.activity_log && options.activity_log->empty()) usage_error("--activity-log needs a folder");
    if (const auto mode = single(parser, sandbox_commands)) {
        options.sandbox_commands = local_agent::parse_command_confinement(*mode);
        if (!options.sandbox_commands || *options.sandbox_commands == local_agent::CommandConfinement::off) {
            usage_error("--sandbox-commands needs writes or all");
        }
    }
    options.no_network = parser.isSet(no_network);
    if (const auto mode = single(parser, retry)) {
        if (*mode != "forever") usage_error("--retry needs forever");
        options.retry_forever = true;
    }
    for (const QString& value : parser.values(mcp)) {
        const std::string entry = value.toStdString();
        const auto eq = entry.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) usage_error("--mcp needs NAME=URL");
        if (!options.mcp_servers) options.mcp_servers.emplace();
        options.mcp_servers->emplace_back(json::Object{{"name", entry.substr(0, eq)}, {"url", entry.substr(eq + 1)}});
    }
    if (options.name && (options.server || options.workspace)) {
        usage_error("a workspace NAME takes its server and folder from the settings file");
    }
    if (!options.name && !options.server) usage_error("connect needs a workspace NAME or --server URL");
    return line;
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

// The change history of a workspace folder, in the settings file's folder, as
// the desktop program keeps it.
std::string history_folder_of(const Settings& settings, const std::string& workspace) {
    const std::filesystem::path file(
        std::u8string(settings.store->CONFIG_FILE.begin(), settings.store->CONFIG_FILE.end()));
    const std::u8string folder = file.parent_path().u8string();
    return local_agent::history_folder(std::string(folder.begin(), folder.end()), workspace);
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

// What `list` and the service's user want to know of a token: whether one is
// stored, never what it is.
const char* token_column(const Settings& settings, std::size_t index, const json::Object& entry) {
    if (settings.store->token_state(index) == settings::ConfigStore::TokenState::unknown) {
        return "token unknown (secret store unreachable)";
    }
    return text_member(entry, "token").empty() ? "no token" : "token stored";
}

[[noreturn]] void run_list() {
    const Settings settings = load_settings();
    const json::Array& list = workspaces_of(settings.config);
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_object()) continue;
        const json::Object& object = list[i].as_object();
        // The level in force, which a setting not understood narrows.
        const local_agent::WorkspaceTrust trust = local_agent::read_workspace_trust(object);
        const std::string level = std::string(local_agent::access_level_name(trust.level)) +
                                  (trust.problems.empty() ? "" : " (invalid setting)");
        cli::write_line(QString::fromStdString(text_member(object, "name") + "\t" + text_member(object, "server") +
                                               "\t" + text_member(object, "workspace") + "\t" + level + "\t" +
                                               token_column(settings, i, object)));
    }
    leave(EXIT_SUCCESS);
}

// history and restore: the folder's change history, without a connection or
// the secret store. Paths were named by the server and are shown escaped.
[[noreturn]] void run_history(const std::string& command, const HistoryOptions& options) {
    auto sandbox = local_agent::Sandbox::create(options.workspace);
    if (!sandbox) {
        print_error("无法访问工作空间: " + sandbox.error().message);
        leave(EXIT_FAILURE_BEFORE_CONNECT);
    }
    auto config_path = settings::ConfigStore::_get_config_path();
    if (!config_path) {
        print_error(config_path.error().message);
        leave(EXIT_FAILURE_BEFORE_CONNECT);
    }
    const std::filesystem::path file(std::u8string(config_path->begin(), config_path->end()));
    const std::u8string data = file.parent_path().u8string();
    const std::string& folder = (*sandbox)->workspace;
    local_agent::ChangeHistory history(local_agent::history_folder(std::string(data.begin(), data.end()), folder),
                                       folder);
    if (command == "history") {
        for (const local_agent::ChangeRecord& r : local_agent::ChangeHistory::list(history.folder)) {
            std::string line = r.id + "\t" + r.time + "\t" + r.kind + "\t" +
                               local_agent::text::escape_controls(r.path) + "\t" + std::to_string(r.size);
            if (!r.kept) line += "\tnot kept";
            cli::write_line(QString::fromStdString(line));
        }
        leave(EXIT_SUCCESS);
    }
    const local_agent::RestoreOutcome outcome = history.restore(options.id, options.force);
    switch (outcome.status) {
        case local_agent::RestoreOutcome::Status::restored:
            cli::write_line(QString::fromStdString(
                "已还原 " + options.id +
                (outcome.change.empty() ? std::string() : " (还原前的内容: " + outcome.change + ")")));
            leave(EXIT_SUCCESS);
        case local_agent::RestoreOutcome::Status::changed_since:
            print_error(local_agent::text::escape_controls(outcome.message) + "; --force 仍然还原");
            leave(EXIT_FAILURE_BEFORE_CONNECT);
        case local_agent::RestoreOutcome::Status::failed:
            break;
    }
    print_error("无法还原 " + options.id + ": " + local_agent::text::escape_controls(outcome.message));
    leave(EXIT_FAILURE_BEFORE_CONNECT);
}

}  // namespace

int main(int argc, char** argv) {
    // Taken out of the environment at once, so no command run for the server
    // can inherit it or read it from this process.
    local_agent::protect_process_memory();
    std::string env_token = local_agent::take_secret_variable(TOKEN_VARIABLE);

    cli::use_utf8_console();
    const CommandLine parsed = parse_command_line(argc, argv);
    const std::string& command = parsed.command;
    const ConnectOptions& options = parsed.connect;
    if (command == "history" || command == "restore") run_history(command, parsed.history);

    connection::ControllerOptions controller_options;
    controller_options.surface = connection::Surface::console;
    controller_options.retry_forever = options.retry_forever;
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
    bool token_unknown = false;
    std::string activity_folder;
    if (options.name) {
        const json::Object* found = nullptr;
        const json::Array& list = workspaces_of(settings.config);
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].is_object() && text_member(list[i].as_object(), "name") == *options.name) {
                found = &list[i].as_object();
                token_unknown = settings.store->token_state(i) == settings::ConfigStore::TokenState::unknown;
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
        // The same record the window keeps, so its viewer shows what this run did.
        activity_folder = connection::activity_folder(settings.store->CONFIG_FILE, *found);
        if (!options.access) {
            if (trust.level == local_agent::AccessLevel::ask) {
                // Never fall back to more than the user chose.
                print_error("工作区的权限 \"ask\" 需要窗口确认; 用 --access 指定");
                leave(EXIT_USAGE);
            }
            level = trust.level;
        }
        // A member this version cannot read would give the strictest value;
        // told instead, as for the level, unless an option replaces it.
        for (const std::string& member : local_agent::read_command_sandbox(*found).unknown_members) {
            const bool sandbox_member = member == local_agent::COMMAND_SANDBOX_MEMBER;
            if (sandbox_member ? options.sandbox_commands.has_value() : options.no_network) continue;
            print_error("工作区的 " + member + " 值无法识别; 用 " +
                        (sandbox_member ? "--sandbox-commands" : "--no-network") + " 指定");
            leave(EXIT_USAGE);
        }
    } else {
        inputs = connection::attempt_inputs(json::Object{}, settings.config);
        inputs.server = *options.server;
        inputs.workspace = options.workspace.value_or(std::string());
    }
    if (options.ca_file) inputs.ca_file = *options.ca_file;
    if (options.strict) inputs.strict = true;
    if (options.sandbox_commands) inputs.commands.files = *options.sandbox_commands;
    if (options.no_network) inputs.commands.network = false;
    // A token given to this run overrides a stored one. From here on the
    // inputs hold the only copy this program keeps (retries need it).
    if (!env_token.empty()) inputs.token = env_token;
    local_agent::protocol::wipe(env_token);
    wipe_tokens(settings.config);
    if (options.mcp_servers) inputs.mcp_servers = *options.mcp_servers;

    if (inputs.token.empty() && token_unknown) {
        // Not the user's mistake and it may heal (a keyring not yet unlocked,
        // a session bus not yet up): its own status, which the service retries.
        print_error("tarnwick-agent-cli: the secret store could not be read, so the token of " + *options.name +
                    " is unknown (is the keyring running and unlocked?); or set " + TOKEN_VARIABLE);
        leave(EXIT_SECRET_STORE);
    }
    if (inputs.token.empty()) {
        print_error(std::string("请先填写 Agent Token: set ") + TOKEN_VARIABLE +
                    (options.name ? ", or save the workspace's token in the window's settings (tarnwick-agent-cli "
                                    "list shows which workspaces have one)"
                                  : ", or connect a workspace NAME whose token is saved in the settings"));
        leave(EXIT_USAGE);
    }
    // A folder that is named but cannot be served is refused now rather than
    // after registering, when every request would fail.
    if (!inputs.workspace.empty() && !QFileInfo(QString::fromStdString(inputs.workspace)).isDir()) {
        print_error("无法访问工作空间: " + inputs.workspace + " is not a folder");
        leave(EXIT_FAILURE_BEFORE_CONNECT);
    }
    connection::AttemptCheck check = connection::check_attempt(inputs);
    // A file that cannot be used is a mistake in the call, told before connecting.
    if (!inputs.ca_file.empty()) {
        if (auto tls = connection::tls_with_ca_file(inputs.ca_file); !tls) {
            print_error(tls.error().message);
            leave(EXIT_USAGE);
        }
    }
    if (check.problem == connection::AttemptProblem::unusable_folder ||
        check.problem == connection::AttemptProblem::unconfinable_commands) {
        print_error(check.message);
        leave(EXIT_FAILURE_BEFORE_CONNECT);
    }
    if (check.access.ops) confined_commands() = check.access.ops->commands();
    if (level != local_agent::AccessLevel::full) {
        check.access.policy = std::make_shared<local_agent::AccessPolicy>(level);
    }
    if (options.activity_log) activity_folder = *options.activity_log;
    if (!activity_folder.empty()) check.access.activity = std::make_shared<local_agent::ActivityLog>(activity_folder);
    if (check.access.sandbox) {
        const std::string& folder = check.access.sandbox->workspace;
        local_agent::keep_changes(
            check.access, std::make_shared<local_agent::ChangeHistory>(history_folder_of(settings, folder), folder,
                                                                       local_agent::history_limits(settings.config)));
    }

    cli::ConsoleView view;
    connection::ConnectionController controller(controller_options);
    controller.set_view(&view);

    // Where the window would wait for the user, the headless agent ends.
    QObject::connect(&controller, &connection::ConnectionController::registration_refused, &app,
                     [] { leave(EXIT_REFUSED); });
    QObject::connect(&controller, &connection::ConnectionController::reconnect_limit_reached, &app,
                     [] { leave(EXIT_GAVE_UP); });
    QObject::connect(&controller, &connection::ConnectionController::failure_not_retried, &app,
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
