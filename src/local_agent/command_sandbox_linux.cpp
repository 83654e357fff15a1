// Landlock: the rule set is built once per connection in the agent; each
// command's process restricts itself with it between fork and exec, so the
// interpreter and everything it starts are confined and cannot lift it.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "local_agent/command_sandbox.h"

extern char** environ;

namespace local_agent {
namespace {

// Debian 12's headers know only the first two versions of the interface, so
// its constants and structures are spelt out here (values from the kernel's
// user-space interface, which never changes them).
#ifndef SYS_landlock_create_ruleset
constexpr long SYS_landlock_create_ruleset = 444;
constexpr long SYS_landlock_add_rule = 445;
constexpr long SYS_landlock_restrict_self = 446;
#endif
#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned CLOSE_RANGE_CLOEXEC = 1U << 2;
#endif
#ifndef SYS_close_range
constexpr long SYS_close_range = 436;
#endif

constexpr std::uint32_t CREATE_RULESET_VERSION = 1U << 0;
constexpr int RULE_PATH_BENEATH = 1;

struct Right {
    std::uint64_t bit;
    int abi;  // the first version that knows it
    const char* name;
};

constexpr std::uint64_t FS_EXECUTE = 1ULL << 0;
constexpr std::uint64_t FS_WRITE_FILE = 1ULL << 1;
constexpr std::uint64_t FS_READ_FILE = 1ULL << 2;
constexpr std::uint64_t FS_READ_DIR = 1ULL << 3;
constexpr std::uint64_t FS_TRUNCATE = 1ULL << 14;
constexpr std::uint64_t FS_IOCTL_DEV = 1ULL << 15;
constexpr std::uint64_t NET_BIND_TCP = 1ULL << 0;
constexpr std::uint64_t NET_CONNECT_TCP = 1ULL << 1;
constexpr std::uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0;
constexpr std::uint64_t SCOPE_SIGNAL = 1ULL << 1;

constexpr Right WRITE_RIGHTS[] = {
    {FS_WRITE_FILE, 1, "write_file"}, {1ULL << 4, 1, "remove_dir"}, {1ULL << 5, 1, "remove_file"},
    {1ULL << 6, 1, "make_char"},      {1ULL << 7, 1, "make_dir"},   {1ULL << 8, 1, "make_reg"},
    {1ULL << 9, 1, "make_sock"},      {1ULL << 10, 1, "make_fifo"}, {1ULL << 11, 1, "make_block"},
    {1ULL << 12, 1, "make_sym"},      {1ULL << 13, 2, "refer"},     {FS_TRUNCATE, 3, "truncate"},
    {FS_IOCTL_DEV, 5, "ioctl_dev"},
};
constexpr Right READ_RIGHTS[] = {
    {FS_EXECUTE, 1, "execute"},
    {FS_READ_FILE, 1, "read_file"},
    {FS_READ_DIR, 1, "read_dir"},
};
constexpr Right NET_RIGHTS[] = {{NET_BIND_TCP, 4, "tcp_bind"}, {NET_CONNECT_TCP, 4, "tcp_connect"}};
constexpr Right SCOPES[] = {{SCOPE_ABSTRACT_UNIX_SOCKET, 6, "scope_abstract_unix_socket"},
                            {SCOPE_SIGNAL, 6, "scope_signal"}};

// The versions that made a setting enforceable whole.
constexpr int FILES_ABI = 3;  // truncate(2) outside the folder is refused only from here on
constexpr int NETWORK_ABI = 4;

struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

// Folders whose files commands may read and run under "all": the system's
// programs and libraries, its settings, and the kernel's views of processes
// and devices (other processes' private files there stay out of reach, as the
// confinement also keeps commands from tracing anything outside it).
constexpr const char* SYSTEM_FOLDERS[] = {"/usr",    "/bin", "/sbin", "/lib",  "/lib32", "/lib64",
                                          "/libx32", "/etc", "/opt",  "/proc", "/sys"};
// Devices programs open by name; everything else under /dev stays closed.
constexpr const char* DEVICES[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"};

template <std::size_t N>
std::uint64_t rights_at(const Right (&table)[N], int abi, std::vector<std::string>* names) {
    std::uint64_t bits = 0;
    for (const Right& right : table) {
        if (right.abi > abi) continue;
        bits |= right.bit;
        if (names != nullptr) names->emplace_back(right.name);
    }
    return bits;
}

std::string error_text(int error) {
    return std::generic_category().message(error);
}

Error failure(const std::string& text) {
    return make_error(ErrorKind::general, text);
}

// Adds a rule for `path`; a path this system lacks is skipped.
Result<void> allow(int ruleset, const char* path, std::uint64_t rights, bool required) {
    const int fd = ::open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) {
        if (!required && errno == ENOENT) return {};
        return failure(std::string("无法启用命令隔离: 打不开 ") + path + ": " + error_text(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
        // A rule on a file may only carry the rights a file has.
        rights &= FS_EXECUTE | FS_WRITE_FILE | FS_READ_FILE | FS_TRUNCATE | FS_IOCTL_DEV;
    }
    PathBeneathAttr rule{rights, fd};
    const long rc = rights == 0 ? 0 : ::syscall(SYS_landlock_add_rule, ruleset, RULE_PATH_BENEATH, &rule, 0);
    const int error = errno;
    ::close(fd);
    if (rc != 0) return failure(std::string("无法启用命令隔离: 规则 ") + path + ": " + error_text(error));
    return {};
}

}  // namespace

KernelSupport probe_kernel() {
    KernelSupport kernel;
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, CREATE_RULESET_VERSION);
    if (abi > 0) {
        kernel.abi = static_cast<int>(abi);
    } else if (errno == EOPNOTSUPP) {
        kernel.reason = "内核有 Landlock, 但启动时未启用 (lsm= 启动参数)";
    } else if (errno == ENOSYS) {
        kernel.reason = "内核不支持 Landlock (需要 Linux 5.13 及以上, 并编入 Landlock)";
    } else {
        kernel.reason = "询问 Landlock 版本失败: " + error_text(errno);
    }
    return kernel;
}

namespace detail {

Result<void> check_kernel(const CommandSandboxSettings& settings, const KernelSupport& kernel) {
    if (!settings.active()) return {};
    const std::string version = std::to_string(kernel.abi);
    if (kernel.abi <= 0) {
        return failure("无法启用命令隔离: " +
                       (kernel.reason.empty() ? std::string("内核没有 Landlock") : kernel.reason));
    }
    if (settings.files != CommandConfinement::off && kernel.abi < FILES_ABI) {
        return failure("无法启用命令隔离: 内核的 Landlock 为第 " + version + " 版, 阻止截断工作空间外的文件需要第 " +
                       std::to_string(FILES_ABI) + " 版 (Linux 6.2)");
    }
    if (!settings.network && kernel.abi < NETWORK_ABI) {
        return failure("无法禁止命令联网: 内核的 Landlock 为第 " + version + " 版, TCP 规则需要第 " +
                       std::to_string(NETWORK_ABI) + " 版 (Linux 6.7)");
    }
    return {};
}

Result<void> prepare_confinement(const CommandSandboxSettings& settings, const std::string& workspace,
                                 const std::string& temporary_folder, const KernelSupport& kernel,
                                 process::ChildConfinement& child, std::vector<std::string>& restricted) {
    const int abi = kernel.abi;
    RulesetAttr attr{};
    std::uint64_t writes = 0;
    std::uint64_t reads = 0;
    if (settings.files != CommandConfinement::off) {
        writes = rights_at(WRITE_RIGHTS, abi, &restricted);
        if (settings.files == CommandConfinement::all) reads = rights_at(READ_RIGHTS, abi, &restricted);
    }
    attr.handled_access_fs = writes | reads;
    if (!settings.network) attr.handled_access_net = rights_at(NET_RIGHTS, abi, &restricted);
    attr.scoped = rights_at(SCOPES, abi, &restricted);
    // A kernel older than a member reads only the members it knows.
    const std::size_t size = abi >= 6   ? sizeof(RulesetAttr)
                             : abi >= 4 ? 2 * sizeof(std::uint64_t)
                                        : sizeof(std::uint64_t);
    const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
    if (ruleset < 0) return failure("无法启用命令隔离: 创建 Landlock 规则集失败: " + error_text(errno));
    child.ruleset_fd = static_cast<int>(ruleset);
    if (attr.handled_access_fs == 0) return {};

    const std::uint64_t everything = attr.handled_access_fs;
    for (const std::string& folder : {workspace, temporary_folder}) {
        if (auto added = allow(child.ruleset_fd, folder.c_str(), everything, true); !added) return added;
    }
    for (const char* device : DEVICES) {
        const std::uint64_t use = (reads & FS_READ_FILE) | FS_WRITE_FILE | (writes & FS_TRUNCATE);
        if (auto added = allow(child.ruleset_fd, device, use, false); !added) return added;
    }
    if (reads != 0) {
        for (const char* folder : SYSTEM_FOLDERS) {
            if (auto added = allow(child.ruleset_fd, folder, reads, false); !added) return added;
        }
        // The folder itself may be listed (programs look for /dev/fd, /dev/stdin).
        if (auto added = allow(child.ruleset_fd, "/dev", FS_READ_DIR, false); !added) return added;
    }
    return {};
}

void release_confinement(process::ChildConfinement& child) {
    if (child.ruleset_fd >= 0) ::close(child.ruleset_fd);
    child.ruleset_fd = -1;
}

Result<std::string> make_temporary_folder() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    std::string pattern = (ec ? std::filesystem::path("/tmp") : base).string() + "/tarnwick-commands-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return failure("无法启用命令隔离: 建不了临时文件夹 " + pattern + ": " + error_text(errno));
    }
    return pattern;
}

}  // namespace detail

namespace process::detail {
namespace {

// What the child reports through its pipe when it fails before exec.
struct ChildFailure {
    int error;
    bool confining;  // the confinement itself failed
};

[[noreturn]] void child_fails(int report, int error, bool confining) {
    const ChildFailure failure{error, confining};
    // Nothing to do when even the report cannot be written: the parent then
    // sees the exit status 127 of a command that did not start.
    (void)!::write(report, &failure, sizeof failure);
    ::_exit(127);
}

}  // namespace

int spawn_confined(const std::string& command, const std::string& working_dir, int out_fd, int err_fd,
                   const ChildConfinement& confinement, std::intptr_t& pid_out) {
    // Everything the child needs is made here: between fork and exec only
    // async-signal-safe calls, since another thread may have held a lock.
    std::vector<std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [key, value] : confinement.environment) replaced = replaced || key == name;
        if (!replaced) variables.emplace_back(text);
    }
    for (const auto& [key, value] : confinement.environment) variables.push_back(key + "=" + value);
    std::vector<char*> envp;
    envp.reserve(variables.size() + 1);
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, const_cast<char*>(command.c_str()), nullptr};

    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return errno;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(null_fd);
        return e;
    }
    sigset_t none;
    sigemptyset(&none);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    const int ruleset = confinement.ruleset_fd;
    const char* folder = working_dir.c_str();

    const pid_t pid = ::fork();
    if (pid == 0) {
        // The agent may block signals on this thread or ignore SIGPIPE, which
        // would change how pipelines such as "yes | head" end.
        ::sigaction(SIGPIPE, &default_action, nullptr);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // A session of its own: a group the agent can end whole, and no
        // controlling terminal to type into.
        if (::setsid() < 0) child_fails(report[1], errno, false);
        if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
            child_fails(report[1], errno, false);
        }
        if (::chdir(folder) != 0) child_fails(report[1], errno, false);
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fails(report[1], errno, true);
        if (ruleset >= 0 && ::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
            child_fails(report[1], errno, true);
        }
        // Descriptors other threads opened without close-on-exec stay out of
        // the command too.
        if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_fails(report[1], errno, false);
        ::execve(sh, argv, envp.data());
        child_fails(report[1], errno, false);
    }
    const int fork_error = errno;
    ::close(null_fd);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return fork_error;
    }
    // End-of-file here means the exec happened; the child is then in its own
    // session and group, which a Cancellation may kill.
    ChildFailure failure{};
    ssize_t n = 0;
    do {
        n = ::read(report[0], &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    pid_out = pid;
    if (n == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return failure.confining ? -failure.error : failure.error;
    }
    return 0;
}

}  // namespace process::detail

}  // namespace local_agent
