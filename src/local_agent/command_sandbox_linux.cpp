// Landlock: the rule set is built once per connection in the agent; each
// command's process restricts itself with it between fork and exec, so the
// interpreter and everything it starts are confined and cannot lift it.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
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
constexpr std::uint64_t FS_RESOLVE_UNIX = 1ULL << 16;
constexpr std::uint64_t NET_BIND_TCP = 1ULL << 0;
constexpr std::uint64_t NET_CONNECT_TCP = 1ULL << 1;
constexpr std::uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0;
constexpr std::uint64_t SCOPE_SIGNAL = 1ULL << 1;

constexpr Right WRITE_RIGHTS[] = {
    {FS_WRITE_FILE, 1, "write_file"},
    {1ULL << 4, 1, "remove_dir"},
    {1ULL << 5, 1, "remove_file"},
    {1ULL << 6, 1, "make_char"},
    {1ULL << 7, 1, "make_dir"},
    {1ULL << 8, 1, "make_reg"},
    {1ULL << 9, 1, "make_sock"},
    {1ULL << 10, 1, "make_fifo"},
    {1ULL << 11, 1, "make_block"},
    {1ULL << 12, 1, "make_sym"},
    {1ULL << 13, 2, "refer"},
    {FS_TRUNCATE, 3, "truncate"},
    {FS_IOCTL_DEV, 5, "ioctl_dev"},
    // Connecting to a named local socket outside: an unconfined program that
    // listens there (a session bus, a keyring) would act for the command.
    {FS_RESOLVE_UNIX, 9, "resolve_unix"},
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
        // The program that holds the command's processes starts confined too.
        if (const std::string& keeper = process::detail::keeper_program(); !keeper.empty()) {
            if (auto added = allow(child.ruleset_fd, keeper.c_str(), FS_EXECUTE | FS_READ_FILE, true); !added) {
                return added;
            }
        }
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

// Everything the child needs, made before it starts: the child shares the
// agent's memory until its exec and may only make system calls, as the
// starting thread is suspended and other threads may hold any lock.
struct ChildPlan {
    const char* path;
    char** argv;
    char** envp;
    const char* folder;
    int null_fd;
    const int* fds;  // fds[i] becomes i + 1
    int fd_count;
    int ruleset;
    // Written by the child when it fails before exec.
    int error = 0;
    bool confining = false;  // the confinement itself failed
};

[[noreturn]] void child_fails(ChildPlan& plan, int error, bool confining) {
    plan.error = error;
    plan.confining = confining;
    ::_exit(127);
}

int child_main(void* arg) {
    ChildPlan& plan = *static_cast<ChildPlan*>(arg);
    // Handlers are the agent's code and would run on its memory: back to the
    // defaults before any signal is let through. SIGPIPE too, which the agent
    // may ignore and which changes how pipelines such as "yes | head" end.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        const bool handled =
            (current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        if (handled || (sig == SIGPIPE && current.sa_handler == SIG_IGN)) {
            struct sigaction reset {};
            reset.sa_handler = SIG_DFL;
            ::sigaction(sig, &reset, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // A session of its own: a group the agent can end whole, and no
    // controlling terminal to type into.
    if (::setsid() < 0) child_fails(plan, errno, false);
    // Each source first above every target, so that no move overwrites a
    // source still to come.
    constexpr int ABOVE = 64;
    int moved[ABOVE];
    for (int i = 0; i < plan.fd_count && i < ABOVE; ++i) {
        moved[i] = ::fcntl(plan.fds[i], F_DUPFD, ABOVE);
        if (moved[i] < 0) child_fails(plan, errno, false);
    }
    // The rule set too, which may sit at a target number.
    int ruleset = plan.ruleset;
    if (ruleset >= 0 && (ruleset = ::fcntl(plan.ruleset, F_DUPFD, ABOVE)) < 0) child_fails(plan, errno, false);
    if (::dup2(plan.null_fd, 0) < 0) child_fails(plan, errno, false);
    for (int i = 0; i < plan.fd_count && i < ABOVE; ++i) {
        if (::dup2(moved[i], i + 1) < 0) child_fails(plan, errno, false);
    }
    if (::chdir(plan.folder) != 0) child_fails(plan, errno, false);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fails(plan, errno, true);
    if (ruleset >= 0 && ::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
        child_fails(plan, errno, true);
    }
    // Descriptors other threads opened without close-on-exec stay out of the
    // command too.
    if (::syscall(SYS_close_range, static_cast<unsigned>(plan.fd_count) + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        child_fails(plan, errno, false);
    }
    ::execve(plan.path, plan.argv, plan.envp);
    child_fails(plan, errno, false);
}

}  // namespace

int spawn_confined(const std::string& program, const std::vector<std::string>& args, const std::string& working_dir,
                   const std::vector<int>& fds, const ChildConfinement& confinement, std::intptr_t& pid_out) {
    if (fds.size() > 32) return EINVAL;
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

    std::vector<std::string> arg_copies(args);
    std::vector<char*> argv;
    for (std::string& arg : arg_copies) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return errno;
    ChildPlan plan{program.c_str(),
                   argv.data(),
                   envp.data(),
                   working_dir.c_str(),
                   null_fd,
                   fds.data(),
                   static_cast<int>(fds.size()),
                   confinement.ruleset_fd};

    // The child runs on a stack of its own while it shares the agent's
    // memory (as posix_spawn does): a fork would copy the agent's page tables
    // for a process that execs at once, which costs more than the command.
    constexpr std::size_t STACK_SIZE = 64 * 1024;
    void* stack = ::mmap(nullptr, STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        const int e = errno;
        ::close(null_fd);
        return e;
    }
    // No handler may run in the child before it has reset them.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    // Returns once the child has exec'd or ended.
    const pid_t pid =
        ::clone(child_main, static_cast<char*>(stack) + STACK_SIZE, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(stack, STACK_SIZE);
    ::close(null_fd);
    if (pid < 0) return clone_error;
    pid_out = pid;
    if (plan.error != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return plan.confining ? -plan.error : plan.error;
    }
    return 0;
}

}  // namespace process::detail

}  // namespace local_agent
