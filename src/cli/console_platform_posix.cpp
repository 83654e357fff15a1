#include "cli/console_platform.h"

namespace cli {

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

void use_utf8_console() {}

}  // namespace cli
