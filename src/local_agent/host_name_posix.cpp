/*
 * Gives the host name as text, empty on failure; the last byte stays zero to terminate it.
 */
#include <unistd.h>

#include <climits>
#include <string>

#include "local_agent/protocol.h"
#include "local_agent/text.h"

namespace local_agent::protocol {

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return text::decode_utf8_lossy(name);
}

}  // namespace local_agent::protocol
