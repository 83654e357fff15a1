#pragma once

// A small process runner for shell commands: one interpreter process, both
// output streams captured separately, a time limit. POSIX runs /bin/sh -c,
// Windows the command interpreter named by ComSpec.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local_agent/output_tail.h"

namespace local_agent::process {

struct ShellOutcome {
    enum class End {
        exited,     // the interpreter ended and both streams reached end-of-file
        timed_out,  // the limit passed first; the interpreter was ended
        cancelled,  // its Cancellation ended it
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

// Ends the commands run under it, from any thread. A command belongs to the
// connection it was run for: when that connection ends, whatever it started
// ends with it, even while the thread that started it is still waiting.
class Cancellation {
public:
    Cancellation() = default;
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    // Kills the whole group (POSIX process group, Windows job) of every command
    // running under it now and of every one started later.
    void cancel();
    bool cancelled() const;

    // For run_shell: a running command's group. enter kills it at once when
    // cancel came first; leave must come before the group's id may be reused
    // (the POSIX leader reaped, the Windows job closed).
    void enter(std::intptr_t group);
    void leave(std::intptr_t group);

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::vector<std::intptr_t> groups_;
};

// A confinement the command's process takes on itself before the interpreter
// starts, so that everything it starts inherits it (Linux: a Landlock rule set
// prepared once in the agent; see command_sandbox.h). The confined process has
// no controlling terminal and reads its standard input from the null device.
struct ChildConfinement {
    int ruleset_fd = -1;
    // Set in the command's environment, replacing the agent's values.
    std::vector<std::pair<std::string, std::string>> environment;
};

namespace detail {
// Kills a group entered into a Cancellation; per platform.
void kill_group(std::intptr_t group);
// Starts /bin/sh -c command confined (a group and a session of its own),
// stdout and stderr on the given descriptors. 0, the error number, or minus
// the error number when the confinement itself could not be applied.
int spawn_confined(const std::string& command, const std::string& working_dir, int out_fd, int err_fd,
                   const ChildConfinement& confinement, std::intptr_t& pid);
}  // namespace detail

// Runs command through the platform's interpreter in working_dir with the
// agent's environment and standard input. Waits until the interpreter has
// ended and both of its outputs are closed, or until limit (counted from just
// after the start; nullopt waits without end). On time-out the interpreter and
// the processes it started in its group (POSIX process group, Windows job) are
// killed and the call returns without waiting for the outputs. Never throws;
// safe to call from several threads at once. With cancel, the command is also
// ended (End::cancelled) when cancel.cancel() is called. With confinement,
// the command runs under it or not at all.
ShellOutcome run_shell(const std::string& command, const std::string& working_dir,
                       std::optional<std::chrono::nanoseconds> limit, Cancellation* cancel = nullptr,
                       const ChildConfinement* confinement = nullptr);

}  // namespace local_agent::process
