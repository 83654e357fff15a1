#pragma once

// A small process runner for shell commands: one interpreter process, both
// output streams captured separately, a time limit. POSIX runs /bin/sh -c,
// Windows the command interpreter named by ComSpec.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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

    // Whatever waits on something else (a question to the user) is woken by
    // cancel through `wake`, on the cancelling thread; called at once when
    // cancel came first. The id is for remove_waker.
    std::uint64_t add_waker(std::function<void()> wake);
    void remove_waker(std::uint64_t id);

    // For run_shell: what holds every process a command started (POSIX: the
    // control pipe of its keeper; Windows: its job), kept from the command's
    // start to the connection's end, so background jobs and daemons it left
    // behind end with the connection. Ended at once when cancel came first;
    // released (which also ends them) when this is destroyed.
    void adopt(std::intptr_t keeper);

    ~Cancellation();

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::vector<std::intptr_t> groups_;
    std::vector<std::intptr_t> keepers_;
    std::uint64_t next_waker_ = 0;
    std::map<std::uint64_t, std::function<void()>> wakers_;
};

// The stop of the request the calling thread serves: set by the connection's
// executor around each request, so loops deep inside the operations (a search
// between files, a read between chunks, a question to the user) can obey it
// without a parameter in every signature.
class StopScope {
public:
    explicit StopScope(Cancellation* stop);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    Cancellation* previous_;
};
// nullptr outside a request.
Cancellation* current_stop();
// The connection this request came on has ended.
bool stop_requested();

namespace detail {
// Kills a group entered into a Cancellation; per platform.
void kill_group(std::intptr_t group);
// An adopted keeper: end all it holds and let go of it; let go of it (which
// ends what it holds, too); has it nothing left to hold.
void end_keeper(std::intptr_t keeper);
void release_keeper(std::intptr_t keeper);
bool keeper_done(std::intptr_t keeper);
}  // namespace detail

// Runs command through the platform's interpreter in working_dir with the
// agent's environment and standard input. Waits until the interpreter has
// ended and both of its outputs are closed, or until limit (counted from just
// after the start; nullopt waits without end). On time-out the interpreter and
// the processes it started in its group (POSIX process group, Windows job) are
// killed and the call returns without waiting for the outputs. Never throws;
// safe to call from several threads at once. With cancel, the command is also
// ended (End::cancelled) when cancel.cancel() is called.
ShellOutcome run_shell(const std::string& command, const std::string& working_dir,
                       std::optional<std::chrono::nanoseconds> limit, Cancellation* cancel = nullptr);

}  // namespace local_agent::process
