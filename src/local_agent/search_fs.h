#pragma once

// The file-system side of content search: complete folder listings and file
// reads, one implementation per platform (search_fs_posix.cpp, search_fs_win.cpp).
// Names and paths are UTF-8.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace local_agent::search_fs {

// The name rules, the same on every platform (search.cpp).
bool has_text_name(std::string_view name);
bool is_pruned_dir(std::string_view name);

struct Listing {
    std::vector<std::string> files;    // files to read, in listing order
    std::vector<std::string> folders;  // subfolders to enter, in listing order
};

// A file open for reading.
class File {
public:
    explicit File(std::intptr_t handle) : handle_(handle) {}
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Bytes read into buffer; 0 at the end of the file, -1 on a failure.
    std::ptrdiff_t read(char* buffer, std::size_t size);

private:
    std::intptr_t handle_;
};

// A folder open for listing.
class Folder {
public:
    // nullptr when the path is not a folder that can be opened. Only the root
    // is opened through a link; a subfolder replaced by a link is not entered.
    static std::unique_ptr<Folder> open(const std::string& path, bool is_root);
    explicit Folder(void* handle) : handle_(handle) {}
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // Reads the whole listing; false when it fails part-way. Kept are the
    // text-named files that are regular files or links to them, and the
    // subfolders that are neither links nor pruned. Links to folders are
    // never entered; FIFOs and devices would block or never end.
    bool list(Listing& listing);
    // A file of this folder, or nullptr when it cannot be opened.
    std::unique_ptr<File> open_file(const std::string& name) const;

private:
    void* handle_;
};

// The path of an entry of a folder.
std::string join(const std::string& folder, const std::string& name);

}  // namespace local_agent::search_fs
