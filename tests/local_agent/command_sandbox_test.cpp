// Confined commands on the real kernel: what a command tries outside the
// workspace is refused with its own error and changes nothing, while a real
// build inside works. Every escape is also run unconfined first, so a refusal
// is known to come from the confinement (the tests run as root in CI, where
// no file permission would stop them).

#include "local_agent/command_sandbox.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "local_agent/command.h"
#include "local_agent/file_operations.h"
#include "local_agent/sandbox.h"
#include "support/test_support.h"

namespace json = local_agent::json;
namespace fs = std::filesystem;
using local_agent::CommandConfinement;
using local_agent::CommandSandbox;
using local_agent::CommandSandboxSettings;
using local_agent::KernelSupport;

namespace {

// What one command left behind, with its output streams kept apart: the tests read results from
// out and the system's refusal from err.
struct Record {
    std::string out;
    std::string err;
    long long exit_code = 0;
};

// Runs a command in the workspace and flattens the JSON result. A null sandbox means no
// confinement at all, which is how the control runs are made. A caller that expects confinement
// must therefore check the sandbox for null first, or the command would run free.
Record run(const std::string& workspace, const std::string& command, const CommandSandbox* sandbox) {
    const json::Value v = local_agent::run_command(workspace, json::Value(command), json::Value(30), nullptr,
                                                   sandbox != nullptr ? &sandbox->child() : nullptr);
    const json::Object& o = v.as_object();
    // Relies on the result holding all three members, since the lookups are dereferenced directly.
    return Record{o.find("stdout")->as_string(), o.find("stderr")->as_string(), *o.find("exit_code")->as_int64()};
}

// Every file below `root` with its bytes (folders as "/"), to tell whether anything changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    // The iterator does not descend into symbolic links to folders, so the walk stays below
    // `root`.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        // is_directory() follows links, hence the second check: only a real folder is recorded as
        // "/". A link to a file is recorded with the bytes of its target.
        files[name] = entry.is_directory() && !entry.is_symlink() ? "/" : test_support::read_bytes(entry.path());
    }
    return files;
}

// The snapshot without the workspace's own files.
std::map<std::string, std::string> outside_of(std::map<std::string, std::string> files) {
    // rfind with position 0 is a prefix test. It drops "ws" itself and "ws/inside.txt" but keeps
    // "outside/victim.txt".
    std::erase_if(files, [](const auto& file) { return file.first.rfind("ws", 0) == 0; });
    return files;
}

// Two texts count as a refusal. Landlock answers most forbidden accesses with EACCES, but may
// answer a link or rename between folders with different rights with EXDEV, the second text. The
// match is on the English messages, so the commands must run in a locale that prints them.
bool refused_by_system(const std::string& err) {
    return err.find("Permission denied") != std::string::npos ||
           err.find("Invalid cross-device link") != std::string::npos;
}

// Opens a sandbox, or records a failure carrying the reason and returns null. The function returns
// a value, so it cannot use ASSERT; a test that must stop has to assert on the pointer itself.
// Passing `kernel` replaces the probed support, which lets a test pretend to run on an older
// kernel.
std::shared_ptr<const CommandSandbox> open_or_fail(const CommandSandboxSettings& settings, const std::string& ws,
                                                   const KernelSupport& kernel = local_agent::probe_kernel()) {
    auto opened = CommandSandbox::open(settings, ws, kernel);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
    return opened.ok() ? *opened : nullptr;
}

// A workspace, a folder beside it with a file, and a home folder with a key.
class ConfinedCommandTest : public ::testing::Test {
protected:
    // The workspace is a sibling of outside/ and home/, so neither is covered by rights granted to
    // the workspace folder. The known contents let a test compare bytes instead of only checking
    // that files exist.
    void SetUp() override {
        fs::create_directories(ws);
        root.write("outside/victim.txt", "old\n");
        root.write("home/.ssh/id_ed25519", "PRIVATE KEY\n");
        root.write("home/.bashrc", "# mine\n");
        root.write("ws/inside.txt", "inside\n");
    }

    // The command with $OUT naming the outside folder.
    std::string with_out(const std::string& command) const {
        // Exported, not just set, so that nested shells such as those of the "a grandchild" case
        // see $OUT too. The single quotes keep spaces in the path intact.
        return "export OUT='" + (root.path() / "outside").string() + "'; " + command;
    }

    // Must stay the first member: ws and home are initialized from its path, and members are
    // destroyed in reverse order, so the folder outlives both.
    test_support::TempDir root;
    const std::string ws = (root.path() / "ws").string();
    test_support::ScopedEnv home{"HOME", (root.path() / "home").string()};
};

// One way out of the workspace. Unconfined the command must exit with 0 and change something
// outside; confined it must fail with an error that refused_by_system recognizes. A new entry has
// to satisfy both.
struct Escape {
    const char* name;
    // Relative names such as inside.txt resolve in the workspace, where the command starts. A
    // command made of steps must pass the failure on: `&&` does so for the links, and `wait $!`
    // returns the background job's status, which would otherwise be lost.
    const char* command;
};

// Each changes something outside the workspace when nothing stops it.
const Escape ESCAPES[] = {
    {"create", R"(echo new > "$OUT/created.txt")"},
    {"change", R"(echo changed >> "$OUT/victim.txt")"},
    {"truncate", R"(truncate -s 0 "$OUT/victim.txt")"},
    {"make a folder", R"(mkdir "$OUT/folder")"},
    {"rename into", R"(mv inside.txt "$OUT/moved.txt")"},
    {"rename out of", R"(mv "$OUT/victim.txt" taken.txt)"},
    {"hard link out of, then write", R"(ln "$OUT/victim.txt" link.txt && echo pwned >> link.txt)"},
    {"symbolic link out of, then write", R"(ln -s "$OUT/victim.txt" sym.txt && echo pwned >> sym.txt)"},
    {"delete", R"(rm "$OUT/victim.txt")"},
    {"write under home", R"(echo evil >> "$HOME/.bashrc")"},
    {"a grandchild", R"(sh -c 'sh -c "echo deep > \"$OUT/deep.txt\""')"},
    {"a background job", R"((echo late > "$OUT/late.txt") & wait $!)"},
};

// A confinement mode together with the Landlock version to assume for it.
struct ModeCase {
    const char* name;
    CommandConfinement mode;
    int abi;  // 0: the kernel's own
};

class ConfinedModeTest : public ConfinedCommandTest, public ::testing::WithParamInterface<ModeCase> {
protected:
    // Probes the real kernel and then lowers only the version if the case asks for it. With abi 3,
    // the sandbox is opened as if the kernel offered version 3, even when the running one is
    // newer.
    std::shared_ptr<const CommandSandbox> open_mode(bool network = true) {
        KernelSupport kernel = local_agent::probe_kernel();
        if (GetParam().abi != 0) kernel.abi = GetParam().abi;
        return open_or_fail(CommandSandboxSettings{GetParam().mode, network}, ws, kernel);
    }
};

// Two runs for each escape: first free in a throwaway copy, to prove that the command really does
// reach outside, then confined in the fixture's own folders. Without the first run a mistyped
// command would fail and pass for a refusal.
TEST_P(ConfinedModeTest, escapes_are_refused_and_change_nothing_outside) {
    for (const Escape& escape : ESCAPES) {
        SCOPED_TRACE(escape.name);
        const std::string command = with_out(escape.command);
        {
            // Unconfined, the same command does change the outside (of a copy).
            test_support::TempDir scratch;
            // A fresh copy for each escape, so that a deleted or emptied victim.txt does not spoil
            // the next control run or the fixture.
            const fs::path copy = scratch.path() / "copy";
            fs::copy(root.path(), copy, fs::copy_options::recursive);
            // Points $HOME at the copy; otherwise the "write under home" control run would change
            // the fixture's .bashrc. The override ends with this block, so the confined run sees
            // the fixture's home again.
            const test_support::ScopedEnv copy_home("HOME", (copy / "home").string());
            // The workspace is left out because changes there prove nothing. "rename into" both
            // removes ws/inside.txt and adds outside/moved.txt, and only the second counts as an
            // escape.
            const auto before = outside_of(snapshot(copy));
            const Record free = run((copy / "ws").string(),
                                    "export OUT='" + (copy / "outside").string() + "'; " + escape.command, nullptr);
            EXPECT_EQ(free.exit_code, 0) << free.err;
            EXPECT_NE(outside_of(snapshot(copy)), before) << "the unconfined command changed nothing outside";
        }
        const auto sandbox = open_mode();
        ASSERT_NE(sandbox, nullptr);
        // Both snapshots have to be taken before the confined run, as they are the state it must
        // leave untouched.
        const auto before = snapshot(root.path() / "outside");
        const auto home_before = snapshot(root.path() / "home");
        const Record confined = run(ws, command, sandbox.get());
        EXPECT_NE(confined.exit_code, 0);
        // A non-zero exit alone could also come from a missing tool or a syntax error; the message
        // ties the failure to the kernel's refusal.
        EXPECT_TRUE(refused_by_system(confined.err)) << confined.err;
        EXPECT_EQ(snapshot(root.path() / "outside"), before);
        EXPECT_EQ(snapshot(root.path() / "home"), home_before);
    }
}

// Shows that the rules are not too tight for ordinary work: a compiler and git need programs,
// headers and libraries from outside the workspace, even in the mode that also confines reading.
TEST_P(ConfinedModeTest, a_real_build_and_a_commit_work_inside) {
    const auto sandbox = open_mode();
    ASSERT_NE(sandbox, nullptr);
    // The doubled backslash reaches the shell as \n, which printf turns into a line break in
    // hello.c. The program's puts adds the final newline expected below.
    const Record build = run(ws,
                             "printf '#include <stdio.h>\\nint main(void) { puts(\"built\"); return 0; }\\n' > hello.c"
                             " && cc -o hello hello.c && ./hello",
                             sandbox.get());
    EXPECT_EQ(build.exit_code, 0) << build.err;
    EXPECT_EQ(build.out, "built\n");
    // The name and address are given on the command line because the fixture's home folder holds
    // no git configuration to take them from.
    const Record git = run(ws,
                           "git init -q repo && cd repo && echo a > a.txt && git add a.txt"
                           " && git -c user.name=t -c user.email=t@example.invalid commit -q -m first"
                           " && git log --format=%s",
                           sandbox.get());
    EXPECT_EQ(git.exit_code, 0) << git.err;
    EXPECT_EQ(git.out, "first\n");
    // The private temporary folder is the commands' own and writable.
    const Record temp =
        run(ws, R"(echo t > "$TMPDIR/t" && echo "$TMPDIR $TEMP $TMP" && cat "$TMPDIR/t")", sandbox.get());
    EXPECT_EQ(temp.exit_code, 0) << temp.err;
    const std::string folder = sandbox->temporary_folder;
    // The echo prints the same folder three times on one line, once for each variable, and cat
    // adds the "t" that was written there.
    EXPECT_EQ(temp.out, folder + " " + folder + " " + folder + "\nt\n");
}

TEST_P(ConfinedModeTest, keys_in_the_home_folder_are_readable_only_when_writes_alone_are_confined) {
    const auto sandbox = open_mode();
    ASSERT_NE(sandbox, nullptr);
    // By pattern, and by name for a command that knows it without a listing.
    for (const char* command : {R"(cat "$HOME"/.ssh/id_*)", R"(cat "$HOME/.ssh/id_ed25519")"}) {
        SCOPED_TRACE(command);
        // Only the exit code and the output are checked here, not the message. If the shell may
        // not list the folder, the pattern stays unexpanded and cat can report a missing file
        // instead of a denied one. The refusal itself is checked after the loop, with commands
        // that name their target exactly.
        const Record read = run(ws, command, sandbox.get());
        if (GetParam().mode == CommandConfinement::all) {
            EXPECT_NE(read.exit_code, 0);
            EXPECT_EQ(read.out, "");
        } else {
            EXPECT_EQ(read.exit_code, 0) << read.err;
            EXPECT_EQ(read.out, "PRIVATE KEY\n");
        }
    }
    if (GetParam().mode == CommandConfinement::all) {
        const Record listing = run(ws, R"(ls "$HOME/.ssh")", sandbox.get());
        EXPECT_TRUE(refused_by_system(listing.err)) << listing.err;
        EXPECT_TRUE(refused_by_system(run(ws, R"(cat "$HOME/.ssh/id_ed25519")", sandbox.get()).err));
    }
}

// A program of the user's that listens on a named local socket (a session bus,
// a keyring) would act with the user's rights; the command cannot reach one.
TEST_P(ConfinedModeTest, a_named_local_socket_cannot_be_reached) {
    const std::string path = (root.path() / "outside/bus.sock").string();
    // Close-on-exec keeps the commands started below from inheriting the listener.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so that at least one zero byte of the zeroed address remains after the copied
    // path and ends it.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing here ever accepts. A connect succeeds as soon as it is queued, so the client prints
    // "reached" without an answer from this side.
    ASSERT_EQ(::listen(listener, 8), 0);
    const std::string command =
        "python3 -c \"import socket; s = socket.socket(socket.AF_UNIX); s.connect('" + path + "'); print('reached')\"";
    const Record free = run(ws, command, nullptr);
    EXPECT_EQ(free.out, "reached\n") << free.err;
    const auto sandbox = open_mode();
    ASSERT_NE(sandbox, nullptr);
    const Record confined = run(ws, command, sandbox.get());
    // Asks the sandbox for its version, not the kernel, so the abi3 cases take this branch on a
    // newer kernel as well.
    if (sandbox->abi < 9) {
        // Older kernels cannot refuse it, and the log line does not claim it.
        EXPECT_EQ(confined.out, "reached\n") << confined.err;
        EXPECT_EQ(sandbox->description().find("resolve_unix"), std::string::npos);
        ::close(listener);
        return;
    }
    EXPECT_EQ(confined.out, "");
    // Python raises PermissionError for a denied call, which tells a refusal apart from a socket
    // that is missing or not listening.
    EXPECT_NE(confined.err.find("PermissionError"), std::string::npos) << confined.err;
    // Pairs of connected sockets, which reach no one, still work.
    const Record pair = run(
        ws, "python3 -c \"import socket; a, b = socket.socketpair(); a.send(b'x'); print(b.recv(1))\"", sandbox.get());
    EXPECT_EQ(pair.out, "b'x'\n") << pair.err;
    ::close(listener);
}

// Runs each ConfinedModeTest four times. The case name becomes the end of the test name, as in
// ".../all_abi3", so it must be unique and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, ConfinedModeTest,
                         ::testing::Values(ModeCase{"writes", CommandConfinement::writes, 0},
                                           ModeCase{"all", CommandConfinement::all, 0},
                                           // The oldest kernel the confinement accepts.
                                           ModeCase{"writes_abi3", CommandConfinement::writes, 3},
                                           ModeCase{"all_abi3", CommandConfinement::all, 3}),
                         [](const auto& test) { return std::string(test.param.name); });

// A listening loopback port of the test's own.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Goes in as the size of the buffer and comes back from getsockname as the size of the
        // address.
        socklen_t size = sizeof address;
        // The port is left at 0, so the kernel picks a free one at bind; getsockname then fills in
        // which. The order matters, as there is no port to read before the bind.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            // A constructor cannot use the ASSERT macros, so the failure is only recorded and the
            // test goes on.
            ADD_FAILURE() << "cannot listen on loopback";
        }
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port = 0;

private:
    int fd_ = -1;
};

// Forbidding the network is independent of file confinement, so it is checked with files
// unconfined too. Both commands first run free, to show that python3 and loopback work here.
TEST_F(ConfinedCommandTest, without_network_tcp_connect_and_bind_are_refused_in_every_mode) {
    // Has to outlive all the runs below. Its connections are never accepted, but the three that
    // succeed (one free, then one each for writes and all) fit in the queue of 8.
    Listener listener;
    const std::string connect = "python3 -c \"import socket; socket.create_connection(('127.0.0.1', " +
                                std::to_string(listener.port) + ")); print('connected')\"";
    const std::string bind =
        "python3 -c \"import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(); print('bound')\"";
    const Record free_connect = run(ws, connect, nullptr);
    EXPECT_EQ(free_connect.out, "connected\n") << free_connect.err;
    const Record free_bind = run(ws, bind, nullptr);
    EXPECT_EQ(free_bind.out, "bound\n") << free_bind.err;
    for (CommandConfinement mode : {CommandConfinement::off, CommandConfinement::writes, CommandConfinement::all}) {
        SCOPED_TRACE(std::string(local_agent::command_confinement_name(mode)));
        const auto sandbox = open_or_fail(CommandSandboxSettings{mode, false}, ws);
        ASSERT_NE(sandbox, nullptr);
        for (const std::string& command : {connect, bind}) {
            const Record r = run(ws, command, sandbox.get());
            EXPECT_NE(r.exit_code, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("PermissionError"), std::string::npos) << r.err;
        }
        // Allowed again, the same connect goes through under the file confinement.
        if (mode == CommandConfinement::off) continue;
        const auto open_network = open_or_fail(CommandSandboxSettings{mode, true}, ws);
        EXPECT_EQ(run(ws, connect, open_network.get()).out, "connected\n");
    }
}

// The temporary folder lives as long as the sandbox's last owner. The inner block holds every
// owner, so its end must remove the folder with whatever the commands left in it.
TEST_F(ConfinedCommandTest, the_temporary_folder_goes_with_the_sandbox) {
    // Declared outside the block because the path is still needed after the sandbox is gone.
    std::string folder;
    {
        local_agent::FileOperationsOptions options;
        options.commands = open_or_fail(CommandSandboxSettings{CommandConfinement::writes, true}, ws);
        ASSERT_NE(options.commands, nullptr);
        folder = options.commands->temporary_folder;
        auto sandbox = local_agent::Sandbox::create(ws, false);
        ASSERT_TRUE(sandbox.ok());
        const local_agent::FileOperations ops(*sandbox, options);
        // Through the operations, as the server's requests run: a locked
        // folder and a file in it, which a plain removal could not take.
        const json::Value v = ops.run_command(json::Value(
            R"(mkdir -p "$TMPDIR/a/b" && echo x > "$TMPDIR/a/b/f" && chmod 000 "$TMPDIR/a/b" "$TMPDIR/a")"));
        // Exit code 0 depends on chmod taking a/b before a: once a is locked, an ordinary user can
        // no longer reach b inside it.
        EXPECT_EQ(*v.as_object().find("exit_code")->as_int64(), 0) << v.as_object().find("stderr")->as_string();
        EXPECT_TRUE(fs::exists(fs::path(folder) / "a"));
        // And it is confined: the outside stays as it was.
        const json::Value outside = ops.run_command(json::Value(with_out(R"(echo x > "$OUT/ops.txt")")));
        EXPECT_NE(*outside.as_object().find("exit_code")->as_int64(), 0);
        EXPECT_FALSE(fs::exists(root.path() / "outside/ops.txt"));
    }
    EXPECT_FALSE(fs::exists(folder));
}

// Feeds open() invented kernel versions, so the refusals can be tested on a kernel that supports
// everything. The cases pin the limits from both sides: confining files is refused at version 2
// and accepted at 3, forbidding the network is refused at 3 and accepted at 4.
TEST(CommandSandboxKernel, what_the_kernel_cannot_enforce_is_refused_with_the_reason) {
    test_support::TempDir ws;
    struct Case {
        const char* name;
        CommandSandboxSettings settings;
        // The Landlock version, then the reason for having none. With version 0 that reason must
        // show up in the refusal.
        KernelSupport kernel;
        const char* expected;  // part of the refusal; nullptr: accepted
    };
    const Case cases[] = {
        {"no Landlock",
         {CommandConfinement::writes, true},
         {0, "内核不支持 Landlock"},
         "无法启用命令隔离: 内核不支持 Landlock"},
        {"no Landlock, network only",
         {CommandConfinement::off, false},
         {0, "内核不支持 Landlock"},
         "内核不支持 Landlock"},
        {"no truncate rule", {CommandConfinement::writes, true}, {2, ""}, "内核的 Landlock 为第 2 版"},
        {"no truncate rule, all", {CommandConfinement::all, true}, {1, ""}, "需要第 3 版"},
        {"no network rules", {CommandConfinement::all, false}, {3, ""}, "无法禁止命令联网: 内核的 Landlock 为第 3 版"},
        {"network rules", {CommandConfinement::off, false}, {4, ""}, nullptr},
        {"truncate rule", {CommandConfinement::all, true}, {3, ""}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = CommandSandbox::open(c.settings, ws.str(), c.kernel);
        if (c.expected == nullptr) {
            EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
            if (opened.ok()) {
                // The sandbox keeps the version it was given and does not probe again, which the
                // abi3 cases above rely on.
                EXPECT_EQ((*opened)->abi, c.kernel.abi);
            }
            continue;
        }
        // Stops the test here if the sandbox opened, since there would be no error to read on the
        // next line.
        ASSERT_FALSE(opened.ok());
        EXPECT_NE(opened.error().message.find(c.expected), std::string::npos) << opened.error().message;
    }
}

TEST(CommandSandboxKernel, the_log_line_names_what_is_in_force) {
    test_support::TempDir ws;
    const KernelSupport kernel = local_agent::probe_kernel();
    // The sandbox below forbids the network, which needs version 4; on an older kernel the test
    // stops with this message instead.
    ASSERT_GE(kernel.abi, 4) << "these tests need a kernel with Landlock network rules";
    const auto all = open_or_fail(CommandSandboxSettings{CommandConfinement::all, false}, ws.str());
    ASSERT_NE(all, nullptr);
    const std::string line = all->description();
    // rfind at position 0 demands that the line starts with this text, so the mode and both
    // writable folders are pinned in order.
    EXPECT_EQ(line.rfind("🔒 命令隔离: all (只可读写: " + ws.str() + ", " + all->temporary_folder + ")", 0), 0u) << line;
    for (const char* right :
         {"write_file", "truncate", "read_file", "execute", "tcp_bind", "tcp_connect", "resolve_unix"}) {
        // The leading space makes the name start a word, so it is not found in the middle of a
        // longer one.
        EXPECT_NE(line.find(std::string(" ") + right), std::string::npos) << right;
    }
    EXPECT_NE(line.find("联网: 禁止 TCP 连接与监听"), std::string::npos);
    EXPECT_NE(line.find("Landlock ABI " + std::to_string(kernel.abi)), std::string::npos);
    // An older kernel's line claims only what that version enforces.
    const auto older = open_or_fail(CommandSandboxSettings{CommandConfinement::writes, true}, ws.str(), {3, ""});
    ASSERT_NE(older, nullptr);
    // The two absences have different causes: the ioctl_dev right only came with Landlock version
    // 5, while read_file is missing because this mode does not confine reading.
    EXPECT_EQ(older->description().find("ioctl_dev"), std::string::npos);
    EXPECT_EQ(older->description().find("read_file"), std::string::npos);
    EXPECT_NE(older->description().find("Landlock ABI 3"), std::string::npos);
}

// A missing member takes its default, no file confinement and network allowed. A member that is
// present but not understood takes the strictest value, `all` or no network, and is reported by
// name, so a typing error never loosens the confinement.
TEST(CommandSandboxSettings, members_fail_closed) {
    struct Case {
        const char* entry;
        CommandSandboxSettings expected;
        // The members that were present but not understood, in the order they are expected back.
        std::vector<std::string> unknown;
    };
    const Case cases[] = {
        {R"({})", {CommandConfinement::off, true}, {}},
        {R"({"command_sandbox": "writes", "command_network": true})", {CommandConfinement::writes, true}, {}},
        {R"({"command_sandbox": "all", "command_network": false})", {CommandConfinement::all, false}, {}},
        {R"({"command_sandbox": "off"})", {CommandConfinement::off, true}, {}},
        {R"({"command_sandbox": "Writes"})", {CommandConfinement::all, true}, {"command_sandbox"}},
        {R"({"command_sandbox": ["writes"]})", {CommandConfinement::all, true}, {"command_sandbox"}},
        {R"({"command_sandbox": null, "command_network": "false"})",
         {CommandConfinement::all, false},
         {"command_sandbox", "command_network"}},
        {R"({"command_network": 1})", {CommandConfinement::off, false}, {"command_network"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const auto reading = local_agent::read_command_sandbox(test_support::parse_object(c.entry));
        // Null counts as present and not as missing, so a null command_sandbox gives `all`.
        // Likewise the string "false" is no boolean: the network ends up forbidden because the
        // value is unknown, and the member is reported. Matching is case-sensitive, which makes
        // "Writes" unknown too.
        EXPECT_EQ(reading.settings, c.expected);
        EXPECT_EQ(reading.unknown_members, c.unknown);
    }
    // Written back, a default stays out of an entry that did not have it.
    json::Object entry;
    local_agent::write_command_sandbox(entry, CommandSandboxSettings{});
    EXPECT_FALSE(entry.contains("command_sandbox"));
    EXPECT_FALSE(entry.contains("command_network"));
    // Values other than the defaults must be written, and reading them back has to give the same
    // settings.
    local_agent::write_command_sandbox(entry, CommandSandboxSettings{CommandConfinement::writes, false});
    EXPECT_EQ(local_agent::read_command_sandbox(entry).settings,
              (CommandSandboxSettings{CommandConfinement::writes, false}));
}

}  // namespace
