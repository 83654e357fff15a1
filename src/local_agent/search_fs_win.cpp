#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <limits>

#include "local_agent/search_fs.h"
#include "local_agent/wide_text.h"

namespace local_agent::search_fs {
namespace {

// Names that are not valid UTF-16 come out with U+FFFD; such a file cannot be
// opened again by that name and is passed over like any unreadable file.
using wide_text::narrow;
using wide_text::wide;
using wide_text::wide_path;

struct FolderState {
    HANDLE handle;      // the folder whose kind was checked, held while it is listed
    std::wstring path;  // with a trailing separator
};

// A disk file or folder, the link followed: a link whose target is gone or
// is a device is not a regular file.
bool is_regular_file(const std::wstring& path) {
    const HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool regular = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    CloseHandle(h);
    return regular;
}

}  // namespace

File::~File() {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::ptrdiff_t File::read(char* buffer, std::size_t size) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max() / 2));
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &got, nullptr)) return -1;
    return static_cast<std::ptrdiff_t>(got);
}

std::unique_ptr<Folder> Folder::open(const std::string& path, bool is_root) {
    std::wstring w = wide_path(path);
    // Below the root a link or junction is opened as itself, so it is seen
    // for what it is and not entered.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (is_root ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const HANDLE h =
        CreateFileW(w.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (!is_root && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
        CloseHandle(h);
        return nullptr;
    }
    if (!w.empty() && w.back() != L'\\' && w.back() != L'/') w += L'\\';
    return std::make_unique<Folder>(new FolderState{h, std::move(w)});
}

Folder::~Folder() {
    auto* state = static_cast<FolderState*>(handle_);
    CloseHandle(state->handle);
    delete state;
}

bool Folder::list(Listing& listing) {
    const auto* state = static_cast<const FolderState*>(handle_);
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileExW((state->path + L'*').c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                           nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;  // nothing in it
    bool complete = true;
    do {
        const std::wstring_view wname = found.cFileName;
        if (wname == L"." || wname == L"..") continue;
        std::string name = narrow(wname.data(), wname.size());
        const DWORD attributes = found.dwFileAttributes;
        const bool reparse = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            // Links and junctions to folders are never entered.
            if (!reparse && !is_pruned_dir(name)) listing.folders.push_back(std::move(name));
        } else if (has_text_name(name)) {
            // Only a link that resolves to a regular file is read.
            if (reparse && !is_regular_file(state->path + std::wstring(wname))) continue;
            listing.files.push_back(std::move(name));
        }
    } while (FindNextFileW(search, &found));
    if (GetLastError() != ERROR_NO_MORE_FILES) complete = false;
    FindClose(search);
    return complete;
}

std::unique_ptr<File> Folder::open_file(const std::string& name) const {
    const auto* state = static_cast<const FolderState*>(handle_);
    const HANDLE h = CreateFileW((state->path + wide(name)).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    // A name swapped for a device or pipe after the listing is not read.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return nullptr;
    }
    return std::make_unique<File>(reinterpret_cast<std::intptr_t>(h));
}

std::string join(const std::string& folder, const std::string& name) {
    std::string path = folder;
    if (path.empty() || (path.back() != '\\' && path.back() != '/')) path += '\\';
    path += name;
    return path;
}

}  // namespace local_agent::search_fs
