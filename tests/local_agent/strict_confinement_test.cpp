// Strict confinement against real links on the real file system: every path
// is judged by where it really leads.

#include <gtest/gtest.h>

#include <filesystem>

#include "local_agent/file_operations.h"
#include "local_agent/sandbox.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace json = local_agent::json;
using local_agent::ErrorKind;
using local_agent::FileOperations;
using local_agent::Sandbox;

class StrictTest : public ::testing::Test {
protected:
    StrictTest() {
        root.write("ws/a.txt", "alpha\n");
        root.write("ws/sub/b.txt", "beta\n");
        root.write("outside/secret.txt", "SECRET\n");
        root.write("outside/deep/x.txt", "x\n");
        const fs::path ws = root.path() / "ws";
        const fs::path out = root.path() / "outside";
        fs::create_symlink(out / "secret.txt", ws / "file_abs");
        fs::create_symlink("../outside/secret.txt", ws / "file_rel");
        fs::create_directory_symlink(out, ws / "dir_abs");
        fs::create_directory_symlink("../outside", ws / "dir_rel");
        fs::create_directory_symlink(out / "deep", ws / "deep_link");
        fs::create_symlink(out / "new.txt", ws / "dangling");
        fs::create_symlink("dangling", ws / "chain");
        fs::create_symlink("a.txt", ws / "inside_file");
        fs::create_directory_symlink("sub", ws / "inside_dir");
        fs::create_symlink("sub/../a.txt", ws / "inside_dots");
        fs::create_hard_link(out / "secret.txt", ws / "hard");
        fs::create_directory_symlink(ws, root.path() / "ws_link");
    }
    std::shared_ptr<const Sandbox> sandbox(bool strict, const std::string& folder = "ws") {
        auto made = Sandbox::create((root.path() / folder).string(), strict);
        EXPECT_TRUE(made.ok());
        return *made;
    }
    std::string out(const std::string& rest) const {
        return (fs::canonical(root.path() / "outside") / rest).lexically_normal().string();
    }

    test_support::TempDir root;
};

struct PathCase {
    const char* path;
    const char* leads_to;  // below outside/; "" when it stays inside
};

void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.path;
}

class StrictPaths : public StrictTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(StrictPaths, are_refused_exactly_when_they_lead_outside) {
    const PathCase& c = GetParam();
    for (const char* folder : {"ws", "ws_link"}) {
        const auto strict = sandbox(true, folder);
        auto full = strict->safe_path(c.path);
        if (*c.leads_to == '\0') {
            EXPECT_TRUE(full.ok()) << folder << ": " << full.error().message;
            continue;
        }
        ASSERT_FALSE(full.ok()) << folder;
        EXPECT_EQ(full.error().kind, ErrorKind::refusal);
        EXPECT_EQ(full.error().message, "路径越界！禁止访问: " + std::string(c.path) + " -> " + out(c.leads_to) +
                                            "\n工作空间仅限于: " + strict->workspace);
        // The lexical rules alone let every one of them through.
        EXPECT_TRUE(sandbox(false, folder)->safe_path(c.path).ok());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, StrictPaths,
    ::testing::Values(PathCase{"a.txt", ""}, PathCase{"sub/b.txt", ""}, PathCase{"missing/new.txt", ""},
                      PathCase{"inside_file", ""}, PathCase{"inside_dir/b.txt", ""}, PathCase{"inside_dots", ""},
                      PathCase{"inside_dir/../a.txt", ""},
                      // A hard link is a second name of the same file: nothing about it leads anywhere.
                      PathCase{"hard", ""}, PathCase{"file_abs", "secret.txt"}, PathCase{"file_rel", "secret.txt"},
                      PathCase{"dir_abs/secret.txt", "secret.txt"}, PathCase{"dir_rel/secret.txt", "secret.txt"},
                      PathCase{"dir_rel/new/file.txt", "new/file.txt"}, PathCase{"dangling", "new.txt"},
                      PathCase{"chain", "new.txt"},
                      // ".." after a link climbs from where the link leads, not from the link.
                      PathCase{"deep_link/../secret.txt", "secret.txt"}));

// "dir_abs" itself leads outside too; the table lists it with its own text.
TEST_F(StrictTest, a_folder_link_itself_is_refused_with_its_target) {
    auto full = sandbox(true)->safe_path("dir_abs");
    ASSERT_FALSE(full.ok());
    EXPECT_NE(full.error().message.find(" -> " + fs::canonical(root.path() / "outside").string() + "\n"),
              std::string::npos);
}

TEST_F(StrictTest, writes_never_follow_a_link_outside) {
    const FileOperations ops(sandbox(true));
    for (const char* path : {"file_abs", "dangling", "chain", "dir_rel/made.txt"}) {
        auto written = ops.write_file(json::Value(path), json::Value("overwritten"));
        EXPECT_FALSE(written.ok()) << path;
    }
    EXPECT_EQ(test_support::read_bytes(root.path() / "outside/secret.txt"), "SECRET\n");
    EXPECT_FALSE(fs::exists(root.path() / "outside/new.txt"));
    EXPECT_FALSE(fs::exists(root.path() / "outside/made.txt"));
    EXPECT_FALSE(ops.delete_file(json::Value("file_abs")).ok());
    EXPECT_TRUE(ops.write_file(json::Value("inside_file"), json::Value("via link")).ok());
    EXPECT_EQ(test_support::read_bytes(root.path() / "ws/a.txt"), "via link");
}

TEST_F(StrictTest, search_reads_no_file_that_leads_outside) {
    // Search reads text files by name.
    const fs::path ws = root.path() / "ws";
    fs::create_symlink(root.path() / "outside/secret.txt", ws / "abs.txt");
    fs::create_symlink("../outside/secret.txt", ws / "rel.txt");
    fs::create_symlink("a.txt", ws / "in.txt");
    fs::create_hard_link(root.path() / "outside/secret.txt", ws / "hard.txt");
    const json::Value pattern("SECRET|alpha");
    auto lax = FileOperations(sandbox(false)).search_files(pattern);
    auto strict = FileOperations(sandbox(true)).search_files(pattern);
    ASSERT_TRUE(lax.ok());
    ASSERT_TRUE(strict.ok());
    auto files = [](const json::Value& records) {
        std::vector<std::string> names;
        for (const json::Value& r : records.as_array()) names.push_back(r.get("file")->as_string());
        std::sort(names.begin(), names.end());
        return names;
    };
    // The lax walk reads the file links (outside ones too); the strict one keeps
    // the links that stay inside and the hard link, which it cannot tell apart.
    EXPECT_EQ(files(*lax), (std::vector<std::string>{"a.txt", "abs.txt", "hard.txt", "in.txt", "rel.txt"}));
    EXPECT_EQ(files(*strict), (std::vector<std::string>{"a.txt", "hard.txt", "in.txt"}));
}

TEST_F(StrictTest, a_link_loop_is_an_error_not_a_hang) {
    fs::create_symlink("loop_b", root.path() / "ws/loop_a");
    fs::create_symlink("loop_a", root.path() / "ws/loop_b");
    auto full = sandbox(true)->safe_path("loop_a/x");
    ASSERT_FALSE(full.ok());
    EXPECT_NE(full.error().message.find("链接层数过多"), std::string::npos);
}

}  // namespace
