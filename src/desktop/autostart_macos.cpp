// A LaunchAgent: a property list in ~/Library/LaunchAgents that launchd reads
// at login and that runs the program once.

#include <QDir>
#include <QFileInfo>

#include "desktop/autostart.h"

namespace desktop::autostart {

namespace {

// The path goes inside an XML string element, where a raw ampersand or angle bracket would break
// the property list: /Apps/A&B becomes /Apps/A&amp;B.
QString xml_escaped(const QString& text) {
    return text.toHtmlEscaped();
}

}  // namespace

QString location() {
    return QDir::homePath() + QStringLiteral("/Library/LaunchAgents/com.tarnwick.agent.plist");
}

// Only the file's presence counts; the program path written in it is not compared.
bool is_enabled() {
    return QFileInfo::exists(location());
}

// The text is built even when `on` is false, and write_or_remove then ignores it. The placeholder
// is filled in a single pass, so a percent sign in the path stays as it is.
local_agent::Result<void> set_enabled(bool on, const QString& program) {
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
    return write_or_remove(on, location(), plist);
}

}  // namespace desktop::autostart
