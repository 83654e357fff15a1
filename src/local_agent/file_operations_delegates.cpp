// Kept apart from file_operations.cpp so that a program using only the file
// operations does not pull in the search and command modules.

#include "local_agent/command.h"
#include "local_agent/command_sandbox.h"
#include "local_agent/file_operations.h"
#include "local_agent/search.h"

namespace local_agent {

Result<json::Value> FileOperations::search_files(const json::Value& pattern, const json::Value& path) const {
    return local_agent::search_files(*sandbox, pattern, path);
}

json::Value FileOperations::run_command(const json::Value& command, const json::Value& timeout,
                                        process::Cancellation* cancel) const {
    return local_agent::run_command(sandbox->workspace, command, timeout, cancel,
                                    options_.commands ? &options_.commands->child() : nullptr);
}

}  // namespace local_agent
