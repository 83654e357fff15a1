#pragma once

// The console as the headless agent needs it on each platform.

#include <string>
#include <vector>

namespace cli {

// The arguments after the program name, as UTF-8 (Windows hands a program
// its arguments in the ANSI code page, which cannot hold every folder name).
std::vector<std::string> program_arguments(int argc, char** argv);

// Output is UTF-8: a Windows console shows it as such.
void use_utf8_console();

}  // namespace cli
