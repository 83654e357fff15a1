#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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
    discard();
}

namespace {

constexpr int MAX_LINKS_FOLLOWED = 40;  // as the kernel's own limit on a path

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The file a write to path lands in: links followed to their final target,
// which need not exist yet (a dangling link gets its target created).
Result<std::string> final_target(const std::string& path) {
    std::string current = path;
    for (int i = 0; i < MAX_LINKS_FOLLOWED; ++i) {
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) return current;
            return system_error(errno);
        }
        if (!S_ISLNK(st.st_mode)) return current;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = readlink(current.c_str(), target.data(), target.size());
        if (n < 0) return system_error(errno);
        if (static_cast<std::size_t>(n) >= target.size()) continue;  // grew meanwhile: look again
        target.resize(static_cast<std::size_t>(n));
        current = target.starts_with('/') ? target : folder_of(current) + "/" + target;
    }
    return system_error(ELOOP);
}

// A name no other writer picks: the agent's pid, the time and a counter.
std::string temporary_name(const std::string& folder) {
    static std::atomic<unsigned> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    char name[96];
    std::snprintf(name, sizeof name, "/.tarnwick-%ld-%llx-%x.tmp", static_cast<long>(getpid()),
                  static_cast<unsigned long long>(now), counter.fetch_add(1));
    return folder + name;
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Result<void> OutputFile::open(const std::string& path) {
    discard();
    Result<std::string> target = final_target(path);
    if (!target) return target.error();
    struct stat st {};
    const bool exists = stat(target->c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return system_error(errno);
    if (exists && S_ISDIR(st.st_mode)) return system_error(EISDIR);
    // Writing to a device, FIFO or socket is no file write: refused as reading refuses it.
    if (exists && !S_ISREG(st.st_mode)) return make_error(ErrorKind::io, "not a regular file");

    const std::string folder = folder_of(*target);
    int fd = -1;
    int error = 0;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary_ = temporary_name(folder);
        // The target's mode minus the umask for a new file, as a direct create would give.
        fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? (st.st_mode & 07777) : 0666);
        error = errno;
        if (fd < 0 && error != EEXIST) break;
    }
    if (fd < 0) {
        temporary_.clear();
        // A folder that takes no new files may still hold a file the agent may
        // write: that file is written in place, the only way left.
        if (!(exists && (error == EACCES || error == EPERM))) return system_error(error);
        fd = ::open(target->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) return system_error(errno);
        in_place_ = true;
    }
    handle_ = fd;
    target_ = std::move(*target);
    if (exists && !in_place_) {
        // The owner where allowed, then the exact bits (the umask may have
        // taken some, and a change of owner clears set-user-ID).
        if (st.st_uid != geteuid() || st.st_gid != getegid()) {
            [[maybe_unused]] const int ignored = fchown(fd, st.st_uid, st.st_gid);
        }
        if (fchmod(fd, st.st_mode & 07777) != 0) {
            const int e = errno;
            discard();
            return system_error(e);
        }
    }
    return {};
}

Result<void> OutputFile::write(std::string_view bytes) {
    Result<void> written = write_all(static_cast<int>(handle_), bytes);
    if (!written) discard();
    return written;
}

Result<void> OutputFile::commit() {
    const int fd = static_cast<int>(handle_);
    if (fd < 0) return system_error(EBADF);
    int error = 0;
    if (!in_place_ && fdatasync(fd) != 0) error = errno;
    handle_ = -1;
    if (close_fd(fd) != 0 && error == 0) error = errno;
    if (error == 0 && !in_place_ && rename(temporary_.c_str(), target_.c_str()) != 0) error = errno;
    if (error != 0) {
        discard();
        return system_error(error);
    }
    temporary_.clear();
    if (!in_place_) {
        // The rename itself reaches the disk with the folder; a failure here
        // cannot undo it and changes nothing the caller could act on.
        const int dir = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close_fd(dir);
        }
    }
    return {};
}

void OutputFile::discard() {
    if (handle_ >= 0) close_fd(static_cast<int>(handle_));
    handle_ = -1;
    if (!temporary_.empty()) unlink(temporary_.c_str());
    temporary_.clear();
    in_place_ = false;
}

Result<void> create_folders(const std::string& path) {
    // One buffer, cut at each level by a NUL written over its separator: no
    // copy of the path per level, whatever its depth.
    std::string buffer = path;
    std::size_t end = buffer.size();
    auto prefix = [&](std::size_t at) { return std::string(buffer.data(), at); };
    // Up to the deepest folder that exists.
    for (;;) {
        const char saved = buffer[end];  // the terminating NUL when end == size
        buffer[end] = '\0';
        struct stat st {};
        const int rc = stat(buffer.c_str(), &st);
        const int error = errno;
        buffer[end] = saved;
        if (rc == 0) {
            if (S_ISDIR(st.st_mode)) break;
            return system_error(ENOTDIR, prefix(end));
        }
        // Missing, or below a file (which the next level up then names).
        if (error != ENOENT && error != ENOTDIR) return system_error(error, prefix(end));
        const std::size_t slash = end == 0 ? std::string::npos : buffer.find_last_of('/', end - 1);
        if (slash == std::string::npos) {
            end = 0;  // a relative path none of whose folders exist yet
            break;
        }
        end = slash == 0 ? 1 : slash;  // "/" itself
        if (slash == 0) break;
    }
    // Down again, making each.
    while (end < buffer.size()) {
        std::size_t next = buffer.find('/', end + 1);
        if (end == 0 && buffer[0] != '/') next = buffer.find('/');
        if (next == std::string::npos) next = buffer.size();
        const char saved = buffer[next];
        buffer[next] = '\0';
        const int rc = mkdir(buffer.c_str(), 0777);
        const int error = errno;
        buffer[next] = saved;
        if (rc != 0 && error != EEXIST) return system_error(error, prefix(next));
        end = next;
    }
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
