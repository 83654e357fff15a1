#include "cli/console_platform.h"

namespace cli {

void use_utf8_console() {}

}  // namespace cli
