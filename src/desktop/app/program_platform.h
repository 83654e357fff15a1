#pragma once

// What the window program does differently per platform before its
// application object exists.

namespace desktop_app {

// Platform settings the program makes itself, unless the user made them.
void prepare_platform();

// Lets --version and --help reach the console the program was started from:
// a Windows GUI program has no console of its own. Standard output that
// already goes somewhere (a pipe, a file) is left alone.
void attach_parent_console();

}  // namespace desktop_app
