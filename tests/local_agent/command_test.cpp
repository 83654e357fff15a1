#include "local_agent/command.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace json = local_agent::json;
using local_agent::run_command;
using Clock = std::chrono::steady_clock;

namespace {

// U+FFFD in UTF-8, the mark expected wherever a byte can be decoded neither as UTF-8 nor as GBK.
const std::string REPLACEMENT = "\xEF\xBF\xBD";

struct Record {
    std::string out;
    std::string err;
    long long exit_code = 0;
    double seconds = 0;
};

// Checks the shape of the result on every call, so each test that uses it also pins the member
// names and their order. The timer covers the whole run_command call, which lets the limit tests
// bound how long it blocked.
Record run(const std::string& workspace, const json::Value& command, const json::Value& timeout) {
    const auto start = Clock::now();
    const json::Value v = run_command(workspace, command, timeout);
    Record r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto& members = v.as_object().members();
    EXPECT_EQ(members.size(), 3u);
    EXPECT_EQ(members.at(0).first, "stdout");
    EXPECT_EQ(members.at(1).first, "stderr");
    EXPECT_EQ(members.at(2).first, "exit_code");
    r.out = members.at(0).second.as_string();
    r.err = members.at(1).second.as_string();
    r.exit_code = *members.at(2).second.as_int64();
    return r;
}

class CommandTest : public ::testing::Test {
protected:
    // The member hides the free function of the same name, so the call inside needs the leading
    // ::. The default limit of 10 s keeps a hanging command from stalling the suite.
    Record run(const json::Value& command, const json::Value& timeout = json::Value(10)) {
        return ::run(ws.str(), command, timeout);
    }
    test_support::TempDir ws;
};

// ---- commands that end normally --------------------------------------------

struct EndCase {
    const char* name;
    // GoogleTest finds this friend by argument lookup and prints the case name on failure instead
    // of the raw bytes of the struct.
    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
    std::string command;
    std::string out;
    std::string err;
    long long exit_code;
};

class CommandEnds : public CommandTest, public ::testing::WithParamInterface<EndCase> {};

// Compares both streams and the status for each case, so text that lands on the wrong stream fails
// even when its content is right.
TEST_P(CommandEnds, gives_decoded_output_and_exit_status) {
    const EndCase& c = GetParam();
    const Record r = run(json::Value(c.command));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.exit_code);
}

// The doubled backslashes leave octal escapes for the shell's printf: \\304\\343 becomes the bytes
// C4 E3. UTF-8 is tried first and GBK only when that fails; with neither, the bad byte alone is
// replaced, so a\377b gives a, U+FFFD, b. A command ended by a signal reports 128 plus its number,
// 137 for signal 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandEnds,
    ::testing::Values(EndCase{"echo", "echo hello", "hello\n", "", 0}, EndCase{"nonzero_exit", "exit 3", "", "", 3},
                      EndCase{"stderr_separate", "echo out; echo oops >&2; exit 1", "out\n", "oops\n", 1},
                      EndCase{"crlf_kept", "printf 'a\\r\\nb\\r\\n'", "a\r\nb\r\n", "", 0},
                      // 你好 in GBK
                      EndCase{"gbk", "printf '\\304\\343\\272\\303'", "\xE4\xBD\xA0\xE5\xA5\xBD", "", 0},
                      EndCase{"gbk_on_stderr", "printf '\\304\\343' >&2", "", "\xE4\xBD\xA0", 0},
                      // C3 A9 is "é" in UTF-8 and also a valid GBK character
                      EndCase{"utf8_preferred_over_gbk", "printf '\\303\\251'", "\xC3\xA9", "", 0},
                      EndCase{"bom_kept", "printf '\\357\\273\\277hi'", "\xEF\xBB\xBFhi", "", 0},
                      EndCase{"invalid_in_both", "printf 'a\\377b'", "a" + REPLACEMENT + "b", "", 0},
                      EndCase{"gbk_cut_short", "printf 'ok\\304'", "ok" + REPLACEMENT, "", 0},
                      EndCase{"killed_by_signal", "kill -9 $$", "", "", 128 + 9},
                      EndCase{"terminated_by_signal", "kill -TERM $$", "", "", 128 + 15},
                      // the shell exits first; its child still writes to the pipe
                      EndCase{"output_after_shell_exit_is_awaited", "(sleep 0.2; echo late) & echo early",
                              "early\nlate\n", "", 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(CommandTest, runs_in_the_workspace_folder) {
    // A space and non-ASCII letters in the name show that the folder reaches the child unquoted
    // and unconverted.
    const std::filesystem::path folder = ws.path() / "工作 区";
    std::filesystem::create_directory(folder);
    const Record r = ::run(folder.string(), json::Value("pwd -P"), json::Value(10));
    // pwd -P prints the path with links resolved, so the expected side has to be resolved too; the
    // temporary folder may itself lie behind a link.
    EXPECT_EQ(r.out, std::filesystem::canonical(folder).string() + "\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST_F(CommandTest, unknown_command_gives_shell_message_and_status) {
    const Record r = run(json::Value("no_such_command_tarnwick"));
    EXPECT_EQ(r.out, "");
    // Shells word this message differently, so only the command's name is looked for; 127 is the
    // standard status for a command not found.
    EXPECT_NE(r.err.find("no_such_command_tarnwick"), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_code, 127);
}

TEST_F(CommandTest, null_limit_waits_for_the_command) {
    // A null limit means no limit. The elapsed time shows that the call really waited for the
    // sleep instead of returning early.
    const Record r = run(json::Value("sleep 0.3; echo done"), json::Value());
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_GE(r.seconds, 0.3);
}

TEST_F(CommandTest, limit_beyond_32_bit_milliseconds_means_none) {
    // 3e9 s is 3e12 ms, far beyond 2^32. A value that wrapped or was cut to 32 bits could turn
    // into a short or negative limit and end the command.
    const Record r = run(json::Value("echo ok"), json::Value(3e9));
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(r.exit_code, 0);
}

// ---- cuts to the last code points ------------------------------------------

struct CutCase {
    const char* name;
    friend void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }
    bool to_stderr;
    // Equal to kept in the cases at the limit, where nothing may be cut, and larger in the others.
    std::size_t written;  // code points
    std::size_t kept;
};

class CommandCuts : public CommandTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CommandCuts, keeps_only_the_last_code_points) {
    const CutCase& c = GetParam();
    // Mixed widths, so a cut counted in bytes or UTF-16 units would differ.
    const std::vector<std::string> units = {"a", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\n"};
    std::vector<std::string> points;
    // Mixes the units in an uneven order: i = 0 to 4 picks indexes 0, 3, 2, 2, 1. A plain cycle
    // would make a cut that is off by a whole period look right.
    for (std::size_t i = 0; i < c.written; ++i) points.push_back(units[(i * 7 + i / 3) % units.size()]);
    std::string all, tail;
    for (std::size_t i = 0; i < points.size(); ++i) {
        all += points[i];
        // Adding on the left avoids an unsigned subtraction. With 12345 written and 5000 kept, the
        // first index taken is 7345.
        if (i + c.kept >= points.size()) tail += points[i];
    }
    // The command runs in this same folder, so cat finds the file by its bare name.
    ws.write("data.txt", all);

    const Record r = run(json::Value(c.to_stderr ? "cat data.txt >&2" : "cat data.txt"));
    EXPECT_EQ(c.to_stderr ? r.err : r.out, tail);
    // The other stream must stay empty, which catches a cut or a copy applied to the wrong one.
    EXPECT_EQ(c.to_stderr ? r.out : r.err, "");
    EXPECT_EQ(r.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandCuts,
                         ::testing::Values(CutCase{"stdout_at_limit", false, 5000, 5000},
                                           CutCase{"stdout_over_limit", false, 12345, 5000},
                                           CutCase{"stderr_at_limit", true, 2000, 2000},
                                           CutCase{"stderr_over_limit", true, 2001, 2000}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(CommandTest, both_pipes_flooded_at_once_are_read_to_the_end) {
    // 10 MB on each stream: reading one after the other would deadlock once
    // the other pipe's buffer is full.
    const Record r = run(json::Value("{ head -c 10000000 /dev/zero | tr '\\0' a; echo END; } & "
                                     "{ head -c 10000000 /dev/zero | tr '\\0' b; echo END; } >&2; wait"),
                         json::Value(60));
    // The cut counts the closing line too: 4996 letters plus the four characters of END and its
    // newline make 5000, and 1996 plus 4 make 2000 on stderr. Finding END proves that each stream
    // was read to its last byte.
    EXPECT_EQ(r.out, std::string(4996, 'a') + "END\n");
    EXPECT_EQ(r.err, std::string(1996, 'b') + "END\n");
    EXPECT_EQ(r.exit_code, 0);
}

// ---- time limits ------------------------------------------------------------

struct LimitCase {
    const char* name;
    friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
    std::string command;
    // Kept as a JSON value because its written form shows in the message: the integer 0 gives 0s
    // and the real 0.0 gives 0.0s.
    json::Value timeout;
    std::string message;
    // The limit in seconds, or 0 for limits that have already run out when the call starts.
    double min_seconds;
};

class CommandTimesOut : public CommandTest, public ::testing::WithParamInterface<LimitCase> {};

// Output written before the limit is dropped: the fractional case prints on both streams first,
// yet stdout is empty and stderr holds the time-out message alone.
TEST_P(CommandTimesOut, gives_the_time_out_record_without_output) {
    const LimitCase& c = GetParam();
    const Record r = run(json::Value(c.command), c.timeout);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_GE(r.seconds, c.min_seconds);
    EXPECT_LT(r.seconds, c.min_seconds + 5.0);  // returned at the limit, not at the command's end
}

// A limit of zero or below has already expired. The wide integer lies outside 64 bits, so its
// digits must survive as text. The last two cases separate the two things being waited for: a pipe
// held open after the shell has ended, and a shell still running after both pipes are closed.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandTimesOut,
    ::testing::Values(
        LimitCase{"fractional", "echo early; echo err >&2; sleep 30", json::Value(0.3), "命令超时 (0.3s)", 0.3},
        LimitCase{"zero_integer", "echo hi", json::Value(0), "命令超时 (0s)", 0},
        LimitCase{"zero_real_keeps_fraction", "echo hi", json::Value(0.0), "命令超时 (0.0s)", 0},
        LimitCase{"negative", "echo hi", json::Value(-2), "命令超时 (-2s)", 0},
        LimitCase{"wide_integer_digits_kept", "echo hi", json::Value::integer_from_digits("-100000000000000000000"),
                  "命令超时 (-100000000000000000000s)", 0},
        // the shell ends at once, but its child keeps stdout open
        LimitCase{"background_child_holds_stdout", "sleep 30 & echo started", json::Value(0.4), "命令超时 (0.4s)", 0.4},
        LimitCase{"output_closed_but_still_running", "exec >&- 2>&-; sleep 30", json::Value(0.3), "命令超时 (0.3s)",
                  0.3}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(CommandTest, expired_limit_does_not_start_the_command) {
    // The file works as a trace: had the shell started even briefly, touch could have created it.
    const Record r = run(json::Value("touch started"), json::Value(0));
    EXPECT_EQ(r.err, "命令超时 (0s)");
    EXPECT_FALSE(std::filesystem::exists(ws.path() / "started"));
}

// True when the process has no stat entry or is a zombie. Needs /proc, so it works on Linux only.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The second field is the program name in parentheses and may itself contain a closing one, so
    // the search runs from the end. The state letter sits two characters after it, past a space,
    // and the size check guards that index.
    const auto close = line.rfind(')');
    // A zombie waiting for its new parent to reap it has ended too.
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST_F(CommandTest, time_out_ends_the_processes_the_command_started) {
    // $! is the id of the background sleep. The final wait keeps the shell alive, so the limit
    // strikes while both processes are running.
    const Record r = run(json::Value("sleep 30 & echo $! > bg.pid; wait"), json::Value(0.3));
    ASSERT_EQ(r.err, "命令超时 (0.3s)");
    std::ifstream file(ws.path() / "bg.pid");
    pid_t pid = 0;
    ASSERT_TRUE(file >> pid);
    // A killed process does not vanish at once, so the check polls for up to 5 s. The sleep lasts
    // 30 s, so it can't have ended by itself in that time.
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!process_gone(pid) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(process_gone(pid));
}

// ---- cancellation ------------------------------------------------------------

pid_t wait_for_pid_file(const std::filesystem::path& file) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
        std::ifstream in(file);
        pid_t pid = 0;
        // The shell creates the file before echo fills it, so an empty file is normal here; the
        // extraction fails and the loop tries again.
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Zero stands for no id within 10 s. The caller checks it only after joining its thread.
    return 0;
}

TEST_F(CommandTest, cancel_from_another_thread_ends_the_whole_group) {
    local_agent::process::Cancellation cancel;
    json::Value result;
    // Without the cancel, the call would wait 30 s and report exit status 0.
    std::thread runner([&] {
        // Written by the runner thread and read by the test only after join, so it needs no lock.
        result = run_command(ws.str(), json::Value("sleep 30 & echo $! > bg.pid; sleep 30"), json::Value(60), &cancel);
    });
    const pid_t background = wait_for_pid_file(ws.path() / "bg.pid");
    // The id has been waited for first, so the cancel arrives with the command and its background
    // child already started.
    cancel.cancel();
    runner.join();
    // Must come after the join: a failed ASSERT leaves the function, and destroying a thread that
    // is still joinable would terminate the whole test program.
    ASSERT_GT(background, 0);
    EXPECT_EQ(*result.get("stderr"), json::Value("the connection ended"));
    EXPECT_EQ(*result.get("exit_code"), json::Value(-1));
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!process_gone(background) && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(process_gone(background));
    EXPECT_TRUE(cancel.cancelled());
}

TEST_F(CommandTest, command_started_after_the_cancel_is_ended_at_once) {
    local_agent::process::Cancellation cancel;
    // The cancel is remembered by the object, so a call that starts later still sees it. Had the
    // sleep run to its end, stderr would not hold this text.
    cancel.cancel();
    const json::Value result = run_command(ws.str(), json::Value("sleep 30"), json::Value(60), &cancel);
    EXPECT_EQ(*result.get("stderr"), json::Value("the connection ended"));
}

// ---- failures ---------------------------------------------------------------

struct FailureCase {
    // One call that can't produce a normal record, because of either the command or the limit.
    const char* name;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
    json::Value command;
    json::Value timeout;
};

class CommandFails : public CommandTest, public ::testing::WithParamInterface<FailureCase> {};

// The wording is left open; what is fixed is that a failure comes back as an ordinary record with
// text in stderr and -1, not as an exception.
TEST_P(CommandFails, reports_in_stderr_with_minus_one) {
    const Record r = run(GetParam().command, GetParam().timeout);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.exit_code, -1);
}

// Limits are not converted: the text 30 and the boolean true are refused although both could be
// read as numbers. The explicit length 8 keeps the NUL and the b after it in the string, which a
// plain literal would end at the a.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandFails,
    ::testing::Values(FailureCase{"null_command", json::Value(), json::Value(5)},
                      FailureCase{"number_command", json::Value(42), json::Value(5)},
                      FailureCase{"boolean_command", json::Value(true), json::Value(5)},
                      FailureCase{"array_command", json::Value(json::Array{json::Value("echo")}), json::Value(5)},
                      FailureCase{"boolean_limit", json::Value("echo hi"), json::Value(true)},
                      FailureCase{"text_limit", json::Value("echo hi"), json::Value("30")},
                      FailureCase{"object_limit", json::Value("echo hi"), json::Value(json::Object{})},
                      FailureCase{"nul_in_command", json::Value(std::string("echo a\0b", 8)), json::Value(5)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(CommandTest, deleted_working_folder_is_a_failure) {
    // Made and then removed, so the path is well formed and its parent exists; just the last
    // folder is missing.
    const std::filesystem::path gone = ws.path() / "gone";
    std::filesystem::create_directory(gone);
    std::filesystem::remove(gone);
    const Record r = ::run(gone.string(), json::Value("echo hi"), json::Value(5));
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(gone.string()), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_code, -1);
}

// ---- process hygiene ---------------------------------------------------------

TEST_F(CommandTest, no_descriptor_of_the_agent_reaches_the_command) {
    // Opened without close-on-exec, as a careless library might.
    const int leaky = ::open("/dev/null", O_RDONLY);  // NOLINT(android-cloexec-open)
    // If the open failed there would be nothing to leak, and the test would pass without checking
    // anything.
    ASSERT_GE(leaky, 0);
    const Record r = run(json::Value("ls /proc/$$/fd"));
    ::close(leaky);
    std::set<std::string> fds;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) fds.insert(line);
    // Standard input may be open or closed here; the test takes no position on it. The listing is
    // that of the shell, $$, so descriptors that ls opens for itself don't appear.
    fds.erase("0");
    EXPECT_EQ(fds, (std::set<std::string>{"1", "2"})) << r.out;
}

TEST_F(CommandTest, concurrent_calls_keep_their_own_output) {
    // Sized before the threads start, so each one writes its own element and the vector never
    // moves while they run.
    std::vector<Record> records(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // i is captured by value because the loop goes on changing it; the rest is shared by
        // reference. The short sleep in each command makes the calls overlap.
        threads.emplace_back([&, i] {
            records[i] =
                run(json::Value("sleep 0.1; echo " + std::to_string(i) + "; echo e" + std::to_string(i) + " >&2"));
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].out, std::to_string(i) + "\n");
        EXPECT_EQ(records[i].err, "e" + std::to_string(i) + "\n");
    }
}

}  // namespace

// ---- processes a command leaves behind ---------------------------------------

namespace {

using test_support::process_alive;

bool ends_within(long pid, std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    while (process_alive(pid)) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

TEST_F(CommandTest, processes_left_behind_live_until_the_connection_ends) {
    // The command returns once its output is closed; what it left in the
    // background (a job and a double-forked daemon in a session of its own)
    // belongs to the connection and ends with it, not with the command.
    local_agent::process::Cancellation connection;
    const json::Value v = run_command(ws.str(),
                                      json::Value("sleep 300 >/dev/null 2>&1 & echo $! > job.pid; "
                                                  "(setsid sh -c 'echo $$ > daemon.pid; exec sleep 300' "
                                                  ">/dev/null 2>&1 &); while [ ! -s daemon.pid ]; do sleep 0.01; done"),
                                      json::Value(10), &connection);
    EXPECT_EQ(*v.get("exit_code")->as_int64(), 0);
    std::vector<long> pids;
    for (const char* file : {"job.pid", "daemon.pid"}) {
        long pid = 0;
        std::ifstream(ws.path() / file) >> pid;
        ASSERT_GT(pid, 0) << file;
        pids.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const long pid : pids) EXPECT_TRUE(process_alive(pid)) << "ended with the command";
    connection.cancel();
    for (const long pid : pids) EXPECT_TRUE(ends_within(pid, std::chrono::seconds(5))) << "outlived the connection";
}

TEST_F(CommandTest, time_out_ends_the_shell_group_and_the_connection_the_rest) {
    local_agent::process::Cancellation connection;
    const auto started = Clock::now();
    const json::Value v = run_command(ws.str(),
                                      json::Value("(setsid sh -c 'echo $$ > daemon.pid; exec sleep 300' "
                                                  ">/dev/null 2>&1 &); echo $$ > shell.pid; sleep 300"),
                                      json::Value(1), &connection);
    EXPECT_EQ(v.get("stderr")->as_string(), "命令超时 (1s)");
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
    long shell = 0;
    long daemon = 0;
    std::ifstream(ws.path() / "shell.pid") >> shell;
    std::ifstream(ws.path() / "daemon.pid") >> daemon;
    ASSERT_GT(shell, 0);
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(ends_within(shell, std::chrono::seconds(5)));
    EXPECT_TRUE(process_alive(daemon)) << "a time-out ends the command, not the connection";
    connection.cancel();
    EXPECT_TRUE(ends_within(daemon, std::chrono::seconds(5)));
}
