#include "local_agent/secret_environment.h"

#include <cstdlib>
#include <cstring>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <openssl/crypto.h>

namespace local_agent {

std::string take_secret_variable(const char* name) {
    char* value = std::getenv(name);
    if (value == nullptr) return std::string();
    std::string secret(value);
    // getenv points into the original block as long as nobody set the
    // variable since the start: that block is what the system shows.
    OPENSSL_cleanse(value, std::strlen(value));
    ::unsetenv(name);
    return secret;
}

void protect_process_memory() {
#ifdef __linux__
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace local_agent
