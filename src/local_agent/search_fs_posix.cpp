/*
 * Lists folders and opens their files through an open directory descriptor, so work after
 * Folder::open no longer depends on the folder's path. Folder::open turns a path into a DIR stream
 * that the Folder owns until its destructor. list reads that stream to its end without rewinding
 * it, and open_file opens the listed names relative to the same descriptor. Failures come back as
 * nullptr, false or -1.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
        // readdir returns nullptr both at the end and on a failure. Only errno tells them apart,
        // and the calls further down may have set it in the round before.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) return errno == 0;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        // Some file systems leave d_type unset, so the kind comes from fstatat, which here looks
        // at a link itself and not at its target.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // kind unreadable
            type = S_ISDIR(st.st_mode)   ? DT_DIR
                   : S_ISLNK(st.st_mode) ? DT_LNK
                   : S_ISREG(st.st_mode) ? DT_REG
                                         : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            if (!is_pruned_dir(name)) listing.folders.emplace_back(name);
        } else if (has_text_name(name)) {
            if (type == DT_LNK) {
                // Only a link that resolves to a regular file is read.
                struct stat st {};
                if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            } else if (type != DT_REG) {
                continue;
            }
            listing.files.emplace_back(name);
        }
    }
}

std::unique_ptr<File> Folder::open_file(const std::string& name) const {
    // O_NONBLOCK: a file swapped for a FIFO after the listing must not hang the walk.
    const int fd =
        ::openat(::dirfd(static_cast<DIR*>(handle_)), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<File>(fd);
}

std::string join(const std::string& folder, const std::string& name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

}  // namespace local_agent::search_fs
