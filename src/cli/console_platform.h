#pragma once

// The console as the headless agent needs it on each platform.

namespace cli {

// Output is UTF-8: a Windows console shows it as such.
void use_utf8_console();

}  // namespace cli
