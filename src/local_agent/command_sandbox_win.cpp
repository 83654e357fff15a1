// Windows: commands are not confined yet (docs/ARCHITECTURE.md describes the
// design), so a workspace that asks for it is refused with the reason rather
// than served with commands that have the user's rights.

#include "local_agent/command_sandbox.h"

namespace local_agent {
namespace {

constexpr const char* REFUSAL =
    "无法启用命令隔离: Windows 版尚不能限制命令 (请把命令隔离设为 off 并允许联网, 或在 Linux 上运行)";

}  // namespace

KernelSupport probe_kernel() {
    return KernelSupport{0, REFUSAL};
}

namespace detail {

Result<void> check_kernel(const CommandSandboxSettings& settings, const KernelSupport&) {
    if (!settings.active()) return {};
    return make_error(ErrorKind::general, REFUSAL);
}

Result<void> prepare_confinement(const CommandSandboxSettings&, const std::string&, const std::string&,
                                 const KernelSupport&, process::ChildConfinement&, std::vector<std::string>&) {
    return make_error(ErrorKind::general, REFUSAL);
}

void release_confinement(process::ChildConfinement&) {}

Result<std::string> make_temporary_folder() {
    return make_error(ErrorKind::general, REFUSAL);
}

}  // namespace detail

}  // namespace local_agent
