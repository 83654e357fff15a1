#include "local_agent/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace local_agent::process {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_CHUNK = 64 * 1024;

std::string error_text(int error) {
    return std::generic_category().message(error);
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A close-on-exec pipe whose ends are both above 2, so that the child's dup2
// onto 1 and 2 can never clobber the other end or leave close-on-exec set on
// an end that already sits at its target number (an agent started with a
// closed standard output gets pipe ends 1 and 2).
[[nodiscard]] int make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    for (Fd* end : {&read_end, &write_end}) {
        if (end->get() > 2) continue;
        const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return errno;
        end->reset(moved);
    }
    return 0;
}

// A descriptor that becomes readable when the process ends, so the wait for
// the exit needs no polling and no SIGCHLD handler. -1 where unsupported.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

class Spawner {
public:
    Spawner() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attr);
    }
    ~Spawner() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

// The child's descriptors 1, 2, ... are `fds` in order and no others stay
// open; it starts in `working_dir`, in a process group of its own, with no
// signal blocked and SIGPIPE at its default. Signals are reset because the
// agent may block some on this thread or ignore SIGPIPE, which would change
// how pipelines such as "yes | head" end. Returns 0 or the error number.
int prepare_spawn(Spawner& s, const std::string& working_dir, std::initializer_list<int> fds) {
    int rc = 0;
    int target = 1;
    for (const int fd : fds) {
        if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&s.actions, fd, target);
        ++target;
    }
    if (rc == 0) rc = ::posix_spawn_file_actions_addchdir_np(&s.actions, working_dir.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors other threads opened without close-on-exec stay out of the
    // child too.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&s.actions, target);
#endif
    if (rc != 0) return rc;
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    rc = ::posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&s.attr, 0);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&s.attr, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&s.attr, &defaults);
    return rc;
}

// Starts /bin/sh -c command with stdout and stderr on the pipes. Returns 0 or
// the error number.
int spawn_shell(const std::string& command, const std::string& working_dir, int out_fd, int err_fd, pid_t& pid) {
    // A group of its own, so that a time-out can end the whole command (the
    // shell's pipelines and background jobs), not just the shell.
    Spawner s;
    if (const int rc = prepare_spawn(s, working_dir, {out_fd, err_fd}); rc != 0) return rc;

    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, const_cast<char*>(command.c_str()), nullptr};
    return ::posix_spawn(&pid, sh, &s.actions, &s.attr, argv, environ);
}

std::string spawn_failure_text(const std::string& working_dir, int error) {
    struct stat st {};
    if (::stat(working_dir.c_str(), &st) != 0) {
        return "working folder unavailable: '" + working_dir + "': " + error_text(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return "working folder unavailable: '" + working_dir + "': " + error_text(ENOTDIR);
    }
    return "cannot start /bin/sh: " + error_text(error);
}

// The command's group in a Cancellation from its start until its leader is
// reaped: until then the group id cannot be reused.
class Membership {
public:
    Membership(Cancellation* cancel, pid_t pid) : cancel_(cancel), pid_(pid) {
        if (cancel_ != nullptr) cancel_->enter(pid_);
    }
    ~Membership() { release(); }
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;

    bool active() const { return cancel_ != nullptr; }
    void release() {
        if (cancel_ != nullptr) cancel_->leave(pid_);
        cancel_ = nullptr;
    }

private:
    Cancellation* cancel_;
    pid_t pid_;
};

void reap(pid_t pid, int& status, Membership& membership) {
    membership.release();
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// waitpid(WNOHANG) that leaves the Cancellation before the leader is reaped.
pid_t reap_if_exited(pid_t pid, int& status, Membership& membership) {
    if (membership.active()) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return -1;
        if (info.si_pid == 0) return 0;
        membership.release();
    }
    return ::waitpid(pid, &status, WNOHANG);
}

}  // namespace

namespace {

// One byte to a keeper that may have exited already: no SIGPIPE for the
// agent (which may not ignore it), just a failed write.
void write_quietly(int fd, char byte) {
    sigset_t pipe_signal;
    sigset_t before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    const bool was_pending = [&] {
        sigset_t pending;
        sigpending(&pending);
        return sigismember(&pending, SIGPIPE) == 1;
    }();
    const ssize_t written = ::write(fd, &byte, 1);
    if (written < 0 && errno == EPIPE && !was_pending) {
        const timespec none{0, 0};
        while (::sigtimedwait(&pipe_signal, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

namespace detail {

void kill_group(std::intptr_t group) {
    ::kill(-static_cast<pid_t>(group), SIGKILL);
}

void end_keeper(std::intptr_t keeper) {
    write_quietly(static_cast<int>(keeper), 'k');
    ::close(static_cast<int>(keeper));
}

void release_keeper(std::intptr_t keeper) {
    // End-of-file on its control pipe: the keeper ends what it holds.
    ::close(static_cast<int>(keeper));
}

bool keeper_done(std::intptr_t keeper) {
    // The keeper exits once nothing of its command is left; its end of the
    // pipe closes with it.
    pollfd fd{static_cast<int>(keeper), POLLOUT, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace detail

namespace {

// The keeper program next to the running program, where a package puts it,
// or in the build tree (the tests); empty when there is none, and commands
// then run without one (their own process group only).
const std::string& keeper_path() {
    return detail::keeper_program();
}

}  // namespace

const std::string& detail::keeper_program() {
    static const std::string path = [] {
        std::vector<std::string> candidates;
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            std::string folder(self, static_cast<std::size_t>(n));
            folder.erase(folder.rfind('/') + 1);
            candidates.push_back(folder + "tarnwick-command-keeper");
            candidates.push_back(folder + "../libexec/tarnwick/tarnwick-command-keeper");
        }
#ifdef TARNWICK_KEEPER_BUILD_PATH
        candidates.emplace_back(TARNWICK_KEEPER_BUILD_PATH);
#endif
        for (const std::string& candidate : candidates) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return std::string();
    }();
    return path;
}

namespace {

// Starts the keeper, which starts the shell: output on the pipes, the
// control pipe's read end as 3, the status pipe's write end as 4.
int spawn_keeper(const std::string& keeper, const std::string& command, const std::string& working_dir, int out_fd,
                 int err_fd, int control_fd, int status_fd, pid_t& pid, const ChildConfinement* confinement) {
    if (confinement != nullptr) {
        // The keeper takes the confinement on too, so the shell and all it
        // starts inherit it.
        std::intptr_t confined = -1;
        const int rc = detail::spawn_confined(keeper, {keeper, command}, working_dir,
                                              {out_fd, err_fd, control_fd, status_fd}, *confinement, confined);
        pid = static_cast<pid_t>(confined);
        return rc;
    }
    // A group of its own: a terminal's Ctrl-C reaches the agent, which ends
    // the commands itself, not the keeper behind its back.
    Spawner s;
    if (const int rc = prepare_spawn(s, working_dir, {out_fd, err_fd, control_fd, status_fd}); rc != 0) return rc;
    char* argv[] = {const_cast<char*>(keeper.c_str()), const_cast<char*>(command.c_str()), nullptr};
    return ::posix_spawn(&pid, keeper.c_str(), &s.actions, &s.attr, argv, environ);
}

void tell(const Fd& control, char what) {
    write_quietly(control.get(), what);
}

// run_shell through a keeper: the same waits and outcomes, with every
// process the command starts held by the keeper until the connection ends.
ShellOutcome run_kept(const std::string& keeper, const std::string& command, const std::string& working_dir,
                      std::optional<std::chrono::nanoseconds> limit, Cancellation* cancel,
                      const ChildConfinement* confinement) {
    ShellOutcome result;
    Fd out_read, out_write, err_read, err_write, control_read, control_write, status_read, status_write;
    for (auto [read_end, write_end] :
         {std::pair{&out_read, &out_write}, std::pair{&err_read, &err_write}, std::pair{&control_read, &control_write},
          std::pair{&status_read, &status_write}}) {
        if (int e = make_pipe(*read_end, *write_end); e != 0) {
            result.error = "cannot create a pipe: " + error_text(e);
            return result;
        }
    }
    pid_t pid = -1;
    if (int e = spawn_keeper(keeper, command, working_dir, out_write.get(), err_write.get(), control_read.get(),
                             status_write.get(), pid, confinement);
        e != 0) {
        result.error = e < 0 ? "cannot confine the command: " + error_text(-e) : spawn_failure_text(working_dir, e);
        return result;
    }
    const Clock::time_point deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
    out_write.reset();
    err_write.reset();
    control_read.reset();
    status_write.reset();
    // The keeper's first process only hands over to the one that stays.
    int first_status = 0;
    while (::waitpid(pid, &first_status, 0) < 0 && errno == EINTR) {
    }
    // From here the connection holds the command's processes: its end ends
    // them, even after the shell is gone.
    if (cancel != nullptr) {
        const int held = ::fcntl(control_write.get(), F_DUPFD_CLOEXEC, 3);
        if (held >= 0) cancel->adopt(held);
    }
    const auto leave = [&] {
        // Without a connection to end them, background processes go their own way.
        if (cancel == nullptr) tell(control_write, 'd');
    };

    Fd* pipes[3] = {&out_read, &err_read, &status_read};
    OutputTail* sinks[2] = {&result.out, &result.err};
    std::vector<char> chunk(READ_CHUNK);
    std::string status_bytes;
    bool exited = false;
    int status = 0;
    for (;;) {
        if (exited && !out_read.open() && !err_read.open()) break;
        if (!exited && !status_read.open()) {
            // The keeper went without a word about the shell.
            tell(control_write, 'k');
            result.error = status_bytes.size() >= 5 && status_bytes[0] == 'e'
                               ? "cannot start /bin/sh: " + error_text([&] {
                                     std::int32_t e = 0;
                                     std::memcpy(&e, status_bytes.data() + 1, sizeof e);
                                     return static_cast<int>(e);
                                 }())
                               : "cannot read the exit status: the command's keeper ended";
            return result;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            tell(control_write, 'g');
            leave();
            result.end = ShellOutcome::End::timed_out;
            result.out.clear();
            result.err.clear();
            return result;
        }
        pollfd fds[3];
        int which_of[3];
        nfds_t count = 0;
        for (int i = 0; i < 3; ++i) {
            if (!pipes[i]->open()) continue;
            which_of[count] = i;
            fds[count++] = pollfd{pipes[i]->get(), POLLIN, 0};
        }
        int wait_ms = -1;
        if (limit) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            wait_ms = static_cast<int>(std::min<std::int64_t>(left, 1 << 30));
        }
        const int ready = ::poll(fds, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            tell(control_write, 'k');
            result.error = "cannot wait for the command: " + error_text(e);
            return result;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            const int which = which_of[i];
            const ssize_t n = ::read(fds[i].fd, chunk.data(), chunk.size());
            if (n > 0 && which < 2) sinks[which]->append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
            if (n > 0 && which == 2) {
                status_bytes.append(chunk.data(), static_cast<std::size_t>(n));
                if (status_bytes.size() >= 5 && status_bytes[0] == 'x') {
                    std::int32_t raw = 0;
                    std::memcpy(&raw, status_bytes.data() + 1, sizeof raw);
                    status = raw;
                    exited = true;
                    status_read.reset();
                }
            }
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) pipes[which]->reset();
        }
    }
    leave();
    result.end = cancel != nullptr && cancel->cancelled() ? ShellOutcome::End::cancelled : ShellOutcome::End::exited;
    result.exit_code = exit_code_of(status);
    return result;
}

}  // namespace

ShellOutcome run_shell(const std::string& command, const std::string& working_dir,
                       std::optional<std::chrono::nanoseconds> limit, Cancellation* cancel,
                       const ChildConfinement* confinement) {
    ShellOutcome result;
    // C strings would silently cut the command at the first NUL.
    if (command.find('\0') != std::string::npos) {
        result.error = "the command contains a NUL character";
        return result;
    }
    if (working_dir.find('\0') != std::string::npos) {
        result.error = "working folder unavailable: the path contains a NUL character";
        return result;
    }

    if (const std::string& keeper = keeper_path(); !keeper.empty()) {
        return run_kept(keeper, command, working_dir, limit, cancel, confinement);
    }

    Fd out_read, out_write, err_read, err_write;
    if (int e = make_pipe(out_read, out_write); e != 0) {
        result.error = "cannot create a pipe: " + error_text(e);
        return result;
    }
    if (int e = make_pipe(err_read, err_write); e != 0) {
        result.error = "cannot create a pipe: " + error_text(e);
        return result;
    }

    pid_t pid = -1;
    std::intptr_t confined_pid = -1;
    const int spawned = confinement != nullptr
                            ? detail::spawn_confined("/bin/sh", {"/bin/sh", "-c", command}, working_dir,
                                                     {out_write.get(), err_write.get()}, *confinement, confined_pid)
                            : spawn_shell(command, working_dir, out_write.get(), err_write.get(), pid);
    if (confinement != nullptr) pid = static_cast<pid_t>(confined_pid);
    if (spawned < 0) {
        result.error = "cannot confine the command: " + error_text(-spawned);
        return result;
    }
    if (int e = spawned; e != 0) {
        result.error = spawn_failure_text(working_dir, e);
        return result;
    }
    Membership membership(cancel, pid);
    const Clock::time_point deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
    // Only the child may hold the write ends, or end-of-file would never come.
    out_write.reset();
    err_write.reset();
    Fd pidfd(open_pidfd(pid));

    Fd* pipes[2] = {&out_read, &err_read};
    OutputTail* sinks[2] = {&result.out, &result.err};
    std::vector<char> chunk(READ_CHUNK);
    bool exited = false;
    int status = 0;
    // Without a pidfd the exit is noticed by asking again after short sleeps.
    std::chrono::milliseconds backoff(1);

    // Asking for the exit only when it may have come saves a system call per
    // wake-up: the pidfd said so, or both pipes are closed, or there is no pidfd.
    bool may_have_exited = !pidfd.open();
    for (;;) {
        if (!out_read.open() && !err_read.open()) may_have_exited = true;
        if (!exited && may_have_exited) {
            const pid_t w = reap_if_exited(pid, status, membership);
            if (w == pid) {
                exited = true;
            } else if (w < 0 && errno != EINTR) {
                // Only possible when the process ignores SIGCHLD, which makes
                // the kernel reap children itself and drop their status.
                const int e = errno;
                ::kill(-pid, SIGKILL);
                result.error = "cannot read the exit status: " + error_text(e);
                return result;
            }
        }
        if (exited && !out_read.open() && !err_read.open()) break;

        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            ::kill(-pid, SIGKILL);
            if (!exited) {
                ::kill(pid, SIGKILL);  // in case the shell left its group
                reap(pid, status, membership);
            }
            result.end = ShellOutcome::End::timed_out;
            result.out.clear();
            result.err.clear();
            return result;
        }

        pollfd fds[3];
        nfds_t count = 0;
        for (Fd* p : pipes) {
            if (p->open()) fds[count++] = pollfd{p->get(), POLLIN, 0};
        }
        if (!exited && pidfd.open()) fds[count++] = pollfd{pidfd.get(), POLLIN, 0};

        int wait_ms = -1;
        if (limit) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            wait_ms = static_cast<int>(std::min<std::int64_t>(left, 1 << 30));
        }
        if (!exited && !pidfd.open()) {
            const int step = static_cast<int>(backoff.count());
            wait_ms = wait_ms < 0 ? step : std::min(wait_ms, step);
            backoff = std::min(backoff * 2, std::chrono::milliseconds(50));
        }

        const int ready = ::poll(fds, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::kill(-pid, SIGKILL);
            if (!exited) reap(pid, status, membership);
            result.error = "cannot wait for the command: " + error_text(e);
            return result;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == pidfd.get()) {
                may_have_exited = true;
                continue;
            }
            const int which = fds[i].fd == out_read.get() ? 0 : 1;
            const ssize_t n = ::read(fds[i].fd, chunk.data(), chunk.size());
            if (n > 0) sinks[which]->append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
            // End-of-file, or a read error that no retry would mend.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) pipes[which]->reset();
        }
    }

    result.end = cancel != nullptr && cancel->cancelled() ? ShellOutcome::End::cancelled : ShellOutcome::End::exited;
    result.exit_code = exit_code_of(status);
    return result;
}

}  // namespace local_agent::process
