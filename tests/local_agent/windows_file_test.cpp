// File operations against real Win32: drive paths, long paths, letter case,
// names Win32 rewrites, CR LF, locked files, times, and a file another
// process is writing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "local_agent/file_operations.h"
#include "local_agent/file_system.h"
#include "local_agent/sandbox.h"
#include "support/test_support.h"
#include "support/windows_support.h"

using local_agent::ErrorKind;
using local_agent::FileOperations;
using local_agent::FileOperationsOptions;
using local_agent::PathFlavour;
using local_agent::Sandbox;
namespace json = local_agent::json;
namespace fs = std::filesystem;

namespace {

// The workspace is a subfolder "ws" of the temporary folder, so a test can write both inside it,
// with tmp.write("ws/..."), and just outside it, with tmp.write("secret.txt").
class WindowsFileTest : public testing::Test {
protected:
    void SetUp() override {
        ws = tmp.path() / "ws";
        fs::create_directory(ws);
        // No second argument is given here; the strict confinement test passes true and builds a
        // sandbox of its own.
        sandbox = *Sandbox::create(ws.string());
    }

    // Every call builds a new object on the shared sandbox, so a test that writes through one
    // ops() and reads through another relies on the disk alone.
    FileOperations ops() const { return FileOperations(sandbox); }
    // Joining does not normalise: native("sub/../sub/f.txt") still holds its dot-dot and its
    // forward slashes, which some tests need to reach the code under test.
    std::string native(const std::string& relative) const { return (ws / fs::path(relative)).string(); }

    // Members are destroyed in reverse order, so the temporary folder goes last. Handles a test
    // opens in it must be closed before then, or Windows may refuse to delete the files.
    test_support::TempDir tmp;
    fs::path ws;
    std::shared_ptr<const Sandbox> sandbox;
};

// Turns a result into one comparable string, "ok" or the number of the error kind and its message,
// so a failed EXPECT_EQ against "ok" prints the reason.
std::string describe(const local_agent::Result<json::Value>& r) {
    return r.ok() ? "ok" : std::to_string(static_cast<int>(r.error().kind)) + " " + r.error().message;
}

// ---- the path flavour end to end --------------------------------------------

TEST_F(WindowsFileTest, workspace_is_a_normalised_drive_path) {
    // No flavour was passed to create, so this shows that the default on this platform is the
    // Windows one.
    EXPECT_EQ(sandbox->flavour, PathFlavour::windows);
    EXPECT_EQ(sandbox->workspace, ws.string());
    // Fatal on purpose: for "C:\t\ws" the next check takes the two characters after the letter,
    // and substr would throw on an empty string.
    ASSERT_GE(sandbox->workspace.size(), 3u);
    EXPECT_EQ(sandbox->workspace.substr(1, 2), ":\\");
    // Forward slashes and a trailing separator name the same folder.
    std::string forward = ws.string() + "/";
    // Gives for example "C:/t/ws/" from "C:\t\ws", which must come out in the backslash form
    // without the last separator.
    for (char& c : forward) c = c == '\\' ? '/' : c;
    EXPECT_EQ((*Sandbox::create(forward))->workspace, ws.string());
}

TEST_F(WindowsFileTest, relative_absolute_and_drive_relative_paths_reach_the_same_file) {
    const FileOperations o = ops();
    ASSERT_TRUE(o.write_file(json::Value("sub/f.txt"), json::Value("x")).ok());
    const std::string drive = ws.string().substr(0, 2);  // "C:"
    // The fourth spelling is "C:sub\f.txt", with no separator after the colon. It has to be
    // resolved from the workspace and not from the test process's current folder on that drive.
    for (const std::string& path : {std::string("sub\\f.txt"), std::string("sub/./f.txt"), native("sub\\f.txt"),
                                    drive + "sub\\f.txt", native("sub/../sub/f.txt")}) {
        const auto read = o.read_file(json::Value(path));
        // Must be fatal, since the next line dereferences the result.
        ASSERT_TRUE(read.ok()) << path << ": " << read.error().message;
        EXPECT_EQ(read->as_string(), "x") << path;
    }
}

TEST_F(WindowsFileTest, drive_letter_case) {
    // A workspace named with a lower-case letter works against the real disk.
    std::string lower = ws.string();
    // The cast to unsigned char matters because tolower is undefined for negative char values.
    lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
    const auto lower_sandbox = Sandbox::create(lower);
    ASSERT_TRUE(lower_sandbox.ok()) << lower_sandbox.error().message;
    const FileOperations o(*lower_sandbox);
    ASSERT_TRUE(o.write_file(json::Value("f.txt"), json::Value("lower")).ok());
    EXPECT_EQ(test_support::read_bytes(ws / "f.txt"), "lower");
    // "c:x" is drive-relative on the workspace's own drive, in either case.
    std::string other_case = ws.string().substr(0, 2);
    other_case[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(other_case[0])));
    // The workspace was named with "c:" and this path starts with "C:", yet the drive-relative
    // form must match. The absolute form below gets the opposite answer.
    EXPECT_EQ(o.read_file(json::Value(other_case + "f.txt"))->as_string(), "lower");
    // An absolute path is compared as written: the other letter case is not
    // taken for the workspace (refused, never widened).
    std::string upper_absolute = ws.string() + "\\f.txt";
    upper_absolute[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_absolute[0])));
    EXPECT_EQ(o.read_file(json::Value(upper_absolute)).error().kind, ErrorKind::refusal);
}

TEST_F(WindowsFileTest, extended_and_other_drive_paths_are_refused) {
    const FileOperations o = ops();
    // The first two name a file inside the workspace, so it is the prefix alone that gets them
    // refused. The Q: cases count on the workspace not being on that drive.
    for (const std::string& path : {"\\\\?\\" + native("f.txt"), "\\\\.\\" + native("f.txt"), std::string("Q:\\x.txt"),
                                    std::string("\\x.txt"), std::string("Q:x.txt")}) {
        EXPECT_EQ(o.write_file(json::Value(path), json::Value("x")).error().kind, ErrorKind::refusal) << path;
    }
}

TEST_F(WindowsFileTest, paths_beyond_260_characters_work_for_every_operation) {
    std::string deep;
    // Segments 0 to 9 add 17 characters each and later ones 18, so the loop stops after 18 folders
    // at 314 characters. No single name comes near the limit for one path component; only the
    // whole path is long.
    for (int i = 0; deep.size() < 300; ++i) deep += "segment_number_" + std::to_string(i) + "/";
    const std::string file = deep + "长路径.txt";
    ASSERT_GT(native(file).size(), 300u);
    const FileOperations o = ops();
    // None of the 18 folders exists yet, so write_file has to create the whole chain as well as
    // the file.
    EXPECT_EQ(describe(o.write_file(json::Value(file), json::Value("a\nb"))), "ok");
    EXPECT_EQ(o.read_file(json::Value(file))->as_string(), "a\nb");
    const auto listed = o.list_dir(json::Value(deep));
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    ASSERT_EQ(listed->as_array().size(), 1u);
    EXPECT_EQ(listed->as_array()[0].get("name")->as_string(), "长路径.txt");
    // Three characters were written, but the line feed is stored as CR LF, which makes four bytes
    // on disk.
    EXPECT_EQ(o.file_info(json::Value(file))->get("size")->as_int64(), 4);
    const auto found = o.search_files(json::Value("b"), json::Value("."));
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->as_array().size(), 1u);
    // The path was built with forward slashes, and the search must report it in that same form,
    // relative to the workspace.
    EXPECT_EQ(found->as_array()[0].get("file")->as_string(), file);
    // The move stays within the deep folder, and the delete after it should leave that folder
    // empty, which the listing below confirms.
    EXPECT_EQ(describe(o.move_file(json::Value(file), json::Value(deep + "moved.txt"))), "ok");
    EXPECT_EQ(describe(o.delete_file(json::Value(deep + "moved.txt"))), "ok");
    // std::filesystem's directory iterator does not take a path this long, so
    // the folder is listed here through the \\?\ prefix.
    const std::wstring pattern = L"\\\\?\\" + (ws / fs::path(deep)).make_preferred().wstring() + L"*";
    WIN32_FIND_DATAW found_entry{};
    const HANDLE find = FindFirstFileW(pattern.c_str(), &found_entry);
    // An empty folder still yields "." and "..", so an invalid handle here means that the folder
    // could not be opened, not that it is empty.
    ASSERT_NE(find, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<std::wstring> left;
    // The first entry was already filled in by FindFirstFileW, so it is looked at before
    // FindNextFileW is called.
    do {
        const std::wstring name = found_entry.cFileName;
        if (name != L"." && name != L"..") left.push_back(name);
    } while (FindNextFileW(find, &found_entry));
    FindClose(find);
    EXPECT_TRUE(left.empty()) << left.size() << " entries left";
}

// Lexical forms the server may send that a UNC workspace confines; Wine has
// no network shares to try them on the disk.
TEST(WindowsUncTest, a_share_workspace_confines_lexically) {
    const auto created = Sandbox::create(R"(\\server\share\ws)", PathFlavour::windows, R"(C:\cur)", false);
    ASSERT_TRUE(created.ok());
    // A reference into the object that created keeps alive, so created has to stay in scope while
    // s is used.
    const Sandbox& s = **created;
    EXPECT_EQ(*s.safe_path("a/b"), R"(\\server\share\ws\a\b)");
    EXPECT_EQ(*s.safe_path("//server/share/ws/x"), R"(\\server\share\ws\x)");
    // In turn: a climb to a sibling folder, another share on the same server, a rooted path, a
    // local drive, and the workspace itself in extended form, refused for its prefix although it
    // lies inside.
    for (const char* path :
         {R"(..\other)", R"(\\server\other\ws)", R"(\x)", R"(C:\ws)", R"(\\?\UNC\server\share\ws\x)"}) {
        EXPECT_EQ(s.safe_path(path).error().kind, ErrorKind::refusal) << path;
    }
}

// ---- names Win32 rewrites ----------------------------------------------------

TEST_F(WindowsFileTest, what_win32_does_with_trailing_dots_and_spaces) {
    // Win32 drops them: "name." and "name " open "name". Within the workspace
    // that is harmless and allowed.
    const FileOperations o = ops();
    ASSERT_TRUE(o.write_file(json::Value("plain.txt"), json::Value("p")).ok());
    wchar_t full[MAX_PATH];
    // Asks Win32 itself for the full name, so the claim that the trailing dot is dropped is
    // checked here and not just assumed.
    ASSERT_NE(GetFullPathNameW(test_support::widen(native("plain.txt.")).c_str(), MAX_PATH, full, nullptr), 0u);
    EXPECT_EQ(test_support::narrow(full), native("plain.txt"));
    // Segments of dots and spaces alone could climb out of the workspace once
    // rewritten, so they are refused before any file is touched.
    tmp.write("secret.txt", "outside");
    // If the spaces were dropped, ".. \secret.txt" would become "..\secret.txt" and reach the file
    // written just above the workspace. The second path does the same by way of "sub": one step
    // back to the workspace, one more out of it.
    for (const std::string path : {".. \\secret.txt", "sub\\.. \\.. \\secret.txt", "...\\secret.txt", ". .\\x"}) {
        const auto r = o.read_file(json::Value(path));
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error().kind, ErrorKind::refusal) << path;
        // rfind with position 0 can match only at the start, so this tests for a prefix without
        // searching the rest of the message.
        EXPECT_EQ(r.error().message.rfind("命中禁止模式: ", 0), 0u) << r.error().message;
        EXPECT_EQ(o.write_file(json::Value(path), json::Value("x")).error().kind, ErrorKind::refusal) << path;
    }
    // Reads through the test's own helper and not the sandbox, to show that the refused writes did
    // not reach the file.
    EXPECT_EQ(test_support::read_bytes(tmp.path() / "secret.txt"), "outside");
}

TEST(WindowsShortNameTest, short_names_of_refused_folders_are_refused_under_a_root_workspace) {
    // Wine gives its own short names ("C:\PROG~FBU"); Windows "C:\PROGRA~1".
    // Whatever the disk calls them, a root's entry with a short-name tilde is
    // refused: the name checked is not the name opened.
    wchar_t short_name[MAX_PATH] = {};
    // The call returns 0 on failure, so the test needs this folder to exist on the machine.
    ASSERT_NE(GetShortPathNameW(L"C:\\Program Files", short_name, MAX_PATH), 0u);
    // These are tried whether or not such folders exist, because the refusal must come from the
    // form of the name and not from a look at the disk.
    std::vector<std::string> paths = {"C:\\PROGRA~1\\x", "PROGRA~2", "Progra~3\\y"};
    // A volume may have short names turned off; where it has them, the alias
    // really opens the folder.
    if (const std::string alias = test_support::narrow(short_name); alias != "C:\\Program Files") {
        EXPECT_NE(GetFileAttributesW(short_name), INVALID_FILE_ATTRIBUTES) << alias;
        paths.push_back(alias);
        paths.push_back(alias + "\\x.txt");
    }
    const auto root = Sandbox::create("C:\\");
    ASSERT_TRUE(root.ok());
    for (const std::string& path : paths) {
        const auto r = (*root)->safe_path(path);
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error().kind, ErrorKind::refusal) << path;
    }
    // The tilde rule covers the entries directly under the root. One level further down, "a~1.txt"
    // is an ordinary name and passes.
    EXPECT_EQ(*(*root)->safe_path("Users\\a~1.txt"), "C:\\Users\\a~1.txt");
}

// ---- file operations ---------------------------------------------------------

// Strict confinement checks where each opened handle really is: every
// operation works in the folder (letter case and a long path included), and a
// handle that turns out to lie elsewhere is refused.
TEST_F(WindowsFileTest, strict_confinement_checks_each_opened_handle) {
    auto strict = Sandbox::create(ws.string(), true);
    ASSERT_TRUE(strict.ok()) << strict.error().message;
    const FileOperations checked(*strict);
    // 120 + 1 + 120 + 1 + 5 gives 247 characters before the workspace path is put in front. Each
    // folder name stays below the limit for one component.
    const std::string deep = std::string(120, 'd') + "\\" + std::string(120, 'e') + "\\f.txt";
    for (const std::string& path : {std::string("a.txt"), std::string("SUB\\b.txt"), deep}) {
        ASSERT_EQ(describe(checked.write_file(json::Value(path), json::Value("one\ntwo\n"))), "ok") << path;
        EXPECT_EQ(describe(checked.read_file(json::Value(path))), "ok") << path;
        EXPECT_EQ(describe(checked.file_info(json::Value(path))), "ok") << path;
    }
    // The folder was created as "SUB" by the write above and is listed as "sub", so the check of
    // the handle must not depend on letter case.
    EXPECT_EQ(describe(checked.list_dir(json::Value("sub"))), "ok");
    EXPECT_EQ(describe(checked.delete_file(json::Value("a.txt"))), "ok");
    EXPECT_FALSE(fs::exists(ws / "a.txt"));

    fs::create_directory(tmp.path() / "elsewhere");
    // Both paths are made canonical, so the refusals below come from the folders being different
    // and not from two spellings of one place.
    const std::string elsewhere = fs::canonical(tmp.path() / "elsewhere").string();
    const std::string file = fs::canonical(ws / "sub" / "b.txt").string();
    local_agent::file_system::InputFile in;
    // Calls the lower layer directly with a folder the file does not lie in. This gives the
    // mismatch a wrongly placed handle would show, without needing links or a race on the disk.
    const auto opened = in.open(file, &elsewhere);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind, ErrorKind::refusal);
    const auto st = local_agent::file_system::status(file, &elsewhere);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, ErrorKind::refusal);
    local_agent::file_system::OutputFile out;
    const auto made = out.open(file, &elsewhere);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().kind, ErrorKind::refusal);
    const auto removed = local_agent::file_system::remove_file(file, &elsewhere);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().kind, ErrorKind::refusal);
    // The refused delete must have happened before anything was removed, so the file is still
    // there.
    EXPECT_TRUE(fs::exists(ws / "sub" / "b.txt"));
}

TEST_F(WindowsFileTest, write_file_uses_crlf_by_default) {
    const auto r = ops().write_file(json::Value("t.txt"), json::Value("a\nb\n你好"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(test_support::read_bytes(ws / "t.txt"), "a\r\nb\r\n你好");
    // Counts the bytes on disk: two letters, two CR LF pairs and two characters of three UTF-8
    // bytes each, 2 + 4 + 6 = 12. With plain line feeds it would be 10.
    EXPECT_EQ(r->get("written_bytes")->as_int64(), 12);
    // Reading turns CR LF back into a line feed, so a caller gets the text it wrote.
    EXPECT_EQ(ops().read_file(json::Value("t.txt"))->as_string(), "a\nb\n你好");
}

// A handle opened without FILE_SHARE_DELETE makes deletion fail until it closes.
class LockedFileTest : public WindowsFileTest {
protected:
    void SetUp() override {
        WindowsFileTest::SetUp();
        // The file must exist before the handle is opened, as OPEN_EXISTING does not create it.
        tmp.write("ws/locked.txt", "x");
        lock = CreateFileW(test_support::widen(native("locked.txt")).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    }
    // Runs before the fixture's members are destroyed, so the handle is gone by the time the
    // temporary folder is removed.
    void TearDown() override { unlock(); }
    // May be called twice, by a test and again by TearDown: the reset to INVALID_HANDLE_VALUE
    // makes the second call do nothing. It also covers a SetUp whose CreateFileW failed.
    void unlock() {
        if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
        lock = INVALID_HANDLE_VALUE;
    }

    // Runs one delete and returns outcome and waits in a single string, such as "attempts 2 |
    // waits 800 ". The wait function is replaced, so no real time passes, and on_wait lets a test
    // act between two attempts.
    std::string delete_locked(bool force, std::function<void(int)> on_wait = {}) {
        std::string waits;
        int count = 0;
        FileOperationsOptions options;
        // Captures locals by reference, which works because the FileOperations object that uses it
        // does not outlive this function.
        options.wait = [&](std::chrono::milliseconds d) {
            waits += std::to_string(d.count()) + " ";
            if (on_wait) on_wait(++count);
        };
        const FileOperations o(sandbox, options);
        const auto r = o.delete_file(json::Value("locked.txt"), force);
        // On failure the message is cut at the first " - ", which drops the system's own error
        // text so that the comparison does not hang on it. Without that separator find gives npos
        // and the whole message stays.
        const std::string outcome = r.ok() ? "attempts " + r->get("attempts")->integer_digits()
                                           : std::to_string(static_cast<int>(r.error().kind)) + ": " +
                                                 r.error().message.substr(0, r.error().message.find(" - "));
        return outcome + " | waits " + waits;
    }

    std::string locked_message() const {
        return std::to_string(static_cast<int>(ErrorKind::general)) +
               ": 删除失败：文件被其他程序占用（Windows 文件锁，常见于 Excel/Unity 正打开该文件）: locked.txt";
    }

    HANDLE lock = INVALID_HANDLE_VALUE;
};

TEST_F(LockedFileTest, without_force_one_attempt) {
    // Without force there is no retry, so the list of waits is empty and the string ends right
    // after "waits ".
    EXPECT_EQ(delete_locked(false), locked_message() + " | waits ");
    EXPECT_TRUE(fs::exists(ws / "locked.txt"));
}

TEST_F(LockedFileTest, with_force_three_attempts_800_ms_apart) {
    // Three attempts have two gaps between them; there is no wait after the last failure.
    EXPECT_EQ(delete_locked(true), locked_message() + " | waits 800 800 ");
    EXPECT_TRUE(fs::exists(ws / "locked.txt"));
}

TEST_F(LockedFileTest, closed_during_the_first_wait_it_goes_on_the_second_attempt) {
    // The callback closes the handle during the first wait, so the next attempt succeeds and no
    // second wait is recorded.
    EXPECT_EQ(delete_locked(true, [&](int) { unlock(); }), "attempts 2 | waits 800 ");
    EXPECT_FALSE(fs::exists(ws / "locked.txt"));
}

TEST_F(LockedFileTest, the_failure_names_the_system_error) {
    FileOperationsOptions options;
    options.wait = [](std::chrono::milliseconds) {};
    const auto r = FileOperations(sandbox, options).delete_file(json::Value("locked.txt"), false);
    ASSERT_FALSE(r.ok());
    // 32 is ERROR_SHARING_VIOLATION, what Windows reports when another handle's share mode forbids
    // the access. delete_locked cuts this part off, so it is checked here on its own.
    EXPECT_NE(r.error().message.find("[WinError 32]"), std::string::npos) << r.error().message;
}

// FILETIME counts 100-nanosecond ticks from 1601, so Unix seconds are shifted by the seconds
// between 1601 and 1970 and multiplied by ten million. The 64-bit sum is then split into two
// 32-bit halves.
FILETIME filetime_of(std::int64_t unix_seconds, std::int64_t extra_ticks) {
    const auto ticks = static_cast<std::uint64_t>((unix_seconds + 11644473600LL) * 10000000LL + extra_ticks);
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

TEST_F(WindowsFileTest, file_info_reports_both_times_in_the_local_time_zone) {
    tmp.write("ws/f.txt", "12345");
    {
        const HANDLE h = CreateFileW(test_support::widen(native("f.txt")).c_str(), FILE_WRITE_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // created 2024-01-02 03:04:05 UTC, written 2025-03-07 09:05:00.75 UTC (the fraction is dropped)
        const FILETIME created = filetime_of(1704164645, 0);
        // 7,500,000 ticks are three quarters of a second. The expected text still ends in :00, so
        // a result that rounds up would fail.
        const FILETIME written = filetime_of(1741338300, 7500000);
        ASSERT_TRUE(SetFileTime(h, &created, nullptr, &written));
        CloseHandle(h);
    }
    // Wine on a Linux file system does not keep a creation time that is set;
    // the probe asks the system itself what it now reports.
    bool creation_kept = false;
    {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        ASSERT_TRUE(GetFileAttributesExW(test_support::widen(native("f.txt")).c_str(), GetFileExInfoStandard, &data));
        const FILETIME created = filetime_of(1704164645, 0);
        // Exact to the tick; if the system kept any other value, the creation time is left out of
        // the checks below.
        creation_kept = CompareFileTime(&data.ftCreationTime, &created) == 0;
    }
    struct Case {
        const char* tz;
        const char* mtime;
        const char* created;
    };
    // POSIX zone strings count hours west of UTC, so "CST-8" is eight hours ahead and turns 09:05
    // into 17:05. "EST5" is five behind and moves 03:04:05 to 22:04:05 on the day before, which
    // also tests the change of date.
    for (const Case& c : {Case{"UTC0", "2025-03-07 09:05:00", "2024-01-02 03:04:05"},
                          Case{"CST-8", "2025-03-07 17:05:00", "2024-01-02 11:04:05"},
                          Case{"EST5", "2025-03-07 04:05:00", "2024-01-01 22:04:05"}}) {
        // Set anew in each round and put back at its end, so file_info has to take up the changed
        // zone on every call and not keep the first.
        const test_support::ScopedEnv zone("TZ", std::string(c.tz));
        const auto info = ops().file_info(json::Value("f.txt"));
        ASSERT_TRUE(info.ok());
        EXPECT_EQ(info->get("type")->as_string(), "file");
        EXPECT_EQ(info->get("size")->as_int64(), 5);
        EXPECT_EQ(info->get("mtime")->as_string(), c.mtime) << c.tz;
        if (creation_kept) {
            EXPECT_EQ(info->get("created")->as_string(), c.created) << c.tz;
        }
    }
    // Placed after the loop, so type, size and modification time have been checked even when the
    // test ends as skipped.
    if (!creation_kept) GTEST_SKIP() << "the creation time is not checked: this system did not keep the one set";
}

// The two processes keep step through files: the test waits until "first" is in the log, does its
// checks, then creates "go" and waits for the helper to end.
TEST_F(WindowsFileTest, a_file_another_process_is_writing_can_be_read) {
    const std::string file = native("log.txt");
    const std::string go = native("go");
    const std::wstring command_line = L"\"" + test_support::widen(test_support::helper_program()) + L"\" writer \"" +
                                      test_support::widen(file) + L"\" \"" + test_support::widen(go) + L"\"";
    // CreateProcessW may write into its command line buffer, so it needs a string that can be
    // changed and not the const one.
    std::wstring mutable_line = command_line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(
        CreateProcessW(nullptr, mutable_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    CloseHandle(info.hThread);
    // The writer holds the file open for writing, sharing only reading.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (test_support::read_bytes(file) != "first\n" && std::chrono::steady_clock::now() < until) Sleep(10);
    const auto during = ops().read_file(json::Value("log.txt"));
    EXPECT_EQ(describe(during), "ok");
    if (during.ok()) {
        EXPECT_EQ(during->as_string(), "first\n");
    }
    // With the two numbers the result is an object, and its content has no final line break,
    // unlike the string the plain read returned.
    const auto page = ops().read_file(json::Value("log.txt"), json::Value(1), json::Value(5));
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(page->get("content")->as_string(), "first");
    // A write while it is open elsewhere without write sharing fails and changes nothing.
    const auto overwrite = ops().write_file(json::Value("log.txt"), json::Value("mine"));
    EXPECT_FALSE(overwrite.ok());

    // Creates the file whose path the helper was given on its command line, and then allows it 20
    // seconds to finish.
    tmp.write("ws/go", "");
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
    // Starts at a value other than 0, so a failing GetExitCodeProcess cannot pass for a good exit.
    DWORD code = 99;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    EXPECT_EQ(code, 0u);
    // The text "mine" appears nowhere, which proves that the refused overwrite did not cut or
    // change the log.
    EXPECT_EQ(ops().read_file(json::Value("log.txt"))->as_string(), "first\nsecond\n");
}

// ---- search on FindFirstFileExW ----------------------------------------------

TEST_F(WindowsFileTest, search_walks_the_tree_with_slash_separated_relative_names) {
    tmp.write("ws/a/b/深.txt", "needle\r\nx\r\n");
    tmp.write("ws/a/node_modules/x.txt", "needle\n");
    tmp.write("ws/top.md", "no\nNEEDLE here\n");
    tmp.write("ws/binary.exe", "needle\n");
    const auto found = ops().search_files(json::Value("needle"), json::Value("."));
    ASSERT_TRUE(found.ok()) << found.error().message;
    std::vector<std::string> hits;
    for (const auto& record : found->as_array()) {
        hits.push_back(record.get("file")->as_string() + ":" + record.get("line")->integer_digits() + ":" +
                       record.get("content")->as_string());
    }
    // The order in which the tree is walked is no part of what is tested, so the hits are sorted
    // before the comparison.
    std::sort(hits.begin(), hits.end());
    // Four files hold the word, but those in node_modules and binary.exe must not show up.
    // "NEEDLE" matches too, so letter case is ignored, and the content comes without its CR.
    EXPECT_EQ(hits, (std::vector<std::string>{"a/b/深.txt:1:needle", "top.md:2:NEEDLE here"}));
}

TEST_F(WindowsFileTest, search_skips_a_file_it_may_not_read) {
    tmp.write("ws/open.txt", "needle\n");
    tmp.write("ws/held.txt", "needle\n");
    // Held open with no sharing at all: nobody else can open it.
    const HANDLE h = CreateFileW(test_support::widen(native("held.txt")).c_str(), GENERIC_READ, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const auto found = ops().search_files(json::Value("needle"), json::Value("."));
    // Closed before the assertions, because a fatal one would leave the function with the handle
    // open and the temporary folder could not be cleared.
    CloseHandle(h);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->as_array().size(), 1u);
    EXPECT_EQ(found->as_array()[0].get("file")->as_string(), "open.txt");
}

}  // namespace
