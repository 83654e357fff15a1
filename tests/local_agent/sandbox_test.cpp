/*
 * Checks that paths handed to a sandbox stay inside its workspace, first as pure text and then on
 * real folders. Tables of inputs pin the exact path or refusal message from safe_path, and a
 * random test compares it with a separate segment-stack model. Both build their sandboxes without
 * asking for an existing folder, so Windows paths can be tried on a POSIX host and the reverse.
 * The listing tests work in a temporary folder instead, with the workspace one level down so that
 * link targets can lie outside it. Those that need links, raw byte names or permission bits are
 * compiled for POSIX hosts alone.
 */
#include "local_agent/sandbox.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"
#ifndef _WIN32
#include "support/unprivileged.h"
#endif

using local_agent::ErrorKind;
using local_agent::PathFlavour;
using local_agent::Sandbox;
namespace fs = std::filesystem;

namespace {

// Short names keep the case tables readable; the flavour decides which separator, root and case
// rules apply, independent of the host.
constexpr PathFlavour WIN = PathFlavour::windows;
constexpr PathFlavour POSIX = PathFlavour::posix;

// The last argument, false, lets the workspace be a folder that does not exist here. The current
// folder would matter for a relative workspace, so it has to be absolute in the same flavour. A
// failed create throws, which fails the test with the sandbox's own message.
std::shared_ptr<const Sandbox> lexical_sandbox(const std::string& workspace, PathFlavour flavour) {
    const std::string cwd = flavour == WIN ? R"(C:\cur)" : "/cur";
    auto sandbox = Sandbox::create(workspace, flavour, cwd, false);
    if (!sandbox) throw std::runtime_error(sandbox.error().message);
    return *sandbox;
}

// Builds the expected refusal byte for byte: the input as the caller typed it, the path it
// resolved to, then the workspace as the sandbox stores it. For "../wsx" in /home/me/ws the middle
// part is /home/me/wsx.
std::string out_of_bounds(const std::string& relative, const std::string& full, const std::string& workspace) {
    return "路径越界！禁止访问: " + relative + " -> " + full + "\n工作空间仅限于: " + workspace;
}

// A row fills either admitted or refusal. The test branches on refusal alone, so a refused row
// must carry its message; without one it would be taken as admitted with an empty path.
struct SafePathCase {
    PathFlavour flavour;
    std::string workspace;
    std::string input;
    std::string admitted;  // the confined path, or empty when refused
    std::string refusal;   // the refusal's message
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter of a
// failing row.
void PrintTo(const SafePathCase& c, std::ostream* os) {
    *os << c.workspace << " | " << c.input;
}

class SafePathTest : public testing::TestWithParam<SafePathCase> {};

TEST_P(SafePathTest, admits_or_refuses_with_the_exact_message) {
    const SafePathCase& c = GetParam();
    const auto sandbox = lexical_sandbox(c.workspace, c.flavour);
    const auto full = sandbox->safe_path(c.input);
    if (c.refusal.empty()) {
        ASSERT_TRUE(full.ok()) << full.error().message;
        EXPECT_EQ(*full, c.admitted);
        // is_in_workspace has to agree with safe_path on every row. A refusal comes back from it
        // as a plain false inside a successful result, which is why the result can be dereferenced
        // in both branches.
        EXPECT_TRUE(*sandbox->is_in_workspace(c.input));
    } else {
        ASSERT_FALSE(full.ok()) << *full;
        EXPECT_EQ(full.error().kind, ErrorKind::refusal);
        EXPECT_EQ(full.error().message, c.refusal);
        EXPECT_FALSE(*sandbox->is_in_workspace(c.input));
    }
}

// Has no trailing separator, so rows append R"(\a)" to it to get the admitted path.
const std::string WS = R"(C:\Users\me\ws)";

INSTANTIATE_TEST_SUITE_P(
    WindowsWorkspace, SafePathTest,
    testing::Values(SafePathCase{WIN, WS, "", WS, ""}, SafePathCase{WIN, WS, ".", WS, ""},
                    SafePathCase{WIN, WS, "a/b/..", WS + R"(\a)", ""},
                    SafePathCase{WIN, WS, "a//b///c", WS + R"(\a\b\c)", ""},
                    SafePathCase{WIN, WS, R"(..\ws\a)", WS + R"(\a)", ""},
                    SafePathCase{WIN, WS, R"(..\wsx\a)", "", out_of_bounds(R"(..\wsx\a)", R"(C:\Users\me\wsx\a)", WS)},
                    SafePathCase{WIN, WS, "..", "", out_of_bounds("..", R"(C:\Users\me)", WS)},
                    SafePathCase{WIN, WS, R"(a\..\..\x)", "", out_of_bounds(R"(a\..\..\x)", R"(C:\Users\me\x)", WS)},
                    SafePathCase{WIN, WS, "C:/Users/me/ws/a/", WS + R"(\a)", ""},
                    SafePathCase{WIN, WS, R"(c:\users\me\ws\a)", "",
                                 out_of_bounds(R"(c:\users\me\ws\a)", R"(c:\users\me\ws\a)", WS)},
                    SafePathCase{WIN, WS, R"(\foo)", "", out_of_bounds(R"(\foo)", R"(C:\foo)", WS)},
                    SafePathCase{WIN, WS, "D:foo", "", out_of_bounds("D:foo", "D:foo", WS)},
                    SafePathCase{WIN, WS, "C:foo", WS + R"(\foo)", ""},
                    SafePathCase{WIN, WS, R"(C:\Windows\win.ini)", "",
                                 out_of_bounds(R"(C:\Windows\win.ini)", R"(C:\Windows\win.ini)", WS)},
                    SafePathCase{WIN, WS, R"(\\server\share\x)", "",
                                 out_of_bounds(R"(\\server\share\x)", R"(\\server\share\x)", WS)}));

// Being inside the workspace is not enough: here "." passes the bounds and still hits a forbidden
// pattern. D:\WindowsBackup shows that the pattern takes any drive and matches the beginning of
// the folder name, and the lower-case program files row that case is ignored.
INSTANTIATE_TEST_SUITE_P(
    SystemFolderWorkspaces, SafePathTest,
    testing::Values(SafePathCase{WIN, R"(C:\Program Files\Tool)", ".", "", R"(命中禁止模式: C:\Program Files\Tool)"},
                    SafePathCase{WIN, R"(C:\Program Files\Tool)", "a", "", R"(命中禁止模式: C:\Program Files\Tool\a)"},
                    SafePathCase{WIN, R"(D:\WindowsBackup)", ".", "", R"(命中禁止模式: D:\WindowsBackup)"},
                    SafePathCase{WIN, R"(C:\program files (x86)\x)", ".", "",
                                 R"(命中禁止模式: C:\program files (x86)\x)"}));

// A root workspace already ends in its separator, so joining must not double it and the bounds
// check must not ask for another one after it. Climbing above a root stays at the root, for a
// network share as well, yet share2 is not inside share. With the whole drive allowed, the
// forbidden patterns are what refuses C:\Windows. On POSIX those patterns respect case: /system is
// admitted and /System/y is not.
INSTANTIATE_TEST_SUITE_P(
    RootWorkspaces, SafePathTest,
    testing::Values(SafePathCase{WIN, R"(C:\)", "", R"(C:\)", ""},
                    SafePathCase{WIN, R"(C:\)", R"(Users\x)", R"(C:\Users\x)", ""},
                    SafePathCase{WIN, "C:/", R"(C:\a\..\b)", R"(C:\b)", ""},
                    SafePathCase{WIN, R"(C:\)", R"(C:\Windows\win.ini)", "", R"(命中禁止模式: C:\Windows\win.ini)"},
                    SafePathCase{WIN, R"(C:\)", R"(D:\x)", "", out_of_bounds(R"(D:\x)", R"(D:\x)", R"(C:\)")},
                    SafePathCase{WIN, R"(\\server\share\)", R"(a\b)", R"(\\server\share\a\b)", ""},
                    SafePathCase{WIN, R"(\\server\share\)", R"(\x)", R"(\\server\share\x)", ""},
                    SafePathCase{WIN, R"(\\server\share\)", "..", R"(\\server\share\)", ""},
                    SafePathCase{WIN, R"(\\server\share\)", R"(\\server\share2\x)", "",
                                 out_of_bounds(R"(\\server\share2\x)", R"(\\server\share2\x)", R"(\\server\share\)")},
                    SafePathCase{POSIX, "/", "home/x", "/home/x", ""}, SafePathCase{POSIX, "/", "..", "/", ""},
                    SafePathCase{POSIX, "/", "system", "/system", ""},
                    SafePathCase{POSIX, "/", "etc/passwd", "", "命中禁止模式: /etc/passwd"},
                    SafePathCase{POSIX, "/", "/usr", "", "命中禁止模式: /usr"},
                    SafePathCase{POSIX, "/", "x/../System/y", "", "命中禁止模式: /System/y"}));

// A backslash is an ordinary character in a POSIX name, so a\b is one entry and ..\ws is a file
// name, not a step upwards. Repeated slashes collapse, including the two at the start of
// //home//me/ws.
INSTANTIATE_TEST_SUITE_P(PosixWorkspace, SafePathTest,
                         testing::Values(SafePathCase{POSIX, "/home/me/ws", R"(a\b)", R"(/home/me/ws/a\b)", ""},
                                         SafePathCase{POSIX, "/home/me/ws", "/home/me/ws/../ws/x", "/home/me/ws/x", ""},
                                         SafePathCase{POSIX, "/home/me/ws", "//home//me/ws", "/home/me/ws", ""},
                                         SafePathCase{POSIX, "/home/me/ws", "../wsx", "",
                                                      out_of_bounds("../wsx", "/home/me/wsx", "/home/me/ws")},
                                         SafePathCase{POSIX, "/home/me/ws", "/etc/passwd", "",
                                                      out_of_bounds("/etc/passwd", "/etc/passwd", "/home/me/ws")},
                                         SafePathCase{POSIX, "/home/me/ws", R"(..\ws)", R"(/home/me/ws/..\ws)", ""}));

TEST(SandboxTest, a_path_holding_nul_or_a_lone_surrogate_is_an_invalid_argument_not_a_refusal) {
    // The length is given because a plain C string would end at the NUL and leave just "a", a
    // harmless path. The nine bytes are a, NUL and the seven characters of ../../x.
    const std::string nul("a\0../../x", 9);
    const std::string surrogate = "a\xED\xA0\x80";  // U+D800 as a JSON escape leaves it
    for (const auto& [flavour, path] :
         {std::pair{WIN, nul}, std::pair{POSIX, nul}, std::pair{WIN, surrogate}, std::pair{POSIX, surrogate}}) {
        const auto sandbox = lexical_sandbox(flavour == WIN ? WS : "/home/me/ws", flavour);
        const auto full = sandbox->safe_path(path);
        ASSERT_FALSE(full.ok());
        EXPECT_EQ(full.error().kind, ErrorKind::invalid_argument);
        // is_in_workspace turns a refusal into false, but a malformed path has no yes-or-no answer
        // and must stay an error.
        const auto inside = sandbox->is_in_workspace(path);
        ASSERT_FALSE(inside.ok()) << "a failure other than a refusal passes to the caller";
        EXPECT_EQ(inside.error().kind, ErrorKind::invalid_argument);
        // The workspace argument goes through the same check, even when the folder's existence is
        // not asked for.
        EXPECT_EQ(Sandbox::create(path, flavour, "/cur", false).error().kind, ErrorKind::invalid_argument);
    }
}

#ifndef _WIN32
// Unlike the lexical tests, these calls leave the existence check on, so they need real folders. A
// relative workspace is joined to the given current folder and normalised: "sub/./" becomes the
// temporary folder plus "/sub".
TEST(SandboxPosixTest, constructor_resolves_against_the_current_folder_and_needs_an_existing_folder) {
    test_support::TempDir tmp;
    fs::create_directory(tmp.path() / "sub");
    tmp.write("file", "x");
    fs::create_directory_symlink(tmp.path() / "sub", tmp.path() / "link");

    const auto relative = Sandbox::create("sub/./", PathFlavour::posix, tmp.str());
    ASSERT_TRUE(relative.ok()) << relative.error().message;
    EXPECT_EQ((*relative)->workspace, tmp.str() + "/sub");

    // The link leads to a folder, which satisfies the existence check, while the stored workspace
    // keeps the path as given. Later bounds checks therefore compare against the link's own name.
    const auto through_link = Sandbox::create(tmp.str() + "/link");
    ASSERT_TRUE(through_link.ok());
    EXPECT_EQ((*through_link)->workspace, tmp.str() + "/link") << "links are not resolved";

    // A plain file is rejected with the same kind and text as a missing folder.
    for (const std::string& bad : {tmp.str() + "/sub/../missing", tmp.str() + "/file"}) {
        const auto sandbox = Sandbox::create(bad);
        ASSERT_FALSE(sandbox.ok());
        EXPECT_EQ(sandbox.error().kind, ErrorKind::invalid_value);
        // The message shows the normalised path, so sub/../missing is reported without the detour
        // through sub.
        EXPECT_EQ(sandbox.error().message, "工作空间不存在: " + local_agent::path_rules::normalise(bad, POSIX));
    }

    // With the existence check off, the Windows rules work on this host too: ws is joined to
    // C:\cur with a backslash.
    const auto windows = Sandbox::create("ws", WIN, R"(C:\cur)", false);
    EXPECT_EQ((*windows)->workspace, R"(C:\cur\ws)");
}
#endif

// An independent oracle: resolves a path by a stack of segments, knowing
// nothing of the code under test. Empty when the path cannot land on drive C:.
std::optional<std::vector<std::string>> model_resolve_windows(std::string path,
                                                              const std::vector<std::string>& workspace) {
    // Both slashes separate on Windows; turning them into one kind first lets the rest look for
    // backslashes alone, and makes //srv/share a network path as well.
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    std::vector<std::string> stack;
    std::string rest = path;
    if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return std::nullopt;  // a network path
    if (path.size() >= 2 && path[1] == ':') {
        const std::string drive = path.substr(0, 2);
        rest = path.substr(2);
        if (!rest.empty() && rest[0] == '\\') {
            // The drive is kept as typed. A path on c: therefore starts a stack that does not
            // match a workspace on "C:", which is the case-sensitive result the tables expect.
            stack = {drive};
        } else if (drive == "C:" || drive == "c:") {
            // A drive with no separator after it, as in C:foo, continues from the current place on
            // that drive, which the model takes to be the workspace.
            stack = workspace;
        } else {
            return std::nullopt;  // relative to another drive
        }
    } else if (!path.empty() && path[0] == '\\') {
        // A leading separator without a drive means the root of the workspace's drive, so just the
        // first segment is kept.
        stack = {workspace[0]};
    } else {
        stack = workspace;
    }
    std::size_t pos = 0;
    // Splits at backslashes. For ..\ws\a in C:, Users, me, ws the stack loses ws, gains ws again
    // and then a. When the text ends in a separator, pos equals the size for one more round, which
    // yields an empty segment and is skipped.
    while (pos <= rest.size()) {
        std::size_t next = rest.find('\\', pos);
        if (next == std::string::npos) next = rest.size();
        const std::string segment = rest.substr(pos, next - pos);
        pos = next + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // The drive at the bottom is never popped, so C:\..\.. is still C:.
            if (stack.size() > 1) stack.pop_back();
        } else {
            stack.push_back(segment);
        }
    }
    return stack;
}

// Works like the Windows model with "/" as the sole separator. The root has no entry here: an
// absolute path starts from an empty stack, and ".." on an empty stack does nothing. The caller
// must pass the workspace without its leading "" and put that entry back afterwards.
std::vector<std::string> model_resolve_posix(const std::string& path, const std::vector<std::string>& workspace) {
    std::vector<std::string> stack = !path.empty() && path[0] == '/' ? std::vector<std::string>{} : workspace;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        const std::string segment = path.substr(pos, next - pos);
        pos = next + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (!stack.empty()) stack.pop_back();
        } else {
            stack.push_back(segment);
        }
    }
    return stack;
}

// Comparing whole segments keeps wsx from counting as inside ws. The size test must come first,
// since std::equal reads as many elements from v as the prefix has.
bool starts_with(const std::vector<std::string>& v, const std::vector<std::string>& prefix) {
    return v.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), v.begin());
}

std::string lower(std::string s) {
    // std::tolower is undefined for negative values, which a plain char can hold, hence the cast
    // to unsigned char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Puts together a prefix, up to seven names with separators between them and, one time in five, a
// separator at the end. An entry listed twice in a pool is drawn twice as often, which is how the
// callers set the weights.
std::string random_path(std::mt19937& rng, const std::vector<std::string>& prefixes,
                        const std::vector<std::string>& names, const std::vector<std::string>& separators) {
    auto pick = [&rng](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    };
    std::string path = pick(prefixes);
    const int parts = std::uniform_int_distribution<int>(0, 7)(rng);
    for (int i = 0; i < parts; ++i) {
        if (i > 0) path += pick(separators);
        path += pick(names);
    }
    if (std::uniform_int_distribution<int>(0, 4)(rng) == 0) path += pick(separators);
    return path;
}

struct PropertyCase {
    PathFlavour flavour;
    std::vector<std::string> workspace;  // segments; the first is the drive on Windows, "" the POSIX root
};

void PrintTo(const PropertyCase& c, std::ostream* os) {
    for (const auto& s : c.workspace) *os << s << "|";
}

class SafePathPropertyTest : public testing::TestWithParam<PropertyCase> {};

// For each random path the sandbox must admit exactly what the model admits, and return the very
// text that the model's segments spell.
TEST_P(SafePathPropertyTest, admitted_paths_lie_inside_the_workspace_by_a_segment_stack_model) {
    const PropertyCase& c = GetParam();
    const bool win = c.flavour == WIN;
    const char sep = win ? '\\' : '/';
    std::vector<std::string> ws_segments = c.workspace;
    std::string workspace;
    if (win) {
        workspace = ws_segments[0] + "\\";
        for (std::size_t i = 1; i < ws_segments.size(); ++i) workspace += (i > 1 ? "\\" : "") + ws_segments[i];
    } else {
        // Drops the "" that stands for the root, because the POSIX model keeps no entry for it.
        ws_segments.erase(ws_segments.begin());
        for (const auto& s : ws_segments) workspace += "/" + s;
        if (workspace.empty()) workspace = "/";
    }
    const auto sandbox = lexical_sandbox(workspace, c.flavour);
    // Makes sure that the sandbox and the segment list speak of the same folder before any
    // verdicts are compared.
    ASSERT_EQ(sandbox->workspace, workspace);

    // The empty prefix is repeated so that relative paths come up often; many of the others lead
    // straight out of a deep workspace.
    const std::vector<std::string> prefixes =
        win ? std::vector<std::string>{"",   "",       "",     "C:", R"(C:\)",          "C:/",         R"(c:\)", "c:",
                                       "D:", R"(D:\)", R"(\)", "/",  R"(\\srv\share\)", "//srv/share/"}
            : std::vector<std::string>{"", "", "/", "//"};
    // "a\\b" is two segments on Windows and one name on POSIX, and wsx is the near miss for ws. An
    // empty name drawn first puts a separator at the front, so even an empty prefix can yield a
    // rooted path or, with a double backslash, a network one.
    const std::vector<std::string> names = {"..",          "..",  ".",   "",      "a",       "b",
                                            "ws",          "wsx", "me",  "Users", "Windows", "windows",
                                            "ProgramData", "etc", "usr", "a\\b",  "home",    "System"};
    const std::vector<std::string> separators =
        win ? std::vector<std::string>{"/", "\\", "\\\\"} : std::vector<std::string>{"/", "\\", "//"};
    // The fixed seed repeats the same paths from run to run with a given standard library; the
    // distributions may draw differently in another one.
    std::mt19937 rng(20240531);
    int admitted_count = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string path = random_path(rng, prefixes, names, separators);
        std::optional<std::vector<std::string>> model;
        if (win) {
            model = model_resolve_windows(path, c.workspace);
        } else {
            std::vector<std::string> stack = model_resolve_posix(path, ws_segments);
            // With the root entry back in front, index 1 is the first folder below the root in
            // both flavours, which the check below relies on.
            stack.insert(stack.begin(), "");
            model = stack;
        }
        const std::vector<std::string>& inside = c.workspace;
        bool expect_admitted = model.has_value() && starts_with(*model, inside);
        // The root alone has no first folder to test. Windows names match by beginning and without
        // case, POSIX names whole and with case. The model covers the forbidden folders that the
        // names pool can produce, so a new forbidden name in the pool needs a matching test here.
        if (expect_admitted && model->size() > 1) {
            const std::string first = (*model)[1];
            if (win) {
                expect_admitted = !(lower(first).starts_with("windows") || lower(first).starts_with("programdata"));
            } else {
                expect_admitted = !(first == "etc" || first == "usr" || first == "System");
            }
        }
        const auto full = sandbox->safe_path(path);
        ASSERT_EQ(full.ok(), expect_admitted) << "path " << path << (full.ok() ? " admitted as " + *full : "");
        if (!full.ok()) {
            EXPECT_EQ(full.error().kind, ErrorKind::refusal) << path;
            continue;
        }
        ++admitted_count;
        std::string expected = (*model)[0] + sep;
        for (std::size_t k = 1; k < model->size(); ++k) expected += (k > 1 ? std::string(1, sep) : "") + (*model)[k];
        EXPECT_EQ(*full, expected) << "path " << path;
    }
    EXPECT_GT(admitted_count, 1000) << "the generator must reach inside the workspace often";
}

// The deep workspaces exercise the bounds. Their first folder is Users or home, so the forbidden
// names come into play just for the two root workspaces.
INSTANTIATE_TEST_SUITE_P(Workspaces, SafePathPropertyTest,
                         testing::Values(PropertyCase{WIN, {"C:", "Users", "me", "ws"}}, PropertyCase{WIN, {"C:"}},
                                         PropertyCase{POSIX, {"", "home", "me", "ws"}}, PropertyCase{POSIX, {""}}));

// Listing uses the real file system.
class SafeListTest : public testing::Test {
protected:
    void SetUp() override {
        // The workspace is a subfolder, so tests can place files and folders beside it that are
        // out of bounds yet still cleaned up with the temporary folder.
        ws = tmp.path() / "ws";
        fs::create_directory(ws);
        sandbox = *Sandbox::create(ws.string());
    }

    // Flattens a listing into "name:type:size " per entry, with a blank after the last one too, so
    // that a single comparison covers order, types and sizes. A failure becomes "error: " and its
    // message.
    std::string listing(const std::string& path = ".") {
        const auto entries = sandbox->safe_list(path);
        if (!entries) return "error: " + entries.error().message;
        std::string out;
        for (const auto& e : *entries) {
            out += e.get("name")->as_string() + ":" + e.get("type")->as_string() + ":" +
                   e.get("size")->integer_digits() + " ";
        }
        return out;
    }

    test_support::TempDir tmp;
    fs::path ws;
    std::shared_ptr<const Sandbox> sandbox;
};

// Links, names that are not UTF-8, POSIX error texts and permission bits.
using SafeListPosixTest = SafeListTest;

// Capitals come before the underscore and that before small letters (0x41, 0x5F, 0x62), so the
// names are not sorted by a locale or without case. Folders are listed with size 0.
TEST_F(SafeListTest, folders_first_then_names_by_code_point) {
    tmp.write("ws/b", "bb");
    tmp.write("ws/A", "a");
    tmp.write("ws/_x", "");
    tmp.write("ws/\xEF\xBD\xA1", "");      // U+FF61
    tmp.write("ws/\xF0\x9F\x98\x80", "");  // U+1F600: after U+FF61 by code point, before it in UTF-16
    fs::create_directory(ws / "z");
    fs::create_directory(ws / "Y");
    EXPECT_EQ(listing(), "Y:dir:0 z:dir:0 A:file:1 _x:file:0 b:file:2 \xEF\xBD\xA1:file:0 \xF0\x9F\x98\x80:file:0 ");
}

#ifndef _WIN32
// Type and size are those of the link's target, hence 5 for to_file, even though the targets lie
// outside the workspace. A missing target and a link to itself cannot be examined; they appear as
// empty files and do not fail the listing.
TEST_F(SafeListPosixTest, links_are_followed_and_broken_ones_list_as_empty_files) {
    tmp.write("target.txt", "12345");
    fs::create_directory(tmp.path() / "folder");
    fs::create_symlink(tmp.path() / "target.txt", ws / "to_file");
    fs::create_directory_symlink(tmp.path() / "folder", ws / "to_dir");
    fs::create_symlink(tmp.path() / "missing", ws / "broken");
    fs::create_symlink(ws / "loop", ws / "loop");
    EXPECT_EQ(listing(), "to_dir:dir:0 broken:file:0 loop:file:0 to_file:file:5 ");
}
#endif

#ifndef _WIN32
TEST_F(SafeListPosixTest, names_that_are_not_utf8_show_replacement_characters) {
    tmp.write("ws/bad\xFF\xFE.txt", "");
    // E4 B8 opens a three-byte sequence that the A cuts short. The two bytes together become one
    // replacement character and the A survives, whereas FF and FE above are replaced one by one.
    tmp.write("ws/\xE4\xB8\x41", "");
    // The expected text is split before the A because a hex escape takes in all the hex digits
    // that follow it.
    EXPECT_EQ(listing(),
              "bad\xEF\xBF\xBD\xEF\xBF\xBD.txt:file:0 \xEF\xBF\xBD"
              "A:file:0 ");
}
#endif

#ifndef _WIN32
// An operating system failure is wrapped with the full confined path and the system's text, and
// has the kind io. A refusal comes from the path check before the disk is touched and keeps its
// own message without that prefix.
TEST_F(SafeListPosixTest, failures_name_the_confined_path_and_refusals_pass_unchanged) {
    tmp.write("ws/file.txt", "x");
    EXPECT_EQ(listing("file.txt"), "error: 列出目录失败: " + (ws / "file.txt").string() + " - Not a directory");
    EXPECT_EQ(listing("missing"), "error: 列出目录失败: " + (ws / "missing").string() + " - No such file or directory");
    const auto refused = sandbox->safe_list("..");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::refusal);
    EXPECT_EQ(refused.error().message, out_of_bounds("..", tmp.str(), ws.string()));
    const auto io = sandbox->safe_list("file.txt");
    EXPECT_EQ(io.error().kind, ErrorKind::io);
}
#endif

#ifndef _WIN32
TEST_F(SafeListPosixTest, a_folder_the_user_may_not_read_or_search_fails_as_a_whole) {
    // nobody must reach the workspace, but neither read "closed" nor examine the entries of "opaque".
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    tmp.write("ws/closed/x", "");
    tmp.write("ws/opaque/y", "");
    // Others get no rights at all, so opening the folder for listing already fails and the message
    // names the folder.
    fs::permissions(ws / "closed", fs::perms::owner_all);
    // Read without execute lets nobody see the name y but not examine the entry. The message then
    // ends with the entry's path, and the listing fails instead of showing y as an empty file the
    // way a broken link is shown.
    fs::permissions(ws / "opaque", fs::perms::owner_all | fs::perms::others_read | fs::perms::group_read);
    // Root would pass these permission checks, so the listings run as another user. One string
    // comes back, so the two results are joined with a bar.
    const std::string result =
        test_support::run_unprivileged([&] { return listing("closed") + "|" + listing("opaque"); });
    EXPECT_EQ(result, "error: 列出目录失败: " + (ws / "closed").string() +
                          " - Permission denied|error: 列出目录失败: " + (ws / "opaque").string() +
                          " - Permission denied: " + (ws / "opaque" / "y").string());
}
#endif

}  // namespace
