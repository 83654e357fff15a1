#pragma once

// A small process runner for shell commands: one interpreter process, both
// output streams captured separately, a time limit. POSIX runs /bin/sh -c,
// Windows the command interpreter named by ComSpec.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "local_agent/output_tail.h"

namespace local_agent::process {

struct ShellOutcome {
    enum class End {
        exited,     // the interpreter ended and both streams reached end-of-file
        timed_out,  // the limit passed first; the interpreter was ended
        failed,     // it could not be run; error holds why
    };
    End end = End::failed;
    // Exit status; 128 + n for an interpreter ended by signal n (POSIX).
    std::int64_t exit_code = -1;
    // The newest bytes of each stream, enough for what the record keeps.
    OutputTail out{STDOUT_KEEP};
    OutputTail err{STDERR_KEEP};
    std::string error;
};

// Runs command through the platform's interpreter in working_dir with the
// agent's environment and standard input. Waits until the interpreter has
// ended and both of its outputs are closed, or until limit (counted from just
// after the start; nullopt waits without end). On time-out the interpreter and
// the processes it started in its group (POSIX process group, Windows job) are
// killed and the call returns without waiting for the outputs. Never throws;
// safe to call from several threads at once.
ShellOutcome run_shell(const std::string& command, const std::string& working_dir,
                       std::optional<std::chrono::nanoseconds> limit);

}  // namespace local_agent::process
