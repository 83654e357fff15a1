/*
 * Exercises an undo history for file changes: what a write or delete replaces is kept in blob
 * files beside an index of records, and a restore puts it back. The Workspace fixture runs real
 * file operations on a temporary folder, and its write() and remove() return the id of the change
 * just recorded. The tests pass those ids to restore() and compare the files byte for byte, also
 * after limits, lost blobs, links, reopened sessions and a killed process. The closing tests cover
 * the line diff that shows what a restore would alter.
 */
#include "local_agent/change_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "local_agent/activity_log.h"
#include "local_agent/file_operations.h"
#include "local_agent/message_handler.h"
#include "local_agent/sandbox.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace json = local_agent::json;
using local_agent::ChangeHistory;
using local_agent::ChangeRecord;
using local_agent::RestoreOutcome;
using test_support::read_bytes;

// A workspace and its history beside it (never inside), with the operations
// the server's requests go through.
struct Workspace {
    // Declared first because the two paths below are built from it. It is also destroyed last,
    // after the operations and the history that use its folders.
    test_support::TempDir root;
    fs::path folder = root.path() / "ws";
    fs::path history_folder = root.path() / "history";
    std::shared_ptr<ChangeHistory> history;
    std::unique_ptr<local_agent::FileOperations> ops;

    explicit Workspace(local_agent::HistoryLimits limits = {}, bool strict = false) {
        fs::create_directories(folder);
        open(limits, strict);
    }

    // A new session on the same folder, as the next connection would have.
    void open(local_agent::HistoryLimits limits = {}, bool strict = false) {
        // Both the history and the operations are replaced, so a new connection begins, while the
        // records on disk stay because the history folder is the same. Limits and strictness are
        // not remembered and have to be passed again.
        auto sandbox = local_agent::Sandbox::create(folder.string(), strict);
        EXPECT_TRUE(sandbox.ok());
        history = std::make_shared<ChangeHistory>(history_folder.string(), (*sandbox)->workspace, limits);
        local_agent::FileOperationsOptions options;
        // Fixed so that the bytes at() reads back are those the test wrote, whatever the
        // platform's own line ending.
        options.separator = local_agent::LineSeparator::lf;
        options.history = history;
        ops = std::make_unique<local_agent::FileOperations>(*sandbox, std::move(options));
    }

    // Writes past the operations, so the history records nothing. Tests use it for starting
    // contents and for edits made by someone else.
    fs::path put(const std::string& name, std::string_view bytes) const { return root.write("ws/" + name, bytes); }
    std::string at(const std::string& name) const { return read_bytes(folder / name); }

    // The id is taken straight after the operation because take_recorded() is static and not tied
    // to one history; taken later, it could belong to another change. An empty id means that
    // nothing was recorded.
    std::string write(const std::string& name, const std::string& text) const {
        EXPECT_TRUE(ops->write_file(json::Value(name), json::Value(text)).ok());
        return ChangeHistory::take_recorded();
    }
    std::string remove(const std::string& name) const {
        EXPECT_TRUE(ops->delete_file(json::Value(name)).ok());
        return ChangeHistory::take_recorded();
    }
    // Reads the index from disk, so tests see what was really saved and not what the session
    // remembers. The newest record comes first.
    std::vector<ChangeRecord> records() const { return ChangeHistory::list(history_folder.string()); }
    std::size_t files_named(std::string_view suffix) const {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(history_folder)) {
            if (entry.path().filename().string().ends_with(suffix)) ++n;
        }
        return n;
    }
};

// 3 MiB of bytes from a fixed seed. The sequence of std::mt19937 is set by the standard, so each
// run tests the same content.
std::string large_content() {
    std::string bytes(3 << 20, '\0');
    std::mt19937 random(7);
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
}

// The name becomes part of the generated test's name, so it may hold only letters, digits and
// underscores.
struct Content {
    const char* name;
    std::string bytes;
};

// Contents whose bytes a text path could alter: NUL and 0xFF, GBK, CR LF, nothing, several MB.
std::vector<Content> contents() {
    // The binary case passes its length of 8, because a string built from the literal alone would
    // end at the leading NUL.
    return {
        {"binary", std::string("\x00\xff\xfe\x01\r\x00zz", 8)},
        {"gbk", "\xc4\xe3\xba\xc3\xa3\xac\xca\xc0\xbd\xe7\r\n"},
        {"crlf", "one\r\ntwo\r\n\r\nthree"},
        {"empty", ""},
        {"large", large_content()},
    };
}

class EachContent : public ::testing::TestWithParam<Content> {};

TEST_P(EachContent, overwrite_delete_and_create_are_each_restored_byte_for_byte) {
    const std::string& old = GetParam().bytes;
    Workspace w;
    w.put("over.bin", old);
    w.put("gone.bin", old);
    // Three kinds of change on three separate files, so their restores do not depend on each other
    // and can run in any order.
    const std::string over = w.write("over.bin", "new text\n");
    const std::string gone = w.remove("gone.bin");
    const std::string made = w.write("made.bin", "made\n");
    ASSERT_FALSE(over.empty());
    ASSERT_FALSE(gone.empty());
    ASSERT_FALSE(made.empty());

    // Keyed by id so that the check does not depend on the order of the records.
    std::map<std::string, std::string> kinds;
    for (const ChangeRecord& r : w.records()) kinds[r.id] = r.kind;
    EXPECT_EQ(kinds[over], local_agent::CHANGE_OVERWRITE);
    EXPECT_EQ(kinds[gone], local_agent::CHANGE_DELETE);
    EXPECT_EQ(kinds[made], local_agent::CHANGE_CREATE);
    EXPECT_FALSE(fs::exists(w.folder / "gone.bin"));

    for (const std::string& id : {over, gone, made}) {
        const RestoreOutcome outcome = w.history->restore(id);
        EXPECT_EQ(outcome.status, RestoreOutcome::Status::restored) << outcome.message;
    }
    EXPECT_EQ(w.at("over.bin"), old);
    EXPECT_EQ(w.at("gone.bin"), old);
    // Undoing a creation means removing the file, as there was no earlier content to bring back.
    EXPECT_FALSE(fs::exists(w.folder / "made.bin"));
}

INSTANTIATE_TEST_SUITE_P(Contents, EachContent, ::testing::ValuesIn(contents()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ChangeHistory, a_restore_is_itself_a_change_that_can_be_restored) {
    Workspace w;
    w.put("a.txt", "first");
    const std::string change = w.write("a.txt", "second");
    const RestoreOutcome back = w.history->restore(change);
    ASSERT_EQ(back.status, RestoreOutcome::Status::restored) << back.message;
    EXPECT_EQ(w.at("a.txt"), "first");
    ASSERT_FALSE(back.change.empty());

    const auto records = w.records();
    const auto own = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == back.change; });
    ASSERT_NE(own, records.end());
    // The restore's own record names the change it undid, which tells it apart from an ordinary
    // write.
    EXPECT_EQ(own->restore_of, change);

    // Undoing the undo works as a redo: the file goes from "first" to "second", back to "first",
    // and now to "second" again.
    const RestoreOutcome again = w.history->restore(back.change);
    ASSERT_EQ(again.status, RestoreOutcome::Status::restored) << again.message;
    EXPECT_EQ(w.at("a.txt"), "second");
}

TEST(ChangeHistory, the_same_content_replaced_twice_is_kept_once) {
    Workspace w;
    w.put("a.txt", "same");
    w.put("b.txt", "same");
    w.write("a.txt", "x");
    w.write("b.txt", "y");
    // Equal contents share one blob while each change has its own record, so a blob may be removed
    // only when no record uses it any more.
    EXPECT_EQ(w.files_named(".blob"), 1u);
    EXPECT_EQ(w.records().size(), 2u);
}

TEST(ChangeHistory, a_file_with_another_name_is_copied_so_a_change_through_that_name_leaves_it_alone) {
    Workspace w;
    const fs::path a = w.put("a.txt", "original");
    std::error_code ec;
    // With a second name the old file stays reachable after the write, so keeping that same file
    // would let later edits through "other.txt" alter the history.
    fs::create_hard_link(a, w.folder / "other.txt", ec);
    if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
    const std::string change = w.write("a.txt", "new");
    // The other name still holds the old file; changed in place, it must not reach the history.
    std::fstream(w.folder / "other.txt", std::ios::in | std::ios::out | std::ios::binary) << "ORIGINAL";
    ASSERT_EQ(w.history->restore(change).status, RestoreOutcome::Status::restored);
    EXPECT_EQ(w.at("a.txt"), "original");
}

TEST(ChangeHistory, a_whole_connection_is_undone_newest_first_and_a_file_changed_since_waits_for_confirmation) {
    Workspace w;
    w.put("a.txt", "a0");
    w.put("b.txt", "b0");
    w.put("e.txt", "e0");
    w.put("other.txt", "o0");
    // Saved now, because open() below puts another history with its own connection in place.
    const std::string session = w.history->connection;
    w.write("a.txt", "a1");
    w.write("a.txt", "a2");
    w.remove("b.txt");
    w.write("c/new.txt", "c1");
    const std::string changed = w.write("e.txt", "e1");
    // Not recorded, so e.txt no longer holds the "e1" its change left. Restoring it blindly would
    // destroy this edit.
    w.put("e.txt", "edited by someone else");

    w.open();  // the next connection
    w.write("other.txt", "o1");

    auto outcomes = w.history->restore_connection(session);
    // Two writes to a.txt and one change each to b.txt, c/new.txt and e.txt. The write to
    // other.txt belongs to the next connection and must stay out.
    ASSERT_EQ(outcomes.size(), 5u);
    // Ids sort as text in order of time. The order matters for a.txt: undoing "a2" first brings
    // back "a1", which is what the earlier change left, and undoing that gives "a0".
    for (std::size_t i = 1; i < outcomes.size(); ++i) EXPECT_GT(outcomes[i - 1].first.id, outcomes[i].first.id);
    for (const auto& [record, outcome] : outcomes) {
        const auto expected =
            record.id == changed ? RestoreOutcome::Status::changed_since : RestoreOutcome::Status::restored;
        EXPECT_EQ(outcome.status, expected) << record.path << ": " << outcome.message;
    }
    EXPECT_EQ(w.at("a.txt"), "a0");
    EXPECT_EQ(w.at("b.txt"), "b0");
    EXPECT_FALSE(fs::exists(w.folder / "c/new.txt"));
    EXPECT_EQ(w.at("e.txt"), "edited by someone else");
    EXPECT_EQ(w.at("other.txt"), "o1");

    // Again, confirmed: only the change not yet undone is left, and now restored.
    outcomes = w.history->restore_connection(session, {changed});
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes.front().first.id, changed);
    EXPECT_EQ(outcomes.front().second.status, RestoreOutcome::Status::restored) << outcomes.front().second.message;
    EXPECT_EQ(w.at("e.txt"), "e0");
    EXPECT_EQ(w.at("a.txt"), "a0");
}

TEST(ChangeHistory, unknown_ids_and_lost_or_altered_contents_are_failures_that_change_nothing) {
    Workspace w;
    w.put("a.txt", "old");
    const std::string change = w.write("a.txt", "new");
    // Has the form of an id but belongs to no record.
    EXPECT_EQ(w.history->restore("20000101-000000-000000-0000").status, RestoreOutcome::Status::failed);

    const fs::path blob = w.history_folder / (w.records().front().blob + ".blob");
    fs::remove(blob);
    // The blob exists under the right name but no longer matches the hash it was kept by. The
    // restore has to notice before it touches a.txt.
    std::ofstream(blob, std::ios::binary) << "tampered";
    const RestoreOutcome altered = w.history->restore(change);
    EXPECT_EQ(altered.status, RestoreOutcome::Status::failed);
    EXPECT_EQ(w.at("a.txt"), "new");

    fs::remove(blob);
    EXPECT_EQ(w.history->restore(change).status, RestoreOutcome::Status::failed);
    EXPECT_EQ(w.at("a.txt"), "new");
}

TEST(ChangeHistory, a_file_above_the_per_file_limit_is_recorded_as_not_kept) {
    local_agent::HistoryLimits limits;
    limits.max_file_bytes = 10;
    Workspace w(limits);
    // One byte over the limit against exactly at it: 11 bytes are not kept and 10 are, so the
    // limit itself is still allowed.
    w.put("big.txt", std::string(11, 'b'));
    w.put("small.txt", std::string(10, 's'));
    const std::string big = w.write("big.txt", "x");
    w.write("small.txt", "y");
    for (const ChangeRecord& r : w.records()) {
        EXPECT_EQ(r.kept, r.path == "small.txt") << r.path;
        EXPECT_EQ(r.not_kept, r.path == "big.txt" ? local_agent::NOT_KEPT_TOO_LARGE : "") << r.path;
    }
    // The change has a record but no content, so the restore fails and its message has to mention
    // the limit, "上限".
    const RestoreOutcome outcome = w.history->restore(big);
    EXPECT_EQ(outcome.status, RestoreOutcome::Status::failed);
    EXPECT_NE(outcome.message.find("上限"), std::string::npos) << outcome.message;
    EXPECT_EQ(w.at("big.txt"), "x");
}

// Backdates what a prune treats as settled, so it may go.
void age_files(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
}

TEST(ChangeHistory, past_the_total_the_oldest_go_first_and_what_no_record_uses_is_removed) {
    local_agent::HistoryLimits limits;
    limits.max_total_bytes = 100;
    Workspace w(limits);
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        // Each round plants a different 40-byte content and then replaces it, so there are five
        // blobs of their own and none is shared.
        w.put("f.txt", std::string(40, static_cast<char>('a' + i)));
        ids.push_back(w.write("f.txt", "next"));
    }
    // Without this the fresh files would be too recent for the prune to remove.
    age_files(w.history_folder);
    w.history->prune();
    std::vector<std::string> left;
    for (const ChangeRecord& r : w.records()) left.push_back(r.id);
    // The five contents make 200 bytes. Two fit the limit of 100 with 80, a third would make 120,
    // so only the two newest stay. The index's own size is not counted, or fewer would fit.
    EXPECT_EQ(left, (std::vector<std::string>{ids[4], ids[3]}));
    EXPECT_EQ(w.files_named(".blob"), 2u);
    EXPECT_EQ(w.history->restore(ids[1]).status, RestoreOutcome::Status::failed);
    // f.txt holds "next" again, the same text this change wrote, and still counts as changed
    // since, because a later change to it came in between. Equal text alone is not enough.
    EXPECT_EQ(w.history->restore(ids[3]).status, RestoreOutcome::Status::changed_since);
    ASSERT_EQ(w.history->restore(ids[3], true).status, RestoreOutcome::Status::restored);
    // Confirmed, the restore brings back the content of round 3, 'a' + 3.
    EXPECT_EQ(w.at("f.txt"), std::string(40, 'd'));
}

TEST(ChangeHistory, records_past_the_age_are_removed_with_their_contents) {
    Workspace w;
    w.put("old.txt", "old content");
    w.put("new.txt", "new content");
    const std::string old_change = w.write("old.txt", "x");
    const std::string new_change = w.write("new.txt", "y");
    // Make the first record (the index's first line) 31 days old.
    const fs::path record = w.history_folder / "changes.jsonl";
    std::string text = read_bytes(record);
    const std::string key = "\"seconds\": ";
    // The position moves past the key to the first digit, and the number ends at the next comma.
    // The first match is in the first line, which is the oldest record because the index is
    // appended to.
    const std::size_t at = text.find(key) + key.size();
    const std::size_t end = text.find(',', at);
    const long long seconds = std::stoll(text.substr(at, end - at)) - 31LL * 86400;
    text.replace(at, end - at, std::to_string(seconds));
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before the history reads it.
    std::ofstream(record, std::ios::binary | std::ios::trunc) << text;
    age_files(w.history_folder);

    w.history->prune();
    const auto records = w.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front().id, new_change);
    EXPECT_EQ(w.files_named(".blob"), 1u);
}

TEST(ChangeHistory, nothing_is_kept_inside_the_workspace_and_the_request_still_succeeds) {
    (void)ChangeHistory::take_recorded();
    test_support::TempDir root;
    const fs::path ws = root.path();
    root.write("a.txt", "old");
    auto sandbox = local_agent::Sandbox::create(ws.string());
    ASSERT_TRUE(sandbox.ok());
    // The history folder lies within the workspace, where requests could reach it. The history
    // must then keep nothing and not even create "data", while the requests go on as usual.
    auto history = std::make_shared<ChangeHistory>((ws / "data" / "history").string(), (*sandbox)->workspace);
    local_agent::FileOperationsOptions options;
    options.history = history;
    const local_agent::FileOperations ops(*sandbox, std::move(options));
    ASSERT_TRUE(ops.write_file(json::Value("a.txt"), json::Value("new")).ok());
    ASSERT_TRUE(ops.delete_file(json::Value("a.txt")).ok());
    EXPECT_FALSE(fs::exists(ws / "data"));
    EXPECT_TRUE(ChangeHistory::take_recorded().empty());
    // Said once.
    EXPECT_TRUE(history->take_warning().has_value());
    EXPECT_FALSE(history->take_warning().has_value());
}

TEST(ChangeHistory, a_normal_keep_leaves_nothing_of_its_own_in_the_workspace) {
    Workspace w;
    w.put("a.txt", "old");
    w.put("d/b.txt", "old");
    w.write("a.txt", "new");
    w.remove("d/b.txt");
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(w.folder)) {
        names.insert(fs::relative(entry.path(), w.folder).generic_string());
    }
    // "d" stays although its only file was deleted. Any temporary file or extra name used while
    // keeping the old contents would show up in this set.
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "d"}));
}

TEST(ChangeHistory, a_history_that_cannot_be_written_fails_no_request_and_says_so_once) {
    Workspace w;
    // Relies on the history folder not existing yet. The plain file takes its place, so no folder
    // can be created there.
    w.root.write("history", "a file where the folder should be");
    w.put("a.txt", "old");
    w.put("b.txt", "old");
    EXPECT_TRUE(w.ops->write_file(json::Value("a.txt"), json::Value("new")).ok());
    EXPECT_TRUE(w.ops->delete_file(json::Value("b.txt")).ok());
    EXPECT_EQ(w.at("a.txt"), "new");
    EXPECT_FALSE(fs::exists(w.folder / "b.txt"));
    // Two requests failed to keep anything, yet there is one warning, and taking it clears it.
    EXPECT_TRUE(w.history->take_warning().has_value());
    EXPECT_FALSE(w.history->take_warning().has_value());
}

TEST(ChangeHistory, the_activity_record_carries_the_change_id_and_the_warning_reaches_the_log) {
    Workspace w;
    w.put("a.txt", "old");
    local_agent::WorkspaceAccess access;
    auto sandbox = local_agent::Sandbox::create(w.folder.string());
    ASSERT_TRUE(sandbox.ok());
    access.sandbox = *sandbox;
    access.activity = std::make_shared<local_agent::ActivityLog>((w.root.path() / "activity").string());
    // Joins the fixture's history to the access the handler uses, so a request sent as a message
    // records its change where records() can see it.
    local_agent::keep_changes(access, w.history);
    std::vector<std::string> logged;
    local_agent::MessageHandler handler([&] { return access; }, "host",
                                        [](const std::string&) { return local_agent::Result<void>(); },
                                        [&](const std::string& line) { logged.push_back(line); });
    ASSERT_TRUE(
        handler._handle_message(R"({"type":"exec","id":1,"action":"write_file","path":"a.txt","content":"n"})").ok());
    const auto lines = local_agent::ActivityLog::read((w.root.path() / "activity").string());
    ASSERT_EQ(lines.size(), 1u);
    const std::string* change = lines.front().find_text("change");
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(*change, w.records().front().id);

    // Once the history cannot be written, one line says so.
    fs::remove_all(w.history_folder);
    w.root.write("history", "no folder");
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(
            handler._handle_message(R"({"type":"exec","id":2,"action":"write_file","path":"a.txt","content":"m"})")
                .ok());
    }
    // Both requests succeed without a record, and only the first adds a line with "更改历史" to the
    // log.
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& line) { return line.find("更改历史") != std::string::npos; }),
              1);
}

#ifndef _WIN32
TEST(ChangeHistory, an_overwritten_file_is_kept_as_a_second_name_of_itself_not_a_copy) {
    Workspace w;
    const fs::path a = w.put("a.txt", "old");
    struct stat before {};
    ASSERT_EQ(stat(a.c_str(), &before), 0);
    w.write("a.txt", "new");
    struct stat kept {};
    ASSERT_EQ(stat((w.history_folder / (w.records().front().blob + ".blob")).c_str(), &kept), 0);
    // The same inode means the blob is the old file itself, so no data was copied, however large
    // the file. One link is left because the write put a new file under the old name.
    EXPECT_EQ(kept.st_ino, before.st_ino);
    EXPECT_EQ(kept.st_nlink, 1u);
}

TEST(ChangeHistory, a_restore_whose_target_became_a_link_leading_outside_is_refused) {
    Workspace w;
    const fs::path outside = w.root.write("outside.txt", "outside");
    w.put("a.txt", "old");
    const std::string change = w.write("a.txt", "new");
    fs::remove(w.folder / "a.txt");
    fs::create_symlink(outside, w.folder / "a.txt");
    // Confirmed on purpose: the refusal then has to come from the link and not from the check for
    // later changes.
    const RestoreOutcome outcome = w.history->restore(change, true);
    EXPECT_EQ(outcome.status, RestoreOutcome::Status::failed);
    EXPECT_EQ(read_bytes(outside), "outside");

    // The same through a folder that became a link.
    fs::create_directories(w.root.path() / "elsewhere");
    w.put("d/b.txt", "old");
    const std::string inner = w.write("d/b.txt", "new");
    fs::remove_all(w.folder / "d");
    // The last part of the path is an ordinary name here and only its folder leads outside, so
    // checking the final component alone would miss it.
    fs::create_directory_symlink(w.root.path() / "elsewhere", w.folder / "d");
    EXPECT_EQ(w.history->restore(inner, true).status, RestoreOutcome::Status::failed);
    EXPECT_FALSE(fs::exists(w.root.path() / "elsewhere" / "b.txt"));
}

TEST(ChangeHistory, strict_writes_and_deletes_are_kept_and_restored) {
    // Default limits with a strict sandbox, so both operations and both restores run in that mode.
    Workspace w({}, true);
    w.put("a.txt", "old a");
    w.put("b.txt", "old b");
    const std::string a = w.write("a.txt", "new");
    const std::string b = w.remove("b.txt");
    EXPECT_EQ(w.history->restore(a).status, RestoreOutcome::Status::restored);
    EXPECT_EQ(w.history->restore(b).status, RestoreOutcome::Status::restored);
    EXPECT_EQ(w.at("a.txt"), "old a");
    EXPECT_EQ(w.at("b.txt"), "old b");
}

// A child keeps writing through the history until it is killed at a random
// moment; whatever moment it was, every record that exists is whole, its
// content matches its hash, and the file is one of the contents in full.
TEST(ChangeHistory, a_kill_at_any_moment_leaves_the_history_whole_and_the_write_all_or_nothing) {
    Workspace w;
    std::vector<std::string> versions;
    for (int i = 0; i < 4; ++i)
        versions.push_back(std::string(std::size_t{200000} + i * 1000, static_cast<char>('a' + i)));
    w.put("f.txt", versions[0]);
    // A second name makes every other round take the copy path.
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 24; ++round) {
        std::error_code ec;
        fs::remove(w.folder / "twin.txt", ec);
        // Made anew each time, because a write puts a new file in place of f.txt and leaves the
        // twin on the old one.
        if (round % 2 == 1) fs::create_hard_link(w.folder / "f.txt", w.folder / "twin.txt", ec);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop, so it runs no destructor and cannot delete the
            // temporary folder it shares with the parent.
            for (unsigned i = 0;; ++i) {
                (void)w.ops->write_file(json::Value("f.txt"), json::Value(versions[i % versions.size()]));
            }
        }
        // Up to 30 ms, so the kill can fall before the first write, within one or between two.
        usleep(static_cast<useconds_t>(random() % 30000));
        kill(child, SIGKILL);
        int status = 0;
        // Waiting makes sure the child has ended before its files are read, and leaves no zombie
        // process behind.
        waitpid(child, &status, 0);

        const std::string now = w.at("f.txt");
        EXPECT_NE(std::find(versions.begin(), versions.end(), now), versions.end()) << "round " << round;
        std::size_t records = 0;
        for (const ChangeRecord& r : w.records()) {
            ++records;
            // A creation replaced nothing and a record marked as not kept has no content, so
            // neither has anything to compare.
            if (r.kind != local_agent::CHANGE_CREATE && r.kept) {
                const auto kept = w.history->read_kept(r);
                ASSERT_TRUE(kept.ok()) << kept.error().message;
                EXPECT_NE(std::find(versions.begin(), versions.end(), *kept), versions.end());
            }
        }
        // Each kill may tear the line it was writing, no other.
        std::ifstream index(w.history_folder / "changes.jsonl", std::ios::binary);
        std::size_t lines = 0;
        for (std::string line; std::getline(index, line);) ++lines;
        // The difference counts index lines that could not be read as records. After round 0 there
        // has been one kill, so at most one such line; after round 23 at most 24.
        EXPECT_LE(lines - records, static_cast<std::size_t>(round + 1)) << "round " << round;
    }
    // And the history still works afterwards: a fresh session prunes the leftovers and restores.
    age_files(w.history_folder);
    w.open();
    w.history->prune();
    for (const auto& entry : fs::directory_iterator(w.history_folder)) {
        const std::string name = entry.path().filename().string();
        // Interrupted keeps may leave temporary files. Once they are aged, the prune has to remove
        // all but the blobs and the index.
        EXPECT_TRUE(name.ends_with(".blob") || name == "changes.jsonl") << name;
    }
    const std::string before = w.at("f.txt");
    const std::string change = w.write("f.txt", "last");
    ASSERT_EQ(w.history->restore(change).status, RestoreOutcome::Status::restored);
    EXPECT_EQ(w.at("f.txt"), before);
}
#endif

}  // namespace

namespace {

TEST(LineDiff, shows_the_lines_a_restore_would_remove_and_bring_back) {
    struct Case {
        const char* name;
        std::string from;
        std::string to;
        std::vector<std::pair<char, std::string>> lines;
    };
    // The direction is from the present content to the restored one: '-' marks a line the restore
    // would take away and '+' one it would bring back. For the moved line, "2" and "3" are common
    // to both sides, so only "1" appears, once with each sign.
    const std::vector<Case> cases{
        {"same", "a\nb\n", "a\nb\n", {}},
        {"one changed", "a\nB\nc\n", "a\nb\nc\n", {{'-', "B"}, {'+', "b"}}},
        {"crlf against lf is no change", "a\r\nb\r\n", "a\nb\n", {}},
        {"created", "", "x\ny", {{'+', "x"}, {'+', "y"}}},
        {"removed", "x\n", "", {{'-', "x"}}},
        {"moved line", "1\n2\n3\n", "2\n3\n1\n", {{'-', "1"}, {'+', "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const local_agent::LineDiff diff = local_agent::diff_lines(c.from, c.to);
        EXPECT_TRUE(diff.text);
        EXPECT_TRUE(diff.exact);
        EXPECT_EQ(diff.lines, c.lines);
        // Equal totals show that unchanged lines are not listed.
        EXPECT_EQ(diff.removed + diff.added, c.lines.size());
    }
}

TEST(LineDiff, binary_is_not_text_and_a_huge_middle_gives_only_counts) {
    // The length of 3 keeps the NUL in the text, and that NUL makes it binary. The next case has
    // no NUL but is not valid UTF-8.
    EXPECT_FALSE(local_agent::diff_lines(std::string("a\0b", 3), "a").text);
    EXPECT_FALSE(local_agent::diff_lines("\xff\xfe", "a").text);
    std::string from;
    std::string to;
    // No line is shared, so nothing can be trimmed from either end and the whole 3000 by 3000
    // lines are left to compare. The diff gives up on single lines there but still counts both
    // sides in full.
    for (int i = 0; i < 3000; ++i) {
        from += "f" + std::to_string(i) + "\n";
        to += "t" + std::to_string(i) + "\n";
    }
    const local_agent::LineDiff diff = local_agent::diff_lines(from, to);
    EXPECT_TRUE(diff.text);
    EXPECT_FALSE(diff.exact);
    EXPECT_EQ(diff.removed, 3000u);
    EXPECT_EQ(diff.added, 3000u);
}

}  // namespace
