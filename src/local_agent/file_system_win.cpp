/*
 * Windows side of the agent's file access: paths are widened, opened as Win32 handles, and
 * failures come back as `Error` values built from the system's code. Confinement to a folder rests
 * on `check_beneath`, which asks the system where an open handle leads, so it must run on the very
 * handle that is then read, written or deleted. `OutputFile` normally writes to a temporary file
 * beside its target, and `commit` moves it into place; until then `discard`, also run by the
 * destructor, deletes it. The last error is shared thread state, so it has to be read before
 * another call can overwrite it.
 */
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_agent/file_operations.h"
#include "local_agent/file_system.h"
#include "local_agent/wide_text.h"

namespace local_agent {

LineSeparator native_line_separator() {
    return LineSeparator::crlf;
}

namespace file_system {
namespace {

using wide_text::narrow;
using wide_text::wide;
using wide_text::wide_path;

// Sorts a Windows code into permission or plain io and builds the message from the system's own
// text. On an English system code 5 becomes "[WinError 5] Access is denied".
Error system_error(DWORD code) {
    // A file held open by another program is a sharing or lock violation.
    const bool denied = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
    // With ALLOCATE_BUFFER the system writes a pointer through this argument, hence the cast
    // below, and the memory must go back through LocalFree.
    wchar_t* buffer = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // A code without a system text still yields a message, such as "error 12345".
    std::string text = n > 0 ? narrow(buffer, n) : "error " + std::to_string(code);
    if (buffer != nullptr) LocalFree(buffer);
    // System messages end in a full stop and a line break, which would spoil text appended later,
    // such as the path added by `with_path`.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    return make_error(denied ? ErrorKind::permission : ErrorKind::io,
                      "[WinError " + std::to_string(code) + "] " + text);
}

// Call this straight after the failing call. In a return statement it runs before local handles
// are closed, so their cleanup cannot replace the code.
Error last_error() {
    return system_error(GetLastError());
}

std::int64_t unix_seconds(const FILETIME& ft) {
    // 100-nanosecond ticks since 1601-01-01; whole seconds rounded down.
    constexpr std::int64_t TICKS_PER_SECOND = 10000000;
    // Seconds from 1601-01-01 to 1970-01-01. A tick count of 116444736000000000 divides to exactly
    // this number and so gives 0.
    constexpr std::int64_t EPOCH_DIFFERENCE = 11644473600;
    const auto ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    std::int64_t seconds = ticks / TICKS_PER_SECOND;
    // Division of signed integers cuts towards zero: -1 tick gives quotient 0 and remainder -1, so
    // one is taken off to round down.
    if (ticks % TICKS_PER_SECOND < 0) --seconds;
    return seconds - EPOCH_DIFFERENCE;
}

// Owns one handle and closes it at the end of the scope. It must not be copied, because both
// copies would close the same handle.
struct Handle {
    // CreateFileW reports failure with this value and not with null, so a failed open leaves
    // nothing to close.
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// Where an open handle really is, as the system gives it (extended form);
// empty on a failure, with the last error set.
std::wstring extended_final_path(HANDLE h) {
    std::wstring path(MAX_PATH, L'\0');
    // The size asked for may leave out the terminator (Wine does): ask again
    // with what it said until the path fits.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD got =
            GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
        if (got == 0) return {};
        // On success the count excludes the terminator, so it is below the buffer size. A count
        // equal to or above the size means that the path did not fit.
        if (got < path.size()) {
            path.resize(got);
            return path;
        }
        path.assign(static_cast<std::size_t>(got) + 1, L'\0');
    }
    // Callers read the last error when the result is empty, so running out of attempts has to set
    // one as well.
    SetLastError(ERROR_MORE_DATA);
    return {};
}

// Where an open handle really is, in the plain drive or UNC form.
std::wstring final_path_of(HANDLE h) {
    std::wstring path = extended_final_path(h);
    if (path.empty()) return {};
    // Eight characters are cut and two put back: "\\?\UNC\server\share" becomes "\\server\share".
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
    if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
    return path;
}

// Ordinal comparison does not depend on the user's language. The explicit lengths let a caller
// compare just the start of a longer path.
bool same_text_ignoring_case(const wchar_t* a, std::size_t a_size, const wchar_t* b, std::size_t b_size) {
    return CompareStringOrdinal(a, static_cast<int>(a_size), b, static_cast<int>(b_size), TRUE) == CSTR_EQUAL;
}

bool is_at_or_below(const std::wstring& path, std::wstring root) {
    while (root.size() > 1 && root.back() == L'\\') root.pop_back();
    // The character after the root must be a separator. With root "C:\work", "C:\work\a" passes
    // but "C:\work2\a" does not, as index 7 holds '2'. The test on the root's own end serves a
    // root of a single "\", which the trimming loop leaves alone.
    return same_text_ignoring_case(path.data(), path.size(), root.data(), root.size()) ||
           (path.size() > root.size() && same_text_ignoring_case(path.data(), root.size(), root.data(), root.size()) &&
            (path[root.size()] == L'\\' || root.back() == L'\\'));
}

// The handle's path from the root of its volume ("\\folder\\file") and the
// volume's serial number.
bool volume_path_of(HANDLE h, std::wstring& path, DWORD& volume) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return false;
    volume = info.dwVolumeSerialNumber;
    // The name follows the structure in the same block, so the buffer has room for 32768
    // characters beyond the header.
    std::vector<unsigned char> buffer(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
    auto* name = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
    if (!GetFileInformationByHandleEx(h, FileNameInfo, name, static_cast<DWORD>(buffer.size()))) return false;
    // The length is in bytes and the name has no promised terminator: 24 bytes make 12 characters.
    path.assign(name->FileName, name->FileNameLength / sizeof(wchar_t));
    return true;
}

// Strict confinement: the handle must be on `beneath` or below it. The check
// is made on what was opened, so nothing can change between check and use.
Result<void> check_beneath(HANDLE h, const std::string& beneath) {
    std::wstring root = wide(beneath);
    // The system reports paths with backslashes, and the comparison is plain text. For the same
    // reason `beneath` should already be a full path with its links resolved; a root spelled
    // through a link would not match.
    std::replace(root.begin(), root.end(), L'/', L'\\');
    std::wstring real = final_path_of(h);
    if (!real.empty()) {
        if (is_at_or_below(real, root)) return {};
    } else {
        // Some systems cannot give the final path of a long one (Wine): the
        // same question asked as volume and path from the volume's root.
        const DWORD error = GetLastError();
        Handle root_handle;
        // No access rights are needed to ask for names, and the backup flag is required to open a
        // folder.
        root_handle.h =
            CreateFileW(wide_path(beneath).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        std::wstring path;
        std::wstring root_path;
        DWORD volume = 0;
        DWORD root_volume = 0;
        if (root_handle.h == INVALID_HANDLE_VALUE || !volume_path_of(h, path, volume) ||
            !volume_path_of(root_handle.h, root_path, root_volume)) {
            return system_error(error);
        }
        // Both paths start at the root of their own volume, so "\work" on two drives would look
        // equal without the serial numbers.
        if (volume == root_volume && is_at_or_below(path, root_path)) return {};
        real = path;
    }
    return make_error(ErrorKind::refusal,
                      "the path changed since it was checked: it now leads to " + narrow(real.data(), real.size()));
}

// Status with links followed; 0 or the system's error code. A refusal of
// strict confinement goes to `refused`.
DWORD status_of(const std::string& path, Status& s, const std::string* beneath = nullptr,
                std::optional<Error>* refused = nullptr) {
    // Opening with no access rights follows links and works on folders too.
    Handle file;
    // Sharing everything keeps this short look from failing because others have the file open, and
    // from blocking them.
    file.h = CreateFileW(wide_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file.h == INVALID_HANDLE_VALUE) return GetLastError();
    if (beneath != nullptr) {
        if (Result<void> inside = check_beneath(file.h, *beneath); !inside) {
            if (refused != nullptr) *refused = inside.error();
            // Any nonzero code marks failure here; callers look at `refused` first to get the real
            // reason.
            return ERROR_ACCESS_DENIED;
        }
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.h, &info)) return GetLastError();
    s.is_dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Consoles and pipes can also be opened by name, but their handles are not of the disk type.
    s.is_regular = !s.is_dir && GetFileType(file.h) == FILE_TYPE_DISK;
    // The size arrives in two 32-bit halves: high 1 and low 5 make 4294967301. The cast comes
    // before the shift, which would otherwise exceed the width of a DWORD.
    s.size = s.is_dir ? 0 : (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    s.mtime = unix_seconds(info.ftLastWriteTime);
    s.created = unix_seconds(info.ftCreationTime);
    return 0;
}

}  // namespace

Result<Status> status(const std::string& path, const std::string* beneath) {
    Status s;
    std::optional<Error> refused;
    if (const DWORD code = status_of(path, s, beneath, &refused); code != 0) {
        // A refusal carries its own message, which the general access-denied code would hide.
        return refused ? *refused : system_error(code);
    }
    return s;
}

Result<std::vector<Entry>> list_folder(const std::string& path, const std::string* beneath) {
    if (beneath != nullptr) {
        // The listing itself goes by name; the folder is checked just before.
        Status folder;
        std::optional<Error> refused;
        if (const DWORD code = status_of(path, folder, beneath, &refused); code != 0) {
            return refused ? *refused : system_error(code);
        }
    }
    // Asked again without `beneath` because this result is what tells a folder from a file in both
    // modes.
    const Result<Status> folder = status(path);
    if (!folder) return folder.error();
    if (!folder->is_dir) return system_error(ERROR_DIRECTORY);
    std::string pattern = path;
    // "C:\a" gives the prefix "C:\a\" and the pattern "C:\a\*". The prefix is kept to build the
    // full path of links found below.
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
    const std::string prefix = pattern;
    pattern += '*';
    WIN32_FIND_DATAW found{};
    // The basic level leaves out the short 8.3 names, which are not used here.
    HANDLE search = FindFirstFileExW(wide_path(pattern).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return last_error();
    // A search handle must be closed with FindClose, so `Handle` with its CloseHandle cannot hold
    // it.
    struct Closer {
        HANDLE h;
        ~Closer() { FindClose(h); }
    } closer{search};
    std::vector<Entry> entries;
    do {
        const std::wstring_view name = found.cFileName;
        // In a do-while loop `continue` goes to the condition, so the next entry is still fetched.
        if (name == L"." || name == L"..") continue;
        Entry entry;
        entry.name = narrow(name.data(), name.size());
        // The search data describes the link itself, so its target has to be opened to learn its
        // type and size.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            Status target;
            // Strict: a link that leads outside is described as itself, never
            // by what it points to.
            std::optional<Error> outside;
            if (const DWORD code = status_of(prefix + entry.name, target, beneath, &outside);
                beneath != nullptr && outside) {
                // Only the name is filled in; type and size keep their defaults, so nothing about
                // the outside target shows.
                entries.push_back(std::move(entry));
                continue;
            } else if (code == 0) {
                entry.is_dir = target.is_dir;
                entry.size = target.is_regular ? target.size : 0;
            } else if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND &&
                       code != ERROR_CANT_RESOLVE_FILENAME && code != ERROR_CANT_ACCESS_FILE) {
                return system_error(code);  // a broken link lists as a plain entry; anything else fails
            }
        } else {
            entry.is_dir = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            entry.size =
                entry.is_dir ? 0 : (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        }
        entries.push_back(std::move(entry));
    } while (FindNextFileW(search, &found));
    // The loop ends on both the last entry and a real failure. Without this test a listing cut
    // short would pass as complete.
    if (GetLastError() != ERROR_NO_MORE_FILES) return last_error();
    return entries;
}

// -1 is INVALID_HANDLE_VALUE as an integer and means closed, so repeated calls do no harm.
void InputFile::close() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

// Any file opened before is closed first, so one object can serve several files in turn. A folder
// fails at CreateFileW because the backup flag is not given.
Result<void> InputFile::open(const std::string& path, const std::string* beneath) {
    close();
    const HANDLE h =
        CreateFileW(wide_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    handle_ = reinterpret_cast<std::intptr_t>(h);
    if (beneath != nullptr) {
        // The handle is already stored, so a refusal has to close it or the refused file would
        // stay readable through this object.
        if (Result<void> inside = check_beneath(h, *beneath); !inside) {
            close();
            return inside.error();
        }
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        close();
        return make_error(ErrorKind::not_found, "not a regular file");
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) return last_error();
    // This is the size at opening. Others may still write to the file, so a reader should rely on
    // `read` returning 0 for the end.
    size_ = static_cast<std::uint64_t>(size.QuadPart);
    return {};
}

// May return fewer bytes than asked for, and 0 at the end of the file. A request above 4294967295
// bytes is cut to that, the largest count ReadFile accepts.
Result<std::size_t> InputFile::read(char* buffer, std::size_t size) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &got, nullptr)) return last_error();
    return static_cast<std::size_t>(got);
}

Result<void> InputFile::rewind() {
    return seek(0);
}

// Moves the position for the next `read`. Going past the end is no error here; the read that
// follows returns 0.
Result<void> InputFile::seek(std::uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), to, nullptr, FILE_BEGIN)) return last_error();
    return {};
}

// Volume and file index say which file it is; size and times show whether it changed. Two queries
// are needed because the change time is only in the basic information.
Result<FileIdentity> InputFile::identity() const {
    const HANDLE h = reinterpret_cast<HANDLE>(handle_);
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandle(h, &info) ||
        !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
        return last_error();
    }
    // FILETIME counts 100 ns from 1601.
    constexpr std::int64_t FROM_1601 = 116444736000000000;
    // One tick after the 1970 mark, 116444736000000001, gives 100 nanoseconds.
    const auto unix_ns = [](std::int64_t ticks) { return (ticks - FROM_1601) * 100; };
    FileIdentity id;
    id.device = info.dwVolumeSerialNumber;
    id.file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    id.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    id.modified_ns = unix_ns(basic.LastWriteTime.QuadPart);
    // On NTFS this time also moves when attributes or the name change, which the write time does
    // not show.
    id.changed_ns = unix_ns(basic.ChangeTime.QuadPart);
    return id;
}

// Output that was not committed loses its temporary file here. After a successful `commit` there
// is nothing left to close or delete.
OutputFile::~OutputFile() {
    discard();
}

namespace {

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// Length of the part of a path that is its root: "C:\", "\\server\share\",
// "\\?\C:\", "\\?\UNC\server\share\"; 0 for a relative path.
std::size_t root_length(const std::wstring& p) {
    std::size_t start = 0;
    // The longest prefix is tested first, since "\\?\UNC\" also matches both shorter tests.
    if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        start = 8;
    } else if (p.rfind(L"\\\\?\\", 0) == 0) {
        start = 4;
    } else if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
        start = 2;
    }
    // Server and share together are the root. In "\\server\share\a" the separators after them are
    // at 8 and 14, so the result is 15; without a separator after the share the whole path is
    // root.
    if (start == 2 || start == 8) {
        std::size_t server_end = p.find_first_of(L"\\/", start);
        if (server_end == std::wstring::npos) return p.size();
        std::size_t share_end = p.find_first_of(L"\\/", server_end + 1);
        return share_end == std::wstring::npos ? p.size() : share_end + 1;
    }
    // "C:\a" gives 3 and "\\?\C:\a" gives 7. "C:a", which is relative to the drive's current
    // folder, gives 2.
    if (p.size() >= start + 2 && p[start + 1] == L':') {
        return p.size() > start + 2 && is_separator(p[start + 2]) ? start + 3 : start + 2;
    }
    return !p.empty() && is_separator(p[0]) ? 1 : 0;
}

// The root keeps its separator, as "C:" alone would mean the drive's current folder: "C:\a.txt"
// gives "C:\", while "C:\d\a.txt" gives "C:\d". A bare name gives ".".
std::wstring folder_of(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return L".";
    if (slash + 1 <= root_length(path)) return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

Error with_path(Error error, const std::string& path) {
    error.message += ": " + path;
    return error;
}

}  // namespace

// Finds the real target, then opens a temporary file next to it, or the target itself as a last
// resort. On success `write` and `commit` may follow.
Result<void> OutputFile::open(const std::string& path, const std::string* beneath) {
    discard();
    std::wstring target = wide_path(path);
    bool exists = false;
    {
        // Links and junctions followed to the file they end at.
        Handle h;
        h.h = CreateFileW(target.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h.h == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            // Only a missing file is acceptable. A missing folder is a different code and fails,
            // so `create_folders` has to come first.
            if (e != ERROR_FILE_NOT_FOUND) return system_error(e);
        } else {
            exists = true;
            BY_HANDLE_FILE_INFORMATION info{};
            if (!GetFileInformationByHandle(h.h, &info)) return last_error();
            // What CreateFileW reports for a folder opened for writing.
            if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return system_error(ERROR_ACCESS_DENIED);
            if (GetFileType(h.h) != FILE_TYPE_DISK) return make_error(ErrorKind::io, "not a regular file");
            if (beneath != nullptr) {
                if (Result<void> inside = check_beneath(h.h, *beneath); !inside) return inside.error();
            }
            std::wstring final_path = extended_final_path(h.h);
            if (final_path.empty()) return last_error();
            // From here on the real file is the target, so the final replace changes that file and
            // leaves the link pointing to it in place.
            target = std::move(final_path);
        }
    }

    // The temporary file shares the target's folder so that `commit` can rename it within one
    // volume.
    const std::wstring folder = folder_of(target);
    // Shared by all objects and threads, so two files opened in the same clock tick still get
    // different names.
    static std::atomic<unsigned> counter{0};
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    std::wstring temporary;
    for (int attempt = 0; attempt < 16 && h == INVALID_HANDLE_VALUE; ++attempt) {
        wchar_t name[96];
        std::swprintf(name, 96, L".tarnwick-%lu-%llx-%x.tmp", GetCurrentProcessId(),
                      static_cast<unsigned long long>(GetTickCount64()), counter.fetch_add(1));
        temporary = folder;
        if (!temporary.empty() && !is_separator(temporary.back())) temporary += L'\\';
        temporary += name;
        // CREATE_NEW refuses an existing name, so no other file is overwritten. With no sharing,
        // others cannot open the unfinished file.
        h = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        error = GetLastError();
        // Only a name already taken is worth another try with a new counter value; other errors
        // would just repeat.
        if (h == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) {
        // A folder that takes no new files may still hold a file the agent may
        // write: that file is written in place, the only way left.
        if (!(exists && error == ERROR_ACCESS_DENIED)) return system_error(error);
        // The file is emptied at once, so in this mode `discard` cannot bring the old contents
        // back.
        h = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, TRUNCATE_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return last_error();
        in_place_ = true;
    } else {
        // Set only for a real temporary file. `discard` deletes whatever is named here, so it must
        // stay empty when writing in place.
        temporary_ = narrow(temporary.data(), temporary.size());
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    target_ = narrow(target.data(), target.size());
    if (beneath != nullptr) {
        // The new file shows where its folder really is.
        if (Result<void> inside = check_beneath(h, *beneath); !inside) {
            discard();
            return inside.error();
        }
    }
    return {};
}

// Writes everything or fails. A failure discards the output, so a later `commit` reports an
// invalid handle and does not publish half a file.
Result<void> OutputFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // The count is a DWORD, so large data goes in pieces of at most 1 GiB: 2.5 GiB takes at
        // least three writes.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD done = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), want, &done, nullptr)) {
            // Taken before `discard`, whose own calls may change the last error.
            const Error error = last_error();
            discard();
            return error;
        }
        // Advances by what was really written, so a short write goes on from the right byte.
        bytes.remove_prefix(done);
    }
    return {};
}

// Order matters: flush, close, then replace. The temporary file was opened without sharing, so it
// cannot be renamed while this handle is open.
Result<void> OutputFile::commit() {
    const HANDLE h = reinterpret_cast<HANDLE>(handle_);
    if (handle_ == -1) return system_error(ERROR_INVALID_HANDLE);
    DWORD error = 0;
    // Asks for the data to reach the disk before the name changes hands, so the target should not
    // come to name a file with missing contents.
    if (!in_place_ && !FlushFileBuffers(h)) error = GetLastError();
    // Cleared before closing, so that `discard` on the error path does not close the handle a
    // second time.
    handle_ = -1;
    if (!CloseHandle(h) && error == 0) error = GetLastError();
    if (error == 0 && !in_place_) {
        const std::wstring from = wide(temporary_);
        const std::wstring to = wide(target_);
        // ReplaceFileW keeps the target's attributes and security; a target
        // that does not exist (yet) takes the plain rename.
        if (!ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) &&
            !MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            error = GetLastError();
        }
    }
    if (error != 0) {
        discard();
        return system_error(error);
    }
    // The temporary name no longer exists after the move; clearing it keeps the destructor from
    // trying to delete it.
    temporary_.clear();
    return {};
}

// Closes before deleting, since the unshared handle would block the deletion. In place there is no
// temporary name, so the target stays with whatever was written. Calling it again does nothing.
void OutputFile::discard() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
    if (!temporary_.empty()) DeleteFileW(wide(temporary_).c_str());
    temporary_.clear();
    in_place_ = false;
}

// Walks up to the deepest existing folder, then down making the missing ones. For a buffer
// "C:\a\b\c" where "C:\a" exists, `end` goes 8, 6, 4, and then "C:\a\b" and "C:\a\b\c" are made.
// Folders made before a failure remain.
Result<void> create_folders(const std::string& path, const std::string*) {
    // Strict confinement checks the folder's handle when the file in it is opened.
    // One buffer, cut at each level by a NUL written over its separator: no
    // copy of the path per level, whatever its depth.
    std::wstring buffer = wide_path(path);
    const std::size_t root = root_length(buffer);
    auto named = [&](std::size_t at) { return narrow(buffer.data(), at); };
    std::size_t end = buffer.size();
    // Up to the deepest folder that exists; the root is taken to exist.
    while (end > root) {
        const wchar_t saved = buffer[end];
        // On the first round this is the position of the string's own terminator, where writing a
        // NUL is allowed.
        buffer[end] = L'\0';
        const DWORD attributes = GetFileAttributesW(buffer.c_str());
        // Read before the buffer is used again, and meaningful only when the attributes are
        // invalid.
        const DWORD error = GetLastError();
        buffer[end] = saved;
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) break;
            return with_path(system_error(ERROR_DIRECTORY), named(end));
        }
        // Only "not there" justifies going up a level. Something like a denied access stops the
        // walk and names the level where it happened.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            return with_path(system_error(error), named(end));
        }
        // `end` is above the root here, so it is at least 1 and the subtraction cannot wrap.
        std::size_t slash = buffer.find_last_of(L"\\/", end - 1);
        // Stops at the root, as a separator inside "\\server\share\" does not mark a folder that
        // could be made.
        if (slash == std::wstring::npos || slash < root) slash = root;
        end = slash;
    }
    if (end < root) end = root;
    // Down again, making each.
    while (end < buffer.size()) {
        std::size_t from = end;
        // At a level boundary `end` is on a separator, but after a root such as "C:\" it is
        // already on the first letter of the name.
        if (is_separator(buffer[from])) ++from;
        std::size_t next = buffer.find_first_of(L"\\/", from);
        if (next == std::wstring::npos) next = buffer.size();
        const wchar_t saved = buffer[next];
        buffer[next] = L'\0';
        const BOOL made = CreateDirectoryW(buffer.c_str(), nullptr);
        const DWORD error = GetLastError();
        buffer[next] = saved;
        // Another program may have made the folder since the walk up, so finding it there counts
        // as success.
        if (!made && error != ERROR_ALREADY_EXISTS) return with_path(system_error(error), named(next));
        end = next;
    }
    return {};
}

Result<void> remove_file(const std::string& path, const std::string* beneath) {
    if (beneath == nullptr) {
        if (!DeleteFileW(wide_path(path).c_str())) return last_error();
        return {};
    }
    // Opened as itself (a link is not followed), checked, then deleted through
    // the same handle.
    Handle file;
    // DELETE access is what the disposition call below requires. A link within the root that
    // points outside is itself checked and removed; its target is untouched.
    file.h = CreateFileW(wide_path(path).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file.h == INVALID_HANDLE_VALUE) return last_error();
    if (Result<void> inside = check_beneath(file.h, *beneath); !inside) return inside.error();
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    // This only marks the file. It goes away once open handles to it are closed, including this
    // one at the end of the function.
    if (!SetFileInformationByHandle(file.h, FileDispositionInfo, &disposition, sizeof disposition)) return last_error();
    return {};
}

// Has no effect here: confinement is judged from the opened handle, not by walking the path's
// parts.
void force_component_walk(bool) {}

Result<void> link_file(const std::string& path, const std::string* beneath, const std::string& link_path) {
    // Under strict confinement the checked handle is what counts, and a hard
    // link cannot be made from a handle: the caller copies through one instead.
    if (beneath != nullptr) return make_error(ErrorKind::io, "no link under strict confinement");
    // The new name comes first. Both names must be on one volume, and an existing `link_path`
    // makes the call fail.
    if (!CreateHardLinkW(wide_path(link_path).c_str(), wide_path(path).c_str(), nullptr)) return last_error();
    return {};
}

// Counts the hard links of a file, taking a symbolic link as itself. An existing file has at least
// one name, so 0 tells the caller that the count could not be read.
std::uint64_t name_count(const std::string& path) {
    Handle file;
    file.h = CreateFileW(wide_path(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file.h == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.h, &info)) return 0;
    return info.nNumberOfLinks;
}

// Follows links, unlike `name_count`, so different paths to one file give the same text. Volume 7
// with index halves 1 and 2 gives "7.4294967298". Empty means unknown, so two empty results do not
// show the same file.
std::string file_id(const std::string& path) {
    Handle file;
    file.h = CreateFileW(wide_path(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file.h == INVALID_HANDLE_VALUE) return {};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.h, &info)) return {};
    return std::to_string(info.dwVolumeSerialNumber) + "." +
           std::to_string((static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

Result<void> rename_no_replace(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing destination fails the move.
    if (!MoveFileExW(wide_path(from).c_str(), wide_path(to).c_str(), 0)) return last_error();
    return {};
}

// Does nothing here; callers may call it freely and must not count on an effect.
void advise_large_fill(const char*, std::size_t) {}

std::string format_local_time(std::int64_t seconds) {
    _tzset();
    const auto t = static_cast<__time64_t>(seconds);
    std::tm tm{};
    // If local conversion fails the time is given in UTC, and the text does not show which of the
    // two was used.
    if (_localtime64_s(&tm, &t) != 0) _gmtime64_s(&tm, &t);
    char text[64];
    // Years count from 1900 and months from 0, so 124 and 0 print as 2024-01.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

}  // namespace file_system
}  // namespace local_agent
