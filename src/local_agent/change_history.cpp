#include "local_agent/change_history.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include "local_agent/activity_log.h"
#include "local_agent/file_system.h"
#include "local_agent/json.h"
#include "local_agent/path_rules.h"
#include "local_agent/sandbox.h"
#include "local_agent/text.h"

namespace local_agent {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t CHUNK = std::size_t{256} << 10;
constexpr std::string_view BLOB_SUFFIX = ".blob";
constexpr const char* INDEX_NAME = "changes.jsonl";
// Second names of files being kept; a crash may leave one behind.
constexpr std::string_view INCOMING_PREFIX = "incoming-";
constexpr std::int64_t SECONDS_PER_DAY = 86400;
// The age limit is applied again when this much time has passed.
constexpr std::int64_t AGE_CHECK_SECONDS = 3600;

thread_local std::string recorded_change;

fs::path utf8_path(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string path_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_ != nullptr) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    }
    void update(const char* data, std::size_t n) {
        if (ctx_ != nullptr) EVP_DigestUpdate(ctx_.get(), data, n);
    }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (ctx_ == nullptr || EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) return {};
        static constexpr char DIGITS[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            out += DIGITS[digest[i] >> 4];
            out += DIGITS[digest[i] & 15];
        }
        return out;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

struct Hashed {
    std::string hash;
    std::uint64_t size = 0;
};

// Reads a file through, hashing it; `each` sees every chunk when given.
Result<Hashed> hash_file(const std::string& path, const std::string* beneath,
                         const std::function<Result<void>(std::string_view)>& each = nullptr) {
    file_system::InputFile in;
    if (Result<void> opened = in.open(path, beneath); !opened) return opened.error();
    Sha256 sha;
    // One buffer per thread: a fresh one would be faulted in on every call.
    thread_local std::vector<char> buffer(CHUNK);
    Hashed out;
    for (;;) {
        Result<std::size_t> got = in.read(buffer.data(), buffer.size());
        if (!got) return got.error();
        if (*got == 0) break;
        sha.update(buffer.data(), *got);
        out.size += *got;
        if (each) {
            if (Result<void> used = each(std::string_view(buffer.data(), *got)); !used) return used.error();
        }
    }
    out.hash = sha.hex();
    if (out.hash.empty()) return make_error(ErrorKind::general, "SHA-256 unavailable");
    return out;
}

// UTC to the microsecond, then a random tail against other processes:
// ids sort in the order they were made.
std::string make_id() {
    static std::mutex mutex;
    static std::int64_t last = 0;
    static std::mt19937 random{std::random_device{}()};
    std::lock_guard lock(mutex);
    std::int64_t micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (micros <= last) micros = last + 1;
    last = micros;
    const auto seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &seconds);
#else
    gmtime_r(&seconds, &tm);
#endif
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02d-%02d%02d%02d-%06lld-%04x", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros % 1000000),
                  static_cast<unsigned>(random() & 0xffff));
    return buffer;
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string record_text(const ChangeRecord& r) {
    json::Object o{
        {"id", json::Value(r.id)},
        {"time", json::Value(r.time)},
        {"seconds", json::Value(static_cast<long long>(r.seconds))},
        {"connection", json::Value(r.connection)},
        {"kind", json::Value(r.kind)},
        {"path", json::Value(r.path)},
        {"size", json::Value(static_cast<unsigned long long>(r.size))},
        {"kept", json::Value(r.kept)},
    };
    if (!r.not_kept.empty()) o.set("not_kept", json::Value(r.not_kept));
    if (!r.blob.empty()) o.set("blob", json::Value(r.blob));
    if (!r.after.empty()) o.set("after", json::Value(r.after));
    o.set("after_size", json::Value(static_cast<unsigned long long>(r.after_size)));
    if (!r.before.empty()) o.set("before", json::Value(r.before));
    if (!r.restore_of.empty()) o.set("restore_of", json::Value(r.restore_of));
    // A path with a lone surrogate cannot be written as is; the ASCII form carries it.
    const json::Value value(std::move(o));
    auto text = json::write_as_is(value);
    if (text) return std::move(*text);
    auto ascii = json::write_ascii(value);
    return ascii ? std::move(*ascii) : std::string();
}

std::optional<ChangeRecord> parse_record(std::string_view text) {
    auto value = json::parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    const json::Object& o = value->as_object();
    auto text_of = [&](std::string_view key) {
        const std::string* found = o.find_text(key);
        return found != nullptr ? *found : std::string();
    };
    auto number_of = [&](std::string_view key) -> std::int64_t {
        const json::Value* found = o.find(key);
        if (found == nullptr) return 0;
        return found->as_int64().value_or(0);
    };
    ChangeRecord r;
    r.id = text_of("id");
    r.time = text_of("time");
    r.seconds = number_of("seconds");
    r.connection = text_of("connection");
    r.kind = text_of("kind");
    r.path = text_of("path");
    r.size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, number_of("size")));
    const json::Value* kept = o.find("kept");
    r.kept = kept != nullptr && kept->is_bool() && kept->as_bool();
    r.not_kept = text_of("not_kept");
    r.blob = text_of("blob");
    r.after = text_of("after");
    r.after_size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, number_of("after_size")));
    r.restore_of = text_of("restore_of");
    r.before = text_of("before");
    const bool known = r.kind == CHANGE_OVERWRITE || r.kind == CHANGE_DELETE || r.kind == CHANGE_CREATE;
    // A hash names a file of this folder: nothing but hex digits.
    const bool hex = std::all_of(r.blob.begin(), r.blob.end(),
                                 [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (r.id.empty() || !known || !hex || (r.kept && r.kind != CHANGE_CREATE && r.blob.size() != 64)) {
        return std::nullopt;
    }
    return r;
}

std::string without_trailing_separator(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

// Size, modification time and file number: a file written since has another
// time (or size), one replaced since another number, even within one tick of
// a coarse clock. Cheaper than a hash of the new content on every write;
// empty when there is no file.
std::string file_stamp(const std::string& path, const std::string* beneath) {
    const Result<file_system::Status> st = file_system::status(path, beneath);
    if (!st || !st->is_regular) return {};
    std::error_code ec;
    const auto time = fs::last_write_time(utf8_path(path), ec);
    if (ec) return {};
    return std::to_string(st->size) + ":" + std::to_string(time.time_since_epoch().count()) + ":" +
           file_system::file_id(path);
}

bool inside(const fs::path& folder, const fs::path& workspace) {
    std::error_code ec;
    const fs::path a = fs::weakly_canonical(folder, ec);
    if (ec) return true;  // cannot tell: keep nothing rather than risk it
    const fs::path b = fs::weakly_canonical(workspace, ec);
    if (ec) return true;
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty()) continue;  // a trailing separator
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

// Whether the file is still what `record` left: the same stamp, or (written
// again since, as a restore of a later change does) the same content, which
// a later change of the path kept when it replaced exactly that file.
bool as_left(const ChangeRecord& record, const std::vector<ChangeRecord>& records, const std::string& stamp,
             const std::string& content) {
    if (stamp == record.after) return true;
    if (record.after.empty() || content.empty()) return false;
    return std::any_of(records.begin(), records.end(), [&](const ChangeRecord& later) {
        return later.id > record.id && later.path == record.path && later.before == record.after && later.kept &&
               later.blob == content;
    });
}

}  // namespace

std::string history_key(std::string_view workspace) {
    const std::string text(workspace);
    const std::size_t cut = text.find_last_of("/\\", text.size() > 1 ? text.size() - 2 : std::string::npos);
    std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
    while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    return activity_key(name, workspace);
}

std::string history_folder(std::string_view data_folder, std::string_view workspace) {
    return path_text(utf8_path(std::string(data_folder)) / "history" / utf8_path(history_key(workspace)));
}

HistoryLimits history_limits(const json::Object& config) {
    HistoryLimits limits;
    const json::Value* settings = config.find("settings");
    if (settings == nullptr || !settings->is_object()) return limits;
    const json::Value* mb = settings->as_object().find("history_limit_mb");
    const std::optional<std::int64_t> value = mb != nullptr && mb->is_integer() ? mb->as_int64() : std::nullopt;
    // Up to 1 PiB, so the product cannot overflow.
    if (value && *value >= 1 && *value <= (std::int64_t{1} << 30)) {
        limits.max_total_bytes = static_cast<std::uint64_t>(*value) << 20;
    }
    return limits;
}

namespace {

constexpr std::size_t DIFF_MAX_BYTES = std::size_t{4} << 20;
constexpr std::size_t DIFF_MAX_CELLS = std::size_t{4} << 20;

bool is_text(std::string_view bytes) {
    return bytes.size() <= DIFF_MAX_BYTES && bytes.find('\0') == std::string_view::npos && text::is_valid_utf8(bytes);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace

LineDiff diff_lines(std::string_view from, std::string_view to) {
    LineDiff diff;
    if (!is_text(from) || !is_text(to)) return diff;
    diff.text = true;
    const std::vector<std::string_view> a = split_lines(from);
    const std::vector<std::string_view> b = split_lines(to);
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
        ++tail;
    }
    const std::size_t n = a.size() - head - tail;
    const std::size_t m = b.size() - head - tail;
    if (n == 0 || m == 0 || (n + 1) * (m + 1) <= DIFF_MAX_CELLS) {
        // Longest common subsequence of the middle, from the end backwards.
        std::vector<std::uint32_t> table((n + 1) * (m + 1), 0);
        auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * (m + 1) + j]; };
        for (std::size_t i = n; i-- > 0;) {
            for (std::size_t j = m; j-- > 0;) {
                at(i, j) = a[head + i] == b[head + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
            }
        }
        std::size_t i = 0;
        std::size_t j = 0;
        while (i < n || j < m) {
            if (i < n && j < m && a[head + i] == b[head + j]) {
                ++i;
                ++j;
            } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
                diff.lines.emplace_back('-', std::string(a[head + i++]));
                ++diff.removed;
            } else {
                diff.lines.emplace_back('+', std::string(b[head + j++]));
                ++diff.added;
            }
        }
        diff.exact = true;
        return diff;
    }
    diff.removed = n;
    diff.added = m;
    return diff;
}

ChangeHistory::ChangeHistory(std::string history_folder_path, std::string workspace_folder, HistoryLimits limits,
                             std::string session)
    : folder(without_trailing_separator(std::move(history_folder_path))),
      workspace(std::move(workspace_folder)),
      connection(session.empty() ? make_id() : std::move(session)),
      limits_(limits) {
    if (!workspace.empty() && inside(utf8_path(folder), utf8_path(workspace))) {
        usable_ = false;
        warn("更改历史的文件夹在工作空间之内，不保存更改历史: " + folder);
    }
}

std::string ChangeHistory::take_recorded() {
    return std::exchange(recorded_change, std::string());
}

std::optional<std::string> ChangeHistory::take_warning() {
    std::lock_guard lock(mutex_);
    if (warning_.empty()) return std::nullopt;
    return std::exchange(warning_, std::string());
}

void ChangeHistory::warn(const std::string& problem) {
    if (warned_) return;
    warned_ = true;
    warning_ = "⚠️ 更改历史无法写入，此后的更改可能无法还原: " + problem;
}

std::string ChangeHistory::blob_path(const std::string& hash) const {
    return path_text(utf8_path(folder) / utf8_path(hash + std::string(BLOB_SUFFIX)));
}

// ---- keeping ------------------------------------------------------------

ChangeHistory::Keep::~Keep() {
    drop();
}

ChangeHistory::Keep::Keep(Keep&& other) noexcept
    : history_(std::exchange(other.history_, nullptr)),
      record_(std::move(other.record_)),
      made_blob_(std::move(other.made_blob_)) {}

ChangeHistory::Keep& ChangeHistory::Keep::operator=(Keep&& other) noexcept {
    if (this != &other) {
        drop();
        history_ = std::exchange(other.history_, nullptr);
        record_ = std::move(other.record_);
        made_blob_ = std::move(other.made_blob_);
    }
    return *this;
}

void ChangeHistory::Keep::drop() {
    if (history_ != nullptr && !made_blob_.empty()) {
        std::error_code ec;
        fs::remove(utf8_path(made_blob_), ec);
    }
    history_ = nullptr;
    made_blob_.clear();
}

Result<std::string> ChangeHistory::keep_content(const std::string& path, const std::string* beneath, std::uint64_t size,
                                                bool may_link, std::string& made) {
    std::error_code ec;
    fs::create_directories(utf8_path(folder), ec);
    if (ec) return make_error(ErrorKind::io, ec.message() + ": " + folder);
    const std::string incoming = path_text(utf8_path(folder) / utf8_path(std::string(INCOMING_PREFIX) + make_id()));
    // A second name of the file itself: the write's rename (or the delete)
    // then leaves it to the history alone. Only for a file with no other
    // names, which could change it in place later, and only a regular file
    // (a link swapped in is linked as a link, never followed).
    if (may_link && file_system::link_file(path, beneath, incoming) && file_system::name_count(incoming) == 2 &&
        fs::is_regular_file(fs::symlink_status(utf8_path(incoming), ec))) {
        Result<Hashed> hashed = hash_file(incoming, nullptr);
        if (hashed && hashed->size == size) {
            const std::string target = blob_path(hashed->hash);
            // A blob with more than one name may be a crash's leftover still
            // shared with a workspace file: replaced by a copy below.
            const std::uint64_t names = file_system::name_count(target);
            if (names == 1) {
                fs::remove(utf8_path(incoming), ec);
                return hashed->hash;
            }
            if (names == 0 && file_system::rename_no_replace(incoming, target)) {
                made = target;
                total_bytes_ += size;
                return hashed->hash;
            }
        }
    }
    fs::remove(utf8_path(incoming), ec);

    // A copy, written whole under the hash it turns out to have.
    file_system::OutputFile out;
    if (Result<void> opened = out.open(incoming); !opened) return opened.error();
    Result<Hashed> copied = hash_file(path, beneath, [&out](std::string_view bytes) { return out.write(bytes); });
    if (!copied) return copied.error();
    if (Result<void> committed = out.commit(); !committed) return committed.error();
    const std::string target = blob_path(copied->hash);
    if (file_system::name_count(target) == 1) {
        fs::remove(utf8_path(incoming), ec);
        return copied->hash;
    }
    fs::rename(utf8_path(incoming), utf8_path(target), ec);
    if (ec) {
        fs::remove(utf8_path(incoming), ec);
        return make_error(ErrorKind::io, "cannot keep " + target);
    }
    made = target;
    total_bytes_ += copied->size;
    return copied->hash;
}

ChangeHistory::Keep ChangeHistory::keep(std::string shown, const std::string& path, const std::string* beneath,
                                        bool removing) {
    Keep keep;
    if (!usable_) return keep;
    std::lock_guard lock(mutex_);
    if (!pruned_ || now_seconds() - pruned_at_ > AGE_CHECK_SECONDS) prune_locked();
    keep.history_ = this;
    ChangeRecord& r = keep.record_;
    r.connection = connection;
    r.path = std::move(shown);
    const Result<file_system::Status> st = file_system::status(path, beneath);
    if (!st || !st->is_regular) {
        // Nothing there to keep: a write creates the file (a delete of
        // nothing fails before it changes anything).
        r.kind = CHANGE_CREATE;
        r.kept = true;
        return keep;
    }
    r.kind = removing ? CHANGE_DELETE : CHANGE_OVERWRITE;
    r.size = st->size;
    r.before = file_stamp(path, beneath);
    if (st->size > limits_.max_file_bytes) {
        r.not_kept = NOT_KEPT_TOO_LARGE;
        return keep;
    }
    // A removed link leaves its target in place: a second name of that would
    // share whatever happens to it next, so it is copied.
    std::error_code ec;
    const bool is_link = fs::is_symlink(fs::symlink_status(utf8_path(path), ec));
    Result<std::string> hash = keep_content(path, beneath, st->size, !(removing && is_link), keep.made_blob_);
    if (!hash) {
        r.not_kept = NOT_KEPT_FAILED;
        warn(hash.error().message);
        return keep;
    }
    r.blob = *hash;
    r.kept = true;
    return keep;
}

void ChangeHistory::Keep::done(const std::string* after, const std::string* beneath) {
    if (history_ == nullptr) return;
    ChangeHistory& history = *history_;
    if (after != nullptr) {
        record_.after = file_stamp(*after, beneath);
        const Result<file_system::Status> st = file_system::status(*after, beneath);
        record_.after_size = st ? st->size : 0;
    }
    std::lock_guard lock(history.mutex_);
    // Still a name of the live file means the write went in place, not by a
    // rename: what the blob holds is no longer the content replaced.
    if (after != nullptr && !made_blob_.empty() && file_system::name_count(made_blob_) > 1) {
        std::error_code ec;
        fs::remove(utf8_path(made_blob_), ec);
        record_.kept = false;
        record_.blob.clear();
        record_.not_kept = NOT_KEPT_FAILED;
    }
    made_blob_.clear();
    const auto now = std::chrono::system_clock::now();
    record_.id = make_id();
    record_.time = ActivityLog::local_timestamp(now);
    record_.seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (history.write_record(record_)) recorded_change = record_.id;
    if (history.total_bytes_ > history.limits_.max_total_bytes) history.prune_locked();
    history_ = nullptr;
}

bool ChangeHistory::write_record(const ChangeRecord& record) {
    // One line appended in one write: no new file per change, which on a
    // busy folder costs the write more than the rest of the keeping. A kill
    // can tear only the line being written; readers skip it, and the next
    // line starts on a line of its own. Not flushed to the disk here (that
    // would cost a write a tenth more): after a power cut the last records
    // may be missing, never half there.
    // Opened for each record, so that no other process (and no Windows
    // rename over it) ever finds it held open.
    const fs::path path = utf8_path(folder) / INDEX_NAME;
    std::error_code ec;
    fs::create_directories(utf8_path(folder), ec);
    bool torn = false;
    {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        if (in && in.tellg() > 0) {
            in.seekg(-1, std::ios::end);
            torn = in.get() != '\n';
        }
    }
    std::string line = torn ? "\n" : "";
    line += record_text(record);
    line += '\n';
    std::ofstream index(path, std::ios::binary | std::ios::app);
    index.write(line.data(), static_cast<std::streamsize>(line.size()));
    index.flush();
    if (!index) {
        warn("cannot write " + path_text(path));
        return false;
    }
    return true;
}

// ---- reading and pruning -------------------------------------------------

std::vector<ChangeRecord> ChangeHistory::list(const std::string& history_folder) {
    std::vector<ChangeRecord> records;
    std::ifstream in(utf8_path(history_folder) / INDEX_NAME, std::ios::binary);
    std::set<std::string> seen;
    for (std::string line; std::getline(in, line);) {
        std::optional<ChangeRecord> record = parse_record(line);
        if (record && seen.insert(record->id).second) records.push_back(std::move(*record));
    }
    std::sort(records.begin(), records.end(), [](const ChangeRecord& a, const ChangeRecord& b) { return a.id > b.id; });
    return records;
}

void ChangeHistory::prune() {
    std::lock_guard lock(mutex_);
    prune_locked();
}

void ChangeHistory::prune_locked() {
    pruned_ = true;
    pruned_at_ = now_seconds();
    const fs::path dir = utf8_path(folder);
    std::vector<ChangeRecord> records = list(folder);  // newest first
    std::error_code ec;
    bool removed_any = false;
    auto remove_record = [&](const ChangeRecord&) { removed_any = true; };
    const std::int64_t oldest = pruned_at_ - static_cast<std::int64_t>(limits_.keep_days) * SECONDS_PER_DAY;
    std::map<std::string, std::size_t> uses;  // blob -> records using it
    std::vector<ChangeRecord> kept;
    for (const ChangeRecord& r : records) {
        if (r.seconds < oldest) {
            remove_record(r);
            continue;
        }
        if (!r.blob.empty()) ++uses[r.blob];
        kept.push_back(r);
    }
    std::map<std::string, std::uint64_t> sizes;
    std::uint64_t total = 0;
    for (const auto& [blob, count] : uses) {
        const std::uintmax_t size = fs::file_size(dir / utf8_path(blob + std::string(BLOB_SUFFIX)), ec);
        sizes[blob] = ec ? 0 : static_cast<std::uint64_t>(size);
        total += sizes[blob];
    }
    // Oldest first out, until the contents fit with a tenth to spare, so
    // that a full history is not pruned again on every write.
    const std::uint64_t target =
        total > limits_.max_total_bytes ? limits_.max_total_bytes - limits_.max_total_bytes / 10 : total;
    while (total > target && !kept.empty()) {
        const ChangeRecord r = kept.back();
        kept.pop_back();
        remove_record(r);
        if (!r.blob.empty() && --uses[r.blob] == 0) {
            uses.erase(r.blob);
            total -= sizes[r.blob];
        }
    }
    if (removed_any) {
        // The index without them, replaced whole; oldest first, as appended.
        std::string text;
        for (auto r = kept.rbegin(); r != kept.rend(); ++r) text += record_text(*r) + '\n';
        file_system::OutputFile out;
        Result<void> written = out.open(path_text(dir / INDEX_NAME));
        if (written) written = out.write(text);
        if (written) written = out.commit();
        if (!written) warn(written.error().message);
    }
    // Contents no record uses, and what a crash left half made. A blob with a
    // second name is being kept right now (or was, when a crash came): a
    // later keep of the same content replaces it.
    // Files of the last minutes may belong to a keep still under way (in
    // another process, say); they wait for the next prune.
    const auto settled = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_text(it->path().filename());
        std::error_code timed;
        if (fs::last_write_time(it->path(), timed) > settled && !timed) continue;
        if (ends_with(name, BLOB_SUFFIX)) {
            const std::string hash = name.substr(0, name.size() - BLOB_SUFFIX.size());
            if (uses.count(hash) == 0 && file_system::name_count(path_text(it->path())) <= 1) {
                std::error_code removed;
                fs::remove(it->path(), removed);
            }
        } else if (name.starts_with(INCOMING_PREFIX) || name.starts_with(".tarnwick-")) {
            std::error_code removed;
            fs::remove(it->path(), removed);
        }
    }
    total_bytes_ = total;
}

Result<std::string> ChangeHistory::read_kept(const ChangeRecord& record) const {
    if (!record.kept || record.blob.empty()) {
        if (record.not_kept == NOT_KEPT_TOO_LARGE) {
            return make_error(ErrorKind::not_found, "文件超过单个文件的上限，更改前的内容没有保存");
        }
        return make_error(ErrorKind::not_found, "更改前的内容没有保存");
    }
    std::string content;
    Result<Hashed> hashed = hash_file(blob_path(record.blob), nullptr, [&content](std::string_view bytes) {
        content.append(bytes);
        return Result<void>();
    });
    if (!hashed) return make_error(ErrorKind::not_found, "保存的内容已不在: " + hashed.error().message);
    if (hashed->hash != record.blob) return make_error(ErrorKind::general, "保存的内容已损坏");
    return content;
}

// ---- restoring -------------------------------------------------------------

RestoreOutcome ChangeHistory::restore(const std::string& id, bool confirmed) {
    for (const ChangeRecord& r : list(folder)) {
        if (r.id == id) return restore_record(r, list(folder), confirmed);
    }
    RestoreOutcome out;
    out.message = "没有这项更改: " + id;
    return out;
}

std::vector<std::pair<ChangeRecord, RestoreOutcome>> ChangeHistory::restore_connection(
    const std::string& session, const std::vector<std::string>& confirmed) {
    std::vector<std::pair<ChangeRecord, RestoreOutcome>> outcomes;
    const std::vector<ChangeRecord> records = list(folder);
    // A change a restore has already undone is left as it is.
    std::set<std::string> undone;
    for (const ChangeRecord& r : records) {
        if (!r.restore_of.empty()) undone.insert(r.restore_of);
    }
    for (const ChangeRecord& r : records) {
        if (r.connection != session || undone.count(r.id) != 0) continue;
        const bool sure = std::find(confirmed.begin(), confirmed.end(), r.id) != confirmed.end();
        outcomes.emplace_back(r, restore_record(r, records, sure));
    }
    return outcomes;
}

RestoreOutcome ChangeHistory::restore_record(const ChangeRecord& record, const std::vector<ChangeRecord>& records,
                                             bool confirmed) {
    RestoreOutcome out;
    auto fail = [&out](std::string message) {
        out.status = RestoreOutcome::Status::failed;
        out.message = std::move(message);
        return out;
    };
    Result<std::shared_ptr<const Sandbox>> sandbox = Sandbox::create(workspace, true);
    if (!sandbox) return fail(sandbox.error().message);
    const Sandbox& box = **sandbox;
    Result<std::string> real = box.open_path(record.path);
    if (!real) return fail(real.error().message);
    Result<std::string> named = box.open_path(record.path, true);
    if (!named) return fail(named.error().message);
    const std::string* beneath = box.beneath();

    const bool make_absent = record.kind == CHANGE_CREATE;
    Result<std::string> before = make_absent ? Result<std::string>(std::string()) : read_kept(record);
    if (!before) return fail(before.error().message);

    // What is there now, against what the change left and what it replaced.
    const Result<file_system::Status> st = file_system::status(*real, beneath);
    if (!st && st.error().kind == ErrorKind::refusal) return fail(st.error().message);
    const bool present = st && !st->is_dir;
    if (st && st->is_dir) return fail("目标现在是文件夹: " + record.path);
    std::string current;
    if (present) {
        Result<Hashed> hashed = hash_file(*real, beneath);
        if (!hashed) return fail(hashed.error().message);
        current = hashed->hash;
    }
    const std::string before_hash = make_absent ? std::string() : record.blob;
    if (current == before_hash && present == !make_absent) {
        out.status = RestoreOutcome::Status::restored;
        return out;
    }
    if (!confirmed && !as_left(record, records, present ? file_stamp(*real, beneath) : std::string(), current)) {
        out.status = RestoreOutcome::Status::changed_since;
        out.message = "文件在此更改之后又被修改过: " + record.path;
        return out;
    }

    Keep kept = keep(record.path, make_absent ? *named : *real, beneath, make_absent);
    kept.record_.restore_of = record.id;
    if (make_absent) {
        if (Result<void> removed = file_system::remove_file(*named, beneath); !removed) {
            return fail(removed.error().message + ": " + record.path);
        }
        kept.done();
    } else {
        const std::string parent = path_text(utf8_path(*real).parent_path());
        if (Result<void> made = file_system::create_folders(parent, beneath); !made) return fail(made.error().message);
        file_system::OutputFile file;
        Result<void> written = file.open(*real, beneath);
        if (written) written = file.write(*before);
        if (written) written = file.commit();
        if (!written) return fail(written.error().message + ": " + record.path);
        kept.done(&*real, beneath);
    }
    out.status = RestoreOutcome::Status::restored;
    out.change = take_recorded();
    return out;
}

}  // namespace local_agent
