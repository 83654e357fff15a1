#include "local_agent/activity_log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "local_agent/actions.h"
#include "local_agent/text.h"

namespace local_agent {
namespace {

namespace fs = std::filesystem;

// Goes through u8string because on Windows a plain narrow string would be read in the system code
// page, not as UTF-8.
fs::path utf8_path(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::tm local_tm(std::time_t seconds) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &seconds);
#else
    localtime_r(&seconds, &tm);
#endif
    return tm;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day comes last in its year. For 2024-03-01: era 5,
    // yoe 24, doy 0, doe 8766, and 5 * 146097 + 8766 - 719468 = 19783.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string date_of(const std::tm& tm) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buffer;
}

// The text whole, or its first ACTIVITY_MAX_TEXT bytes up to a character's
// end, with its whole length noted in `cuts`.
std::string kept(std::string_view key, std::string_view text, json::Object& cuts) {
    if (text.size() <= ACTIVITY_MAX_TEXT) return std::string(text);
    std::size_t end = ACTIVITY_MAX_TEXT;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    cuts.set(std::string(key), json::Value(static_cast<unsigned long long>(text.size())));
    return std::string(text.substr(0, end));
}

// Day files are named by their date, so name order is age order. Only
// regular files count: a link or anything else in a day file's place is
// neither read nor written.
bool is_day_file(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    std::error_code ec;
    return name.size() == 16 && name.compare(10, 6, ".jsonl") == 0 && name[4] == '-' && name[7] == '-' &&
           entry.symlink_status(ec).type() == fs::file_type::regular;
}

std::vector<fs::path> day_files(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_day_file(*it)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

// Makes a folder name from a readable part and a hash. The readable part may coincide for
// different workspaces, as "a:b" and "a?b" both become "a_b"; the hash of the full name and folder
// tells them apart.
std::string activity_key(std::string_view name, std::string_view folder) {
    std::string key;
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < name.size() && count < 40) {
        const std::size_t start = pos;
        const char32_t cp = text::next_code_point(name, pos);
        ++count;
        const bool unsafe =
            cp < 0x20 || cp == 0x7f || std::u32string_view(U"<>:\"/\\|?*%").find(cp) != std::u32string_view::npos;
        if (unsafe) {
            key += '_';
        } else {
            key.append(name.substr(start, pos - start));
        }
    }
    // Windows drops trailing dots and spaces; a leading dot hides the folder.
    while (!key.empty() && (key.back() == '.' || key.back() == ' ')) key.pop_back();
    while (!key.empty() && (key.front() == '.' || key.front() == ' ')) key.erase(key.begin());
    // Malformed bytes were copied unchanged by the loop above and are replaced here.
    if (!text::is_valid_utf8(key)) key = text::decode_utf8_lossy(key);
    std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a
    // The newline keeps the two parts distinct: without it "ab" with "c" and "a" with "bc" would
    // hash the same bytes.
    for (const char c : std::string(name) + '\n' + std::string(folder)) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%08llx", static_cast<unsigned long long>(hash & 0xffffffffULL));
    return (key.empty() ? std::string("workspace") : key) + "-" + suffix;
}

std::string workspace_identity(const json::Object& entry) {
    if (const std::string* id = entry.find_text("id"); id != nullptr && !id->empty()) return *id;
    const std::string* name = entry.find_text("name");
    const std::string* folder = entry.find_text("workspace");
    return activity_key(name != nullptr ? *name : std::string(), folder != nullptr ? *folder : std::string());
}

std::string activity_folder_name(std::string_view id) {
    // The rules activity_key keeps: no character a file system refuses, no
    // leading or trailing dot or space.
    const bool safe =
        !id.empty() && id.size() <= 200 && id.front() != '.' && id.front() != ' ' && id.back() != '.' &&
        id.back() != ' ' && text::is_valid_utf8(id) && std::none_of(id.begin(), id.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7f || std::string_view("<>:\"/\\|?*%").find(c) != std::string_view::npos;
        });
    return safe ? std::string(id) : activity_key(id, "");
}

ActivityLog::ActivityLog(std::string log_folder, ActivityLimits limits)
    : folder(std::move(log_folder)), limits_(limits) {}

std::string ActivityLog::local_timestamp(std::chrono::system_clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Rounds down for times before 1970 too, so the millisecond part stays within 0 to 999: -1 ms
    // gives second -1 and 999 ms.
    const std::int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const std::tm tm = local_tm(static_cast<std::time_t>(seconds));
    // The offset is whatever turns the local fields back into the instant.
    const std::int64_t as_utc =
        days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) *
            86400 +
        tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    // At UTC+05:30 the local fields read as UTC lie 19800 s ahead, giving 330 minutes and
    // "+05:30".
    const std::int64_t offset_minutes = (as_utc - seconds) / 60;
    // The sign is printed separately because dividing loses it: -30 minutes has 0 whole hours but
    // must appear as "-00:30".
    const std::int64_t magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%sT%02d:%02d:%02d.%03d%c%02d:%02d", date_of(tm).c_str(), tm.tm_hour,
                  tm.tm_min, tm.tm_sec, static_cast<int>(ms - seconds * 1000), offset_minutes < 0 ? '-' : '+',
                  static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
    return buffer;
}

std::string ActivityLog::format_line(const ActivityRecord& record, std::chrono::system_clock::time_point now) {
    return line_with_time(record, local_timestamp(now));
}

std::string ActivityLog::line_with_time(const ActivityRecord& record, std::string time) {
    json::Object line;
    line.set("time", json::Value(std::move(time)));
    json::Object cuts;
    // An id of any size or depth may come in; only a bounded written form is kept.
    const auto id_text = json::write_as_is(record.id);
    if (id_text && id_text->size() <= ACTIVITY_MAX_TEXT) {
        line.set("id", record.id);
    } else {
        line.set("id", json::Value(id_text ? kept("id", *id_text, cuts) : std::string("?")));
    }
    line.set("action", json::Value(kept("action", record.action, cuts)));
    line.set("path", json::Value(kept("path", record.path, cuts)));
    const Action* row = find_action(record.action);
    if (row != nullptr && row->subject == Subject::command) {
        line.set("command", json::Value(kept("command", record.command, cuts)));
    }
    line.set("status", json::Value(record.ok ? "ok" : "error"));
    if (!record.ok) line.set("error", json::Value(kept("error", record.error, cuts)));
    line.set("bytes", json::Value(static_cast<unsigned long long>(record.answer_bytes)));
    line.set("ms", json::Value(static_cast<long long>(record.duration_ms)));
    if (!record.change.empty()) line.set("change", json::Value(record.change));
    if (!cuts.empty()) line.set("cut", json::Value(std::move(cuts)));
    const json::Value value(std::move(line));
    auto text = json::write_as_is(value);
    if (text) return std::move(*text);
    // A lone surrogate cannot be written as is; the ASCII form carries it.
    auto ascii = json::write_ascii(value);
    return ascii ? std::move(*ascii) : std::string();
}

void ActivityLog::set_on_stopped(std::function<void(const std::string& reason)> on_stopped) {
    std::lock_guard lock(mutex_);
    on_stopped_ = std::move(on_stopped);
}

void ActivityLog::stopped(const std::string& reason) {
    if (reported_) return;
    reported_ = true;
    if (on_stopped_) on_stopped_(reason);
}

void ActivityLog::append(const ActivityRecord& record) {
    // One look at the clock and the zone: the day file is the stamp's date.
    std::string time = local_timestamp(std::chrono::system_clock::now());
    const std::string today = time.substr(0, 10);
    std::string line = line_with_time(record, std::move(time));
    if (line.empty()) return;
    line += '\n';

    std::lock_guard lock(mutex_);
    if (today != day_) {
        file_.close();
        std::error_code ec;
        fs::create_directories(utf8_path(folder), ec);
        day_ = today;
        prune(today, line.size());
        const std::u8string file = (utf8_path(folder) / (today + ".jsonl")).u8string();
        if (auto opened = file_.open(std::string(file.begin(), file.end())); !opened) {
            return stopped(today + ".jsonl: " + opened.error().message);
        }
        // A crash's partial line stays on a line of its own.
        if (file_.ends_inside_line()) (void)file_.append("\n");
    }
    if (!file_.is_open()) return;
    if (total_bytes_ + line.size() > limits_.max_bytes) {
        prune(today, line.size());
        if (total_bytes_ + line.size() > limits_.max_bytes) {
            if (auto dropped = drop_oldest_lines(today, line.size()); !dropped) {
                return stopped(today + ".jsonl: " + dropped.error().message);
            }
        }
    }
    if (auto written = file_.append(line); !written) return stopped(today + ".jsonl: " + written.error().message);
    total_bytes_ += line.size();
}

Result<void> ActivityLog::drop_oldest_lines(const std::string& today, std::uint64_t room) {
    const std::uint64_t keep = limits_.max_bytes / 2 > room ? limits_.max_bytes / 2 - room : 0;
    const std::uint64_t size = file_.size();
    std::vector<char> buffer(64 * 1024);
    // The newest lines that fit in `keep`, from a line's start.
    std::uint64_t from = size > keep ? size - keep : 0;
    if (from > 0) {
        bool found = false;
        for (std::uint64_t at = from - 1; !found && at < size;) {
            auto got = file_.read_at(at, buffer.data(), buffer.size());
            if (!got) return got.error();
            if (*got == 0) break;
            const char* end = buffer.data() + *got;
            const char* nl = std::find(static_cast<const char*>(buffer.data()), end, '\n');
            if (nl != end) {
                from = at + static_cast<std::uint64_t>(nl - buffer.data()) + 1;
                found = true;
            }
            at += *got;
        }
        if (!found) from = size;
    }
    const fs::path dir = utf8_path(folder);
    const fs::path target = dir / (today + ".jsonl");
    const fs::path temporary = dir / (today + ".jsonl.new");
    std::error_code ec;
    fs::remove(temporary, ec);  // a link left there goes, not what it leads to
    {
        activity_file::AppendFile copy;
        const std::u8string name = temporary.u8string();
        if (auto opened = copy.open(std::string(name.begin(), name.end())); !opened) return opened.error();
        for (std::uint64_t at = from; at < size;) {
            auto got = file_.read_at(at, buffer.data(),
                                     static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at)));
            if (!got) return got.error();
            if (*got == 0) break;
            if (auto written = copy.append(std::string_view(buffer.data(), *got)); !written) {
                copy.close();
                fs::remove(temporary, ec);
                return written.error();
            }
            at += *got;
        }
    }
    file_.close();
    fs::rename(temporary, target, ec);
    const std::u8string name = target.u8string();
    if (auto opened = file_.open(std::string(name.begin(), name.end())); !opened) return opened.error();
    if (ec) return make_error(ErrorKind::io, ec.message());
    total_bytes_ -= std::min(total_bytes_, from);
    return {};
}

// Makes room in two passes: files past their age go first, then the oldest of the rest until
// `room` more bytes fit. append() calls it with mutex_ held.
void ActivityLog::prune(const std::string& today, std::uint64_t room) {
    const fs::path dir = utf8_path(folder);
    std::vector<fs::path> files = day_files(dir);
    // The oldest date kept: keep_days days up to and including today.
    const std::int64_t today_days =
        days_from_civil(std::stoll(today.substr(0, 4)), static_cast<unsigned>(std::stoi(today.substr(5, 2))),
                        static_cast<unsigned>(std::stoi(today.substr(8, 2))));
    std::error_code ec;
    std::uint64_t total = 0;
    std::vector<std::pair<fs::path, std::uint64_t>> kept;
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        int y = 0;
        unsigned m = 0;
        unsigned d = 0;
        const bool dated = std::sscanf(name.c_str(), "%4d-%2u-%2u", &y, &m, &d) == 3;
        // With keep_days 7 and today 2024-03-10, files up to 2024-03-03 go and the seven from
        // 03-04 to 03-10 stay. A name that holds no date is not removed for age.
        if (dated && days_from_civil(y, m, d) <= today_days - limits_.keep_days) {
            fs::remove(file, ec);
            continue;
        }
        const std::uintmax_t size = fs::file_size(file, ec);
        const std::uint64_t bytes = ec ? 0 : static_cast<std::uint64_t>(size);
        kept.emplace_back(file, bytes);
        total += bytes;
    }
    const fs::path current = dir / (today + ".jsonl");
    for (const auto& [file, bytes] : kept) {
        // Files run from oldest to newest, so stopping at today's spares the one being written and
        // any dated later, as after the clock was set back.
        if (total + room <= limits_.max_bytes || file == current) break;
        // The total drops only when the file is really gone, so a file that cannot be deleted
        // still counts.
        if (fs::remove(file, ec)) total -= bytes;
    }
    total_bytes_ = total;
}

std::vector<json::Object> ActivityLog::read(const std::string& log_folder, std::size_t limit) {
    ActivityLogReader reader(log_folder);
    std::vector<json::Object> records;
    while (records.size() < limit && !reader.done()) {
        for (json::Object& record : reader.next(limit - records.size())) {
            if (records.size() == limit) break;
            records.push_back(std::move(record));
        }
    }
    return records;
}

ActivityLogReader::ActivityLogReader(const std::string& log_folder) {
    const std::vector<fs::path> files = day_files(utf8_path(log_folder));
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
        const std::u8string name = file->u8string();
        files_.emplace_back(name.begin(), name.end());
    }
}

std::vector<json::Object> ActivityLogReader::next(std::size_t batch) {
    std::vector<json::Object> records;
    const auto take = [&records](std::string_view line) {
        if (line.empty()) return;
        auto value = json::parse(line);
        if (value && value->is_object()) records.push_back(std::move(value->as_object()));
    };
    std::string data;
    while (records.size() < batch && !done()) {
        if (!open_.is_open()) {
            // Listed as a regular file, but opened on the same terms again:
            // a FIFO put there since must not hold the reading up.
            if (!open_.open(files_[file_])) {
                ++file_;
                continue;
            }
            unread_ = open_.size();
            carry_.clear();
        }
        if (unread_ == 0) {
            take(carry_);  // the file's first line
            carry_.clear();
            open_.close();
            ++file_;
            continue;
        }
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(read_size_, unread_));
        // Small reads first, so the newest lines come soon; larger ones after.
        read_size_ = std::min<std::size_t>(read_size_ * 2, 256 * 1024);
        data.resize(size);
        std::size_t got = 0;
        while (got < size) {
            auto read = open_.read_at(unread_ - size + got, data.data() + got, size - got);
            if (!read || *read == 0) break;
            got += *read;
        }
        if (got < size) {  // shrunk or failed: what is left of this file is lost
            open_.close();
            ++file_;
            continue;
        }
        unread_ -= size;
        data += carry_;
        // Lines from the end: each after a line break is whole.
        std::size_t end = data.size();
        for (std::size_t at = data.rfind('\n', end == 0 ? 0 : end - 1); at != std::string::npos;
             at = at == 0 ? std::string::npos : data.rfind('\n', at - 1)) {
            take(std::string_view(data).substr(at + 1, end - at - 1));
            end = at;
        }
        carry_.assign(data, 0, end);
    }
    return records;
}

}  // namespace local_agent
