#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "local_agent/search_fs.h"

namespace local_agent::search_fs {

File::~File() {
    ::close(static_cast<int>(handle_));
}

std::ptrdiff_t File::read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(handle_), buffer, size);
        // A signal can interrupt the read before any byte arrives; that is no failure of the file,
        // so the read starts again.
        if (got >= 0 || errno != EINTR) return got;
    }
}

namespace {

// Sorts one entry of a folder into the listing.
void take_entry(int dir_fd, const char* entry_name, unsigned char type, Listing& listing) {
    const std::string_view name = entry_name;
    if (name == "." || name == "..") return;
    if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dir_fd, entry_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // kind unreadable
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
        if (!is_pruned_dir(name)) listing.folders.emplace_back(name);
    } else if (has_text_name(name)) {
        if (type == DT_LNK) {
            // Only a link that resolves to a regular file is read.
            struct stat st {};
            if (::fstatat(dir_fd, entry_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return;
        } else if (type != DT_REG) {
            return;
        }
        listing.files.emplace_back(name);
    }
}

}  // namespace

#if defined(__linux__)
// The folder's descriptor read with getdents64 directly: a DIR stream would
// add a stat and two fcntl calls per folder, a third of the system calls of
// a search through a tree of small folders.

namespace {
int folder_fd(void* handle) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}
}  // namespace

std::unique_ptr<Folder> Folder::open(const std::string& path, bool is_root) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return nullptr;
    return std::make_unique<Folder>(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
}

Folder::~Folder() {
    ::close(folder_fd(handle_));
}

bool Folder::list(Listing& listing) {
    const int fd = folder_fd(handle_);
    alignas(8) std::array<char, 32768> buffer;
    for (;;) {
        const ssize_t got = ::getdents64(fd, buffer.data(), buffer.size());
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
            take_entry(fd, entry->d_name, entry->d_type, listing);
            at += entry->d_reclen;
        }
    }
}

std::unique_ptr<File> Folder::open_file(const std::string& name) const {
    // O_NONBLOCK: a file swapped for a FIFO after the listing must not hang the walk.
    const int fd = ::openat(folder_fd(handle_), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<File>(fd);
}

#else

std::unique_ptr<Folder> Folder::open(const std::string& path, bool is_root) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    // On success the stream takes over fd, and closedir in the destructor closes both. On failure
    // fd is still ours to close.
    if (dir == nullptr) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<Folder>(dir);
}

Folder::~Folder() {
    ::closedir(static_cast<DIR*>(handle_));
}

bool Folder::list(Listing& listing) {
    DIR* dir = static_cast<DIR*>(handle_);
    const int dir_fd = ::dirfd(dir);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) return errno == 0;
        take_entry(dir_fd, entry->d_name, entry->d_type, listing);
    }
}

std::unique_ptr<File> Folder::open_file(const std::string& name) const {
    // O_NONBLOCK: a file swapped for a FIFO after the listing must not hang the walk.
    const int fd =
        ::openat(::dirfd(static_cast<DIR*>(handle_)), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<File>(fd);
}

#endif

std::string join(const std::string& folder, const std::string& name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

}  // namespace local_agent::search_fs
