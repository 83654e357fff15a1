#pragma once

// Lexical path rules of the sandbox as pure functions over a path flavour, so
// the Windows rules are built and tested on every platform. Nothing here asks
// the file system anything.
//
// Windows: "\" and "/" both separate; "C:\x" and "\\server\share\x" are
// absolute; "\x" (rooted) and "D:x" (drive-relative) are not.
// POSIX: only "/" separates ("\" is an ordinary character); absolute means a
// leading "/".

#include <string>
#include <string_view>

namespace local_agent {

enum class PathFlavour { posix, windows };

PathFlavour native_flavour();

namespace path_rules {

// The flavour's own separator: '\\' on Windows, '/' on POSIX.
char separator(PathFlavour flavour);

bool is_absolute(std::string_view path, PathFlavour flavour);

// Purely textual: separators unified and runs collapsed (a network path's
// server-and-share part is kept as written), "." dropped, ".." removes the
// segment before it and is dropped right after a root, a trailing separator
// dropped except the one forming a root, "" becomes ".".
std::string normalise(std::string_view path, PathFlavour flavour);

// Appends a non-absolute path to an absolute base the way the platform joins
// paths, then normalises. On Windows a rooted "\x" keeps only the base's
// drive, and "D:x" naming another drive replaces the base and stays relative.
std::string join(std::string_view base, std::string_view relative, PathFlavour flavour);

// Resolves a path against the current folder (an absolute path) and
// normalises it. Unlike join, "D:x" on another drive than the current folder
// resolves to that drive's root, as Windows does without a per-drive folder.
std::string make_absolute(std::string_view path, std::string_view current_folder, PathFlavour flavour);

// True when a normalised absolute path is a root ("C:\", "\\server\share\", "/").
bool is_root(std::string_view normalised, PathFlavour flavour);

// Containment of a normalised path in a normalised workspace: equal to it or
// below it, compared exactly (letter case counts). A root workspace admits
// every path below it without doubling its separator.
bool is_within(std::string_view full, std::string_view workspace, PathFlavour flavour);

// True when the path names a system folder that is always refused: on Windows
// the Windows, Program Files and ProgramData folders of any drive (prefix
// match, any letter case); on POSIX a first segment such as "etc" or "usr".
bool is_forbidden(std::string_view full, PathFlavour flavour);

// True when Win32 would open something else than the normalised Windows path
// names, in a way that could leave the workspace or reach a refused folder:
// a segment of dots and spaces only (Win32 drops trailing dots and spaces, so
// ".. " becomes ".."), and a segment with an 8.3 short-name tilde ("~" and a
// digit or letter) right below a root ("C:\PROGRA~1" is "C:\Program Files").
// Always false for POSIX.
bool has_win32_alias(std::string_view full, PathFlavour flavour);

}  // namespace path_rules
}  // namespace local_agent
