/*
 * Hands out the TARNWICK_VERSION macro as the program's version text.
 */
#include "version.h"

namespace local_agent {

const char* version() {
    return TARNWICK_VERSION;
}

}  // namespace local_agent
