#include "local_agent/search.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "local_agent/file_operations.h"
#include "local_agent/sandbox.h"
#include "support/test_support.h"
#ifndef _WIN32
#include "support/unprivileged.h"
#endif

namespace fs = std::filesystem;
using local_agent::ErrorKind;
using local_agent::search_tree;
using local_agent::json::Value;
using test_support::TempDir;

namespace {

// A plain copy of one JSON record. The comparison lets whole vectors be checked at once, and the
// stream operator makes a mismatch readable.
struct Hit {
    std::string file;
    long long line = 0;
    std::string content;
    friend bool operator==(const Hit&, const Hit&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Hit& h) {
        return os << h.file << ':' << h.line << ':' << h.content;
    }
};

// Also pins the shape of every record: three members in the order file, line, content. The checks
// are EXPECT because the ASSERT macros return without a value and so do not compile in a function
// that returns one.
std::vector<Hit> to_hits(const local_agent::json::Value& value) {
    std::vector<Hit> hits;
    for (const auto& record : value.as_array()) {
        const auto& members = record.as_object().members();
        EXPECT_EQ(members.size(), 3u);
        EXPECT_EQ(members[0].first, "file");
        EXPECT_EQ(members[1].first, "line");
        EXPECT_EQ(members[2].first, "content");
        hits.push_back(
            {record.get("file")->as_string(), *record.get("line")->as_int64(), record.get("content")->as_string()});
    }
    return hits;
}

// For searches that are meant to succeed. A failure is recorded against the running test and gives
// an empty list, so the caller's comparison can still run.
std::vector<Hit> search(const fs::path& root, const std::string& pattern) {
    auto result = search_tree(root.string(), pattern);
    EXPECT_TRUE(result.ok()) << result.error().message;
    if (!result.ok()) return {};
    return to_hits(*result);
}

// The set drops the order, which depends on the file system, and folds several hits in one file
// into a single name.
std::set<std::string> files_of(const std::vector<Hit>& hits) {
    std::set<std::string> files;
    for (const Hit& h : hits) files.insert(h.file);
    return files;
}

// Takes a string as its unit, because a character such as é is several bytes and the std::string
// fill constructor repeats a single char.
std::string repeat(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// --- Through the sandbox -----------------------------------------------------

class SearchFiles : public ::testing::Test {
protected:
    // One file at the top and one two folders down make a search of the workspace and a search of
    // src give different relative names. A failed ASSERT here keeps the test body from running
    // with a null sandbox.
    void SetUp() override {
        dir.write("top.txt", "needle\n");
        dir.write("src/a/b.cs", "needle\n");
        auto created = local_agent::Sandbox::create(dir.str());
        ASSERT_TRUE(created.ok()) << created.error().message;
        sandbox = *created;
    }

    TempDir dir;
    std::shared_ptr<const local_agent::Sandbox> sandbox;
};

TEST_F(SearchFiles, file_paths_are_relative_to_the_search_root) {
    const std::set<std::string> whole = {"top.txt", "src/a/b.cs"};
    const std::set<std::string> src = {"a/b.cs"};
    // A null and an empty path both mean the workspace itself. A trailing slash or an absolute
    // path to the same folder must not change the names, which start below the folder searched:
    // src/a/b.cs becomes a/b.cs.
    const std::vector<std::pair<Value, std::set<std::string>>> cases = {
        {Value("."), whole}, {Value(""), whole},   {Value(), whole},
        {Value("src"), src}, {Value("src/"), src}, {Value(dir.str() + "/src"), src},
    };
    for (const auto& [path, expected] : cases) {
        // The files hold the word in small letters, so this also shows that matching ignores case.
        auto result = local_agent::search_files(*sandbox, Value("NEEDLE"), path);
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_EQ(files_of(to_hits(*result)), expected);
    }
    // The operations object hands both arguments on unchanged.
    auto result = local_agent::FileOperations(sandbox).search_files(Value("needle"), Value("src"));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(files_of(to_hits(*result)), src);
}

// Several rows are wrong in two ways, and the kind tells which check came first. "(" with an array
// as path fails on the argument type, "(" with ../elsewhere on the sandbox. "(" with a missing
// folder gets as far as the pattern, since a missing folder is not an error in itself.
TEST_F(SearchFiles, failures_are_checked_in_order_arguments_sandbox_pattern) {
    struct Case {
        Value pattern;
        Value path;
        ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {Value(), Value("."), ErrorKind::invalid_argument},
        {Value(5), Value("."), ErrorKind::invalid_argument},
        {Value(true), Value("."), ErrorKind::invalid_argument},
        {Value("x"), Value(5), ErrorKind::invalid_argument},
        {Value("("), Value(local_agent::json::Array{}), ErrorKind::invalid_argument},
        {Value("x"), Value(".."), ErrorKind::refusal},
        {Value("("), Value("../elsewhere"), ErrorKind::refusal},
        {Value("("), Value("missing"), ErrorKind::invalid_value},
    };
    for (const Case& c : cases) {
        auto result = local_agent::search_files(*sandbox, c.pattern, c.path);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
    }
}

// --- Which files and folders are searched ----------------------------------

TEST(SearchWalk, text_filter_decides_by_extension_or_whole_name) {
    struct Case {
        const char* name;
        bool searched;
    };
    // The extension begins at the last dot, but leading dots do not start one: prod.env and a..txt
    // are searched, .env and ..txt are not. Extensions ignore case, as FOO.CS shows. Whole names
    // such as README, Makefile or .gitignore need the exact spelling, and Makefile.am is judged by
    // its extension.
    const std::vector<Case> cases = {
        {".env", false},       {"prod.env", true},  {"README", true},        {"readme", false},
        {"README.md", true},   {"FOO.CS", true},    {"Makefile.am", false},  {"Makefile", true},
        {".gitignore", true},  {"..x", false},      {"..txt", false},        {"a..txt", true},
        {"x.txt.bak", false},  {"noext", false},    {"Dockerfile", true},    {"dockerfile", false},
        {"a.ps1", true},       {"a.Compute", true}, {"a.png", false},        {".editorconfig", true},
        {"LICENSE.txt", true}, {"a.", false},       {"tsconfig.JSON", true},
    };
    TempDir dir;
    std::set<std::string> expected;
    for (const Case& c : cases) {
        // Every file holds a match, so a name missing from the result means that the file was not
        // searched.
        dir.write(c.name, "needle\n");
        if (c.searched) expected.insert(c.name);
    }
    EXPECT_EQ(files_of(search(dir.path(), "needle")), expected);
}

TEST(SearchWalk, pruned_folder_names_are_exact_and_case_sensitive) {
    struct Case {
        const char* folder;
        bool searched;
    };
    // The spellings are taken literally: Temp is pruned and temp is not, while both Obj and obj
    // are.
    std::vector<Case> cases = {
        {".git", false},
        {"node_modules", false},
        {"__pycache__", false},
        {"Library", false},
        {"temp", true},
        {"Obj", false},
        {"build", true},
        {"Logs", false},
        {".vs", false},
        {"bin", false},
        {"packages", true},
        {"src", true},
        // Pruned below the root at any depth, and everything under it.
        {"src/node_modules", false},
        {"src/deep/bin/x", false},
    };
#ifndef _WIN32
    // Other spellings of the same names: two folders only where case matters.
    cases.insert(cases.end(), {{"Temp", false},
                               {"Build", false},
                               {"logs", true},
                               {"library", true},
                               {"Packages", false},
                               {"obj", false},
                               {"Bin", true},
                               {"OBJ", true}});
#endif
    TempDir dir;
    std::set<std::string> expected;
    for (const Case& c : cases) {
        // The file name passes the text filter in every folder, so the folder alone decides
        // whether the match is found.
        const std::string file = std::string(c.folder) + "/a.txt";
        dir.write(file, "needle\n");
        if (c.searched) expected.insert(file);
    }
    EXPECT_EQ(files_of(search(dir.path(), "needle")), expected);
}

// Pruning looks at folders met during the walk, not at the root the caller chose. A node_modules
// nested further down is still skipped, so inner.js does not appear.
TEST(SearchWalk, root_named_like_a_pruned_folder_is_searched) {
    TempDir dir;
    dir.write("node_modules/pkg/index.js", "needle\n");
    dir.write("node_modules/pkg/node_modules/inner.js", "needle\n");
    dir.write("obj/a.txt", "needle\n");
    const std::set<std::string> expected = {"pkg/index.js"};
    EXPECT_EQ(files_of(search(dir.path() / "node_modules", "needle")), expected);
    EXPECT_EQ(files_of(search(dir.path() / "obj", "needle")), std::set<std::string>{"a.txt"});
}

TEST(SearchWalk, root_that_is_a_file_or_missing_gives_no_records) {
    TempDir dir;
    const fs::path file = dir.write("a.txt", "needle\n");
    std::vector<fs::path> roots = {file, dir.path() / "missing", dir.path() / "a.txt/below"};
#ifndef _WIN32
    roots.push_back(dir.path() / "fifo");
    ASSERT_EQ(::mkfifo(roots.back().c_str(), 0644), 0);
#endif
    for (const fs::path& root : roots) {
        auto result = search_tree(root.string(), "needle");
        ASSERT_TRUE(result.ok()) << root << ": " << result.error().message;
        EXPECT_TRUE(result->as_array().empty()) << root;
    }
}

#ifndef _WIN32
TEST(SearchWalkPosix, folder_links_are_not_entered_but_file_links_are_read) {
    TempDir dir;
    dir.write("real/a.txt", "needle\n");
    dir.write("outside/b.txt", "needle\n");
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "real/linked_dir");
    fs::create_symlink(dir.path() / "outside/b.txt", dir.path() / "real/linked.txt");
    fs::create_symlink(dir.path() / "nowhere.txt", dir.path() / "real/broken.txt");
    const std::set<std::string> expected = {"a.txt", "linked.txt"};
    EXPECT_EQ(files_of(search(dir.path() / "real", "needle")), expected);

    // The root itself may be a link to a folder.
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "root_link");
    EXPECT_EQ(files_of(search(dir.path() / "root_link", "needle")), expected);
}
#endif

#ifndef _WIN32
TEST(SearchWalkPosix, fifo_with_a_text_name_is_passed_over_without_blocking) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.txt").c_str(), 0644), 0);
    dir.write("after.txt", "needle\n");
    EXPECT_EQ(files_of(search(dir.path(), "needle")), std::set<std::string>{"after.txt"});
}
#endif

#ifndef _WIN32
// Permission failures need a user that root's privileges do not cover, so the
// search runs in a child switched to nobody and sends its records back.
TEST(SearchWalkPosix, unreadable_files_and_unlistable_folders_leave_no_trace) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    dir.write("a/open.txt", "needle\n");
    dir.write("a/secret.txt", "needle\n");
    dir.write("a/closed/inner.txt", "needle\n");
    dir.write("a/closed_exec_only/inner.txt", "needle\n");
    dir.write("b/later.txt", "needle\n");
    ::chmod((dir.path() / "a/secret.txt").c_str(), 0);
    ::chmod((dir.path() / "a/closed").c_str(), 0);
    ::chmod((dir.path() / "a/closed_exec_only").c_str(), 0311);

    const std::string out = test_support::run_unprivileged([&] {
        auto result = search_tree(dir.str(), "needle");
        std::string files = result.ok() ? "" : "error: " + result.error().message + "\n";
        if (result.ok()) {
            for (const auto& record : result->as_array()) files += record.get("file")->as_string() + "\n";
        }
        return files;
    });
    std::set<std::string> found;
    std::size_t start = 0;
    for (std::size_t lf; (lf = out.find('\n', start)) != std::string::npos; start = lf + 1) {
        found.insert(out.substr(start, lf - start));
    }
    const std::set<std::string> expected = {"a/open.txt", "b/later.txt"};
    EXPECT_EQ(found, expected);
}
#endif

#ifndef _WIN32
// --- Threads: the same answer as one reader ------------------------------------

// A random tree of what a workspace holds: text and other files, pruned and
// searched folders, links to files and folders and nowhere, unreadable files
// and folders, GBK bytes, CR LF, long lines, and files with many matches.
void random_tree(const fs::path& folder, std::mt19937& rng, int depth, bool& made_huge_line) {
    fs::create_directories(folder);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const std::vector<std::string> names = {"a.txt", "B.CS",  "c.json", "README", "Makefile", "x.bin",
                                            ".env",  "p.env", "n.md",   "readme", "m.MD"};
    const int files = pick(7);
    for (int i = 0; i < files; ++i) {
        std::string name = names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))];
        if (name != "README" && name != "Makefile" && name != ".env" && name != "readme") {
            name = std::to_string(i) + name;
        }
        std::string body;
        switch (pick(6)) {
            case 0:  // many matches
                for (int l = pick(80); l > 0; --l) body += "  needle " + std::to_string(l) + "\t\n";
                break;
            case 1:  // GBK
                body = "\xC4\xE3\xBA\xC3 needle\r\n\xD6\xD0\xCE\xC4\r\nplain\r\n";
                break;
            case 2:  // a long line, the match at its end
                body = "head\n" + std::string(300000 + static_cast<std::size_t>(pick(1000)), 'w') + " needle\nend\n";
                break;
            case 3:
                if (!made_huge_line) {  // past the 16 MiB a line is matched on
                    made_huge_line = true;
                    body = "needle first\n" + std::string(17u << 20, 'h') + "needle\nneedle last\n";
                    break;
                }
                [[fallthrough]];
            default:
                for (int l = pick(12); l > 0; --l) body += (pick(4) == 0 ? "has needle\n" : "nothing here\n");
        }
        std::ofstream(folder / name, std::ios::binary) << body;
        if (pick(9) == 0) ::chmod((folder / name).c_str(), 0);
    }
    if (pick(3) == 0) fs::create_symlink(folder / "0a.txt", folder / "link_to_file.txt");  // maybe broken
    if (pick(4) == 0) fs::create_directory_symlink(folder.parent_path(), folder / "link_to_dir");
    if (depth >= 3) return;
    const std::vector<std::string> folders = {"src", "obj", "build", "node_modules", "lib", "Temp", "docs"};
    for (int i = pick(4); i > 0; --i) {
        const fs::path sub = folder / (folders[static_cast<std::size_t>(pick(7))] + std::to_string(i));
        random_tree(sub, rng, depth + 1, made_huge_line);
        if (pick(10) == 0) ::chmod(sub.c_str(), 0);
    }
    if (pick(3) == 0) random_tree(folder / "obj", rng, depth + 1, made_huge_line);
}

TEST(SearchThreads, answers_equal_the_sequential_ones_on_random_trees) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    bool made_huge_line = false;
    constexpr int TREES = 6;
    for (int seed = 0; seed < TREES; ++seed) {
        std::mt19937 rng(static_cast<unsigned>(seed));
        random_tree(dir.path() / std::to_string(seed), rng, 0, made_huge_line);
    }
    ASSERT_TRUE(made_huge_line);
    const std::vector<std::string> patterns = {"needle", "", "(?:needle|你好)\\s*$", "zz_not_there", "^needle"};
    // Unreadable files only stay unreadable for a user without root's privileges.
    const std::string out = test_support::run_unprivileged([&] {
        std::string lines;
        for (int seed = 0; seed < TREES; ++seed) {
            for (std::size_t p = 0; p < patterns.size(); ++p) {
                // 0: one thread matching each line alone, the reference.
                for (unsigned threads : {0U, 1U, 2U, 3U, 8U}) {
                    local_agent::SearchOptions options;
                    options.threads = std::max(threads, 1U);
                    options.line_by_line = threads == 0;
                    auto result = search_tree((dir.path() / std::to_string(seed)).string(), patterns[p], options);
                    const std::string answer =
                        result.ok() ? *local_agent::json::write_ascii(*result) : "error " + result.error().message;
                    lines += std::to_string(seed) + " " + std::to_string(p) + " " + std::to_string(threads) + " " +
                             std::to_string(result.ok() ? result->as_array().size() : 0) + " " + answer + "\n";
                }
            }
        }
        return lines;
    });
    std::map<std::string, std::string> sequential;
    std::set<std::size_t> counts;
    std::istringstream in(out);
    int compared = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string seed, pattern, threads;
        std::size_t count = 0;
        fields >> seed >> pattern >> threads >> count;
        std::string answer;
        std::getline(fields, answer);
        const std::string key = seed + " /" + patterns[std::stoul(pattern)] + "/";
        if (threads == "0") {
            sequential[key] = answer;
            counts.insert(count);
            continue;
        }
        EXPECT_EQ(answer, sequential[key]) << key << " on " << threads << " threads";
        ++compared;
    }
    EXPECT_EQ(compared, TREES * static_cast<int>(patterns.size()) * 4);
    // The trees give full answers and short ones.
    EXPECT_TRUE(counts.count(100) == 1 && *counts.begin() < 100);
}
#endif

// --- Lines and their records -----------------------------------------------

struct LineCase {
    const char* name;
    std::string bytes;
    std::string pattern;
    std::vector<std::pair<long long, std::string>> expected;  // line, content
    friend std::ostream& operator<<(std::ostream& os, const LineCase& c) { return os << c.name; }
};

class SearchLines : public ::testing::TestWithParam<LineCase> {};

// Compares the complete list, so an extra record, a missing one or a wrong line number fails as
// well as wrong content.
TEST_P(SearchLines, reports_matching_lines_with_trimmed_content) {
    TempDir dir;
    dir.write("f.txt", GetParam().bytes);
    std::vector<Hit> expected;
    for (const auto& [line, content] : GetParam().expected) expected.push_back({"f.txt", line, content});
    EXPECT_EQ(search(dir.path(), GetParam().pattern), expected);
}

// One short of the 200-character limit, so whatever follows it is the last character that fits.
const std::string A199 = std::string(199, 'a');

// The empty pattern matches every line, which leaves trimming and cutting as the thing tested.
// Trimming comes first: ten blanks before 250 digits still give 200 digits. The limit counts
// characters, not bytes, so 200 CJK characters stay, and the emoji in place 200 stays whole.
// Blanks that the cut leaves at the end are not trimmed again, hence 150 letters and 50 blanks.
// U+200B, U+180E and the byte order mark are not white space. Invalid bytes are replaced before
// matching, so a pattern can find U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Content, SearchLines,
    ::testing::Values(
        LineCase{"spaces_and_tabs", " \t foo bar\t  \n", "", {{1, "foo bar"}}},
        LineCase{"unicode_spaces", "\u3000\u00a0\u2003\u1680\u0085foo\u205f\u202f\u2028\u2029\u200a", "", {{1, "foo"}}},
        LineCase{"control_separators", "\x1c\x1d\x1e\x1f\x0b\x0c foo \x0b\x1f", "", {{1, "foo"}}},
        LineCase{"not_white_space", "\u200bfoo\u180e", "", {{1, "\u200bfoo\u180e"}}},
        LineCase{"byte_order_mark_stays", "\xEF\xBB\xBF foo", "", {{1, "\uFEFF foo"}}},
        LineCase{"cut_to_200", std::string(300, 'x'), "", {{1, std::string(200, 'x')}}},
        LineCase{
            "cut_after_trim", std::string(10, ' ') + repeat("0123456789", 25), "", {{1, repeat("0123456789", 20)}}},
        LineCase{"emoji_at_cut", A199 + "\U0001F600bc", "", {{1, A199 + "\U0001F600"}}},
        LineCase{"cjk_cut", repeat("中", 250), "", {{1, repeat("中", 200)}}},
        LineCase{"white_space_inside_cut_stays",
                 std::string(150, 'a') + std::string(100, ' ') + "b",
                 "",
                 {{1, std::string(150, 'a') + std::string(50, ' ')}}},
        LineCase{"invalid_bytes_replaced",
                 "a\xff\xfe"
                 "b\xe4\xb8!",
                 "",
                 {{1, "a\uFFFD\uFFFDb\uFFFD!"}}},
        LineCase{"replacement_is_matchable", "ok\nbad\x80\n", "\\x{FFFD}", {{2, "bad\uFFFD"}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    LineEnds, SearchLines,
    ::testing::Values(LineCase{"crlf_like_lf", "a1\r\nb2\r\na3\r\n", "a|\\r", {{1, "a1"}, {3, "a3"}}},
                      LineCase{"lone_cr_ends_a_line", "a1\rb2\ra3", "a", {{1, "a1"}, {3, "a3"}}},
                      LineCase{"cr_runs", "a\r\r\nb\n\ra", "a|^$", {{1, "a"}, {2, ""}, {4, ""}, {5, "a"}}},
                      LineCase{"form_feed_and_others_do_not_end_lines",
                               "x\fy\vz\u0085w\u2028v\u2029u\x1ct\nx2",
                               "x",
                               {{1, "x\fy\vz\u0085w\u2028v\u2029u\x1ct"}, {2, "x2"}}},
                      LineCase{"empty_file", "", "", {}},
                      LineCase{"last_line_without_lf", "a\nb", "", {{1, "a"}, {2, "b"}}},
                      LineCase{"no_empty_line_after_final_lf", "a\n", "", {{1, "a"}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A line is matched together with its LF when it has one, so \n finds "a" but not the last line
// "b", and a\s finds "a" but not "ab". Nothing matches across two lines. Case folding covers
// Unicode but maps one character to one: the Kelvin sign matches k, while ß does not match SS. The
// row with (*NO_JIT) must give the same answer from the interpreter as compiled patterns do.
INSTANTIATE_TEST_SUITE_P(
    Patterns, SearchLines,
    ::testing::Values(LineCase{"dollar_before_optional_lf", "foo\nfoo bar\nfoo", "foo$", {{1, "foo"}, {3, "foo"}}},
                      LineCase{"lf_belongs_to_the_line", "a\nb", "\\n", {{1, "a"}}},
                      LineCase{"space_class_matches_lf", "a\nab", "a\\s", {{1, "a"}}},
                      LineCase{"caret_only_at_line_start", "ab\nba\n", "^b", {{2, "ba"}}},
                      LineCase{"no_match_across_lines", "a\nb\n", "a\\nb", {}},
                      LineCase{"kelvin_sign_matches_k", "\u212A\nx\n", "k", {{1, "\u212A"}}},
                      LineCase{"no_multi_character_folding", "straße\nSTRASSE\n", "STRASSE", {{2, "STRASSE"}}},
                      LineCase{"sharp_s_folds_to_capital_sharp_s", "\u1E9E\n", "ß", {{1, "\u1E9E"}}},
                      LineCase{"non_ascii_letters_fold", "ÉCOLE\n", "école", {{1, "ÉCOLE"}}},
                      LineCase{"word_class_is_unicode", "中文\n", "^\\w+$", {{1, "中文"}}},
                      LineCase{"interpreter_when_jit_is_refused", "a\nneedle\n", "(*NO_JIT)NEEDLE$", {{2, "needle"}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Reads arrive in chunks: multi-byte sequences, CR LF pairs and lines that
// straddle a chunk boundary must read as if the file came whole. The lines are
// 11 bytes long, so reads of any power-of-two size meet every offset inside
// them: each split of the three sequences and of CR LF.
TEST(SearchReads, chunk_boundaries_do_not_change_lines_or_text) {
    const long long short_lines = 300000;
    // Each line is 2 + 3 + 4 bytes of text and 2 for CR LF, which makes the 11.
    std::string bytes = repeat("é中\U0001F600\r\n", short_lines);
    bytes += repeat("é", 300 * 1024) + "END\r\n";  // longer than one read
    bytes += "tail\xe4\xb8";                       // a cut sequence at end of file
    TempDir dir;
    dir.write("f.txt", bytes);
    // A CR left over, a CR LF read as two line ends, or a sequence decoded in
    // two halves would each add a record or shift the line numbers.
    const std::vector<Hit> expected = {
        {"f.txt", short_lines + 1, repeat("é", 200)},
        {"f.txt", short_lines + 2, "tail\uFFFD"},
    };
    // No alternative fits a short line that was read correctly, so 300000 lines yield no record.
    // END lies far behind the 200 characters shown, which proves that the whole line is matched
    // and just the content is cut.
    EXPECT_EQ(search(dir.path(), "\\r|\\x{FFFD}|END|^\\n"), expected);
}

// A line longer than 16 MiB is matched on its first 16 MiB only, so memory stays
// bounded whatever the file holds; the lines after it are searched as usual.
TEST(SearchReads, an_overlong_line_is_matched_on_its_first_16_mib) {
    constexpr std::size_t LIMIT = std::size_t{16} << 20;
    // An "é" straddles the limit: the cut backs off to the character before it.
    std::string bytes = "needle " + repeat("é", LIMIT / 2 - 2);
    // The text so far is 7 + 2 * (LIMIT / 2 - 2) = LIMIT + 3 bytes, so "inside" starts just past
    // the limit and "beyond" another 16 MiB later. The lone CR must still be recognised as the
    // line's end in the part that is not matched.
    bytes += "inside" + std::string(LIMIT, 'x') + "beyond\r";
    bytes += "second beyond\n";
    TempDir dir;
    dir.write("f.txt", bytes);
    // "needle " is 7 characters, which leaves room for 193 of the 200.
    const std::vector<Hit> expected_needle = {{"f.txt", 1, "needle " + repeat("é", 193)}};
    EXPECT_EQ(search(dir.path(), "needle"), expected_needle);
    EXPECT_EQ(search(dir.path(), "inside"), std::vector<Hit>{});
    // The second line is found and numbered 2, so skipping the rest of the overlong line neither
    // loses nor adds a line.
    const std::vector<Hit> expected_beyond = {{"f.txt", 2, "second beyond"}};
    EXPECT_EQ(search(dir.path(), "beyond"), expected_beyond);
}

// --- Runs of lines matched at once ---------------------------------------------

// Lines ending every way, a hit straddling the first read (128 KiB) and a CR
// LF split by the second, an invalid line among valid ones, long gaps between
// hits, a line that ends in "a" before one that starts with "b" (for patterns
// that could match across the LF), lines that run out of steps, and a last
// line without LF.
std::string run_fixture() {
    std::string bytes = "a\nb needle\r\n\r\nneedle\rxa\nbx\n";
    bytes += "bad \x80\xff needle \xe4\xb8\n";
    bytes += repeat("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!y\n", 3);
    const auto pad_to = [&](std::size_t size) {
        for (int n = 0; bytes.size() + 40 < size; ++n) bytes += "filler line " + std::to_string(n) + "\n";
        bytes += std::string(size - bytes.size() - 1, 'f') + "\n";
    };
    pad_to((128u << 10) - 3);
    bytes += "needle at the edge\r\n";
    pad_to((256u << 10) - 9);  // the CR ends the second read
    bytes += "a needle\r\nb\n";
    for (int i = 0; i < 40; ++i) bytes += std::string(3000, 'g') + "\n";
    bytes += repeat("needle needle 123\n", 30);
    bytes += "edge (x) e. \u00e9\u4e2d 42\na\n\nb";
    bytes += "\nlast needle";
    return bytes;
}

struct RunCase {
    const char* pattern;
    bool runs;  // may be matched a run of lines at once
};

TEST(SearchRuns, answers_and_counts_equal_those_of_each_line_alone) {
    TempDir dir;
    dir.write("f.txt", run_fixture());
    const std::vector<RunCase> cases = {
        {"needle", true},
        {"", true},
        {"NEEDLE|zz", true},
        {"nee.le", true},
        {"\\bneedle\\b", true},
        {"(?:needle|edge)\\s", false},
        {"x*", true},
        {"[a-z]+\\d", true},
        {"\\w+ \\S+", true},
        {"\\p{L}+\\h\\N", true},
        {"[]n]eedle", true},
        {"e\\.|\\(", true},
        {"\\x{FFFD}", false},
        {"(?:a|a)*y", true},  // runs out of steps on the lines of "a"
        {"a\\s+b", false},
        {"a[^x]b", false},
        {"a\\Wb", false},
        {"a\\Db", false},
        {"a\\Hb", false},
        {"a\\nb", false},
        {"a\nb", false},
        {"(?s)a.b", false},
        {"(*CR)a.b", false},
        {"a(?=\\nb)", false},
        {"(?<=a\\n)b", false},
        {"^b", false},
        {"a$", false},
        {"\\Ab", false},
        {"(?m)a$", false},
        {"a\\Rb", false},
        {"a\\vb", false},
        {"a[\\s]b", false},
        {"a[[:space:]]b", false},
        {"a\\p{Cc}b", false},
        {"a\\P{L}b", false},
        {"a\\x0ab", false},
        {"a\\012b", false},
        {"a\\cJb", false},
        {"a\\N{U+000A}b", false},
        {"a\\X", false},
        {"(a)\\n?\\1", false},
    };
    for (const RunCase& c : cases) {
        std::string answers[2];
        local_agent::SearchStats stats[2];
        for (int each_line = 0; each_line < 2; ++each_line) {
            local_agent::SearchOptions options;
            options.threads = 1;
            options.line_by_line = each_line == 1;
            options.stats = &stats[each_line];
            auto result = search_tree(dir.str(), c.pattern, options);
            ASSERT_TRUE(result.ok()) << c.pattern << ": " << result.error().message;
            answers[each_line] = *local_agent::json::write_ascii(*result);
        }
        EXPECT_EQ(answers[0], answers[1]) << c.pattern;
        EXPECT_EQ(stats[0].lines_over_limit, stats[1].lines_over_limit) << c.pattern;
        EXPECT_EQ(stats[0].matched_runs, c.runs) << c.pattern;
        EXPECT_FALSE(stats[1].matched_runs);
    }
    // The fixture shows what it should: hits on the straddling and the last
    // line, and lines that run out of steps.
    const std::vector<Hit> hits = search(dir.path(), "edge$|last");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].content, "needle at the edge");
    EXPECT_EQ(hits[1].content, "last needle");
    local_agent::SearchStats stats;
    local_agent::SearchOptions options;
    options.stats = &stats;
    ASSERT_TRUE(search_tree(dir.str(), "(?:a|a)*y", options).ok());
    EXPECT_EQ(stats.lines_over_limit, 3u);
}

// --- Failures ----------------------------------------------------------------

TEST(SearchErrors, bad_pattern_fails_with_engine_text_even_with_nothing_to_search) {
    TempDir dir;
    // The missing folder shows that the pattern is compiled before the walk starts; otherwise that
    // search would succeed with no records. The error text is the engine's own, without a prefix.
    for (const fs::path& root : {dir.path(), dir.path() / "missing"}) {
        auto result = search_tree(root.string(), "(unclosed");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, "missing closing parenthesis");
    }
}

// --- The engine's limits and the time budget -----------------------------------

std::string hostile_groups() {
    std::string pattern = "(*NO_JIT)(*NO_START_OPT)(*NO_AUTO_POSSESS)";
    for (int i = 0; i < 100; ++i) pattern += "()";
    return pattern + "(?:a|b)*c";
}

struct LimitCase {
    const char* name;
    std::string pattern;
    std::string hostile_line;  // costs the engine more than a line may
    std::string found_line;    // a line the same pattern matches at once
    friend std::ostream& operator<<(std::ostream& os, const LimitCase& c) { return os << c.name; }
};

class SearchLimits : public ::testing::TestWithParam<std::tuple<LimitCase, unsigned>> {};

// A line the engine gives up on is no match and is counted; the lines
// around it, in the same file and in the next, are still searched.
TEST_P(SearchLimits, a_line_over_a_limit_is_counted_as_no_match) {
    const auto& [c, threads] = GetParam();
    TempDir dir;
    dir.write("a.txt", c.found_line + "\n" + c.hostile_line + "\n" + c.found_line + "\n");
    dir.write("b/c.txt", c.hostile_line + "\n" + c.found_line + "\n");
    local_agent::SearchStats stats;
    local_agent::SearchOptions options;
    options.threads = threads;
    options.stats = &stats;
    auto result = search_tree(dir.str(), c.pattern, options);
    ASSERT_TRUE(result.ok()) << result.error().message;
    const std::vector<std::pair<std::string, long long>> expected = {{"a.txt", 1}, {"a.txt", 3}, {"b/c.txt", 2}};
    std::vector<std::pair<std::string, long long>> found;
    for (const Hit& h : to_hits(*result)) found.emplace_back(h.file, h.line);
    EXPECT_EQ(found, expected);
    EXPECT_EQ(stats.lines_over_limit, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, SearchLimits,
    ::testing::Combine(
        ::testing::Values(LimitCase{"match_limit_backtracking", "^first|(a+)+$", std::string(40, 'a') + "b", "first"},
                          LimitCase{"match_limit_per_line_not_per_start", "(*NO_START_OPT)(?:a|a)*$x|^first",
                                    std::string(21, 'a'), "first"},
                          LimitCase{"heap_limit_of_the_interpreter", hostile_groups(), repeat("ab", 100000), "abc"}),
        ::testing::Values(1U, 4U)),
    [](const auto& param_info) {
        return std::string(std::get<0>(param_info.param).name) + "_threads_" +
               std::to_string(std::get<1>(param_info.param));
    });

#ifndef _WIN32
// The engine's own heap limit is some 20 GB: without one of ours this search
// takes gigabytes. Measured in a child, whose peak the parent reads.
TEST(SearchLimitsPosix, hostile_expression_on_a_long_line_stays_below_256_mib) {
    TempDir dir;
    dir.write("long.txt", repeat("ab", 500000) + "\n");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto result = search_tree(dir.str(), hostile_groups());
        ::_exit(result.ok() && result->as_array().empty() ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(usage.ru_maxrss, 256L * 1024) << "peak KiB";
}
#endif

TEST(SearchLimits, a_search_past_its_budget_fails_with_a_text_that_says_so) {
    TempDir dir;
    // Each line costs the engine its whole allowance: far longer in all than the budget.
    std::string lines;
    for (int i = 0; i < 5000; ++i) lines += std::string(21, 'a') + "\n";
    dir.write("slow.txt", "first\n" + lines);
    for (unsigned threads : {1U, 3U}) {
        local_agent::SearchOptions options;
        options.threads = threads;
        options.budget = std::chrono::milliseconds(1500);
        auto result = search_tree(dir.str(), "(*NO_START_OPT)(?:a|a)*$x|^first", options);
        ASSERT_FALSE(result.ok()) << threads;
        EXPECT_EQ(result.error().message, "搜索超时：已超过 1.5 秒的时间限制，搜索已停止");
    }
}

// The walk stops at the cap, so a line that would exhaust the engine is
// never tried once 100 records are held.
TEST(SearchErrors, lines_after_the_cap_are_not_matched) {
    TempDir dir;
    // The 100 x lines fill the cap. The next line holds no x, so trying it would run into the
    // match limit and fail the call; the same goes for the file in sub, which is visited after it.
    dir.write("a.txt", repeat("x\n", 100) + std::string(40, 'a') + "b\n");
    dir.write("sub/b.txt", std::string(40, 'a') + "b\n");
    auto result = search_tree(dir.str(), "x|(a+)+$");
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->as_array().size(), 100u);
}

// --- The cap and the walk order -----------------------------------------------

// An independent full walk: list each folder (file-system order), take its
// files, then its subfolders depth-first; every match of the whole tree.
void full_walk(const fs::path& folder, const std::string& relative,
               const std::function<bool(const std::string&)>& matches, std::vector<Hit>& out) {
    // The directory iterator returns files and folders mixed together. Collecting them apart puts
    // all of a folder's files ahead of its subfolders while each group keeps the order it was
    // listed in.
    std::vector<fs::directory_entry> files;
    std::vector<fs::directory_entry> folders;
    for (const auto& entry : fs::directory_iterator(folder)) {
        (entry.is_directory() ? folders : files).push_back(entry);
    }
    for (const auto& file : files) {
        std::ifstream in(file.path());
        std::string line;
        // std::getline splits at LF alone and the line is recorded as read. That equals the
        // search's records because the test's files are plain ASCII with LF ends, short lines and
        // no blanks at either end.
        for (long long number = 1; std::getline(in, line); ++number) {
            if (matches(line)) out.push_back({relative + file.path().filename().string(), number, line});
        }
    }
    for (const auto& sub : folders) {
        // The relative prefix is empty at the root and otherwise ends in a slash, so names can
        // simply be appended to it.
        full_walk(sub.path(), relative + sub.path().filename().string() + "/", matches, out);
    }
}

// The pattern goes to the search and the predicate to the full walk. The two must pick the same
// lines of the test's files, or the comparison means nothing.
struct CapCase {
    const char* name;
    std::string pattern;
    std::function<bool(const std::string&)> matches;
    friend std::ostream& operator<<(std::ostream& os, const CapCase& c) { return os << c.name; }
};

class SearchCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(SearchCap, first_hundred_records_equal_those_of_a_full_walk) {
    TempDir dir;
    // Folders and files created out of name order, so a sorted walk differs.
    std::string body;
    for (int line = 0; line < 12; ++line) body += (line % 3 == 0 ? "x HIT " : "plain ") + std::to_string(line) + "\n";
    dir.write("root.txt", body);
    for (int f = 0; f < 6; ++f) {
        // Multiplying by 5 modulo 6 gives the order 0, 5, 4, 3, 2, 1, and by 3 modulo 4 gives 0,
        // 3, 2, 1 for the names below: every number once, but not sorted.
        const std::string folder = "d" + std::to_string((f * 5) % 6);
        for (int g = 0; g < 4; ++g) {
            const std::string name = std::to_string((g * 3) % 4);
            dir.write(folder + "/e" + name + "/f.txt", body);
            dir.write(folder + "/top" + name + ".txt", body);
        }
    }
    std::vector<Hit> all;
    full_walk(dir.path(), "", GetParam().matches, all);
    // Guards the test itself, since a tree with few hits would not reach the cap. There are 1 + 6
    // * 4 * 2 = 49 files, which gives 196 hits for the literal and 588 for the empty pattern.
    ASSERT_GE(all.size(), 150u);
    all.resize(100);
    // Compares order as well as content; both walks list the same unchanged folders, so they see
    // the same file-system order. With the empty pattern the cap falls inside a file: eight files
    // make 96 records and the ninth adds four.
    EXPECT_EQ(search(dir.path(), GetParam().pattern), all);
}

// The pattern is in small letters and the predicate looks for HIT. They agree because the search
// ignores case and the files contain the word in capitals alone.
INSTANTIATE_TEST_SUITE_P(
    Patterns, SearchCap,
    ::testing::Values(CapCase{"empty_pattern_matches_every_line", "", [](const std::string&) { return true; }},
                      CapCase{"literal", "hit",
                              [](const std::string& line) { return line.find("HIT") != std::string::npos; }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
