// run_command on Windows: cmd.exe /c "{command}", the job that a time-out
// ends, exit codes, and console output decoded as UTF-8 else GBK.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "local_agent/command.h"
#include "support/test_support.h"
#include "support/windows_support.h"

namespace json = local_agent::json;
using local_agent::run_command;
using Clock = std::chrono::steady_clock;

namespace {

// The fields of run_command's JSON result, plus the wall-clock time measured around the call.
struct Record {
    std::string out;
    std::string err;
    // Wider than 32 bits signed, because exit codes up to 4294967295 must stay distinct from the
    // -1 that marks a time-out.
    long long exit_code = 0;
    double seconds = 0;
};

class WindowsCommandTest : public ::testing::Test {
protected:
    // Runs in the fixture's own folder; the limit is a JSON number of seconds.
    Record run(const std::string& command, const json::Value& timeout = json::Value(30)) const {
        return run_in(ws.str(), command, timeout);
    }
    // Takes the folder explicitly for tests that need one other than the fixture's. The three keys
    // are dereferenced unchecked, so run_command has to supply them on a time-out as well.
    static Record run_in(const std::string& folder, const std::string& command, const json::Value& timeout) {
        const auto start = Clock::now();
        const json::Value v = run_command(folder, json::Value(command), timeout);
        Record r;
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        r.out = v.get("stdout")->as_string();
        r.err = v.get("stderr")->as_string();
        r.exit_code = *v.get("exit_code")->as_int64();
        return r;
    }
    // The helper program, quoted for cmd.
    static std::string helper() { return "\"" + test_support::helper_program() + "\""; }

    // GoogleTest builds a new fixture for each test, so folders and pid files made by one command
    // are not seen by the next test.
    test_support::TempDir ws;
};

struct CmdCase {
    const char* name;
    // Found by GoogleTest through argument-dependent lookup, so a failure prints the case name
    // instead of the raw bytes of the struct.
    friend void PrintTo(const CmdCase& c, std::ostream* os) { *os << c.name; }
    std::string command;  // "{helper}" stands for the quoted helper program
    std::string out;
    std::string err;
    long long exit_code;
};

class CmdEnds : public WindowsCommandTest, public ::testing::WithParamInterface<CmdCase> {};

TEST_P(CmdEnds, gives_the_interpreters_output_and_exit_code) {
    const CmdCase& c = GetParam();
    std::string command = c.command;
    // 8 is the length of "{helper}"; just the first occurrence is replaced.
    if (const auto at = command.find("{helper}"); at != std::string::npos) command.replace(at, 8, helper());
    // Must be set before the command starts and live until it has ended, since cmd expands the
    // variable from the environment it inherits.
    const test_support::ScopedEnv var("TARNWICK_TEST_VAR", std::string("value with spaces"));
    const Record r = run(command);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.exit_code);
}

// No space stands before "&" or "|" after an echoed word, because cmd's echo would print it as
// part of the text. 300 would come back as 44 if codes were cut to eight bits, and -1 read as
// unsigned 32-bit is 4294967295. The GBK bytes of 你好, C4 E3 BA C3, are not valid UTF-8, which is
// what selects the GBK decoding.
INSTANTIATE_TEST_SUITE_P(
    Cases, CmdEnds,
    ::testing::Values(CmdCase{"echo_gives_crlf", "echo hello", "hello\r\n", "", 0},
                      CmdCase{"exit_code", "exit 3", "", "", 3},
                      CmdCase{"exit_code_above_255_is_not_wrapped", "exit 300", "", "", 300},
                      // cmd's exit codes are unsigned 32-bit numbers
                      CmdCase{"negative_exit_code", "exit -1", "", "", 4294967295LL},
                      // The redirection leads: Wine's cmd takes "(echo oops)1>&2" for a command named 1.
                      CmdCase{"stderr_separate", "echo out& >&2 echo oops& exit 1", "out\r\n", "oops\r\n", 1},
                      CmdCase{"quotes_reach_the_command", "echo \"a  b\" 'c'", "\"a  b\" 'c'\r\n", "", 0},
                      CmdCase{"ampersand_chains", "echo one& echo two", "one\r\ntwo\r\n", "", 0},
                      CmdCase{"double_ampersand_stops_on_failure", "exit 2 && echo never", "", "", 2},
                      CmdCase{"pipe", "echo piped| {helper} upper", "PIPED\r\n", "", 0},
                      CmdCase{"environment_variable", "echo [%TARNWICK_TEST_VAR%]", "[value with spaces]\r\n", "", 0},
                      CmdCase{"unset_variable_stays_as_written", "echo %TARNWICK_NO_SUCH_VAR%",
                              "%TARNWICK_NO_SUCH_VAR%\r\n", "", 0},
                      // Real code page 936 bytes (你好) from a program: decoded as GBK.
                      CmdCase{"gbk_output", "{helper} gbk 你好", "你好", "", 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(WindowsCommandTest, non_ascii_command_text_reaches_the_file_system_unchanged) {
    const Record r = run("mkdir 数据_é & echo done");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The folder is looked up by its Unicode name, so a name mangled by a code page on the way to
    // cmd would not be found.
    EXPECT_TRUE(std::filesystem::is_directory(ws.path() / std::filesystem::path(u8"数据_é")));
}

TEST_F(WindowsCommandTest, code_page_936_set_by_the_command_gives_gbk_that_is_decoded) {
    // Sending chcp's own message to nul leaves the helper's bytes as the sole content of stdout.
    const Record r = run("chcp 936 >nul & " + helper() + " codepage 中文");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "中文");
}

TEST_F(WindowsCommandTest, runs_in_the_workspace_folder) {
    const std::filesystem::path folder = ws.path() / "sub folder";
    std::filesystem::create_directory(folder);
    // "cd" without arguments prints the current folder; the space in the name shows that the path
    // arrives whole.
    const Record r = run_in(folder.string(), "cd", json::Value(30));
    EXPECT_EQ(r.out, folder.string() + "\r\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST_F(WindowsCommandTest, unknown_command_fails_with_a_message_naming_it) {
    const Record r = run("no_such_command_tarnwick");
    EXPECT_EQ(r.out, "");
    // Just the command's name is looked for, as the wording around it depends on the system's
    // language.
    EXPECT_NE(r.err.find("no_such_command_tarnwick"), std::string::npos) << r.err;
    EXPECT_NE(r.exit_code, 0);
}

TEST_F(WindowsCommandTest, both_pipes_flooded_at_once_are_read_to_the_end) {
    // 4 MB on each stream, interleaved: reading one stream after the other
    // would block once the other pipe's buffer is full.
    const Record r = run(helper() + " flood 4000000", json::Value(120));
    // The result keeps the end of a long stream: 4996 letters plus the four characters of "END\n"
    // make 5000 for stdout, and 1996 plus four make 2000 for stderr. Seeing END proves that the
    // reading went on to the last byte.
    EXPECT_EQ(r.out, std::string(4996, 'a') + "END\n");
    EXPECT_EQ(r.err, std::string(1996, 'b') + "END\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST_F(WindowsCommandTest, time_out_ends_the_whole_job) {
    // "start /b" leaves a child that would outlive cmd.exe; the job takes it too.
    const Record r =
        run("start /b \"\" " + helper() + " sleep 60 child.pid & " + helper() + " sleep 60 main.pid", json::Value(3));
    // A time-out replaces the streams: stdout is empty and stderr holds just the message with the
    // limit.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "命令超时 (3s)");
    EXPECT_EQ(r.exit_code, -1);
    // Well under the helpers' 60-second sleep, so waiting for them to finish by themselves would
    // fail here.
    EXPECT_LT(r.seconds, 30.0);
    for (const char* file : {"child.pid", "main.pid"}) {
        std::ifstream in(ws.path() / file);
        DWORD pid = 0;
        // The helpers leave their process ids in these files. Without a readable id the check
        // below would say nothing about the job, hence the stop here.
        ASSERT_TRUE(in >> pid) << file << ": the command did not start it";
        EXPECT_TRUE(test_support::process_ends(pid, 5000)) << file;
    }
}

TEST_F(WindowsCommandTest, output_after_the_interpreter_ends_is_awaited) {
    // cmd.exe exits first; its child still holds the pipe and writes later.
    const Record r = run("start /b \"\" " + helper() + " sleep 1 late.pid & echo early", json::Value(30));
    // The exit code and this text come from cmd, which is done at once; the call still has to wait
    // for the child.
    EXPECT_EQ(r.out, "early\r\n");
    EXPECT_EQ(r.exit_code, 0);
    // Just below the helper's one-second sleep; returning as soon as cmd exits would take far
    // less.
    EXPECT_GE(r.seconds, 0.9) << "returned before the child closed its output";
}

TEST_F(WindowsCommandTest, concurrent_calls_keep_their_own_output) {
    // Sized before the threads start, so the elements never move and each thread writes its own
    // one without a lock.
    std::vector<Record> records(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] {
            const std::string n = std::to_string(i);
            records[i] = run("echo " + n + "& >&2 echo e" + n);
        });
    }
    // Joining first makes the records complete and safe to read from this thread.
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].out, std::to_string(i) + "\r\n");
        EXPECT_EQ(records[i].err, "e" + std::to_string(i) + "\r\n");
    }
}

}  // namespace

namespace {

TEST_F(WindowsCommandTest, background_processes_live_until_the_connection_ends) {
    // Two commands that return at once, each leaving a process whose parent
    // is gone: a grandchild of cmd.exe, and one of a child that "start /b"
    // started. Each belongs to its command's job, which the connection holds.
    local_agent::process::Cancellation connection;
    for (const std::string& command : {helper() + " daemon 60 child.pid & echo started",
                                       "start /b \"\" " + helper() + " daemon 60 grandchild.pid & echo started"}) {
        const json::Value v = run_command(ws.str(), json::Value(command), json::Value(30), &connection);
        EXPECT_EQ(v.get("stdout")->as_string(), "started\r\n") << command;
    }
    std::vector<DWORD> pids;
    for (const char* file : {"child.pid", "grandchild.pid"}) {
        DWORD pid = 0;
        for (int i = 0; i < 500 && pid == 0; ++i) {
            std::ifstream in(ws.path() / file);
            if (!(in >> pid)) Sleep(10);
        }
        ASSERT_NE(pid, 0u) << file << ": the command did not start it";
        pids.push_back(pid);
    }
    for (const DWORD pid : pids) EXPECT_FALSE(test_support::process_ends(pid, 200)) << "ended with the command";
    connection.cancel();
    for (const DWORD pid : pids) EXPECT_TRUE(test_support::process_ends(pid, 5000)) << "outlived the connection";
}

}  // namespace
