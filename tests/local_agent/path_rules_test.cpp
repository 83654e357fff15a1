/*
 * Runs the path rules over tables of literal strings, one table per test. Each row carries its
 * flavour and every call receives it explicitly, so the Windows and POSIX rows both run whatever
 * the host is. The later tables, for containment, system folders and aliases, hand in full paths
 * already written with their flavour's separator, while the earlier ones cover how raw input is
 * brought into that form. The tests share no state and can run in any order.
 */
#include "local_agent/path_rules.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using local_agent::PathFlavour;
namespace rules = local_agent::path_rules;

namespace {

constexpr PathFlavour WIN = PathFlavour::windows;
constexpr PathFlavour POSIX = PathFlavour::posix;

struct TextCase {
    PathFlavour flavour;
    std::string input;
    std::string expected;
};

// Goes into failure messages because the same input can appear under both flavours with different
// answers, as "C:/x" does for is_absolute.
std::string name_of(PathFlavour f) {
    return f == WIN ? "windows" : "posix";
}

TEST(PathRulesTest, normalise_follows_the_flavour_rules) {
    // A ".." cancels the component before it and stops at a root, but a path without a root keeps
    // the surplus: in D:foo\..\..\x the first ".." removes foo and the second stays, giving
    // D:..\x. Server and share together form a root that ".." cannot remove. For POSIX a backslash
    // is an ordinary character, so a\b/.. is one name followed by its parent and gives ".".
    const std::vector<TextCase> cases = {
        {WIN, "C:/Users/me/ws/a/", R"(C:\Users\me\ws\a)"},
        {WIN, R"(C:\a\\\b)", R"(C:\a\b)"},
        {WIN, R"(C:\..\x)", R"(C:\x)"},
        {WIN, R"(C:\)", R"(C:\)"},
        {WIN, "C:/", R"(C:\)"},
        {WIN, "C:", "C:"},
        {WIN, R"(\\server\share\)", R"(\\server\share\)"},
        {WIN, R"(\\server\share)", R"(\\server\share)"},
        {WIN, "//server/share/x/../y", R"(\\server\share\y)"},
        {WIN, R"(\\server\share\..\..\x)", R"(\\server\share\x)"},
        {WIN, R"(\\server\share\\\x\\)", R"(\\server\share\x)"},
        {WIN, R"(\\?\UNC\server\share\x\..\y)", R"(\\?\UNC\server\share\y)"},
        {WIN, R"(\\.\C:\x\..\y)", R"(\\.\C:\y)"},
        {WIN, R"(a\..\..\x)", R"(..\x)"},
        {WIN, R"(D:foo\..\..\x)", R"(D:..\x)"},
        {WIN, R"(\x\..\..)", R"(\)"},
        {WIN, "a/./b/", R"(a\b)"},
        {WIN, R"(C:\a.\b \ c.. \Mixed Case)", R"(C:\a.\b \ c.. \Mixed Case)"},
        {WIN, R"(C:\...\x)", R"(C:\...\x)"},
        {WIN, "", "."},
        {WIN, ".", "."},
        {WIN, R"(a\..)", "."},
        {WIN, "\xC3\xA9:/x/../y", "\xC3\xA9:\\y"},
        {POSIX, "/a//b/./c/../", "/a/b"},
        {POSIX, "//x", "/x"},
        {POSIX, "/../x", "/x"},
        {POSIX, "/", "/"},
        {POSIX, "///", "/"},
        {POSIX, "a/../../b", "../b"},
        {POSIX, R"(a\b/..)", "."},
        {POSIX, R"(C:\x\..)", R"(C:\x\..)"},
        {POSIX, "", "."},
        {POSIX, "a/", "a"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(rules::normalise(c.input, c.flavour), c.expected) << name_of(c.flavour) << " " << c.input;
    }
}

TEST(PathRulesTest, is_absolute_needs_a_drive_and_separator_or_a_network_prefix) {
    struct Case {
        PathFlavour flavour;
        std::string path;
        bool absolute;
    };
    // On Windows half a root is not enough: \x lacks the drive and D:x lacks the separator, so
    // both still depend on a current folder.
    const std::vector<Case> cases = {
        {WIN, R"(C:\x)", true},    {WIN, "C:/x", true},   {WIN, R"(\\server\share\x)", true},
        {WIN, "//server/s", true}, {WIN, R"(\x)", false}, {WIN, "D:x", false},
        {WIN, "C:", false},        {WIN, "x", false},     {WIN, "", false},
        {POSIX, "/x", true},       {POSIX, "x", false},   {POSIX, R"(\x)", false},
        {POSIX, "C:/x", false},    {POSIX, "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rules::is_absolute(c.path, c.flavour), c.absolute) << name_of(c.flavour) << " " << c.path;
    }
}

TEST(PathRulesTest, join_and_make_absolute_resolve_like_the_platform) {
    struct Case {
        PathFlavour flavour;
        std::string base;
        std::string path;
        std::string joined;
        std::string absolute;  // make_absolute with base as the current folder
    };
    const std::string ws = R"(C:\Users\me\ws)";
    // Only the D:foo row gives two different results: join leaves it relative to drive D, while
    // make_absolute has to produce a root and gives D:\foo. With C:foo or c:foo the drive matches
    // the base regardless of case, so foo lands under the base. Four ".." against the three
    // folders of C:\Users\me\ws stop at C:\.
    const std::vector<Case> cases = {
        {WIN, ws, "", ws, ws},
        {WIN, ws, "a/b/..", ws + R"(\a)", ws + R"(\a)"},
        {WIN, ws, R"(\foo)", R"(C:\foo)", R"(C:\foo)"},
        {WIN, ws, "D:foo", "D:foo", R"(D:\foo)"},
        {WIN, ws, "C:foo", ws + R"(\foo)", ws + R"(\foo)"},
        {WIN, ws, "c:foo", ws + R"(\foo)", ws + R"(\foo)"},
        {WIN, ws, R"(..\..\..\..)", R"(C:\)", R"(C:\)"},
        {WIN, ws, R"(E:\x\..\y)", R"(E:\y)", R"(E:\y)"},
        {WIN, R"(\\srv\share\ws)", R"(\x)", R"(\\srv\share\x)", R"(\\srv\share\x)"},
        {WIN, R"(\\srv\share\ws)", "..", R"(\\srv\share\)", R"(\\srv\share\)"},
        {WIN, R"(C:\)", "x", R"(C:\x)", R"(C:\x)"},
        {POSIX, "/home/me", "ws", "/home/me/ws", "/home/me/ws"},
        {POSIX, "/home/me", "../../..", "/", "/"},
        {POSIX, "/home/me", "/x/", "/x", "/x"},
        {POSIX, "/", "x", "/x", "/x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rules::join(c.base, c.path, c.flavour), c.joined) << c.base << " + " << c.path;
        // The argument order is reversed between the two functions: join takes the base first,
        // make_absolute takes the path first.
        EXPECT_EQ(rules::make_absolute(c.path, c.base, c.flavour), c.absolute) << c.base << " + " << c.path;
    }
}

TEST(PathRulesTest, is_within_admits_the_workspace_and_below_without_doubling_a_root_separator) {
    struct Case {
        PathFlavour flavour;
        std::string workspace;
        std::string full;
        bool within;
    };
    const std::vector<Case> cases = {
        {WIN, R"(C:\ws)", R"(C:\ws)", true},
        {WIN, R"(C:\ws)", R"(C:\ws\a)", true},
        {WIN, R"(C:\ws)", R"(C:\wsx)", false},
        {WIN, R"(C:\ws)", R"(c:\ws\a)", false},
        {WIN, R"(C:\)", R"(C:\a)", true},
        {WIN, R"(C:\)", R"(D:\a)", false},
        {WIN, R"(\\srv\share\)", R"(\\srv\share\a\b)", true},
        {WIN, R"(\\srv\share\)", R"(\\srv\share2\a)", false},
        {POSIX, "/", "/etc", true},
        {POSIX, "/home/ws", "/home/ws/a", true},
        {POSIX, "/home/ws", "/home/wsx", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rules::is_within(c.full, c.workspace, c.flavour), c.within) << c.workspace << " / " << c.full;
    }
}

TEST(PathRulesTest, is_forbidden_matches_system_folders) {
    struct Case {
        PathFlavour flavour;
        std::string full;
        bool forbidden;
    };
    // Windows rows match the start of the first folder on any drive, ignoring case and white
    // space, so WindowsApps is caught but C:\Users\Windows is not. POSIX rows need the whole first
    // component in exact case, so /etcetera passes. The U+3000 literal is split in two because the
    // F of Files would otherwise be read as part of the hex escape.
    const std::vector<Case> cases = {
        {WIN, R"(D:\Windows)", true},
        {WIN, R"(C:\WindowsApps)", true},
        {WIN, R"(C:\windows.old\x)", true},
        {WIN, R"(C:\Program Files)", true},
        {WIN, R"(C:\Program Files (x86)\x)", true},
        {WIN, R"(C:\ProgramFiles)", true},
        {WIN, "C:\\Program \t Files", true},
        {WIN,
         "C:\\Program\xE3\x80\x80"
         "Files",
         true},  // U+3000 is white space too
        {WIN, R"(C:\ProgramData)", true},
        {WIN, R"(E:\programdata2)", true},
        {WIN, R"(C:\Users\Windows)", false},
        {WIN, R"(C:\Progra Files)", false},
        {WIN, R"(\\srv\share\Windows)", false},
        {WIN, "C:\\Win\xFF", false},
        {POSIX, "/etc", true},
        {POSIX, "/etc/passwd", true},
        {POSIX, "/usr/lib", true},
        {POSIX, "/lib64/x", true},
        {POSIX, "/System", true},
        {POSIX, "/system", false},
        {POSIX, "/etcetera", false},
        {POSIX, "/home/etc", false},
        {POSIX, "/", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rules::is_forbidden(c.full, c.flavour), c.forbidden) << name_of(c.flavour) << " " << c.full;
    }
}

TEST(PathRulesTest, has_win32_alias_finds_names_win32_rewrites_out_of_the_checked_path) {
    struct Case {
        PathFlavour flavour;
        std::string full;
        bool alias;
    };
    // Two patterns count. A component of only dots and spaces, other than a plain "..", is an
    // alias at any depth. A tilde followed by a letter or digit counts only in the first folder
    // below the drive, so C:\PROGRA~1\x is reported while C:\x~- and C:\Users\PROGRA~1 are not.
    const std::vector<Case> cases = {
        {WIN, R"(C:\ws\.. \secret)", true},  // Win32 drops the space: the parent
        {WIN, R"(C:\ws\. .\x)", true},
        {WIN, R"(C:\ws\...\x)", true},
        {WIN, R"(C:\ws\ \x)", true},
        {WIN, R"(C:\ws\..)", false},     // normalised paths hold no real ".." anyway
        {WIN, R"(C:\ws\a.\b )", false},  // renamed within its own folder only
        {WIN, R"(C:\ws\.env)", false},
        {WIN, R"(C:\ws\ .x)", false},
        {WIN, R"(C:\PROGRA~1\x)", true},
        {WIN, R"(C:\prog~fbu)", true},
        {WIN, R"(D:\~x)", true},
        {WIN, R"(C:\x~)", false},
        {WIN, R"(C:\x~-)", false},
        {WIN, R"(C:\Users\PROGRA~1)", false},  // short names alias entries of their own folder
        {WIN, R"(\\srv\share\.. \x)", true},
        {WIN, R"(C:\ws\a\.. )", true},
        {POSIX, "/ws/.. /x", false},
        {POSIX, "/PROGRA~1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rules::has_win32_alias(c.full, c.flavour), c.alias) << name_of(c.flavour) << " " << c.full;
    }
}

}  // namespace
