// The activity log's lines, day files, crash tail and retention, on the real
// file system.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>

#include "local_agent/activity_log.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace json = local_agent::json;
using local_agent::ActivityLog;
using local_agent::ActivityRecord;

// Uses local time, so the name follows the process's time zone. day_name(0) is today's file, the
// one the tests expect the log to append to.
std::string day_name(int days_ago) {
    const std::time_t then = std::time(nullptr) - static_cast<std::time_t>(days_ago) * 86400;
    std::tm tm{};
    localtime_r(&then, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d.jsonl", &tm);
    return buffer;
}

// Leaves command and error unset, so a test that needs either one sets it itself.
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

struct ZoneCase {
    const char* zone;
    long long ms;
    const char* expected;
};

// POSIX TZ strings give the offset west of UTC, so the sign is reversed in the output: "IST-5:30"
// prints as +05:30 and "EST5" as -05:00. For EST5, 86399999 ms is 23:59:59.999 UTC, and five hours
// less gives 18:59:59.999 on the same day.
TEST(ActivityLog, timestamps_carry_the_local_offset) {
    const ZoneCase cases[] = {{"UTC0", 0, "1970-01-01T00:00:00.000+00:00"},
                              {"IST-5:30", 1234, "1970-01-01T05:30:01.234+05:30"},
                              {"EST5", 86399999, "1970-01-01T18:59:59.999-05:00"},
                              {"UTC0", 1798000000123LL, "2026-12-23T04:26:40.123+00:00"}};
    for (const ZoneCase& c : cases) {
        test_support::ScopedEnv tz("TZ", std::string(c.zone));
        // Changing the environment variable alone need not reach localtime_r, which may keep the
        // zone it loaded earlier. tzset makes the C library read TZ again for each case.
        tzset();
        const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(c.ms));
        EXPECT_EQ(ActivityLog::local_timestamp(at), c.expected) << c.zone;
    }
    // Runs after the last tz has left its scope, so later tests don't inherit the zone loaded for
    // the final case.
    tzset();
}

TEST(ActivityLog, a_line_holds_the_fields_and_cuts_long_texts) {
    ActivityRecord r = record("run_command", std::string(1200, 'p'));
    std::string command;
    // Each character takes three bytes in UTF-8, 3300 in all. A cut counted in bytes would land
    // inside a character at 1000, since 1000 is not a multiple of 3.
    for (int i = 0; i < 1100; ++i) command += "命";
    r.command = command;
    r.ok = false;
    r.error = "boom";
    const auto line = json::parse(ActivityLog::format_line(r, std::chrono::system_clock::now()));
    ASSERT_TRUE(line.ok());
    const json::Object& o = line->as_object();
    std::vector<std::string> keys;
    for (const auto& [key, value] : o) keys.push_back(key);
    // Compares the keys as a sequence, so the order of the fields in the line is checked as well
    // as their presence.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"time", "id", "action", "path", "command", "status", "error", "bytes", "ms"}));
    EXPECT_TRUE(
        std::regex_match(*o.find_text("time"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")));
    EXPECT_EQ(*o.find_text("command"), command.substr(0, 3000));  // 1,000 code points of 3 bytes
    EXPECT_EQ(o.find_text("path")->size(), 1000u);
    EXPECT_EQ(*o.find_text("status"), "error");
    // An id too long to keep is shortened to text; other actions carry no command.
    ActivityRecord other = record("read_file", "a");
    // The id is a JSON value rather than plain text, so it needs its own case for the limit. Only
    // an upper bound of 1000 is checked, which leaves the exact shortened form open.
    other.id = json::Value(std::string(5000, 'i'));
    const auto short_line = json::parse(ActivityLog::format_line(other, std::chrono::system_clock::now()));
    EXPECT_EQ(short_line->as_object().find("command"), nullptr);
    EXPECT_EQ(short_line->as_object().find("error"), nullptr);
    EXPECT_LE(short_line->as_object().find_text("id")->size(), 1000u);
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
    log.append(record("write_file", "one"));
    // Read while the log is still open: the line was flushed.
    std::vector<json::Object> lines = ActivityLog::read(folder.string());
    ASSERT_EQ(lines.size(), 2u);
    // The newest record comes first, although it stands last in the file.
    EXPECT_EQ(*lines[0].find_text("path"), "one");
    EXPECT_EQ(*lines[1].find_text("action"), "read_file");
    log.append(record("list_dir", "two"));
    EXPECT_EQ(ActivityLog::read(folder.string()).size(), 3u);
    EXPECT_EQ(ActivityLog::read(folder.string(), 1).size(), 1u);
}

// Each padded file is 518 bytes: 500 spaces plus an 18-byte line. Three make 1554, over the limit
// of 1400, while two make 1036 and leave 364 for today's file. The file from 30 days ago already
// falls outside the window, which is today and the 29 days before it.
TEST(ActivityLog, keeps_thirty_days_and_at_most_the_size_limit_oldest_first) {
    test_support::TempDir dir;
    const std::string line = std::string(R"({"action": "old"})") + "\n";
    dir.write(day_name(45), line);
    dir.write(day_name(30), line);
    dir.write(day_name(29), std::string(500, ' ') + line);
    dir.write(day_name(3), std::string(500, ' ') + line);
    dir.write(day_name(1), std::string(500, ' ') + line);
    dir.write("notes.txt", "not a day file");
    local_agent::ActivityLimits limits;
    limits.max_bytes = 1400;
    ActivityLog log(dir.str(), limits);
    log.append(record("read_file", "a"));
    EXPECT_FALSE(fs::exists(dir.path() / day_name(45)));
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
    EXPECT_LE(total, limits.max_bytes);
}

TEST(ActivityLog, keys_are_safe_folder_names_and_tell_workspaces_apart) {
    const std::string key = local_agent::activity_key("我的/项目:*?", "/home/a");
    // Drops the nine-character suffix to compare the readable part: the slash and each of ":*?"
    // become an underscore, while the Chinese characters stay.
    EXPECT_EQ(key.substr(0, key.size() - 9), "我的_项目___");
    EXPECT_NE(key, local_agent::activity_key("我的/项目:*?", "/home/b"));
    // A name of ".." would point at the parent folder, so a fixed word takes its place.
    EXPECT_EQ(local_agent::activity_key("..", "/x").substr(0, 10), "workspace-");
    // The same pair must give the same key again, or a later run would not find its earlier
    // folder.
    EXPECT_EQ(key, local_agent::activity_key("我的/项目:*?", "/home/a"));
}

}  // namespace
