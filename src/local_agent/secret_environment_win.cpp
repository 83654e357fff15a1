#include "local_agent/secret_environment.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

namespace local_agent {

std::string take_secret_variable(const char* name) {
    const DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
    if (size == 0) return std::string();
    std::vector<char> buffer(size);
    const DWORD n = GetEnvironmentVariableA(name, buffer.data(), size);
    std::string secret(buffer.data(), n < size ? n : 0);
    OPENSSL_cleanse(buffer.data(), buffer.size());
    // The C runtime keeps a copy of its own beside the process's block.
    if (char* value = std::getenv(name)) OPENSSL_cleanse(value, std::strlen(value));
    _putenv_s(name, "");
    SetEnvironmentVariableA(name, nullptr);
    return secret;
}

// Windows keeps other users' processes out by the process's security
// descriptor already; a same-user process may still read its memory.
void protect_process_memory() {}

}  // namespace local_agent
