// The activity log's lines, day files, crash tail and retention, on the real
// file system.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>

#include "local_agent/activity_log.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace json = local_agent::json;
using local_agent::ActivityLog;
using local_agent::ActivityRecord;

// Steps back in units of 86400 seconds and formats the local date, because the day files are named
// by local time. The result, such as "2026-01-05.jsonl", has to match the log's own name exactly
// for the tests to find or plant a file.
std::string day_name(int days_ago) {
    const std::time_t then = std::time(nullptr) - static_cast<std::time_t>(days_ago) * 86400;
    std::tm tm{};
    localtime_r(&then, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d.jsonl", &tm);
    return buffer;
}

// All but the action and path is fixed, so two records differ in size only through those two
// texts. The size-limit tests below rely on this.
ActivityRecord record(const std::string& action, const std::string& path) {
    ActivityRecord r;
    r.id = json::Value("id-1");
    r.action = action;
    r.path = path;
    r.ok = true;
    r.answer_bytes = 42;
    r.duration_ms = 3;
    return r;
}

// POSIX zone strings count hours west of UTC, so their sign is the reverse of the printed offset:
// "IST-5:30" prints +05:30 and "EST5" prints -05:00.
struct ZoneCase {
    const char* zone;
    long long ms;
    const char* expected;
};

TEST(ActivityLog, timestamps_carry_the_local_offset) {
    // The offset moves the clock time as well as the suffix: 86399999 ms is 23:59:59.999 UTC,
    // which five hours west is 18:59:59.999 on the same day. The 1234 ms case shows that
    // milliseconds pass through unrounded.
    const ZoneCase cases[] = {{"UTC0", 0, "1970-01-01T00:00:00.000+00:00"},
                              {"IST-5:30", 1234, "1970-01-01T05:30:01.234+05:30"},
                              {"EST5", 86399999, "1970-01-01T18:59:59.999-05:00"},
                              {"UTC0", 1798000000123LL, "2026-12-23T04:26:40.123+00:00"}};
    for (const ZoneCase& c : cases) {
        test_support::ScopedEnv tz("TZ", std::string(c.zone));
        // localtime_r need not look at TZ again by itself, so each change has to be announced with
        // tzset().
        tzset();
        const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(c.ms));
        EXPECT_EQ(ActivityLog::local_timestamp(at), c.expected) << c.zone;
    }
    // Runs once the last ScopedEnv is gone, so later tests in this process use the zone as it then
    // stands.
    tzset();
}

TEST(ActivityLog, a_line_keeps_texts_whole_to_64_KiB_and_marks_a_cut_with_the_whole_length) {
    // What ran, the part after the spaces included.
    ActivityRecord whole = record("run_command", "");
    // About 1 KB, far below the limit. The long run of spaces must neither be collapsed nor used
    // as a place to cut, or the second command would vanish from the record.
    whole.command = "true" + std::string(1000, ' ') + "; touch PWNED";
    const auto whole_line = json::parse(ActivityLog::format_line(whole, std::chrono::system_clock::now()));
    ASSERT_TRUE(whole_line.ok());
    EXPECT_EQ(*whole_line->as_object().find_text("command"), whole.command);
    EXPECT_EQ(whole_line->as_object().find("cut"), nullptr);

    ActivityRecord r = record("run_command", std::string(70000, 'p'));
    std::string command;
    // The character takes three bytes in UTF-8, so the command is 90000 bytes long. Since 65536 is
    // 3 * 21845 + 1, the last whole character ends at byte 65535, which is where the cut is
    // expected. The one-byte path can use all 65536.
    for (int i = 0; i < 30000; ++i) command += "命";
    r.command = command;
    r.ok = false;
    r.error = "boom";
    const auto line = json::parse(ActivityLog::format_line(r, std::chrono::system_clock::now()));
    ASSERT_TRUE(line.ok());
    const json::Object& o = line->as_object();
    std::vector<std::string> keys;
    for (const auto& [key, value] : o) keys.push_back(key);
    // The keys are collected in iteration order, so their order in the line is checked along with
    // their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "id", "action", "path", "command", "status", "error", "bytes",
                                              "ms", "cut"}));
    EXPECT_TRUE(
        std::regex_match(*o.find_text("time"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")));
    // Cut at a character's end within 64 KiB, and said so with the whole length.
    EXPECT_EQ(*o.find_text("command"), command.substr(0, 65535));
    EXPECT_EQ(o.find_text("path")->size(), 65536u);
    // Lengths are in bytes and are those before the cut; only texts that were cut are listed.
    EXPECT_EQ(*o.find("cut"), json::Value(json::Object{{"path", 70000}, {"command", 90000}}));
    EXPECT_EQ(*o.find_text("status"), "error");
    // An id too long to keep is shortened to text; other actions carry no command.
    ActivityRecord other = record("read_file", "a");
    other.id = json::Value(std::string(70000, 'i'));
    const auto short_line = json::parse(ActivityLog::format_line(other, std::chrono::system_clock::now()));
    EXPECT_EQ(short_line->as_object().find("command"), nullptr);
    EXPECT_EQ(short_line->as_object().find("error"), nullptr);
    EXPECT_LE(short_line->as_object().find_text("id")->size(), 65536u);
    // The id is measured as JSON text: 70000 characters plus its two quotes make 70002.
    EXPECT_EQ(*short_line->as_object().find("cut"), json::Value(json::Object{{"id", 70002}}));
}

TEST(ActivityLog, each_line_is_on_disk_once_appended_and_a_crash_tail_is_skipped) {
    test_support::TempDir dir;
    const fs::path folder = dir.path() / "a" / "b";
    fs::create_directories(folder);
    // What a crash left: a line cut short.
    dir.write("a/b/" + day_name(0), R"({"time": "x", "action": "read_file"})"
                                    "\n"
                                    R"({"time": "y", "act)");
    ActivityLog log(folder.string());
    // The planted file ends in the middle of a line with no newline. The append has to keep its
    // record apart from that fragment, or the two would run together and the new record would be
    // unreadable too.
    log.append(record("write_file", "one"));
    // Read while the log is still open: the line was flushed.
    std::vector<json::Object> lines = ActivityLog::read(folder.string());
    // Two of the three pieces are readable, newest first: the new record, then the whole line from
    // before the crash.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(*lines[0].find_text("path"), "one");
    EXPECT_EQ(*lines[1].find_text("action"), "read_file");
    log.append(record("list_dir", "two"));
    EXPECT_EQ(ActivityLog::read(folder.string()).size(), 3u);
    // The second argument caps how many records come back, here one of the three.
    EXPECT_EQ(ActivityLog::read(folder.string(), 1).size(), 1u);
}

TEST(ActivityLog, keeps_thirty_days_and_at_most_the_size_limit_oldest_first) {
    test_support::TempDir dir;
    // The line is 18 bytes with its newline, so each file padded with 500 spaces holds 518. JSON
    // allows leading spaces, so the padding leaves the line readable.
    const std::string line = std::string(R"({"action": "old"})") + "\n";
    dir.write(day_name(45), line);
    dir.write(day_name(30), line);
    dir.write(day_name(29), std::string(500, ' ') + line);
    dir.write(day_name(3), std::string(500, ' ') + line);
    dir.write(day_name(1), std::string(500, ' ') + line);
    dir.write("notes.txt", "not a day file");
    local_agent::ActivityLimits limits;
    // Three padded files make 1554 bytes and are over the limit. Two make 1036, which leaves room
    // for the first new line, so dropping the file from 29 days ago is enough.
    limits.max_bytes = 1400;
    ActivityLog log(dir.str(), limits);
    log.append(record("read_file", "a"));
    EXPECT_FALSE(fs::exists(dir.path() / day_name(45)));
    // Today counts as one of the thirty days: a file 30 days old is already too old, while one 29
    // days old passes the age rule and falls only to the size rule.
    EXPECT_FALSE(fs::exists(dir.path() / day_name(30)));
    // Within 30 days, but over the size: the oldest goes first.
    EXPECT_FALSE(fs::exists(dir.path() / day_name(29)));
    EXPECT_TRUE(fs::exists(dir.path() / day_name(3)));
    EXPECT_TRUE(fs::exists(dir.path() / day_name(1)));
    EXPECT_TRUE(fs::exists(dir.path() / day_name(0)));
    EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
    // Writing on past the limit removes the next oldest.
    for (int i = 0; i < 5; ++i) log.append(record("read_file", std::string(100, 'q')));
    EXPECT_FALSE(fs::exists(dir.path() / day_name(3)));
    std::uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.path().extension() == ".jsonl") total += fs::file_size(e.path());
    }
    // The sum covers the .jsonl files only, since notes.txt is not the log's to count or delete.
    EXPECT_LE(total, limits.max_bytes);
}

TEST(ActivityLog, at_the_size_limit_the_oldest_lines_go_never_the_newest) {
    test_support::TempDir dir;
    local_agent::ActivityLimits limits;
    limits.max_bytes = 4000;
    ActivityLog log(dir.str(), limits);
    // All lines go to today's file, so removing whole day files cannot keep the limit; the log has
    // to drop lines from the start of the file it is writing. The numbered paths make any gap
    // visible.
    for (int i = 0; i < 200; ++i) log.append(record("write_file", "n" + std::to_string(i)));
    const std::vector<json::Object> lines = ActivityLog::read(dir.str());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(*lines.front().find_text("path"), "n199");
    // Proves that trimming took place; without it the gap check below would also pass with all 200
    // lines present.
    EXPECT_NE(*lines.back().find_text("path"), "n0");
    // Newest first and without a gap: only the oldest went.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(*lines[i].find_text("path"), "n" + std::to_string(199 - i));
    }
    EXPECT_LE(fs::file_size(dir.path() / day_name(0)), limits.max_bytes);
}

TEST(ActivityLog, a_failed_write_is_taken_back_so_the_next_line_is_whole) {
    test_support::TempDir dir;
    ActivityLog log(dir.str());
    std::vector<std::string> reasons;
    log.set_on_stopped([&reasons](const std::string& reason) { reasons.push_back(reason); });
    log.append(record("write_file", "first"));
    const fs::path file = dir.path() / day_name(0);
    const std::uintmax_t size = fs::file_size(file);
    // A full disk, as a file size limit: the next line only partly fits.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Leaves room for 20 bytes of the next line, so part of it reaches the file before the
    // failure. Only the soft limit is lowered, which lets the process raise it again without
    // privileges.
    small.rlim_cur = static_cast<rlim_t>(size + 20);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    log.append(record("write_file", "lost"));
    // Restored before any expectation runs, because the limit holds for every file this process
    // writes.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    // The 20 bytes that did fit must be gone again. Left in place, they would join the third line
    // and make it unreadable.
    EXPECT_EQ(fs::file_size(file), size);
    log.append(record("write_file", "third"));
    const std::vector<json::Object> lines = ActivityLog::read(dir.str());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(*lines[0].find_text("path"), "third");
    EXPECT_EQ(*lines[1].find_text("path"), "first");
    // One report for the one failed append; the successful one after it adds none.
    EXPECT_EQ(reasons.size(), 1u);
}

TEST(ActivityLog, a_link_or_fifo_in_the_day_files_place_is_refused_at_once_and_reported_once) {
    test_support::TempDir dir;
    const fs::path folder = dir.path() / "log";
    fs::create_directories(folder);
    dir.write("elsewhere.txt", "kept\n");
    fs::create_symlink(dir.path() / "elsewhere.txt", folder / day_name(0));
    {
        ActivityLog log(folder.string());
        int reported = 0;
        log.set_on_stopped([&reported](const std::string&) { ++reported; });
        log.append(record("write_file", "a"));
        log.append(record("write_file", "b"));
        // Both appends fail for the same reason, but only the first is reported.
        EXPECT_EQ(reported, 1);
        EXPECT_EQ(test_support::read_bytes(dir.path() / "elsewhere.txt"), "kept\n");
        EXPECT_TRUE(ActivityLog::read(folder.string()).empty());
    }

    fs::remove(folder / day_name(0));
    ASSERT_EQ(::mkfifo((folder / day_name(0)).c_str(), 0600), 0);
    // Left to itself if it hangs: the test fails and its process ends anyway.
    auto* log = new ActivityLog(folder.string());
    // Shared with the callback and the thread, so the counter and the promise stay alive if the
    // test returns first.
    auto reported = std::make_shared<std::atomic<int>>(0);
    log->set_on_stopped([reported](const std::string&) { ++*reported; });
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // A plain open of a FIFO for writing waits until somebody reads it. The append therefore runs
    // on its own thread, and a hang shows up as the ten-second timeout below.
    std::thread([log, done] {
        log->append(record("write_file", "a"));
        done->set_value();
    }).detach();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reported->load(), 1);
    delete log;
}

TEST(ActivityLog, keys_are_safe_folder_names_and_tell_workspaces_apart) {
    const std::string key = local_agent::activity_key("我的/项目:*?", "/home/a");
    // The last nine bytes tell workspaces apart and are stripped here. In the readable part each
    // of "/", ":", "*" and "?" becomes "_", while the Chinese characters stay.
    EXPECT_EQ(key.substr(0, key.size() - 9), "我的_项目___");
    EXPECT_NE(key, local_agent::activity_key("我的/项目:*?", "/home/b"));
    // ".." would lead to the parent folder, so the readable part is replaced by "workspace".
    EXPECT_EQ(local_agent::activity_key("..", "/x").substr(0, 10), "workspace-");
    // The same name and folder must always give the same key, or a later run would not find its
    // earlier log.
    EXPECT_EQ(key, local_agent::activity_key("我的/项目:*?", "/home/a"));
}

TEST(ActivityLog, a_fifo_put_in_a_day_files_place_is_passed_over_at_once) {
    test_support::TempDir dir;
    const fs::path folder = dir.path() / "log";
    ActivityLog log(folder.string());
    log.append(record("read_file", "kept.txt"));
    const fs::path older = folder / day_name(1);
    dir.write("log/" + day_name(1),
              ActivityLog::format_line(record("read_file", "old.txt"), std::chrono::system_clock::now()) + "\n");
    // Listed while it was a file, a FIFO when its turn comes.
    local_agent::ActivityLogReader reader(folder.string());
    fs::remove(older);
    ASSERT_EQ(::mkfifo(older.c_str(), 0600), 0);
    // Reading runs on another thread so that the test can time it. The loop ends on done() and not
    // on an empty batch, so a file that yields nothing does not stop the reading early.
    auto read = std::async(std::launch::async, [&reader] {
        std::vector<json::Object> all;
        while (!reader.done()) {
            for (json::Object& r : reader.next(100)) all.push_back(std::move(r));
        }
        return all;
    });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let a reader stuck in open() go, so the test ends with its failure.
        std::ofstream(older) << "\n";
        FAIL() << "the reading waited on the FIFO";
    }
    const std::vector<json::Object> all = read.get();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(*all[0].find_text("path"), "kept.txt");
}

}  // namespace
