// A LaunchAgent: a property list in ~/Library/LaunchAgents that launchd reads
// at login and that runs the program once.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "desktop/autostart.h"

namespace desktop::autostart {

namespace {

QString xml_escaped(const QString& text) {
    return text.toHtmlEscaped();
}

}  // namespace

QString location() {
    return QDir::homePath() + QStringLiteral("/Library/LaunchAgents/com.tarnwick.agent.plist");
}

bool is_enabled() {
    return QFileInfo::exists(location());
}

local_agent::Result<void> set_enabled(bool on, const QString& program) {
    using local_agent::ErrorKind;
    using local_agent::make_error;
    const QString file = location();
    if (!on) {
        if (QFile::exists(file) && !QFile::remove(file)) {
            return make_error(ErrorKind::io, "无法删除 " + file.toStdString());
        }
        return {};
    }
    if (!QDir().mkpath(QFileInfo(file).absolutePath())) {
        return make_error(ErrorKind::io, "无法创建 " + QFileInfo(file).absolutePath().toStdString());
    }
    const QString plist = QStringLiteral(
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                              "<plist version=\"1.0\">\n<dict>\n"
                              "  <key>Label</key><string>com.tarnwick.agent</string>\n"
                              "  <key>ProgramArguments</key><array><string>%1</string></array>\n"
                              "  <key>RunAtLoad</key><true/>\n"
                              "</dict>\n</plist>\n")
                              .arg(xml_escaped(program));
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(plist.toUtf8()) < 0 || !out.commit()) {
        return make_error(ErrorKind::io, "无法写入 " + file.toStdString());
    }
    return {};
}

}  // namespace desktop::autostart
