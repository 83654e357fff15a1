#pragma once

// What the server's writes and deletes replaced, kept so a person can bring it
// back. One folder per workspace, in the program's data folder and never
// inside the workspace:
//   {sha256}.blob   a content that was replaced, named by its hash, kept once
//                   however many changes replaced it (deduplicated)
//   changes.jsonl   the index: one JSON record per change, a line each
// A blob appears whole or not at all (a new name, renamed into place); a
// record is one line, appended in one write, and the index is only ever
// rewritten whole (a new file, flushed, renamed over it). A reader skips a
// line that does not parse, and a blob whose hash is wrong is never restored. The old file is about to be replaced by a
// rename, so where the file system allows it is kept as a second name of the same file (a hard link) instead of a copy.
// Commands the server runs change files too; those changes are not seen here.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_agent/json.h"
#include "local_agent/result.h"

namespace local_agent {

struct HistoryLimits {
    std::uint64_t max_total_bytes = std::uint64_t{1} << 30;  // kept contents of a workspace
    int keep_days = 30;
    std::uint64_t max_file_bytes = std::uint64_t{64} << 20;  // a larger file is recorded as not kept
};

// The limits, with the total from the settings file's "settings" object:
// "history_limit_mb", a whole number of MiB from 1 on; anything else keeps the default.
HistoryLimits history_limits(const json::Object& config);

// What a change did to its file.
inline constexpr std::string_view CHANGE_OVERWRITE = "overwrite";  // replaced an existing file
inline constexpr std::string_view CHANGE_DELETE = "delete";        // removed it
inline constexpr std::string_view CHANGE_CREATE = "create";        // made a file that was not there

// Why a replaced content is not kept.
inline constexpr std::string_view NOT_KEPT_TOO_LARGE = "too_large";
inline constexpr std::string_view NOT_KEPT_FAILED = "failed";

struct ChangeRecord {
    std::string id;            // sortable: later changes have larger ids
    std::string time;          // local time, as the activity log writes it
    std::int64_t seconds = 0;  // since the epoch
    std::string connection;    // the id of the session that made it
    std::string kind;          // CHANGE_OVERWRITE, CHANGE_DELETE or CHANGE_CREATE
    std::string path;          // as the request named it
    std::uint64_t size = 0;    // bytes of the content replaced (0 for a create)
    bool kept = false;         // the content replaced can be restored (a create needs none)
    std::string not_kept;      // NOT_KEPT_* when a content was replaced but not kept
    std::string blob;          // hash of the content replaced
    std::string after;         // size and time of the file the change left; empty when it left none
    std::uint64_t after_size = 0;
    std::string before;      // size and time of the file replaced, when there was one
    std::string restore_of;  // set on a restore's own record: the change it undid
};

// The folder name of a workspace's history: its last name made safe for every
// file system and a hash of its whole path, so the desktop program and the
// headless agent find the same history for the same folder.
std::string history_key(std::string_view workspace);
// {data_folder}/history/{history_key(workspace)}
std::string history_folder(std::string_view data_folder, std::string_view workspace);

// The outcome of restoring one change.
struct RestoreOutcome {
    enum class Status {
        restored,       // the content before the change is back (or already was)
        changed_since,  // the file differs from what the change left: nothing done unless confirmed
        failed,
    };
    Status status = Status::failed;
    std::string message;  // for changed_since and failed
    std::string change;   // the restore's own change, when one was recorded
};

// The lines that differ between two texts, for showing a person what a
// restore would do: `from` is the content now, `to` the content it would
// become. Only for texts (valid UTF-8 without NUL) up to a size; the common
// start and end are skipped and the rest compared line by line while that
// stays small, else only the counts are given.
struct LineDiff {
    bool text = false;                                // both are texts small enough to compare
    bool exact = false;                               // `lines` holds every differing line
    std::size_t removed = 0;                          // lines of `from` not in `to`
    std::size_t added = 0;                            // lines of `to` not in `from`
    std::vector<std::pair<char, std::string>> lines;  // '-' or '+', the line (without its end)
};
LineDiff diff_lines(std::string_view from, std::string_view to);

class ChangeHistory {
public:
    // `connection` names the session whose changes this object records; a new
    // id when empty. `workspace` is the folder the changes happen in: nothing
    // is kept when `folder` would lie inside it.
    ChangeHistory(std::string folder, std::string workspace, HistoryLimits limits = {}, std::string connection = {});

    const std::string folder;
    const std::string workspace;
    const std::string connection;

    // What is kept before one write or delete; recorded by done(), dropped
    // (with what it kept) when destroyed without it, as when the change failed.
    class Keep {
    public:
        Keep() = default;
        ~Keep();
        Keep(Keep&& other) noexcept;
        Keep& operator=(Keep&& other) noexcept;
        Keep(const Keep&) = delete;
        Keep& operator=(const Keep&) = delete;

        // The change happened: `after` is where its new content now is (the
        // path and handle the write used), or nullptr when it left no file.
        void done(const std::string* after = nullptr, const std::string* beneath = nullptr);

    private:
        friend class ChangeHistory;
        void drop();
        ChangeHistory* history_ = nullptr;
        ChangeRecord record_;
        std::string made_blob_;  // a blob this keep created, removed again by drop()
    };

    // Before a change of `shown` (the path as the request named it), which the
    // file system reaches as `path` with `beneath` (see file_system.h):
    // keeps the file there, if any. Never fails; a failure is reported once by
    // take_warning() and the change goes on without a history.
    Keep keep(std::string shown, const std::string& path, const std::string* beneath, bool removing);

    // The id of the change the calling thread recorded last, once. A
    // connection serves its requests one at a time on one thread, so this is
    // the change of the request just served.
    static std::string take_recorded();
    // The first failure to keep something, once.
    std::optional<std::string> take_warning();

    // The records of a history folder, newest first.
    static std::vector<ChangeRecord> list(const std::string& folder);

    // Restores one change in the workspace, under strict confinement whatever
    // the workspace's own setting: a target that has become a link leading
    // outside is refused. The current content is kept first, as a change of
    // this object's session, so a restore can be undone too. A file that
    // differs from what the change left is only restored when `confirmed`.
    RestoreOutcome restore(const std::string& id, bool confirmed = false);
    // Every change of one session that no restore has undone yet, newest
    // first; each with its outcome.
    // `confirmed` holds the ids to restore even when changed since.
    std::vector<std::pair<ChangeRecord, RestoreOutcome>> restore_connection(
        const std::string& session, const std::vector<std::string>& confirmed = {});

    // The content a change replaced, checked against its hash; fails when it
    // was not kept, is gone or no longer matches.
    Result<std::string> read_kept(const ChangeRecord& record) const;

    // Removes records past the age, then the oldest until the kept contents
    // fit the total, then contents no record uses.
    void prune();

private:
    std::string blob_path(const std::string& hash) const;
    bool write_record(const ChangeRecord& record);
    void warn(const std::string& problem);
    RestoreOutcome restore_record(const ChangeRecord& record, const std::vector<ChangeRecord>& records, bool confirmed);
    // Both with mutex_ held.
    Result<std::string> keep_content(const std::string& path, const std::string* beneath, std::uint64_t size,
                                     bool may_link, std::string& made);
    void prune_locked();

    const HistoryLimits limits_;
    bool usable_ = true;  // false when the folder would lie inside the workspace
    std::mutex mutex_;
    std::string warning_;
    bool warned_ = false;
    bool pruned_ = false;
    std::int64_t pruned_at_ = 0;
    std::uint64_t total_bytes_ = 0;  // of the blobs, as of the last prune plus what was kept since
};

}  // namespace local_agent
