// tarnwick-devserver: a reference server of the agent protocol, to run the
// agent end to end on one machine.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/command_line.h"
#include "devserver/console.h"
#include "devserver/console_runner.h"
#include "devserver/dev_server.h"
#include "devserver/tls.h"
#include "local_agent/protocol.h"
#include "local_agent/secret_environment.h"
#include "local_agent/version.h"

namespace {

// Writes by length, so a NUL inside the text does not cut it short. The flush matters when stdout
// is a pipe: it is then block-buffered, and a program waiting for the URL line would otherwise see
// nothing until the buffer fills.
void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Only reports; the caller chooses the exit code. main returns 2 for bad options or unreadable
// input files and 1 when the server cannot listen.
void fail(const QString& message) {
    const std::string text = "tarnwick-devserver: " + message.toStdString() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// Where the stdin thread hands its lines. The thread blocks in a read that
// cannot be interrupted, so it may outlive main's objects: it posts only
// while the target is set, and main clears it before tearing down.
struct LineSink {
    std::mutex mutex;
    devserver::ConsoleRunner* target = nullptr;
};

// Runs on its own thread. The shared_ptr is taken by value so the sink and its mutex stay alive
// even when main has already returned. End of input just ends this thread; nothing is posted for
// it and the event loop goes on.
void read_console(std::shared_ptr<LineSink> sink) {
    std::string line;
    while (std::getline(std::cin, line)) {
        // Taken after the blocking read, never during it, or main would hang on the mutex at exit.
        // It is held through the post below, so the runner cannot be torn down between the null
        // check and the call.
        const std::lock_guard lock(sink->mutex);
        if (!sink->target) return;
        // Queued, so handle_line runs in the event loop of the runner's thread and not on this
        // one. The lambda copies the line because the loop overwrites it with the next read.
        QMetaObject::invokeMethod(
            sink->target, [runner = sink->target, line] { runner->handle_line(line); }, Qt::QueuedConnection);
    }
}

// Failure is told by a non-empty error, not by the empty return value: a blank file also returns
// an empty string, with error untouched, and is caught by main's check for a missing token.
std::string read_token_file(const QString& path, QString& error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the token file ") + path + QStringLiteral(": ") + file.errorString();
        return {};
    }
    // Editors usually end a file with a newline; left in place it would become part of the token
    // and change every HMAC made with it.
    return file.readAll().trimmed().toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything could copy the environment.
    local_agent::protect_process_memory();
    std::string env_token = local_agent::take_secret_variable("TARNWICK_AGENT_TOKEN");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tarnwick-devserver"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(local_agent::version()));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromStdString(
        "A reference server of the agent protocol. It sends each agent a challenge, checks its hello\n"
        "(HMAC proof of the agent token, timestamp within 60 s, encrypted workspace path), answers\n"
        "\"registered\" or \"error\", and then sends the requests typed on its console to the most\n"
        "recently registered agent, printing each answer.\n"
        "\n"
        "The agent token comes from the environment variable TARNWICK_AGENT_TOKEN or from --token-file;\n"
        "it is never taken from the command line. The first line of output is the URL to give the agent.\n"
        "\n" +
        devserver::console_help()));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption port_option(QStringLiteral("port"),
                                         QStringLiteral("Port to listen on (default 8652); 0 picks a free one."),
                                         QStringLiteral("PORT"), QStringLiteral("8652"));
    const QCommandLineOption listen_option(QStringLiteral("listen"),
                                           QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                           QStringLiteral("ADDRESS"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption path_option(QStringLiteral("path"),
                                         QStringLiteral("URL path of the agents' endpoint (default /agent)."),
                                         QStringLiteral("PATH"), QStringLiteral("/agent"));
    const QCommandLineOption cert_option(QStringLiteral("cert"),
                                         QStringLiteral("PEM certificate (chain) for TLS; serves wss with --key."),
                                         QStringLiteral("FILE"));
    const QCommandLineOption key_option(QStringLiteral("key"), QStringLiteral("PEM private key for TLS."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption token_file_option(
        QStringLiteral("token-file"), QStringLiteral("File holding the agent token (instead of TARNWICK_AGENT_TOKEN)."),
        QStringLiteral("FILE"));
    const QCommandLineOption script_option(
        QStringLiteral("script"),
        QStringLiteral("Run the console lines of FILE, each after the previous answer, once an agent has "
                       "registered; exit when done."),
        QStringLiteral("FILE"));
    const QCommandLineOption agent_id_option(QStringLiteral("agent-id"),
                                             QStringLiteral("Agent id given at registration (default: random)."),
                                             QStringLiteral("ID"));
    const QCommandLineOption verbose_option(QStringLiteral("verbose"),
                                            QStringLiteral("Log every frame received and sent."));
    parser.addOptions({port_option, listen_option, path_option, cert_option, key_option, token_file_option,
                       script_option, agent_id_option, verbose_option});
    command_line::parse(parser, QCoreApplication::arguments(), QStringLiteral("tarnwick-devserver"));
    if (parser.isSet(QStringLiteral("help"))) parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version"))) parser.showVersion();

    devserver::DevServer::Options options;
    if (parser.isSet(token_file_option)) {
        QString error;
        local_agent::protocol::wipe(env_token);
        options.token = read_token_file(parser.value(token_file_option), error);
        if (!error.isEmpty()) {
            fail(error);
            return 2;
        }
    } else {
        options.token = std::move(env_token);
    }
    if (options.token.empty()) {
        fail(QStringLiteral("no agent token: set TARNWICK_AGENT_TOKEN or pass --token-file FILE"));
        return 2;
    }

    bool port_ok = false;
    const uint port = parser.value(port_option).toUInt(&port_ok);
    if (!port_ok || port > 65535) {
        fail(QStringLiteral("invalid port: ") + parser.value(port_option));
        return 2;
    }
    const QHostAddress address(parser.value(listen_option));
    if (address.isNull()) {
        fail(QStringLiteral("invalid listen address: ") + parser.value(listen_option));
        return 2;
    }
    if (parser.isSet(cert_option) != parser.isSet(key_option)) {
        fail(QStringLiteral("--cert and --key go together"));
        return 2;
    }
    if (parser.isSet(cert_option)) {
        auto tls = devserver::load_server_tls(parser.value(cert_option), parser.value(key_option));
        if (!tls) {
            fail(QString::fromStdString(tls.error().message));
            return 2;
        }
        options.tls = *tls;
    }
    std::vector<std::string> script;
    if (parser.isSet(script_option)) {
        QFile file(parser.value(script_option));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            fail(QStringLiteral("cannot read the script ") + file.fileName() + QStringLiteral(": ") +
                 file.errorString());
            return 2;
        }
        while (!file.atEnd()) {
            std::string line = file.readLine().toStdString();
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            script.push_back(std::move(line));
        }
    }
    options.path = parser.value(path_option);
    options.verbose = parser.isSet(verbose_option);
    options.agent_id = parser.value(agent_id_option);

    devserver::DevServer server(options);
    QObject::connect(&server, &devserver::DevServer::log_line, &server,
                     [](const QString& line) { print(line.toStdString() + "\n"); });
    if (!server.listen(address, static_cast<quint16>(port))) {
        fail(QStringLiteral("cannot listen on ") + address.toString() + QLatin1Char(':') + QString::number(port) +
             QStringLiteral(": ") + server.error_string());
        return 1;
    }
    print(server.url().toString().toStdString() + "\n");

    devserver::ConsoleRunner runner(server, print);
    QObject::connect(&runner, &devserver::ConsoleRunner::quit_requested, &app,
                     [](int code) { QCoreApplication::exit(code); });

    auto sink = std::make_shared<LineSink>();
    if (parser.isSet(script_option)) {
        print("waiting for an agent to run the script...\n");
        runner.run_script(std::move(script));
    } else {
        print("waiting for agents; type help for the console commands\n");
        sink->target = &runner;
        std::thread(read_console, sink).detach();
    }

    const int code = QCoreApplication::exec();
    {
        const std::lock_guard lock(sink->mutex);
        sink->target = nullptr;
    }
    return code;
}
