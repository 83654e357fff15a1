#pragma once

// Shell commands run for the server in the workspace folder.

#include <string>
#include <string_view>

#include "local_agent/json.h"
#include "local_agent/process.h"

namespace local_agent {

// Runs command through the system's command interpreter in workspace and
// returns the record {"stdout", "stderr", "exit_code"} in that order: the last
// 5000 code points of standard output, the last 2000 of standard error and the
// interpreter's exit status. timeout is in seconds (whole or fractional), null
// for no limit; a passed limit gives "命令超时 ({timeout}s)". Never fails: any
// failure is reported in "stderr" with "exit_code" -1. Blocks until the command
// has ended and both of its outputs are closed, or until the limit.
// With cancel, the command ends when cancel does; the record then says so.
// With confinement, the command runs under it or not at all.
json::Value run_command(const std::string& workspace, const json::Value& command, const json::Value& timeout,
                        process::Cancellation* cancel = nullptr,
                        const process::ChildConfinement* confinement = nullptr);

// Command output bytes as text: UTF-8 when valid (a byte-order mark stays),
// else GBK when valid, else UTF-8 with U+FFFD for invalid sequences. (The
// operation's own name starts with an underscore, which is reserved at
// namespace scope in C++.)
std::string decode_output(std::string_view raw);

}  // namespace local_agent
