#include "cli/console_platform.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <QString>

namespace cli {

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
    std::vector<std::string> out;
    for (int i = 1; i < count; ++i) out.push_back(QString::fromWCharArray(wide[i]).toStdString());
    LocalFree(wide);
    return out;
}

void use_utf8_console() {
    SetConsoleOutputCP(CP_UTF8);
}

}  // namespace cli
