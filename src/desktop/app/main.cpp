// The desktop program: works out the settings file, builds the application
// and runs it until the window is closed, then ends.

#include <iostream>

#include <QApplication>

#include "desktop/agent_app.h"
#include "desktop/qt_translations.h"
#include "settings/config_store.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    desktop::install_qt_translations();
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
