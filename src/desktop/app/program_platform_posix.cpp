#include "desktop/app/program_platform.h"

namespace desktop_app {

void prepare_platform() {}

void attach_parent_console() {}

}  // namespace desktop_app
