#pragma once

// The platform's file system, behind one small interface so the operations
// above it are the same code on every platform. Failures carry the platform's
// reason text (not the path; callers add what they need) and the kind
// ErrorKind::permission for access denied or a file held open elsewhere,
// ErrorKind::io for everything else.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "local_agent/result.h"

namespace local_agent::file_system {

struct Status {
    bool is_dir = false;
    bool is_regular = false;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;    // seconds since the epoch
    std::int64_t created = 0;  // birth time where the file system records one, else status-change time
};

// Strict confinement passes `beneath`, the workspace's real path: `path` is
// then a real path below it (the caller has resolved its links and checked
// where they lead) and is reached from a handle on `beneath` without
// following any link, so a link swapped in since that check fails the call
// (ErrorKind::refusal) instead of leading elsewhere: no gap between check and
// use. Linux: openat2 with RESOLVE_BENEATH, else a component-by-component
// O_NOFOLLOW walk; Windows: the final path of the opened handle is checked.

// Status with links followed.
Result<Status> status(const std::string& path, const std::string* beneath = nullptr);

struct Entry {
    std::string name;  // as the file system gives it (not necessarily UTF-8)
    bool is_dir = false;
    std::uint64_t size = 0;  // regular files (links followed) only, else 0
};

// Every entry of a folder but "." and "..", links followed; a broken link is a
// plain entry of size 0. Fails as a whole when any entry cannot be examined.
Result<std::vector<Entry>> list_folder(const std::string& path, const std::string* beneath = nullptr);

// Sequential reading of a regular file.
// What tells one version of a file from another: the same file (device and
// file number) with the same size, modification and change times (in
// nanoseconds since 1970). Any write changes the change time, which no
// program can set back.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Fails with ErrorKind::not_found when the path is not a regular file.
    [[nodiscard]] Result<void> open(const std::string& path, const std::string* beneath = nullptr);
    // Bytes read into buffer; 0 at the end of the file.
    [[nodiscard]] Result<std::size_t> read(char* buffer, std::size_t size);
    [[nodiscard]] Result<void> rewind();
    [[nodiscard]] Result<void> seek(std::uint64_t offset);
    // The open file's identity now.
    [[nodiscard]] Result<FileIdentity> identity() const;
    std::uint64_t size() const { return size_; }
    // Hands the open handle (a descriptor on POSIX) to the caller, who closes it.
    std::intptr_t release();

private:
    void close();
    std::intptr_t handle_ = -1;
    std::uint64_t size_ = 0;
};

// Replaces a file whole: the bytes go to a new file in the target's folder,
// which is flushed to disk and renamed over the target only by commit(), so a
// failure or a kill at any moment leaves the old content or the complete new
// one. A link is followed: its final target is replaced and the link stays.
// The replacement keeps the target's permission bits (and owner, where the
// agent may set it); other hard links to the target keep the old content.
// Targets that are not regular files are refused. Dropped before commit, the
// new file is removed.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // With `beneath`, a link at the target is replaced, never followed.
    [[nodiscard]] Result<void> open(const std::string& path, const std::string* beneath = nullptr);
    [[nodiscard]] Result<void> write(std::string_view bytes);
    [[nodiscard]] Result<void> commit();

private:
    void discard();
    std::intptr_t handle_ = -1;
    std::intptr_t folder_ = -1;  // the target's folder, held open under strict confinement (POSIX)
    std::string target_;         // the file replaced (links resolved)
    std::string temporary_;      // empty once renamed or removed
    bool in_place_ = false;      // see open()
};

// Creates every missing folder of path (the path itself included), from the
// deepest existing one down; any failure other than "missing" while looking
// for it ends the call (a path too long for the system fails at once). The
// message names the folder that could not be made or examined.
Result<void> create_folders(const std::string& path, const std::string* beneath = nullptr);

// Removes a file; a link is removed, not its target.
Result<void> remove_file(const std::string& path, const std::string* beneath = nullptr);

// Gives the regular file at path a second name, link_path (a hard link), so
// it can be kept without a copy. Without `beneath` a link at path is followed
// to its target; with it, path is reached as status() reaches it and a link
// there is refused. Fails where the file system has no hard links or the two
// names lie on different volumes; callers then copy.
Result<void> link_file(const std::string& path, const std::string* beneath, const std::string& link_path);

// How many names the file at path has (links not followed); 0 when unknown.
std::uint64_t name_count(const std::string& path);
// What tells the file at path (links followed) from any other on this
// machine: device and file number; empty when unknown. A file replaced by a
// rename has a new one.
std::string file_id(const std::string& path);

// Tests: take the component walk that kernels without openat2 get.
void force_component_walk(bool on);

// Renames without ever replacing an existing destination.
Result<void> rename_no_replace(const std::string& from, const std::string& to);

// A hint that a large buffer is about to be filled front to back, so the
// system may back it with large pages: far fewer page faults. Only a hint.
void advise_large_fill(const char* data, std::size_t size);

// "%Y-%m-%d %H:%M:%S" in the process's local time zone (TZ honoured), with a
// four-digit year.
std::string format_local_time(std::int64_t seconds);

}  // namespace local_agent::file_system
