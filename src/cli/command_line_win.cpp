#include "cli/command_line.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

namespace command_line {

QStringList arguments(int argc, char** argv) {
    QStringList list;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        for (int i = 0; i < argc; ++i) list << QString::fromLocal8Bit(argv[i]);
        return list;
    }
    for (int i = 0; i < count; ++i) list << QString::fromWCharArray(wide[i]);
    LocalFree(wide);
    return list;
}

}  // namespace command_line
