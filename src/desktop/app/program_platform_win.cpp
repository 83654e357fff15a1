#include "desktop/app/program_platform.h"

#include <windows.h>

#include <cstdio>

#include <QByteArray>

namespace desktop_app {

namespace {

bool has_handle(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void prepare_platform() {
    // Qt's default GDI font engine crashes on a colour emoji font it cannot
    // map (Wine exposes the host's); DirectWrite draws it. Set here because
    // a user has no way to give the option to a program started from the
    // Start menu.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("windows:fontengine=directwrite"));
    }
}

void attach_parent_console() {
    const bool out = has_handle(STD_OUTPUT_HANDLE);
    const bool err = has_handle(STD_ERROR_HANDLE);
    if (out && err) return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    if (!out) (void)std::freopen("CONOUT$", "w", stdout);
    if (!err) (void)std::freopen("CONOUT$", "w", stderr);
}

}  // namespace desktop_app
