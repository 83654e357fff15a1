/*
 * Forks a child that gives up root, runs the function there and sends its text back through a
 * pipe. The exit status tells the parent whether that text is complete; anything but a normal exit
 * with 0 becomes an exception.
 */
#include "support/unprivileged.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace test_support {

uid_t unprivileged_uid() {
    return geteuid() == 0 ? 65534 : geteuid();
}
gid_t unprivileged_gid() {
    return geteuid() == 0 ? 65534 : getegid();
}

std::string run_unprivileged(const std::function<std::string()>& fn) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(fds[0]);
        if (geteuid() == 0) {
            // setuid comes last because dropping the groups and changing the gid still need root.
            if (setgroups(0, nullptr) != 0 || setgid(unprivileged_gid()) != 0 || setuid(unprivileged_uid()) != 0) {
                _exit(3);
            }
        }
        if (geteuid() == 0) _exit(4);
        const std::string out = fn();
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) _exit(5);
            done += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    // Without this close, read() would never see the end of the pipe. Reading also comes before
    // waitpid, since a child with more text than the pipe holds blocks until it is drained.
    close(fds[1]);
    std::string result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("unprivileged child failed, status " + std::to_string(status));
    }
    return result;
}

}  // namespace test_support
