#include <windows.h>

#include <iterator>
#include <string>

#include "local_agent/protocol.h"

namespace local_agent::protocol {

// The DNS host name, as the network knows the machine (not the NetBIOS name).
std::string host_name() {
    wchar_t name[256] = {};
    DWORD size = static_cast<DWORD>(std::size(name));
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size)) return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), out.data(), bytes, nullptr, nullptr);
    return out;
}

}  // namespace local_agent::protocol
