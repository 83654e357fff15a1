#pragma once

// A record of the requests a workspace served: one JSON line per request in
// {folder}/{YYYY-MM-DD}.jsonl (local date). Never file contents, command output
// or the token. Each line goes to the file in one write, and one that fails is
// taken back off, so the file holds whole lines only; readers skip a line that
// does not parse (a crash's). At the size limit the oldest lines go, never the
// newest. The day file is only ever a regular file of the log's own: a link or
// a FIFO in its place stops the recording, which is reported once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "local_agent/activity_file.h"
#include "local_agent/json.h"

namespace local_agent {

struct ActivityRecord {
    json::Value id;       // the request's id as it came
    std::string action;   // as received (member text)
    std::string path;     // as received, not resolved
    std::string command;  // for an action that acts on a command
    bool ok = false;      // "ok" or "error"
    std::string error;    // the error answer's text
    std::uint64_t answer_bytes = 0;
    std::int64_t duration_ms = 0;
    std::string change;  // the id of the change history's record, when it kept one
};

struct ActivityLimits {
    int keep_days = 30;
    std::uint64_t max_bytes = std::uint64_t{100} << 20;  // per workspace
};

// Longest command, path, error text and written id kept in a line, in bytes.
// A longer one is cut at a character's end, and the line's "cut" member gives
// its whole length in bytes under the same key.
inline constexpr std::size_t ACTIVITY_MAX_TEXT = 64 * 1024;

// The folder name of a workspace's log: its name made safe for every file
// system, then a hash of name and folder, so workspaces of the same name keep
// separate logs. The window keys a log by the workspace's identity, which for
// an entry from before identities is this key, kept across renames.
std::string activity_key(std::string_view name, std::string_view folder);

// A workspace entry's stable identity: its "id", or for an entry saved
// before entries had one, activity_key of its name and folder.
std::string workspace_identity(const json::Object& entry);
// The folder name of the log of the workspace with identity `id`: the
// identity itself when a file system takes it as a name, else a key made
// from it.
std::string activity_folder_name(std::string_view id);

class ActivityLog {
public:
    // `folder` is created when the first line is written. Old files are pruned
    // then and whenever the date changes or the size limit is passed.
    explicit ActivityLog(std::string folder, ActivityLimits limits = {});

    const std::string folder;

    // Thread-safe. Failures to write are swallowed: a log must never fail or
    // hold up a request.
    void append(const ActivityRecord& record);

    // Called once, on the appending thread, when a line could not be
    // recorded, with the reason; later failures are silent.
    void set_on_stopped(std::function<void(const std::string& reason)> on_stopped);

    // The line append writes, without the newline; `now` in seconds since the epoch.
    static std::string format_line(const ActivityRecord& record, std::chrono::system_clock::time_point now);
    // "2026-12-16T11:02:03.456+01:00" in the process's local time zone.
    static std::string local_timestamp(std::chrono::system_clock::time_point now);

    // The lines of every day file of `folder`, newest first, at most `limit`;
    // lines that do not parse as a JSON object (a crash's partial last line) are skipped.
    static std::vector<json::Object> read(const std::string& folder, std::size_t limit = 10000);

private:
    static std::string line_with_time(const ActivityRecord& record, std::string time);
    // Removes day files older than the limit, then the oldest ones until
    // `room` more bytes fit.
    void prune(const std::string& today, std::uint64_t room);
    // Today's file alone is too big: its oldest lines go, keeping the newest
    // half of the limit less `room`.
    [[nodiscard]] Result<void> drop_oldest_lines(const std::string& today, std::uint64_t room);
    void stopped(const std::string& reason);

    const ActivityLimits limits_;
    std::mutex mutex_;
    std::string day_;  // date of the open file
    activity_file::AppendFile file_;
    std::uint64_t total_bytes_ = 0;  // of every day file, as of the last prune plus what was written since
    std::function<void(const std::string&)> on_stopped_;
    bool reported_ = false;
};

// Reads the day files of a folder newest first, a batch at a time: each file
// from its end backwards, so the newest records come first however large the
// log, holding no more than a batch and one read's bytes. Lines that do not
// parse as a JSON object are skipped; a day file that is not a regular file
// of its own when it is opened is passed over.
class ActivityLogReader {
public:
    explicit ActivityLogReader(const std::string& folder);

    // The next records, newest first: at least `batch` unless the log ends
    // first (a read's lines are not split). Empty once every file was read.
    std::vector<json::Object> next(std::size_t batch);
    bool done() const { return file_ >= files_.size(); }

private:
    std::vector<std::string> files_;  // newest first
    std::size_t file_ = 0;
    activity_file::ReadOnlyFile open_;
    std::uint64_t unread_ = 0;  // bytes of the open file before what was read
    std::string carry_;         // the end of a line whose start is still unread
    std::size_t read_size_ = 16 * 1024;
};

}  // namespace local_agent
