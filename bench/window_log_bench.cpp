// The window under a long run of requests: resident memory before and after
// 20,000 requests from the reference server, and the time one resize of the
// window takes with the connection screen's log full, against the same resize
// with the 1,000 lines of the warm-up measured in the same run. Prints figures, no framework.
//   bench/run_window_log_bench.sh [build-dir]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "connection/connection_controller.h"
#include "desktop/agent_app.h"
#include "devserver/dev_server.h"

namespace {

namespace json = local_agent::json;

double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

template <class Done>
bool pump_until(Done done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

double resize_ms(QWidget* window, QSize to) {
    QElapsedTimer clock;
    clock.start();
    window->resize(to);
    QApplication::processEvents();
    window->repaint();
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QTemporaryDir appdata;
    qputenv("APPDATA", appdata.path().toLocal8Bit());
    const std::filesystem::path folder = std::filesystem::path(appdata.path().toStdString()) / "ws";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "a.txt") << "alpha\n";

    devserver::DevServer::Options options;
    options.token = "bench-token";
    devserver::DevServer server(options);
    if (!server.listen()) return 1;
    std::size_t results = 0;
    QObject::connect(&server, &devserver::DevServer::result_received, &server, [&](const json::Value&) { ++results; });

    const std::filesystem::path settings = std::filesystem::path(appdata.path().toStdString()) / "Tarnwick";
    std::filesystem::create_directories(settings);
    std::ofstream(settings / "workspaces.json")
        << R"({"workspaces": [{"name": "bench", "server": ")" << server.url().toString().toStdString()
        << R"(", "token": "bench-token", "workspace": ")" << folder.string() << R"("}]})";
    auto app = std::make_unique<desktop::AgentApp>((settings / "workspaces.json").string());
    app->root->show();
    app->_connect_workspace(0);
    if (!pump_until([&] { return app->controller->connected.load(); }, 10000)) {
        std::fprintf(stderr, "not connected\n");
        return 1;
    }
    const QSize small(680, 500);
    const QSize large(1000, 760);
    const auto serve = [&](int count) {
        const std::size_t wanted = results + static_cast<std::size_t>(count);
        for (int sent = 0; sent < count;) {
            for (int i = 0; i < 200 && sent < count; ++i, ++sent) {
                if (!server.send_exec(json::Object{{"action", "list_dir"}, {"path", "."}})) return false;
            }
            pump_until([&] { return results + 400 >= wanted - static_cast<std::size_t>(count - sent); }, 30000);
        }
        return pump_until([&] { return results >= wanted; }, 60000);
    };
    // Warm up: the first requests build caches and pools the rest reuse.
    if (!serve(500)) return 1;
    pump_until([] { return false; }, 300);
    // The first resize and paint fill the font caches; the baseline is the steady state.
    resize_ms(app->root, large);
    resize_ms(app->root, small);
    const double empty_resize = (resize_ms(app->root, large) + resize_ms(app->root, small)) / 2;
    const double before = resident_mb();
    const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
    QElapsedTimer clock;
    clock.start();
    if (!serve(requests)) return 1;
    const double serve_s = static_cast<double>(clock.elapsed()) / 1000.0;
    pump_until([] { return false; }, 300);
    const double after = resident_mb();
    double worst_resize = 0;
    for (int i = 0; i < 3; ++i) {
        worst_resize = std::max(worst_resize, resize_ms(app->root, large));
        worst_resize = std::max(worst_resize, resize_ms(app->root, small));
    }
    std::printf("requests                 %d in %.1f s\n", requests, serve_s);
    std::printf("log lines on screen      %d\n", app->log_text->document()->blockCount() - 1);
    std::printf("resident memory          %.1f MB before, %.1f MB after (+%.1f MB)\n", before, after, after - before);
    std::printf("resize, 1,000 log lines   %.1f ms (baseline)\n", empty_resize);
    std::printf("resize, 5,000 log lines   %.1f ms worst (%.1fx baseline)\n", worst_resize,
                worst_resize / empty_resize);
    std::fflush(stdout);
    app->end_process(0);
}
