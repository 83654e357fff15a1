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

std::uint64_t size_of(std::intptr_t handle) {
    struct stat st {};
    if (handle == -1 || ::fstat(static_cast<int>(handle), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> read_from(std::intptr_t handle, std::uint64_t offset, char* buffer, std::size_t size) {
    if (handle == -1) return make_error(ErrorKind::io, "not open");
    ssize_t got = 0;
    do {
        got = ::pread(static_cast<int>(handle), buffer, size, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return failure("read", errno);
    return static_cast<std::size_t>(got);
}

}  // namespace

AppendFile::~AppendFile() {
    close();
}

void AppendFile::close() {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

Result<void> AppendFile::open(const std::string& path) {
    close();
    auto fd = open_regular(path, O_RDWR | O_CREAT | O_APPEND);
    if (!fd) return fd.error();
    handle_ = *fd;
    return {};
}

bool AppendFile::ends_inside_line() const {
    if (handle_ == -1) return false;
    const int fd = static_cast<int>(handle_);
    const off_t end = ::lseek(fd, 0, SEEK_END);
    char last = '\n';
    return end > 0 && ::pread(fd, &last, 1, end - 1) == 1 && last != '\n';
}

std::uint64_t AppendFile::size() const {
    return size_of(handle_);
}

Result<std::size_t> AppendFile::read_at(std::uint64_t offset, char* buffer, std::size_t size) const {
    return read_from(handle_, offset, buffer, size);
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

ReadOnlyFile::~ReadOnlyFile() {
    close();
}

void ReadOnlyFile::close() {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

Result<void> ReadOnlyFile::open(const std::string& path) {
    close();
    auto fd = open_regular(path, O_RDONLY);
    if (!fd) return fd.error();
    handle_ = *fd;
    return {};
}

std::uint64_t ReadOnlyFile::size() const {
    return size_of(handle_);
}

Result<std::size_t> ReadOnlyFile::read_at(std::uint64_t offset, char* buffer, std::size_t size) const {
    return read_from(handle_, offset, buffer, size);
}

}  // namespace local_agent::activity_file
