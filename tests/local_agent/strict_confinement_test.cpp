// Strict confinement against real links on the real file system: every path
// is judged by where it really leads.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "local_agent/file_operations.h"
#include "local_agent/file_system.h"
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
    // New folders are made beneath the workspace, also below a link that stays inside.
    for (const char* path : {"fresh/deeper/n.txt", "inside_dir/fresh/n.txt"}) {
        EXPECT_TRUE(ops.write_file(json::Value(path), json::Value("new")).ok()) << path;
    }
    EXPECT_EQ(test_support::read_bytes(root.path() / "ws/fresh/deeper/n.txt"), "new");
    EXPECT_EQ(test_support::read_bytes(root.path() / "ws/sub/fresh/n.txt"), "new");
    EXPECT_TRUE(ops.write_file(json::Value("inside_file"), json::Value("via link")).ok());
    EXPECT_EQ(test_support::read_bytes(root.path() / "ws/a.txt"), "via link");
    // Deleting a link that stays inside removes the link, as without strict mode.
    EXPECT_TRUE(ops.delete_file(json::Value("inside_file")).ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.path() / "ws/inside_file")));
    EXPECT_EQ(test_support::read_bytes(root.path() / "ws/a.txt"), "via link");
}

// The file system calls of strict mode take a path that was checked, then
// reach it following no link: a link swapped in after the check (here by the
// test, between the two steps) is met and refused, never followed. Both ways
// in: openat2 and the component walk of kernels without it.
class SwappedAfterCheck : public StrictTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { local_agent::file_system::force_component_walk(GetParam()); }
    void TearDown() override { local_agent::file_system::force_component_walk(false); }
};

TEST_P(SwappedAfterCheck, a_link_met_on_the_way_or_at_the_end_is_refused) {
    namespace file_system = local_agent::file_system;
    const std::string real_ws = fs::canonical(root.path() / "ws").string();
    const fs::path ws = root.path() / "ws";
    root.write("outside/deep/b.txt", "OUTSIDE B\n");
    const std::string folder = real_ws + "/sub";
    const std::string file = folder + "/b.txt";
    const std::string top = real_ws + "/a.txt";

    // Unchanged paths work through the same calls.
    file_system::InputFile in;
    ASSERT_TRUE(in.open(file, &real_ws).ok());
    ASSERT_TRUE(file_system::status(file, &real_ws).ok());
    ASSERT_TRUE(file_system::list_folder(folder, &real_ws).ok());
    ASSERT_TRUE(file_system::create_folders(folder + "/made/deeper", &real_ws).ok());
    EXPECT_TRUE(fs::is_directory(ws / "sub" / "made" / "deeper"));
    file_system::OutputFile written;
    ASSERT_TRUE(written.open(top, &real_ws).ok());
    ASSERT_TRUE(written.write("new alpha\n").ok());
    ASSERT_TRUE(written.commit().ok());
    EXPECT_EQ(test_support::read_bytes(ws / "a.txt"), "new alpha\n");

    // The folder becomes a link to one outside, the file a link to a file outside.
    fs::rename(ws / "sub", ws / "sub_moved");
    fs::create_directory_symlink(root.path() / "outside/deep", ws / "sub");
    fs::remove(ws / "a.txt");
    fs::create_symlink(root.path() / "outside/secret.txt", ws / "a.txt");

    auto refused = [](const local_agent::Error& error) { return error.kind == ErrorKind::refusal; };
    for (const std::string& path : {file, top}) {
        file_system::InputFile reader;
        const auto opened = reader.open(path, &real_ws);
        ASSERT_FALSE(opened.ok()) << path;
        EXPECT_TRUE(refused(opened.error())) << path << ": " << opened.error().message;
        const auto st = file_system::status(path, &real_ws);
        ASSERT_FALSE(st.ok()) << path;
        EXPECT_TRUE(refused(st.error())) << path;
        file_system::OutputFile writer;
        const auto made = writer.open(path, &real_ws);
        ASSERT_FALSE(made.ok()) << path;
        EXPECT_TRUE(refused(made.error())) << path;
    }
    const auto listed = file_system::list_folder(folder, &real_ws);
    ASSERT_FALSE(listed.ok());
    EXPECT_TRUE(refused(listed.error()));
    const auto removed = file_system::remove_file(file, &real_ws);
    ASSERT_FALSE(removed.ok());
    EXPECT_TRUE(refused(removed.error()));
    const auto folders = file_system::create_folders(folder + "/new/deeper", &real_ws);
    ASSERT_FALSE(folders.ok());
    EXPECT_TRUE(refused(folders.error()));
    EXPECT_FALSE(fs::exists(root.path() / "outside/deep/new"));

    EXPECT_EQ(test_support::read_bytes(root.path() / "outside/deep/b.txt"), "OUTSIDE B\n");
    EXPECT_EQ(test_support::read_bytes(root.path() / "outside/secret.txt"), "SECRET\n");
    // A write that met the link left no file behind in the folder either.
    for (const auto& entry : fs::directory_iterator(root.path() / "outside/deep")) {
        EXPECT_EQ(entry.path().filename().string().find(".tarnwick-"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Opens, SwappedAfterCheck, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& walk) {
                             return walk.param ? "component_walk" : "openat2";
                         });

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

TEST_F(StrictTest, a_listed_link_that_leads_outside_tells_nothing_of_its_target) {
    root.write("outside/big.bin", std::string(5000, 'b'));
    fs::create_symlink(root.path() / "outside/big.bin", root.path() / "ws/big_link");
    const auto by_name = [](const json::Value& listing) {
        std::map<std::string, std::pair<std::string, json::Value>> seen;
        for (const json::Value& e : listing.as_array()) {
            seen[e.get("name")->as_string()] = {e.get("type")->as_string(), *e.get("size")};
        }
        return seen;
    };
    auto strict = FileOperations(sandbox(true)).list_dir(json::Value("."));
    ASSERT_TRUE(strict.ok()) << strict.error().message;
    auto seen = by_name(*strict);
    using Shown = std::pair<std::string, json::Value>;
    // Outside: neither the folder nor the size behind the link shows.
    for (const char* name : {"dir_abs", "dir_rel", "deep_link"}) EXPECT_EQ(seen[name], Shown("file", 0)) << name;
    for (const char* name : {"file_abs", "file_rel", "big_link"}) EXPECT_EQ(seen[name], Shown("file", 0)) << name;
    // Inside, and broken, links are listed as before.
    EXPECT_EQ(seen["inside_dir"], Shown("dir", 0));
    EXPECT_EQ(seen["inside_file"], Shown("file", 6));
    EXPECT_EQ(seen["dangling"], Shown("file", 0));
    // Lexical confinement lists them by their targets, as it always has.
    auto lexical = FileOperations(sandbox(false)).list_dir(json::Value("."));
    ASSERT_TRUE(lexical.ok());
    seen = by_name(*lexical);
    EXPECT_EQ(seen["dir_abs"], Shown("dir", 0));
    EXPECT_EQ(seen["big_link"], Shown("file", 5000));
}

TEST_F(StrictTest, a_workspace_that_is_a_link_to_a_system_folder_is_refused_there) {
    fs::create_directory_symlink("/etc", root.path() / "etc_link");
    const auto strict = sandbox(true, "etc_link");
    for (const char* path : {".", "hostname"}) {
        auto full = strict->open_path(path);
        ASSERT_FALSE(full.ok()) << path;
        EXPECT_EQ(full.error().kind, ErrorKind::refusal);
        EXPECT_EQ(full.error().message.rfind("命中禁止模式: /etc", 0), 0u) << full.error().message;
    }
    auto listed = FileOperations(strict).list_dir(json::Value("."));
    EXPECT_FALSE(listed.ok());
}

TEST_F(StrictTest, a_link_loop_is_an_error_not_a_hang) {
    fs::create_symlink("loop_b", root.path() / "ws/loop_a");
    fs::create_symlink("loop_a", root.path() / "ws/loop_b");
    auto full = sandbox(true)->safe_path("loop_a/x");
    ASSERT_FALSE(full.ok());
    EXPECT_NE(full.error().message.find("链接层数过多"), std::string::npos);
}

}  // namespace
