// The desktop program as its main() runs it, with its window worked from
// standard input instead of by a person, one command a line:
//   connect N   presses the connect button of card N (from 0)
//   close       closes the window, as its close control does

#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <iostream>
#include <vector>

#include "desktop/agent_app.h"
#include "settings/config_store.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    auto config_file = settings::ConfigStore::_get_config_path();
    if (!config_file) {
        std::cerr << config_file.error().message << std::endl;
        return 1;
    }
    desktop::AgentApp app(config_file.value());

    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly)) return 1;
    QSocketNotifier notifier(fileno(stdin), QSocketNotifier::Read);
    std::function<void(const QByteArray&)> handle = [&](const QByteArray& line) {
        // The connect buttons wait for the tokens, as a person would.
        if (line.startsWith("connect ") && app.store.loading()) {
            QTimer::singleShot(20, &application, [&handle, line] { handle(line); });
            return;
        }
        if (line.startsWith("connect ") && app.workspace_frame) {
            const int index = line.mid(8).toInt();
            std::vector<QPushButton*> buttons;
            for (QPushButton* button : app.workspace_frame->findChildren<QPushButton*>()) {
                if (button->isVisible() && button->text() == QStringLiteral("🔌 连接")) buttons.push_back(button);
            }
            if (index >= 0 && index < static_cast<int>(buttons.size()))
                buttons[static_cast<std::size_t>(index)]->click();
        } else if (line == "close" && app.root) {
            app.root->close();
        }
    };
    QObject::connect(&notifier, &QSocketNotifier::activated, &application, [&] {
        // Lines written while the program was still starting arrive together,
        // and the buffered reader takes them all at once: handle every one.
        do {
            const QByteArray line = input.readLine().trimmed();
            if (line.isEmpty()) {
                if (input.atEnd()) notifier.setEnabled(false);
                return;
            }
            handle(line);
        } while (input.canReadLine());
    });

    app.end_process(app.run());
}
