#pragma once

namespace local_agent {

// The package's version text.
const char* version();

}  // namespace local_agent
