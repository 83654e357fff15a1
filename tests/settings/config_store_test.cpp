#include "settings/config_store.h"
#include "settings/app_settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QProcess>
#include <QThread>

#include "support/config_versions.h"
#include "support/refusing_secret_store.h"
#include "support/secret_store_support.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace json = local_agent::json;
using local_agent::Result;
using settings::ConfigStore;
using settings::KeychainSecretStore;
using settings::SecretStore;
using test_support::parse_object;
using test_support::RefusingSecretStore;
using test_support::ScopedEnv;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

#ifdef _WIN32
// Needed only where the exact text of the file is compared; tests that parse the file do not
// depend on the line ending.
constexpr const char* NL = "\r\n";
#else
constexpr const char* NL = "\n";
#endif

// Builds an entry that has a token member even when the token is empty. The folder goes under the
// key "workspace".
json::Object workspace(const std::string& name, const std::string& server, const std::string& token,
                       const std::string& folder) {
    return json::Object{{"name", name}, {"server", server}, {"token", token}, {"workspace", folder}};
}

// Returns a reference into cfg, so changes made through it change cfg. The key must exist, because
// the result of find is dereferenced unchecked.
json::Array& workspaces(json::Object& cfg) {
    return cfg.find("workspaces")->as_array();
}

// "<missing>" keeps an absent or non-text member apart from an empty one, which matters for
// tokens: an entry loaded without its token holds "".
std::string member(const json::Value& entry, std::string_view key) {
    const json::Value* value = entry.get(key);
    return value != nullptr && value->is_string() ? value->as_string() : "<missing>";
}

std::vector<std::string> tokens(json::Object& cfg) {
    std::vector<std::string> result;
    for (const json::Value& entry : workspaces(cfg)) result.push_back(member(entry, "token"));
    return result;
}

// Takes its argument by value, so the caller's object keeps its tokens. Used to get the form that
// is expected on disk.
json::Object without_tokens(json::Object cfg) {
    for (json::Value& entry : workspaces(cfg)) entry.as_object().erase("token");
    return cfg;
}

// An exit code of -1 stays in place after a timeout or a crash, so it matches none of the codes
// the tests expect.
struct ChildResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

enum class StoreCondition { usable, no_session_bus, empty };

// Runs the helper program in a process of its own, so that the bus address or the user can differ
// from the test's without disturbing this process.
ChildResult run_child(const QStringList& args, StoreCondition condition = StoreCondition::usable) {
    QProcess child;
    // Starts as a copy of this process's environment, which is how the child comes to use the same
    // settings folder as the test.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QStringList all = args;
    if (condition == StoreCondition::no_session_bus) {
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        // A D-Bus client may still find or start a bus through the X display when the address is
        // missing, so this variable goes as well.
        env.remove(QStringLiteral("DISPLAY"));
    } else if (condition == StoreCondition::empty) {
        // Another service of the same store holds nothing: every read answers
        // "not found", as a locked keyring does.
        all.prepend(QStringLiteral("tarnwick-test-elsewhere"));
        // Prepended after its value, so the child receives --service, then the name, then the
        // command.
        all.prepend(QStringLiteral("--service"));
    }
    child.setProcessEnvironment(env);
    child.start(QStringLiteral(CONFIG_STORE_CHILD), all);
    ChildResult result;
    // After 60 seconds the child is killed and waited for, so that the QProcess is not destroyed
    // while it runs. The caller then sees -1 and empty output.
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
        return result;
    }
    // exitCode has a meaning only after a normal exit, hence the check first.
    result.exit_code = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    result.out = child.readAllStandardOutput().toStdString();
    result.err = child.readAllStandardError().toStdString();
    return result;
}

// SettingsFolder is a base class and not a member, so it is constructed before the path member
// below is initialised and that path falls inside the test's own folder.
class ConfigStoreTest : public ::testing::Test, protected test_support::SettingsFolder {
protected:
    // Each call acts as a restart of the program: a new store with nothing in memory, on the same
    // file. All stores of a test write to the same stream of lines.
    std::unique_ptr<ConfigStore> open_store() { return std::make_unique<ConfigStore>(path, lines); }

    // The ConfigStore takes ownership, and handle is only a borrowed pointer to the secret store.
    // It is valid as long as the returned store lives and has to be renewed when a store is
    // replaced.
    std::unique_ptr<ConfigStore> open_refusing_store(RefusingSecretStore*& handle) {
        auto secrets = std::make_unique<RefusingSecretStore>();
        handle = secrets.get();
        return std::make_unique<ConfigStore>(path, std::move(secrets), lines);
    }

    std::string settings() const { return test_support::read_bytes(path); }

    // The store's lines since the last call.
    std::vector<std::string> take_lines() {
        std::vector<std::string> result;
        std::istringstream in(lines.str());
        for (std::string line; std::getline(in, line);) result.push_back(line);
        // Emptying the stream makes each call return only what is new, so a test can count the
        // lines of a single save.
        lines.str({});
        return result;
    }

    // Puts a folder where the settings file goes, so writing it fails.
    void block_file() const {
        // The real file is moved aside and not deleted, so its content can be compared later. The
        // inner folder keeps the blocking one from being empty, so a plain remove cannot clear it
        // away.
        if (fs::exists(path)) fs::rename(path, path + ".held");
        fs::create_directories(fs::path(path) / "occupied");
    }
    void unblock_file() const {
        // The folder has to go first, as a file cannot be renamed onto it. If there was no file
        // before the block, none is put back and the path is simply free again.
        fs::remove_all(path);
        if (fs::exists(path + ".held")) fs::rename(path + ".held", path);
    }

    std::string path = ConfigStore::_get_config_path().value();
    std::ostringstream lines;
};

TEST(ConfigPath, folder_is_under_appdata_else_home_and_is_created) {
    TempDir appdata;
    TempDir home;
    // Points home at a temporary folder, so the fallback cases do not touch the real one.
    ScopedEnv home_env("HOME", home.str());
    struct Case {
        std::optional<std::string> appdata;
        fs::path base;
    };
    // Three cases: a value that is used, an empty one that counts as unset, and none at all.
    for (const Case& c :
         {Case{appdata.str(), appdata.path()}, Case{"", home.path()}, Case{std::nullopt, home.path()}}) {
        SCOPED_TRACE(c.appdata.value_or("<unset>"));
        // The last two cases share a base folder, so without this the third would find the folder
        // made by the second and prove nothing about creating it.
        fs::remove_all(c.base / "Tarnwick");
        ScopedEnv appdata_env("APPDATA", c.appdata);
        Result<std::string> path = ConfigStore::_get_config_path();
        ASSERT_TRUE(path) << path.error().message;
        EXPECT_EQ(*path, (c.base / "Tarnwick" / "workspaces.json").string());
        EXPECT_TRUE(fs::is_directory(c.base / "Tarnwick"));
    }
}

TEST(ConfigPath, folder_that_cannot_be_created_is_an_error) {
    TempDir dir;
    // The variable names an ordinary file, and no folder can be created beneath a file.
    ScopedEnv appdata("APPDATA", dir.write("a-file", "x").string());
    EXPECT_FALSE(ConfigStore::_get_config_path());
}

TEST_F(ConfigStoreTest, first_start_is_empty_and_the_first_save_writes_the_pretty_form_without_tokens) {
    REQUIRE_SECRET_STORE();
    auto store = open_store();
    json::Object cfg = store->load_config();
    EXPECT_EQ(cfg, (json::Object{{"workspaces", json::Array{}}}));
    EXPECT_TRUE(take_lines().empty());
    EXPECT_FALSE(fs::exists(path));

    ASSERT_TRUE(store->append_workspace(
        cfg, workspace("测试 \"一\"", "ws://localhost:8652/agent", "令牌-1", "C:\\项目\\演示")));
    ASSERT_TRUE(store->save_config(cfg));
    EXPECT_EQ(take_lines(), std::vector<std::string>{"配置已保存到: " + path});
    EXPECT_EQ(settings(), std::string("{") + NL + "  \"workspaces\": [" + NL + "    {" + NL +
                              "      \"name\": \"测试 \\\"一\\\"\"," + NL +
                              "      \"server\": \"ws://localhost:8652/agent\"," + NL +
                              "      \"workspace\": \"C:\\\\项目\\\\演示\"" + NL + "    }" + NL + "  ]" + NL + "}");

    auto next = open_store();
    json::Object loaded = next->load_config();
    EXPECT_EQ(tokens(loaded), std::vector<std::string>{"令牌-1"});
    EXPECT_EQ(next->token_state(0), ConfigStore::TokenState::read);
    EXPECT_TRUE(take_lines().empty());
}

TEST_F(ConfigStoreTest, extra_keys_are_kept_in_order_and_file_tokens_move_to_the_secret_store) {
    REQUIRE_SECRET_STORE();
    write_settings(R"({"theme": "dark", "workspaces": [
        {"name": "甲", "pinned": true, "server": "ws://a", "token": "tA", "workspace": "/a"},
        {"name": "乙", "server": "ws://b", "token": "tB", "workspace": ""}],
        "window": {"width": 800, "pos": [1, 2]}})");
    auto store = open_store();
    json::Object cfg = store->load_config();
    EXPECT_EQ(tokens(cfg), (std::vector<std::string>{"tA", "tB"}));

    ConfigStore::append_mcp_server(cfg, json::Object{{"name", "m"}, {"url", "http://localhost:9000/mcp"}});
    ASSERT_TRUE(store->save_config(cfg));
    EXPECT_THAT(settings(), ::testing::Not(HasSubstr("token")));
    const json::Object expected = parse_object(R"({"theme": "dark", "workspaces": [
        {"name": "甲", "pinned": true, "server": "ws://a", "workspace": "/a"},
        {"name": "乙", "server": "ws://b", "workspace": ""}],
        "window": {"width": 800, "pos": [1, 2]},
        "mcp_servers": [{"name": "m", "url": "http://localhost:9000/mcp"}]})");
    EXPECT_EQ(parse_object(settings()), expected);

    // The next start finds the tokens in the secret store; editing an entry
    // drops its extra keys and leaves the others' alone.
    auto next = open_store();
    cfg = next->load_config();
    EXPECT_EQ(tokens(cfg), (std::vector<std::string>{"tA", "tB"}));
    ASSERT_TRUE(next->replace_workspace(cfg, 0, workspace("甲", "ws://a", "tA", "/a")));
    ASSERT_TRUE(next->save_config(cfg));
    EXPECT_EQ(parse_object(settings()).find("workspaces")->as_array()[0],
              json::Value(json::Object{{"name", "甲"}, {"server", "ws://a"}, {"workspace", "/a"}}));
    EXPECT_EQ(parse_object(settings()).find("workspaces")->as_array()[1], expected.find("workspaces")->as_array()[1]);
}

TEST_F(ConfigStoreTest, a_file_without_workspaces_refuses_new_workspaces_but_saves_mcp_changes) {
    write_settings(R"({"mcp_servers": []})");
    auto store = open_store();
    json::Object cfg = store->load_config();
    EXPECT_TRUE(take_lines().empty());
    EXPECT_EQ(cfg, parse_object(R"({"mcp_servers": []})"));

    // The refusal must also leave the object unchanged: no "workspaces" member may be added on the
    // way, as the next line checks.
    EXPECT_FALSE(store->append_workspace(cfg, workspace("a", "ws://a", "t", "")));
    EXPECT_EQ(cfg, parse_object(R"({"mcp_servers": []})"));
    ConfigStore::append_mcp_server(cfg, json::Object{{"name", "m"}, {"url", "u"}});
    ASSERT_TRUE(store->save_config(cfg));
    EXPECT_EQ(parse_object(settings()), parse_object(R"({"mcp_servers": [{"name": "m", "url": "u"}]})"));
}

TEST(McpEntries, removal_takes_the_first_entry_with_the_same_members_in_any_order) {
    json::Object cfg{{"workspaces", json::Array{}}};
    // There is no "mcp_servers" member at this point, so removal has to answer false and not fail
    // on the missing list.
    EXPECT_FALSE(ConfigStore::remove_mcp_server(cfg, json::Object{{"name", "a"}}));
    ConfigStore::append_mcp_server(cfg, json::Object{{"name", "a"}, {"url", "u"}, {"extra", 1}});
    ConfigStore::append_mcp_server(cfg, json::Object{{"name", "a"}, {"url", "u"}, {"extra", 1}});
    ConfigStore::append_mcp_server(cfg, json::Object{{"name", "b"}, {"url", "u"}});

    // An entry matches only when all members agree; leaving out "extra" finds nothing.
    EXPECT_FALSE(ConfigStore::remove_mcp_server(cfg, json::Object{{"name", "a"}, {"url", "u"}}));
    EXPECT_TRUE(ConfigStore::remove_mcp_server(cfg, json::Object{{"extra", 1}, {"url", "u"}, {"name", "a"}}));
    // Two equal entries were added and one call took away just one, leaving two of the three.
    EXPECT_EQ(cfg.find("mcp_servers")->as_array().size(), 2U);
    EXPECT_TRUE(ConfigStore::remove_mcp_server(cfg, json::Object{{"name", "a"}, {"url", "u"}, {"extra", 1}}));
    EXPECT_FALSE(ConfigStore::remove_mcp_server(cfg, json::Object{{"name", "a"}, {"url", "u"}, {"extra", 1}}));
    EXPECT_EQ(*cfg.find("mcp_servers"), json::Value(json::Array{json::Object{{"name", "b"}, {"url", "u"}}}));
}

struct UnusableFileCase {
    const char* label;
    const char* text;
};

// GoogleTest finds this function when it prints a parameter; without it the output would show the
// raw bytes of the struct.
void PrintTo(const UnusableFileCase& c, std::ostream* out) {
    *out << c.label;
}

class UnusableFile : public ConfigStoreTest, public ::testing::WithParamInterface<UnusableFileCase> {};

TEST_P(UnusableFile, loads_empty_with_a_line_and_is_set_aside_by_the_first_save) {
    write_settings(GetParam().text);
    auto store = open_store();
    json::Object cfg = store->load_config();
    EXPECT_EQ(cfg, (json::Object{{"workspaces", json::Array{}}}));
    std::vector<std::string> said = take_lines();
    // One line per failed load, with a reason after the prefix, as the size check further down
    // requires.
    ASSERT_EQ(said.size(), 1U);
    const std::string prefix = "加载配置失败 (" + path + "): ";
    EXPECT_THAT(said[0], StartsWith(prefix));
    EXPECT_GT(said[0].size(), prefix.size());

    ConfigStore::append_mcp_server(cfg, json::Object{{"name", "m"}, {"url", "u"}});
    ASSERT_TRUE(store->save_config(cfg));
    said = take_lines();
    // The order matters: the old file is moved away first, and only then is the new one reported
    // as saved.
    ASSERT_EQ(said.size(), 2U);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(said[0], match, std::regex("已将无法读取的配置文件移至: (.*)")));
    // The path becomes part of a pattern, so its dots, backslashes and slashes are escaped first:
    // "/t/a.json" turns into "\/t\/a\.json". After it must come ".broken-", eight digits, a dash
    // and six digits.
    EXPECT_TRUE(std::regex_match(
        match[1].str(),
        std::regex(std::regex_replace(path, std::regex(R"([.\\/])"), R"(\$&)") + R"(\.broken-\d{8}-\d{6})")))
        << match[1];
    // The file that was set aside keeps its bytes, so whatever it held can still be recovered by
    // hand.
    EXPECT_EQ(test_support::read_bytes(match[1].str()), GetParam().text);
    EXPECT_EQ(said[1], "配置已保存到: " + path);
    EXPECT_EQ(parse_object(settings()),
              parse_object(R"({"workspaces": [], "mcp_servers": [{"name": "m", "url": "u"}]})"));

    // Set aside once: the next save only saves.
    ASSERT_TRUE(store->save_config(cfg));
    EXPECT_EQ(take_lines(), std::vector<std::string>{"配置已保存到: " + path});
    // Just the new settings file and the one set aside; a second save must not leave another copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()), 2);
}

// The labels become part of the test names, so they must be unique and made of letters, digits and
// underscores. The last case has no "workspaces" member, which is allowed by itself, so the wrong
// "url" is what makes it unusable.
INSTANTIATE_TEST_SUITE_P(
    , UnusableFile,
    ::testing::Values(UnusableFileCase{"empty", ""}, UnusableFileCase{"not_json", R"({"workspaces": [)"},
                      UnusableFileCase{"top_level_array", "[]"},
                      UnusableFileCase{"workspaces_not_array", R"({"workspaces": {}})"},
                      UnusableFileCase{"workspace_not_object", R"({"workspaces": ["a"]})"},
                      UnusableFileCase{"name_not_text", R"({"workspaces": [{"name": 1}]})"},
                      UnusableFileCase{"token_not_text", R"({"workspaces": [{"name": "a", "token": null}]})"},
                      UnusableFileCase{"mcp_not_array", R"({"workspaces": [], "mcp_servers": 3})"},
                      UnusableFileCase{"mcp_url_not_text", R"({"mcp_servers": [{"name": "m", "url": ["u"]}]})"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(ConfigStoreTest, save_fails_when_the_unreadable_file_cannot_be_set_aside) {
    write_settings("not json");
    // The child runs as nobody, who may read the settings folder but not change it.
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(dir.path() / "Tarnwick", fs::perms(0755));
    // Readable for other users but not writable. Renaming or creating a file needs write
    // permission on the folder, and the folder's 0755 gives that to its owner alone.
    fs::permissions(path, fs::perms(0644));

    const ChildResult result = run_child({QStringLiteral("--as-nobody"), QStringLiteral("add-mcp")});
    // The child ends with 3 when its save fails, here and in the cases with an unreadable secret
    // store.
    EXPECT_EQ(result.exit_code, 3) << result.err;
    EXPECT_THAT(result.err, HasSubstr("加载配置失败 (" + path + "): "));
    EXPECT_THAT(result.err, HasSubstr("保存配置失败 (" + path + "): "));
    EXPECT_THAT(result.err, ::testing::Not(HasSubstr("已将无法读取的配置文件移至")));
    EXPECT_EQ(settings(), "not json");
    // Still a single entry: neither a half-written file nor a copy set aside was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "Tarnwick"), fs::directory_iterator()), 1);
}

TEST_F(ConfigStoreTest, token_of_a_deleted_entry_is_removed_from_the_secret_store) {
    REQUIRE_SECRET_STORE();
    auto store = open_store();
    json::Object cfg = store->load_config();
    ASSERT_TRUE(store->append_workspace(cfg, workspace("A", "ws://s", "tA", "/a")));
    ASSERT_TRUE(store->append_workspace(cfg, workspace("B", "ws://s", "tB", "/b")));
    ASSERT_TRUE(store->save_config(cfg));
    ASSERT_TRUE(store->erase_workspace(cfg, 0));
    ASSERT_TRUE(store->save_config(cfg));

    // An entry just like the deleted one, put back by hand, finds no token.
    write_settings(R"({"workspaces": [{"name": "A", "server": "ws://s", "workspace": "/a"},
                                      {"name": "B", "server": "ws://s", "workspace": "/b"}]})");
    auto next = open_store();
    json::Object loaded = next->load_config();
    EXPECT_EQ(tokens(loaded), (std::vector<std::string>{"", "tB"}));
    EXPECT_EQ(next->token_state(0), ConfigStore::TokenState::read);
}

TEST_F(ConfigStoreTest, failed_saves_put_the_stored_tokens_back) {
    REQUIRE_SECRET_STORE();
    RefusingSecretStore* secrets = nullptr;
    auto store = open_refusing_store(secrets);
    json::Object cfg = store->load_config();
    for (const char* name : {"A", "B", "C"}) {
        ASSERT_TRUE(store->append_workspace(cfg, workspace(name, "ws://s", std::string("old-") + name, "")));
    }
    ASSERT_TRUE(store->save_config(cfg));
    const std::string saved = settings();

    for (int fault = 0; fault < 2; ++fault) {
        SCOPED_TRACE(fault == 0 ? "secret store refuses the second token" : "settings file cannot be written");
        take_lines();
        for (json::Value& entry : workspaces(cfg)) entry.as_object().set("token", "new-" + member(entry, "name"));
        ConfigStore::append_mcp_server(cfg, json::Object{{"name", "m"}, {"url", "u"}});
        if (fault == 0) secrets->refuse_write(2);
        if (fault == 1) block_file();
        EXPECT_FALSE(store->save_config(cfg));
        if (fault == 1) unblock_file();
        std::vector<std::string> said = take_lines();
        ASSERT_EQ(said.size(), 1U);
        EXPECT_THAT(said[0], StartsWith("保存配置失败 (" + path + "): "));
        EXPECT_EQ(settings(), saved);

        auto fresh = open_store();
        json::Object loaded = fresh->load_config();
        EXPECT_EQ(tokens(loaded), (std::vector<std::string>{"old-A", "old-B", "old-C"}));
    }
    // Memory still holds the change; the next save that works writes it.
    ASSERT_TRUE(store->save_config(cfg));
    auto fresh = open_store();
    json::Object loaded = fresh->load_config();
    EXPECT_EQ(tokens(loaded), (std::vector<std::string>{"new-A", "new-B", "new-C"}));
}

// A random walk of edits, deletes, saves (some failing) and restarts against a
// model of what the file and the secret store must hold; duplicates of an
// entry's name, server and folder are part of the walk.
class TokenWalk : public ConfigStoreTest, public ::testing::WithParamInterface<unsigned> {};

struct ModelEntry {
    std::string name, server, folder, token;
};

// Compares entry by entry, in order. The size check is fatal because the loop indexes the list by
// the model's length; it ends only this helper, and the calling test goes on.
void expect_model(json::Object& cfg, const std::vector<ModelEntry>& model) {
    const json::Array& list = workspaces(cfg);
    ASSERT_EQ(list.size(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(member(list[i], "name"), model[i].name);
        EXPECT_EQ(member(list[i], "server"), model[i].server);
        EXPECT_EQ(member(list[i], "workspace"), model[i].folder);
        EXPECT_EQ(member(list[i], "token"), model[i].token);
    }
}

TEST_P(TokenWalk, every_entry_keeps_its_own_token) {
    REQUIRE_SECRET_STORE();
    std::mt19937 random(GetParam());
    const auto pick = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    RefusingSecretStore* secrets = nullptr;
    auto store = open_refusing_store(secrets);
    json::Object cfg = store->load_config();
    std::vector<ModelEntry> memory;
    std::vector<ModelEntry> saved;
    int counter = 0;
    const auto fresh = [&counter](const char* prefix) { return prefix + std::to_string(++counter); };
    const auto entry_of = [](const ModelEntry& m) { return workspace(m.name, m.server, m.token, m.folder); };
    std::string log;

    for (int step = 0; step < 90; ++step) {
        SCOPED_TRACE(log);
        const std::size_t n = memory.size();
        const std::size_t action = pick(7);
        if (action == 0 || n == 0) {
            ModelEntry added = n > 0 && pick(3) == 0
                                   ? memory[pick(n)]
                                   : ModelEntry{fresh("w"), pick(2) == 0 ? "ws://a" : "wss://b", fresh("/f"), ""};
            added.token = pick(5) == 0 ? "" : fresh("t");
            ASSERT_TRUE(store->append_workspace(cfg, entry_of(added)));
            memory.push_back(added);
            log += " append";
        } else if (action == 1) {
            const std::size_t i = pick(n);
            ModelEntry edited = memory[i];
            if (pick(2) == 0) edited.name = fresh("r");
            if (pick(2) == 0) edited.token = pick(4) == 0 ? "" : fresh("t");
            ASSERT_TRUE(store->replace_workspace(cfg, i, entry_of(edited)));
            memory[i] = edited;
            log += " replace" + std::to_string(i);
        } else if (action == 2) {
            const std::size_t i = pick(n);
            ASSERT_TRUE(store->erase_workspace(cfg, i));
            memory.erase(memory.begin() + static_cast<std::ptrdiff_t>(i));
            log += " erase" + std::to_string(i);
        } else if (action == 3) {
            const std::size_t i = pick(n);
            memory[i].token = fresh("p");
            workspaces(cfg)[i].as_object().set("token", memory[i].token);
            log += " token" + std::to_string(i);
        } else if (action <= 5) {
            const std::size_t fault = pick(4);  // 0, 1: none; 2: refused write; 3: file blocked
            const std::string before = fs::exists(path) ? settings() : "<none>";
            if (fault == 2) secrets->refuse_write(static_cast<int>(1 + pick(3)));
            if (fault == 3) block_file();
            const Result<void> result = store->save_config(cfg);
            secrets->refuse_write(0);
            if (fault == 3) unblock_file();
            log += " save" + std::to_string(fault) + (result ? "ok" : "failed");
            if (result) {
                saved = memory;
            } else {
                EXPECT_GE(fault, 2U);
                EXPECT_EQ(fs::exists(path) ? settings() : "<none>", before);
            }
        } else {
            store = open_refusing_store(secrets);
            cfg = store->load_config();
            expect_model(cfg, saved);
            memory = saved;
            log += " restart";
        }
    }
    ASSERT_TRUE(store->save_config(cfg));
    store = open_store();
    cfg = store->load_config();
    expect_model(cfg, memory);
}

// Four seeds, each a walk of 90 steps of its own.
INSTANTIATE_TEST_SUITE_P(, TokenWalk, ::testing::Values(1U, 2U, 3U, 4U));

// The secret store cannot be read in the child: no session bus at all, or a
// store that answers "not found" for everything.
struct UnreadableCase {
    const char* label;
    StoreCondition condition;
    const char* command;
    int exit_code;
};

void PrintTo(const UnreadableCase& c, std::ostream* out) {
    *out << c.label;
}

// The tokens are stored by the test itself under normal conditions; only the child runs under the
// bad one.
class UnreadableStore : public ConfigStoreTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableStore, stored_tokens_are_never_overwritten) {
    REQUIRE_SECRET_STORE();
    auto store = open_store();
    json::Object cfg = store->load_config();
    ASSERT_TRUE(store->append_workspace(cfg, workspace("A", "ws://s", "tA", "/a")));
    ASSERT_TRUE(store->append_workspace(cfg, workspace("B", "ws://s", "tB", "/b")));
    ASSERT_TRUE(store->save_config(cfg));
    const std::string saved = settings();

    const UnreadableCase& c = GetParam();
    const ChildResult result = run_child({QString::fromLatin1(c.command)}, c.condition);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_THAT(result.err, HasSubstr("无法读取系统密钥库，工作区未带令牌载入: "));
    if (c.exit_code == 3) {
        EXPECT_THAT(result.err, HasSubstr("保存配置失败 (" + path + "): "));
        EXPECT_EQ(settings(), saved);
    }
    if (std::string(c.command) == "retype-roll-back") {
        // The retyped token could not be saved; once taken back, the entry's
        // stored token is left alone again and other changes save.
        EXPECT_THAT(result.err, HasSubstr("保存配置失败 (" + path + "): "));
        EXPECT_THAT(settings(), HasSubstr("子进程"));
    }
    if (std::string(c.command) == "load") {
        std::istringstream out(result.out);
        std::string text, first, second;
        std::getline(out, text);
        std::getline(out, first);
        std::getline(out, second);
        json::Object loaded = parse_object(text);
        EXPECT_EQ(tokens(loaded), (std::vector<std::string>{"", ""}));
        EXPECT_EQ(first + " " + second, "unknown unknown");
    }

    // Whatever the child did, each entry in the file still has its own token.
    auto fresh = open_store();
    json::Object loaded = fresh->load_config();
    for (const json::Value& entry : workspaces(loaded)) {
        EXPECT_EQ(member(entry, "token"), "t" + member(entry, "name")) << member(entry, "name");
    }
}

// Loading and changing MCP entries succeed without the secret store, while renaming, deleting or
// retyping a token ends in a failed save. Both conditions must give the same codes, although in
// the second the store does answer.
INSTANTIATE_TEST_SUITE_P(
    , UnreadableStore,
    ::testing::Values(UnreadableCase{"no_bus_load", StoreCondition::no_session_bus, "load", 0},
                      UnreadableCase{"no_bus_mcp_change", StoreCondition::no_session_bus, "add-mcp", 0},
                      UnreadableCase{"no_bus_rename", StoreCondition::no_session_bus, "rename-first", 3},
                      UnreadableCase{"no_bus_delete", StoreCondition::no_session_bus, "delete-first", 3},
                      UnreadableCase{"no_bus_retype", StoreCondition::no_session_bus, "retype-first", 3},
                      UnreadableCase{"no_bus_retype_taken_back", StoreCondition::no_session_bus, "retype-roll-back", 0},
                      UnreadableCase{"empty_load", StoreCondition::empty, "load", 0},
                      UnreadableCase{"empty_mcp_change", StoreCondition::empty, "add-mcp", 0},
                      UnreadableCase{"empty_rename", StoreCondition::empty, "rename-first", 3},
                      UnreadableCase{"empty_delete", StoreCondition::empty, "delete-first", 3},
                      UnreadableCase{"empty_retype", StoreCondition::empty, "retype-first", 3},
                      UnreadableCase{"empty_retype_taken_back", StoreCondition::empty, "retype-roll-back", 0}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(ConfigStoreTest, killed_in_the_middle_of_saving_leaves_one_whole_saved_version) {
    REQUIRE_SECRET_STORE();
    std::vector<json::Object> versions;
    for (int k = 0; k < test_support::CONFIG_VERSION_COUNT; ++k) {
        versions.push_back(without_tokens(test_support::config_version(k)));
    }
    std::mt19937 random(11);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        QProcess child;
        child.start(QStringLiteral(CONFIG_STORE_CHILD), {QStringLiteral("save-loop")});
        std::string out;
        while (std::count(out.begin(), out.end(), '\n') < 2 + round % 3) {
            ASSERT_TRUE(child.waitForReadyRead(30000)) << child.readAllStandardError().toStdString();
            out += child.readAllStandardOutput().toStdString();
        }
        QThread::usleep(random() % 20000);
        child.kill();
        child.waitForFinished();

        const json::Object on_disk = parse_object(settings());
        EXPECT_TRUE(std::find(versions.begin(), versions.end(), on_disk) != versions.end())
            << settings().substr(0, 400);
    }
}

// "一直重连" is on only for a stored true: older files, and any other value,
// keep the series that gives up. Writing keeps what this program does not know.
TEST(AppSettings, retry_forever_is_on_only_for_a_stored_true) {
    struct Row {
        const char* file;
        bool on;
    };
    for (const Row& row : std::vector<Row>{{R"({})", false},
                                           {R"({"settings": {"keep_in_tray": true}})", false},
                                           {R"({"settings": {"retry_forever": true}})", true},
                                           {R"({"settings": {"retry_forever": false}})", false},
                                           {R"({"settings": {"retry_forever": "true"}})", false},
                                           {R"({"settings": {"retry_forever": 1}})", false},
                                           {R"({"settings": {"retry_forever": null}})", false},
                                           {R"({"settings": [true]})", false}}) {
        SCOPED_TRACE(row.file);
        auto config = local_agent::json::parse(row.file);
        ASSERT_TRUE(config.ok());
        EXPECT_EQ(settings::read_app_settings(config->as_object()).retry_forever, row.on);
    }
    auto config = local_agent::json::parse(R"({"settings": {"theme": "dark", "retry_forever": "yes"}})");
    ASSERT_TRUE(config.ok());
    local_agent::json::Object object = config->as_object();
    settings::AppSettings values = settings::read_app_settings(object);
    values.retry_forever = true;
    settings::write_app_settings(object, values);
    EXPECT_TRUE(settings::read_app_settings(object).retry_forever);
    EXPECT_EQ(*object.find("settings")->as_object().find_text("theme"), "dark");
}

}  // namespace
