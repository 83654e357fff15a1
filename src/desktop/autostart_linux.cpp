// The XDG autostart entry: a desktop entry file in the autostart folder of
// the user's configuration folder ($XDG_CONFIG_HOME, else ~/.config), which
// desktop sessions start at login.

#include <QDir>
#include <QFileInfo>

#include "desktop/autostart.h"

namespace desktop::autostart {

namespace {

QString config_home() {
    const QString configured = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The variable counts only when it holds an absolute path.
    if (!configured.isEmpty() && QDir::isAbsolutePath(configured)) return configured;
    return QDir::homePath() + QStringLiteral("/.config");
}

// The Exec key's quoting: the path in double quotes with the double quote,
// backquote, dollar and backslash escaped, and the file's own escaping of
// backslashes on top.
QString exec_value(const QString& program) {
    QString quoted;
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        quoted += c;
    }
    quoted.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    // A percent sign would start a field code.
    quoted.replace(QLatin1String("%"), QLatin1String("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

}  // namespace

QString location() {
    return config_home() + QStringLiteral("/autostart/tarnwick-agent.desktop");
}

bool is_enabled() {
    return QFileInfo::exists(location());
}

local_agent::Result<void> set_enabled(bool on, const QString& program) {
    const QString entry = QStringLiteral(
                              "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Tarnwick Local Agent\n"
                              "Exec=%1\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n")
                              .arg(exec_value(program));
    return write_or_remove(on, location(), entry);
}

}  // namespace desktop::autostart
