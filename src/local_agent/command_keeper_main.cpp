// The keeper of one command's processes (POSIX). The agent starts it in
// place of the shell; it runs `/bin/sh -c COMMAND` as its child and, being a
// child subreaper, becomes the parent of every descendant that is orphaned
// on the way (a background job, a double fork, setsid, nohup). So whatever
// the command started can be found and ended when the agent says so, or
// when the agent itself is gone, without the agent scanning for strangers.
//
// Descriptors, set up by the agent: 0 inherited, 1 and 2 the command's
// output pipes, 3 the control pipe (read), 4 the status pipe (write).
// Control bytes: 'g' ends the shell's process group (a time-out), 'k' ends
// everything and exits, 'd' leaves the rest to itself and exits; end-of-file
// (the agent closed it or died) is 'k'. Status messages, 5 bytes each: 'x'
// and the shell's wait status, or 'e' and the errno of a failed start.
//
// It is a program of its own rather than a fork of the agent so that it
// holds no copy of the agent's memory (and so of its secrets).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int CONTROL = 3;
constexpr int STATUS = 4;

volatile sig_atomic_t told_to_end = 0;

void on_end_signal(int /*signal*/) {
    told_to_end = 1;
}

void on_child(int /*signal*/) {}

void report(char kind, std::int32_t value) {
    char message[5];
    message[0] = kind;
    std::memcpy(message + 1, &value, sizeof value);
    // The agent may have stopped listening (SIGPIPE is ignored).
    [[maybe_unused]] const ssize_t written = ::write(STATUS, message, sizeof message);
}

// This process's children, from /proc (orphans re-parented here included).
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string path = "/proc/" + std::string(entry->d_name) + "/stat";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char stat[512];
        const ssize_t n = ::read(fd, stat, sizeof stat - 1);
        ::close(fd);
        if (n <= 0) continue;
        stat[n] = '\0';
        // "pid (name) state ppid ...": the name may hold anything, so read
        // from the last parenthesis.
        const char* close_paren = std::strrchr(stat, ')');
        if (close_paren == nullptr) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(close_paren + 1, " %c %ld", &state, &parent) == 2 && parent == self) {
            found.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(proc);
    return found;
}

bool has_children() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

pid_t shell = -1;
bool shell_running = false;

void reap() {
    int status = 0;
    pid_t pid = 0;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == shell && shell_running) {
            shell_running = false;
            report('x', status);
        }
    }
}

// Kills every child until none is left: each one killed hands its own
// children over to this process, which kills them in the next round.
[[noreturn]] void end_everything() {
    if (shell_running) ::kill(-shell, SIGKILL);
    for (;;) {
        for (const pid_t child : children()) ::kill(child, SIGKILL);
        reap();
        if (!has_children()) break;
        ::usleep(1000);
    }
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    ::fcntl(CONTROL, F_SETFD, FD_CLOEXEC);
    ::fcntl(STATUS, F_SETFD, FD_CLOEXEC);
    // The agent reaps the process it started at once; the keeper that goes on
    // is nobody's child to wait for, so it may outlive the command's shell.
    const pid_t first = ::fork();
    if (first < 0) {
        report('e', errno);
        return 1;
    }
    if (first > 0) ::_exit(0);
    // Commands run as the same user: they may not ptrace or read the keeper
    // that holds them (the shell, a new program, is dumpable again).
    ::prctl(PR_SET_DUMPABLE, 0);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        report('e', errno);
        return 1;
    }

    // Child exits and the signals that end it wake the wait below; blocked
    // everywhere else so none is lost between a check and the wait.
    struct sigaction action {};
    action.sa_handler = on_end_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
    action.sa_handler = on_child;
    ::sigaction(SIGCHLD, &action, nullptr);
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&blocked, signal);
    sigset_t waiting;
    ::sigprocmask(SIG_BLOCK, &blocked, &waiting);
    sigset_t none;
    sigemptyset(&none);

    // The shell gets what the agent's own commands always got: a process
    // group of its own, no blocked signals, SIGPIPE at its default.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal);
    int rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    char* shell_argv[] = {sh, dash_c, argv[1], nullptr};
    if (rc == 0) rc = ::posix_spawn(&shell, sh, &actions, &attr, shell_argv, environ);
    if (rc != 0) {
        report('e', rc);
        return 1;
    }
    shell_running = true;
    // Only the shell and what it starts may hold the output pipes, or the
    // agent would never see them close.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close(null);
    }

    for (;;) {
        reap();
        if (told_to_end != 0) end_everything();
        if (!shell_running && !has_children()) return 0;
        pollfd control{CONTROL, POLLIN, 0};
        const int ready = ::ppoll(&control, 1, nullptr, &waiting);
        if (ready < 0) continue;  // a signal: looked at above
        char bytes[64];
        const ssize_t n = ::read(CONTROL, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) end_everything();
        for (ssize_t i = 0; i < n; ++i) {
            switch (bytes[i]) {
                case 'g':
                    if (shell_running) {
                        ::kill(-shell, SIGKILL);
                        ::kill(shell, SIGKILL);  // in case the shell left its group
                    }
                    break;
                case 'd':
                    return 0;
                default:
                    end_everything();
            }
        }
    }
}
