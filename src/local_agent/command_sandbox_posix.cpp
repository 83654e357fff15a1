// Systems other than Linux and Windows: no confinement the agent can apply
// yet, so a workspace that asks for one is refused.

#include <cerrno>

#include "local_agent/command_sandbox.h"

namespace local_agent {

KernelSupport probe_kernel() {
    return KernelSupport{0, "此系统没有 Landlock"};
}

namespace detail {

Result<void> check_kernel(const CommandSandboxSettings& settings, const KernelSupport& kernel) {
    if (!settings.active()) return {};
    return make_error(ErrorKind::general, "无法启用命令隔离: " + kernel.reason);
}

Result<void> prepare_confinement(const CommandSandboxSettings&, const std::string&, const std::string&,
                                 const KernelSupport& kernel, process::ChildConfinement&, std::vector<std::string>&) {
    return make_error(ErrorKind::general, "无法启用命令隔离: " + kernel.reason);
}

void release_confinement(process::ChildConfinement&) {}

Result<std::string> make_temporary_folder() {
    return make_error(ErrorKind::general, "无法启用命令隔离: 此系统不支持");
}

}  // namespace detail

namespace process::detail {

int spawn_confined(const std::string&, const std::vector<std::string>&, const std::string&, const std::vector<int>&,
                   const ChildConfinement&, std::intptr_t&) {
    return -ENOSYS;
}

}  // namespace process::detail

}  // namespace local_agent
