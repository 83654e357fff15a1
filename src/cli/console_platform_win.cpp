#include "cli/console_platform.h"

#include <windows.h>

namespace cli {

void use_utf8_console() {
    SetConsoleOutputCP(CP_UTF8);
}

}  // namespace cli
