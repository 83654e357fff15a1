#pragma once

// The file an activity log appends to. It is opened only when it is a regular
// file (created when missing): never through a link, and without waiting, so
// a FIFO or a device put in its place is refused at once rather than hanging
// the worker. Each append is one write; one that fails, wholly or in part, is
// cut back off, so the file only ever holds whole lines.

#include <cstdint>
#include <string>
#include <string_view>

#include "local_agent/result.h"

namespace local_agent::activity_file {

// An open regular file, the part both sides share.
class RegularFile {
public:
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    bool is_open() const { return handle_ != -1; }
    void close();

    std::uint64_t size() const;
    // Bytes read at `offset` into buffer; 0 at the end.
    [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t size) const;

protected:
    RegularFile() = default;
    ~RegularFile();
    // For appending: created when missing; otherwise an existing file, read only.
    [[nodiscard]] Result<void> open_regular_file(const std::string& path, bool for_appending);

    std::intptr_t handle_ = -1;
};

class AppendFile : public RegularFile {
public:
    [[nodiscard]] Result<void> open(const std::string& path) { return open_regular_file(path, true); }

    // Whether the file's last byte is not a line end (a crash's partial line).
    bool ends_inside_line() const;
    [[nodiscard]] Result<void> append(std::string_view bytes);
};

// A day file opened for reading on the same terms: an existing regular file
// only, never through a link, never waiting on a FIFO or a device.
class ReadOnlyFile : public RegularFile {
public:
    [[nodiscard]] Result<void> open(const std::string& path) { return open_regular_file(path, false); }
};

}  // namespace local_agent::activity_file
