#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <system_error>
#include <utility>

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

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0) close_fd(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int release() { return std::exchange(fd, -1); }
};

std::atomic<bool> walk_only{false};
std::atomic<bool> kernel_lacks_openat2{false};

// A link met below the workspace where the checked path had none: it was
// swapped in since the check. Refused like a path leading outside.
Error link_met() {
    return make_error(ErrorKind::refusal, "the path changed since it was checked: a link now stands on it");
}

Error beneath_error(int code) {
    return code == ELOOP || code == EXDEV ? link_met() : system_error(code);
}

// The part of path below root ("." for root itself).
std::optional<std::string> part_below(const std::string& root, const std::string& path) {
    if (path == root) return std::string(".");
    const std::size_t skip = root == "/" ? 1 : root.size() + 1;
    if (path.size() <= skip || path.compare(0, root.size(), root) != 0 || path[skip - 1] != '/') return std::nullopt;
    return path.substr(skip);
}

// Opens path, a real path below root, following no link on the way or at the
// end; -1 with errno set (ELOOP for a link met, EXDEV when path is not below root).
int open_beneath(const std::string& root, const std::string& path, int flags, mode_t mode = 0) {
    const std::optional<std::string> part = part_below(root, path);
    if (!part) {
        errno = EXDEV;
        return -1;
    }
    Descriptor current(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.fd < 0) return -1;
    if (!walk_only.load(std::memory_order_relaxed) && !kernel_lacks_openat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.mode = (flags & O_CREAT) != 0 ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = syscall(SYS_openat2, current.fd, part->c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // Missing from the kernel, or refused by a sandbox's system-call filter
        // (EPERM): the walk below does the same with older calls.
        if (errno == ENOSYS) kernel_lacks_openat2.store(true, std::memory_order_relaxed);
        if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return -1;
    }
    // A link where a folder is wanted shows as "not a folder": say what it is.
    auto link_or = [](int at, const std::string& name) {
        const int code = errno;
        struct stat st {};
        errno = code == ENOTDIR && fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)
                    ? ELOOP
                    : code;
        return -1;
    };
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = part->find('/', start);
        const std::string name = part->substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (name == "..") {
            errno = EXDEV;
            return -1;
        }
        if (slash == std::string::npos) {
            const int fd = openat(current.fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd < 0) return link_or(current.fd, name);
            if ((flags & O_PATH) != 0) {
                // O_PATH with O_NOFOLLOW opens a link itself rather than failing.
                struct stat st {};
                if (fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
                    close_fd(fd);
                    errno = ELOOP;
                    return -1;
                }
            }
            return fd;
        }
        const int next = openat(current.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return link_or(current.fd, name);
        close_fd(current.release());
        current.fd = next;
        start = slash + 1;
    }
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void force_component_walk(bool on) {
    walk_only.store(on, std::memory_order_relaxed);
}

Result<Status> status(const std::string& path, const std::string* beneath) {
    struct statx st {};
    if (beneath != nullptr) {
        const Descriptor fd(open_beneath(*beneath, path, O_PATH));
        if (fd.fd < 0) return beneath_error(errno);
        if (statx(fd.fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
            return system_error(errno);
        }
        return to_status(st);
    }
    if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        return system_error(errno);
    }
    return to_status(st);
}

namespace {

// Whether the entry `name` of the folder `at` (whose path is `path`) is a
// link whose real target is not below root. A broken link is not: it lists
// as a plain entry either way.
bool leads_outside(int at, const char* name, const std::string& root, const std::string& path) {
    struct stat own {};
    if (fstatat(at, name, &own, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(own.st_mode)) return false;
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return false;
    const std::string target(real);
    std::free(real);
    return target != root && !part_below(root, target);
}

}  // namespace

Result<std::vector<Entry>> list_folder(const std::string& path, const std::string* beneath) {
    DIR* dir = nullptr;
    if (beneath != nullptr) {
        Descriptor fd(open_beneath(*beneath, path, O_RDONLY | O_DIRECTORY));
        if (fd.fd < 0) return beneath_error(errno);
        dir = fdopendir(fd.fd);
        if (dir != nullptr) fd.release();
    } else {
        dir = opendir(path.c_str());
    }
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
        // Strict: a link that leads outside is described as itself (neither a
        // folder nor a regular file), never by what it points to.
        if (beneath != nullptr && (ent->d_type == DT_LNK || ent->d_type == DT_UNKNOWN) &&
            leads_outside(fd, ent->d_name, *beneath, path + "/" + entry.name)) {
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

Result<void> InputFile::open(const std::string& path, const std::string* beneath) {
    close();
    // Non-blocking so that a FIFO swapped in after the caller's check cannot hang the open.
    const int fd = beneath != nullptr ? open_beneath(*beneath, path, O_RDONLY | O_NONBLOCK)
                                      : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return beneath != nullptr ? beneath_error(errno) : system_error(errno);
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
    return seek(0);
}

Result<void> InputFile::seek(std::uint64_t offset) {
    if (lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) return system_error(errno);
    return {};
}

Result<FileIdentity> InputFile::identity() const {
    struct stat st {};
    if (fstat(static_cast<int>(handle_), &st) != 0) return system_error(errno);
    constexpr std::int64_t NS = 1'000'000'000;
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.file = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * NS + st.st_mtim.tv_nsec;
    id.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * NS + st.st_ctim.tv_nsec;
    return id;
}

OutputFile::~OutputFile() {
    discard();
}

namespace {

constexpr int MAX_LINKS_FOLLOWED = 40;  // as the kernel's own limit on a path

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

Result<void> OutputFile::open(const std::string& path, const std::string* beneath) {
    discard();
    std::string target;
    // Under strict confinement everything happens in the target's folder,
    // held open: the name is looked at without following it, the new file made
    // and renamed there, so no link swapped in meanwhile is followed.
    int folder = AT_FDCWD;
    if (beneath != nullptr) {
        folder = open_beneath(*beneath, folder_of(path), O_RDONLY | O_DIRECTORY);
        if (folder < 0) return beneath_error(errno);
        folder_ = folder;
        target = name_of(path);
    } else {
        Result<std::string> followed = final_target(path);
        if (!followed) return followed.error();
        target = std::move(*followed);
    }
    struct stat st {};
    const bool exists = fstatat(folder, target.c_str(), &st, beneath != nullptr ? AT_SYMLINK_NOFOLLOW : 0) == 0;
    const int looked = errno;
    auto fail = [this](Error error) {
        discard();
        return error;
    };
    if (!exists && looked != ENOENT) return fail(system_error(looked));
    if (exists && S_ISLNK(st.st_mode)) return fail(link_met());
    if (exists && S_ISDIR(st.st_mode)) return fail(system_error(EISDIR));
    // Writing to a device, FIFO or socket is no file write: refused as reading refuses it.
    if (exists && !S_ISREG(st.st_mode)) return fail(make_error(ErrorKind::io, "not a regular file"));

    const std::string temporary_folder = beneath != nullptr ? std::string(".") : folder_of(target);
    int fd = -1;
    int error = 0;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary_ = temporary_name(temporary_folder);
        // The target's mode minus the umask for a new file, as a direct create would give.
        fd = openat(folder, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    exists ? (st.st_mode & 07777) : 0666);
        error = errno;
        if (fd < 0 && error != EEXIST) break;
    }
    if (fd < 0) {
        temporary_.clear();
        // A folder that takes no new files may still hold a file the agent may
        // write: that file is written in place, the only way left.
        if (!(exists && (error == EACCES || error == EPERM))) return fail(system_error(error));
        fd = openat(folder, target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | (beneath != nullptr ? O_NOFOLLOW : 0));
        if (fd < 0) return fail(beneath != nullptr ? beneath_error(errno) : system_error(errno));
        in_place_ = true;
    }
    handle_ = fd;
    target_ = std::move(target);
    if (exists && !in_place_) {
        // The owner where allowed, then the exact bits (the umask may have
        // taken some, and a change of owner clears set-user-ID).
        if (st.st_uid != geteuid() || st.st_gid != getegid()) {
            [[maybe_unused]] const int ignored = fchown(fd, st.st_uid, st.st_gid);
        }
        if (fchmod(fd, st.st_mode & 07777) != 0) return fail(system_error(errno));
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
    const int folder = folder_ >= 0 ? static_cast<int>(folder_) : AT_FDCWD;
    int error = 0;
    if (!in_place_ && fdatasync(fd) != 0) error = errno;
    handle_ = -1;
    if (close_fd(fd) != 0 && error == 0) error = errno;
    if (error == 0 && !in_place_ && renameat(folder, temporary_.c_str(), folder, target_.c_str()) != 0) error = errno;
    if (error != 0) {
        discard();
        return system_error(error);
    }
    temporary_.clear();
    if (!in_place_) {
        // The rename itself reaches the disk with the folder; a failure here
        // cannot undo it and changes nothing the caller could act on.
        const int dir = folder_ >= 0 ? folder : ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            if (dir != folder) close_fd(dir);
        }
    }
    discard();
    return {};
}

void OutputFile::discard() {
    if (handle_ >= 0) close_fd(static_cast<int>(handle_));
    handle_ = -1;
    if (!temporary_.empty()) unlinkat(folder_ >= 0 ? static_cast<int>(folder_) : AT_FDCWD, temporary_.c_str(), 0);
    temporary_.clear();
    if (folder_ >= 0) close_fd(static_cast<int>(folder_));
    folder_ = -1;
    in_place_ = false;
}

namespace {

// create_folders under strict confinement: each level is looked at and made
// from the handle of the one above, never through a link.
Result<void> create_folders_beneath(const std::string& root, const std::string& path) {
    const std::optional<std::string> part = part_below(root, path);
    if (!part) return link_met();
    Descriptor current(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.fd < 0) return system_error(errno, root);
    std::string reached = root;
    std::size_t start = 0;
    while (start < part->size() && *part != ".") {
        const std::size_t slash = part->find('/', start);
        const std::size_t end = slash == std::string::npos ? part->size() : slash;
        const std::string name = part->substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") return link_met();
        reached += "/" + name;
        int next = openat(current.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            if (mkdirat(current.fd, name.c_str(), 0777) != 0 && errno != EEXIST) return system_error(errno, reached);
            next = openat(current.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            const int code = errno;
            struct stat st {};
            if (fstatat(current.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                return link_met();
            }
            return system_error(code, reached);
        }
        close_fd(current.release());
        current.fd = next;
    }
    return {};
}

}  // namespace

Result<void> create_folders(const std::string& path, const std::string* beneath) {
    if (beneath != nullptr) return create_folders_beneath(*beneath, path);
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

Result<void> remove_file(const std::string& path, const std::string* beneath) {
    if (beneath != nullptr) {
        const Descriptor folder(open_beneath(*beneath, folder_of(path), O_PATH | O_DIRECTORY));
        if (folder.fd < 0) return beneath_error(errno);
        if (unlinkat(folder.fd, name_of(path).c_str(), 0) != 0) return system_error(errno);
        return {};
    }
    if (unlink(path.c_str()) != 0) return system_error(errno);
    return {};
}

Result<void> link_file(const std::string& path, const std::string* beneath, const std::string& link_path) {
    if (beneath == nullptr) {
        if (linkat(AT_FDCWD, path.c_str(), AT_FDCWD, link_path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            return system_error(errno);
        }
        return {};
    }
    const Descriptor folder(open_beneath(*beneath, folder_of(path), O_PATH | O_DIRECTORY));
    if (folder.fd < 0) return beneath_error(errno);
    struct stat st {};
    if (fstatat(folder.fd, name_of(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return system_error(errno);
    if (S_ISLNK(st.st_mode)) return link_met();
    if (!S_ISREG(st.st_mode)) return make_error(ErrorKind::io, "not a regular file");
    // Without AT_SYMLINK_FOLLOW a link swapped in since would be linked as a
    // link, never followed; the caller opens the new name without following.
    if (linkat(folder.fd, name_of(path).c_str(), AT_FDCWD, link_path.c_str(), 0) != 0) return system_error(errno);
    return {};
}

std::uint64_t name_count(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_nlink);
}

std::string file_id(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + "." +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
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
