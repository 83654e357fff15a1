#pragma once

// Starting the program when the user logs in. One file per platform carries
// the implementation: autostart_linux.cpp (an XDG autostart entry),
// autostart_windows.cpp (the per-user Run key), autostart_macos.cpp (a
// LaunchAgent); CMake compiles the one of the target platform.

#include <QString>

#include "local_agent/result.h"

namespace desktop::autostart {

// Registers `program` (an absolute path) to start at login, or removes the
// registration; removing one that is not there succeeds.
local_agent::Result<void> set_enabled(bool on, const QString& program);
// Whether a registration is there now.
bool is_enabled();
// Where the registration lives, for messages: a file or a registry value.
QString location();

// For the platforms whose registration is one file (Linux, macOS;
// autostart_file.cpp): writes `file` whole with `text`, or removes it.
local_agent::Result<void> write_or_remove(bool on, const QString& file, const QString& text);

}  // namespace desktop::autostart
