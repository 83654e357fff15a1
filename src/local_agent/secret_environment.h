#pragma once

// Keeping a secret that arrives in the environment away from everything this
// process starts and from other processes of the same user.

#include <string>

namespace local_agent {

// Returns the variable's value (empty when unset) and takes it out of the
// environment: the value's bytes in the block the process started with (the
// one the system shows other processes, e.g. /proc/PID/environ) are
// overwritten in place, and the variable is removed, so no child inherits it.
// Call at the start of main, before any thread or copy of the environment.
std::string take_secret_variable(const char* name);

// Keeps this process's memory out of core files and out of reach of other
// processes of the same user (Linux: not dumpable, which also closes
// /proc/PID/environ and /proc/PID/mem to them). Where the platform has no
// such switch, nothing happens.
void protect_process_memory();

}  // namespace local_agent
