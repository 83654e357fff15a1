// The desktop program: works out the settings file, builds the application
// and runs it until the window is closed, then ends.

#include <cstring>
#include <iostream>

#include <QApplication>

#include "desktop/agent_app.h"
#include "desktop/app/program_platform.h"
#include "desktop/qt_translations.h"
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
        if (std::strcmp(argv[i], "--help") == 0) {
            desktop_app::attach_parent_console();
            std::cout << "Usage: tarnwick-agent [--version | --help]\n"
                         "Opens the window; the workspaces are kept in the settings file.\n"
                      << std::flush;
            return 0;
        }
    }
    desktop_app::prepare_platform();
    QApplication application(argc, argv);
    desktop::install_qt_translations();
    // Lets a Wayland desktop match the window to the installed desktop entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("tarnwick-agent"));
    local_agent::Result<std::string> config_file = settings::ConfigStore::_get_config_path();
    if (!config_file) {
        std::cerr << config_file.error().message << std::endl;
        return 1;
    }
    desktop::AgentApp app(config_file.value());
    app.auto_connect();
    // Ends here: a worker may still be busy with a request when the window goes.
    app.end_process(app.run());
}
