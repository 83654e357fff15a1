#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "local_agent/file_operations.h"
#include "local_agent/file_system.h"

namespace local_agent {

LineSeparator native_line_separator() {
    return LineSeparator::lf;
}

namespace file_system {
namespace {

Error system_error(int code) {
    const ErrorKind kind = code == EACCES || code == EPERM ? ErrorKind::permission : ErrorKind::io;
    return make_error(kind, std::generic_category().message(code));
}

Error system_error(int code, const std::string& path) {
    Error error = system_error(code);
    error.message += ": " + path;
    return error;
}

Status to_status(const struct statx& st) {
    Status s;
    s.is_dir = S_ISDIR(st.stx_mode);
    s.is_regular = S_ISREG(st.stx_mode);
    s.size = st.stx_size;
    s.mtime = st.stx_mtime.tv_sec;
    s.created = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime.tv_sec : st.stx_ctime.tv_sec;
    return s;
}

int close_fd(int fd) {
    // Linux releases the descriptor even when close reports EINTR; never retry.
    return ::close(fd);
}

}  // namespace

Result<Status> status(const std::string& path) {
    struct statx st {};
    if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        return system_error(errno);
    }
    return to_status(st);
}

Result<std::vector<Entry>> list_folder(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return system_error(errno);
    struct Closer {
        DIR* d;
        ~Closer() { closedir(d); }
    } closer{dir};
    const int fd = dirfd(dir);
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        const dirent* ent = readdir(dir);
        if (ent == nullptr) {
            if (errno != 0) return system_error(errno);
            break;
        }
        const std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        Entry entry;
        entry.name.assign(name);
        if (ent->d_type == DT_DIR) {
            // A folder (not a link to one) has size 0 here; no need to ask.
            entry.is_dir = true;
            entries.push_back(std::move(entry));
            continue;
        }
        struct stat st {};
        if (fstatat(fd, ent->d_name, &st, 0) == 0) {
            entry.is_dir = S_ISDIR(st.st_mode);
            entry.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        } else {
            const int code = errno;
            struct stat link {};
            if (fstatat(fd, ent->d_name, &link, AT_SYMLINK_NOFOLLOW) != 0) {
                // Gone since readdir named it: it is simply no longer in the folder.
                if (errno == ENOENT) continue;
                return system_error(errno, path + "/" + entry.name);
            }
            // A link whose target is missing or loops lists as a plain entry.
            if (!(S_ISLNK(link.st_mode) && (code == ENOENT || code == ELOOP || code == ENOTDIR))) {
                return system_error(code, path + "/" + entry.name);
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

void InputFile::close() {
    if (handle_ >= 0) close_fd(static_cast<int>(handle_));
    handle_ = -1;
}

Result<void> InputFile::open(const std::string& path) {
    close();
    // Non-blocking so that a FIFO swapped in after the caller's check cannot hang the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return system_error(errno);
    handle_ = fd;
    struct stat st {};
    if (fstat(fd, &st) != 0) return system_error(errno);
    if (!S_ISREG(st.st_mode)) {
        close();
        return make_error(ErrorKind::not_found, "not a regular file");
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    return {};
}

Result<std::size_t> InputFile::read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return system_error(errno);
    }
}

Result<void> InputFile::rewind() {
    if (lseek(static_cast<int>(handle_), 0, SEEK_SET) < 0) return system_error(errno);
    return {};
}

OutputFile::~OutputFile() {
    if (handle_ >= 0) close_fd(static_cast<int>(handle_));
}

Result<void> OutputFile::open(const std::string& path) {
    // Non-blocking open: a FIFO without a reader fails (ENXIO) instead of hanging.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return system_error(errno);
    handle_ = fd;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return system_error(errno);
    return {};
}

Result<void> OutputFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> OutputFile::close() {
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    if (fd >= 0 && close_fd(fd) != 0) return system_error(errno);
    return {};
}

Result<void> create_folders(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return system_error(ENOTDIR, path);
    }
    const std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        Result<void> parent = create_folders(path.substr(0, slash));
        if (!parent) return parent;
    }
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return system_error(errno, path);
    return {};
}

Result<void> remove_file(const std::string& path) {
    if (unlink(path.c_str()) != 0) return system_error(errno);
    return {};
}

Result<void> rename_no_replace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return system_error(errno);
    // The file system cannot refuse to replace by itself; check first.
    struct stat st {};
    if (lstat(to.c_str(), &st) == 0) return system_error(EEXIST);
    if (rename(from.c_str(), to.c_str()) != 0) return system_error(errno);
    return {};
}

void advise_large_fill(const char* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t LARGE_PAGE = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(LARGE_PAGE - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

std::string format_local_time(std::int64_t seconds) {
    // localtime_r need not look at TZ again; tzset makes a changed TZ count.
    tzset();
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

}  // namespace file_system
}  // namespace local_agent
