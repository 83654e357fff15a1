/*
 * Passes console control events on to Qt: the handler runs on a system thread, so it only queues
 * the emission of requested for the thread the object lives in.
 */
#include "cli/shutdown_signals.h"

#include <QMetaObject>

#include <windows.h>

namespace cli {

namespace {

ShutdownSignals* instance = nullptr;

// Runs on a thread the system creates for the event.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            if (instance != nullptr) {
                QMetaObject::invokeMethod(
                    instance, [] { Q_EMIT instance->requested(); }, Qt::QueuedConnection);
            }
            // For Ctrl+C, TRUE stops the search for handlers, so the default one does not end the
            // process.
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

ShutdownSignals::ShutdownSignals(QObject* parent) : QObject(parent) {
    instance = this;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

ShutdownSignals::~ShutdownSignals() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    instance = nullptr;
}

}  // namespace cli
