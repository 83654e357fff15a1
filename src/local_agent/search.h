#pragma once

// Content search over the workspace's files.

#include "local_agent/json.h"
#include "local_agent/result.h"
#include "local_agent/sandbox.h"

namespace local_agent {

Result<json::Value> search_files(const Sandbox& sandbox, const json::Value& pattern, const json::Value& path);

}  // namespace local_agent
