#include <windows.h>

#include "local_agent/activity_file.h"
#include "local_agent/wide_text.h"

namespace local_agent::activity_file {

namespace {

HANDLE as_handle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);  // NOLINT(performance-no-int-to-ptr)
}

Error failure(const char* what) {
    return make_error(ErrorKind::io, std::string(what) + " failed (" + std::to_string(GetLastError()) + ")");
}

// The handle when `path` is a file on disk reached without a reparse point.
Result<HANDLE> open_regular(const std::string& path, DWORD access, DWORD disposition) {
    // The reparse point itself is opened, never what it leads to, and refused below.
    const HANDLE h =
        CreateFileW(wide_text::wide_path(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failure("open");
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(h);
        return make_error(ErrorKind::io, "not a regular file");
    }
    return h;
}

}  // namespace

RegularFile::~RegularFile() {
    close();
}

void RegularFile::close() {
    if (handle_ != -1) CloseHandle(as_handle(handle_));
    handle_ = -1;
}

Result<void> RegularFile::open_regular_file(const std::string& path, bool for_appending) {
    close();
    auto h = for_appending ? open_regular(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS)
                           : open_regular(path, GENERIC_READ, OPEN_EXISTING);
    if (!h) return h.error();
    handle_ = reinterpret_cast<std::intptr_t>(*h);
    return {};
}

std::uint64_t RegularFile::size() const {
    LARGE_INTEGER size{};
    if (handle_ == -1 || !GetFileSizeEx(as_handle(handle_), &size)) return 0;
    return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::size_t> RegularFile::read_at(std::uint64_t offset, char* buffer, std::size_t size) const {
    if (handle_ == -1) return make_error(ErrorKind::io, "not open");
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffff);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    if (!ReadFile(as_handle(handle_), buffer, static_cast<DWORD>(size), &read, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
        return failure("read");
    }
    return static_cast<std::size_t>(read);
}

bool AppendFile::ends_inside_line() const {
    if (handle_ == -1) return false;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(as_handle(handle_), &size) || size.QuadPart <= 0) return false;
    OVERLAPPED at{};
    const LONGLONG last_at = size.QuadPart - 1;
    at.Offset = static_cast<DWORD>(last_at & 0xffffffff);
    at.OffsetHigh = static_cast<DWORD>(last_at >> 32);
    char last = '\n';
    DWORD read = 0;
    return ReadFile(as_handle(handle_), &last, 1, &read, &at) && read == 1 && last != '\n';
}

Result<void> AppendFile::append(std::string_view bytes) {
    if (handle_ == -1) return make_error(ErrorKind::io, "not open");
    const HANDLE h = as_handle(handle_);
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(h, LARGE_INTEGER{}, &end, FILE_END)) return failure("seek");
    DWORD written = 0;
    const BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    if (ok && written == bytes.size()) return {};
    const Error error = failure("write");
    // A part of a line would join the next one: take it back off.
    if (SetFilePointerEx(h, end, nullptr, FILE_BEGIN)) SetEndOfFile(h);
    return error;
}

}  // namespace local_agent::activity_file
