// The per-user Run key: a value named after the program whose data is the
// quoted path of the program, read by the shell at login.

#include <QSettings>

#include "desktop/autostart.h"

namespace desktop::autostart {

namespace {

const QString RUN_KEY = QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString VALUE_NAME = QStringLiteral("TarnwickLocalAgent");

}  // namespace

QString location() {
    return RUN_KEY + QLatin1Char('\\') + VALUE_NAME;
}

bool is_enabled() {
    return QSettings(RUN_KEY, QSettings::NativeFormat).contains(VALUE_NAME);
}

local_agent::Result<void> set_enabled(bool on, const QString& program) {
    QSettings run(RUN_KEY, QSettings::NativeFormat);
    if (on) {
        run.setValue(VALUE_NAME, QLatin1Char('"') + QString(program).replace(QLatin1Char('/'), QLatin1Char('\\')) +
                                     QLatin1Char('"'));
    } else {
        run.remove(VALUE_NAME);
    }
    run.sync();
    if (run.status() != QSettings::NoError) {
        return local_agent::make_error(local_agent::ErrorKind::io, "无法写入 " + location().toStdString());
    }
    return {};
}

}  // namespace desktop::autostart
