// The desktop program: works out the settings file, builds the application
// and runs it until the window is closed, then ends.

#include <cstring>
#include <iostream>

#include <QApplication>

#include "desktop/agent_app.h"
#include "desktop/app/program_platform.h"
#include "desktop/qt_translations.h"
#include "desktop/single_instance.h"
#include "local_agent/protocol.h"
#include "local_agent/secret_environment.h"
#include "local_agent/version.h"
#include "settings/config_store.h"

int main(int argc, char** argv) {
    // The window takes its tokens from the secret store; one left in the
    // environment for the headless agent must not reach the commands it runs.
    local_agent::protect_process_memory();
    std::string unused = local_agent::take_secret_variable("TARNWICK_AGENT_TOKEN");
    local_agent::protocol::wipe(unused);
    // Before the application, so it needs no display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            desktop_app::attach_parent_console();
            std::cout << "tarnwick-agent " << local_agent::version() << std::endl;
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            desktop_app::attach_parent_console();
            std::cout << "用法: tarnwick-agent [选项]\n"
                         "Tarnwick Local Agent 的桌面程序：管理工作区，连接服务器。\n"
                         "每个用户只运行一个：再次启动会把已运行的窗口调到前面。\n"
                         "\n"
                         "选项:\n"
                         "  -h, --help     显示本帮助并退出\n"
                         "  --version      显示版本并退出\n"
                         "\n"
                         "无窗口的代理见 tarnwick-agent-cli --help。"
                      << std::endl;
            return 0;
        }
    }
    desktop_app::prepare_platform();
    QApplication application(argc, argv);
    // The program speaks Chinese whatever the system's language: dates,
    // numbers and Qt's own texts too.
    QLocale::setDefault(desktop::program_locale());
    desktop::install_qt_translations();
    // Lets a Wayland desktop match the window to the installed desktop entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("tarnwick-agent"));
    local_agent::Result<std::string> config_file = settings::ConfigStore::_get_config_path();
    if (!config_file) {
        std::cerr << config_file.error().message << std::endl;
        return 1;
    }
    // A second copy would overwrite the first one's settings: it shows the first window instead.
    desktop::SingleInstance instance(QString::fromStdString(config_file.value()));
    desktop::AgentApp* shown = nullptr;
    if (!instance.claim([&shown] {
            if (shown != nullptr) shown->show_window();
        })) {
        std::cout << "Tarnwick Local Agent 已在运行，已切换到它的窗口。" << std::endl;
        return 0;
    }
    desktop::AgentApp app(config_file.value());
    shown = &app;
    app.root->show();
    app.report_load_problems();
    app.auto_connect();
    // Ends here: a worker may still be busy with a request when the window goes.
    app.end_process(app.run());
}
