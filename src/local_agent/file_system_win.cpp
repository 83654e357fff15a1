#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

#include "local_agent/file_operations.h"
#include "local_agent/file_system.h"

namespace local_agent {

LineSeparator native_line_separator() {
    return LineSeparator::crlf;
}

namespace file_system {
namespace {

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// A path for the wide calls. Absolute paths take the extended form, which
// lifts the 260-character limit and is passed to the file system as it is:
// the sandbox hands over normalised paths, so nothing is left to resolve.
std::wstring wide_path(const std::string& utf8) {
    std::wstring w = wide(utf8);
    std::replace(w.begin(), w.end(), L'/', L'\\');
    const bool drive = w.size() >= 3 && w[1] == L':' && w[2] == L'\\' &&
                       ((w[0] >= L'A' && w[0] <= L'Z') || (w[0] >= L'a' && w[0] <= L'z'));
    if (drive) return L"\\\\?\\" + w;
    const bool network = w.size() > 2 && w[0] == L'\\' && w[1] == L'\\' && w[2] != L'?' && w[2] != L'.';
    if (network) return L"\\\\?\\UNC\\" + w.substr(2);
    return w;
}

// Names that are not valid UTF-16 come out with U+FFFD.
std::string narrow(const wchar_t* text, std::size_t size) {
    if (size == 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out.data(), n, nullptr, nullptr);
    return out;
}

Error system_error(DWORD code) {
    // A file held open by another program is a sharing or lock violation.
    const bool denied = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
    wchar_t* buffer = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n > 0 ? narrow(buffer, n) : "error " + std::to_string(code);
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    return make_error(denied ? ErrorKind::permission : ErrorKind::io,
                      "[WinError " + std::to_string(code) + "] " + text);
}

Error last_error() {
    return system_error(GetLastError());
}

std::int64_t unix_seconds(const FILETIME& ft) {
    // 100-nanosecond ticks since 1601-01-01; whole seconds rounded down.
    constexpr std::int64_t TICKS_PER_SECOND = 10000000;
    constexpr std::int64_t EPOCH_DIFFERENCE = 11644473600;
    const auto ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    std::int64_t seconds = ticks / TICKS_PER_SECOND;
    if (ticks % TICKS_PER_SECOND < 0) --seconds;
    return seconds - EPOCH_DIFFERENCE;
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// Status with links followed; 0 or the system's error code.
DWORD status_of(const std::string& path, Status& s) {
    // Opening with no access rights follows links and works on folders too.
    Handle file;
    file.h = CreateFileW(wide_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file.h == INVALID_HANDLE_VALUE) return GetLastError();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.h, &info)) return GetLastError();
    s.is_dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    s.is_regular = !s.is_dir && GetFileType(file.h) == FILE_TYPE_DISK;
    s.size = s.is_dir ? 0 : (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    s.mtime = unix_seconds(info.ftLastWriteTime);
    s.created = unix_seconds(info.ftCreationTime);
    return 0;
}

}  // namespace

Result<Status> status(const std::string& path) {
    Status s;
    if (const DWORD code = status_of(path, s); code != 0) return system_error(code);
    return s;
}

Result<std::vector<Entry>> list_folder(const std::string& path) {
    const Result<Status> folder = status(path);
    if (!folder) return folder.error();
    if (!folder->is_dir) return system_error(ERROR_DIRECTORY);
    std::string pattern = path;
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
    const std::string prefix = pattern;
    pattern += '*';
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW(wide_path(pattern).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return last_error();
    struct Closer {
        HANDLE h;
        ~Closer() { FindClose(h); }
    } closer{search};
    std::vector<Entry> entries;
    do {
        const std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        Entry entry;
        entry.name = narrow(name.data(), name.size());
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            Status target;
            if (const DWORD code = status_of(prefix + entry.name, target); code == 0) {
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
    if (GetLastError() != ERROR_NO_MORE_FILES) return last_error();
    return entries;
}

InputFile::~InputFile() {
    close();
}

InputFile::InputFile(InputFile&& other) noexcept : handle_(other.handle_), size_(other.size_) {
    other.handle_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        size_ = other.size_;
        other.handle_ = -1;
    }
    return *this;
}

void InputFile::close() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

Result<void> InputFile::open(const std::string& path) {
    close();
    const HANDLE h =
        CreateFileW(wide_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    handle_ = reinterpret_cast<std::intptr_t>(h);
    if (GetFileType(h) != FILE_TYPE_DISK) {
        close();
        return make_error(ErrorKind::not_found, "not a regular file");
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) return last_error();
    size_ = static_cast<std::uint64_t>(size.QuadPart);
    return {};
}

Result<std::size_t> InputFile::read(char* buffer, std::size_t size) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &got, nullptr)) return last_error();
    return static_cast<std::size_t>(got);
}

Result<void> InputFile::rewind() {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), zero, nullptr, FILE_BEGIN)) return last_error();
    return {};
}

OutputFile::~OutputFile() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<void> OutputFile::open(const std::string& path) {
    const HANDLE h = CreateFileW(wide_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return {};
}

Result<void> OutputFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD done = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), want, &done, nullptr)) return last_error();
        bytes.remove_prefix(done);
    }
    return {};
}

Result<void> OutputFile::close() {
    const HANDLE h = reinterpret_cast<HANDLE>(handle_);
    handle_ = -1;
    if (h != INVALID_HANDLE_VALUE && !CloseHandle(h)) return last_error();
    return {};
}

Result<void> create_folders(const std::string& path) {
    if (const Result<Status> st = status(path); st) {
        if (st->is_dir) return {};
        Error error = system_error(ERROR_DIRECTORY);
        error.message += ": " + path;
        return error;
    }
    const std::size_t slash = path.find_last_of("\\/");
    if (slash != std::string::npos && slash > 0) {
        Result<void> parent = create_folders(path.substr(0, slash));
        if (!parent) return parent;
    }
    if (!CreateDirectoryW(wide_path(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        Error error = last_error();
        error.message += ": " + path;
        return error;
    }
    return {};
}

Result<void> remove_file(const std::string& path) {
    if (!DeleteFileW(wide_path(path).c_str())) return last_error();
    return {};
}

Result<void> rename_no_replace(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing destination fails the move.
    if (!MoveFileExW(wide_path(from).c_str(), wide_path(to).c_str(), 0)) return last_error();
    return {};
}

void advise_large_fill(const char*, std::size_t) {}

std::string format_local_time(std::int64_t seconds) {
    _tzset();
    const auto t = static_cast<__time64_t>(seconds);
    std::tm tm{};
    if (_localtime64_s(&tm, &t) != 0) _gmtime64_s(&tm, &t);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

}  // namespace file_system
}  // namespace local_agent
