#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "local_agent/activity_file.h"

namespace local_agent::activity_file {

namespace {

Error failure(const char* what, int error) {
    return make_error(ErrorKind::io, std::string(what) + ": " + std::strerror(error));
}

// The descriptor when `path` is a regular file reached without a link.
Result<int> open_regular(const std::string& path, int flags) {
    // O_NONBLOCK: a FIFO without a peer fails or answers at once instead of waiting.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return failure("open", errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return make_error(ErrorKind::io, "not a regular file");
    }
    return fd;
}

}  // namespace

RegularFile::~RegularFile() {
    close();
}

void RegularFile::close() {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

Result<void> RegularFile::open_regular_file(const std::string& path, bool for_appending) {
    close();
    auto fd = open_regular(path, for_appending ? O_RDWR | O_CREAT | O_APPEND : O_RDONLY);
    if (!fd) return fd.error();
    handle_ = *fd;
    return {};
}

std::uint64_t RegularFile::size() const {
    struct stat st {};
    if (handle_ == -1 || ::fstat(static_cast<int>(handle_), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> RegularFile::read_at(std::uint64_t offset, char* buffer, std::size_t size) const {
    if (handle_ == -1) return make_error(ErrorKind::io, "not open");
    ssize_t got = 0;
    do {
        got = ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return failure("read", errno);
    return static_cast<std::size_t>(got);
}

bool AppendFile::ends_inside_line() const {
    if (handle_ == -1) return false;
    const int fd = static_cast<int>(handle_);
    const off_t end = ::lseek(fd, 0, SEEK_END);
    char last = '\n';
    return end > 0 && ::pread(fd, &last, 1, end - 1) == 1 && last != '\n';
}

Result<void> AppendFile::append(std::string_view bytes) {
    if (handle_ == -1) return make_error(ErrorKind::io, "not open");
    const int fd = static_cast<int>(handle_);
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return failure("seek", errno);
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written == static_cast<ssize_t>(bytes.size())) return {};
    const int error = written < 0 ? errno : ENOSPC;
    // A part of a line would join the next one: take it back off.
    while (::ftruncate(fd, end) != 0 && errno == EINTR) {
    }
    return failure("write", error);
}

}  // namespace local_agent::activity_file
