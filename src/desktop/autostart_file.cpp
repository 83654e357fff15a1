/*
 * Brings one registration file to the wanted state, gone or holding exactly the given text, and
 * reports a failed step as an io error that names the path.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "desktop/autostart.h"

namespace desktop::autostart {

local_agent::Result<void> write_or_remove(bool on, const QString& file, const QString& text) {
    using local_agent::ErrorKind;
    using local_agent::make_error;
    if (!on) {
        if (QFile::exists(file) && !QFile::remove(file)) {
            return make_error(ErrorKind::io, "无法删除 " + file.toStdString());
        }
        return {};
    }
    if (!QDir().mkpath(QFileInfo(file).absolutePath())) {
        return make_error(ErrorKind::io, "无法创建 " + QFileInfo(file).absolutePath().toStdString());
    }
    // QSaveFile writes to a temporary file and puts it in place of `file` only in commit(), so a
    // failed write leaves the earlier content.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(text.toUtf8()) < 0 || !out.commit()) {
        return make_error(ErrorKind::io, "无法写入 " + file.toStdString() + ": " + out.errorString().toStdString());
    }
    return {};
}

}  // namespace desktop::autostart
