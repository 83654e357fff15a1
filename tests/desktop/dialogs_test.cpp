// The editing dialogs, driven as a person would: the real settings file in a
// temporary APPDATA, the real secret store (run under scripts/with-keyring.sh),
// message boxes and the folder chooser answered by ScriptedPrompts.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "desktop/agent_app.h"
#include "desktop/prompts.h"
#include "local_agent/json.h"
#include "support/refusing_secret_store.h"
#include "support/secret_store_support.h"
#include "support/test_support.h"
#include "support/window_support.h"

namespace {

using test_support::parse_object;
using window_test::button;
using window_test::label_texts;
using window_test::settle;
namespace fs = std::filesystem;
namespace json = local_agent::json;
using desktop::AgentApp;
using desktop::Prompts;
using desktop::ScriptedPrompts;
using local_agent::Result;
using settings::ConfigStore;
using settings::DEFAULT_SERVERS;
using ::testing::StartsWith;

// Takes the length from the view, so the text needs no terminating zero. Qt counts in signed
// qsizetype, hence the cast.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Returns a copy, so the result outlives the object it came from; tests can bind it to a const
// reference although file() or reloaded() was a temporary. A missing key and a value that is not
// an array both give an empty list, so a test that must tell "absent" from "empty" looks the key
// up with find() instead.
json::Array list_of(const json::Object& cfg, std::string_view key) {
    const json::Value* list = cfg.find(key);
    return list != nullptr && list->is_array() ? list->as_array() : json::Array{};
}

// Gives "<absent>" for a missing key and for a value that is not a string, so a comparison with an
// empty string still fails when the member is not there at all. The entry must be an object.
std::string member(const json::Value& entry, std::string_view key) {
    const json::Value* value = entry.as_object().find(key);
    return value != nullptr && value->is_string() ? value->as_string() : "<absent>";
}

// Keeps the order in which the object is walked, so the tests that compare this list check the
// order of the members as well as which ones exist.
std::vector<std::string> keys_of(const json::Value& entry) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : entry.as_object()) keys.push_back(key);
    return keys;
}

// Gives a widget the keyboard focus the way a click or Tab would.
void focus(QWidget* widget) {
    // A widget reports focus only while its window is the active one, so the window is activated
    // first, and the pending events are run before the check. The ASSERT leaves this helper alone;
    // the calling test goes on after a failure.
    QApplication::setActiveWindow(widget->window());
    widget->setFocus(Qt::MouseFocusReason);
    QApplication::processEvents();
    ASSERT_TRUE(widget->hasFocus());
}

// Fixture for the whole group. A test calls start(), opens a dialog through the app's own methods,
// fills fields by object name, presses buttons by their text, then compares four views of the
// result: app->config in memory, the file on disk, a fresh load that includes the tokens, and the
// cards and rows on screen.
class Dialogs : public ::testing::Test, protected test_support::SettingsFolder {
protected:
    // Starts the program on a settings file (none when empty) and shows its window.
    void start(std::string_view settings = {}) {
        // Written before the app is built, because building it already begins reading the
        // configuration.
        if (!settings.empty()) write_settings(settings);
        auto store = std::make_unique<test_support::RefusingSecretStore>();
        // The plain pointer is taken before ownership moves into the app; it lets a test make the
        // store refuse or hold calls later.
        secrets = store.get();
        app = std::make_unique<AgentApp>(path, std::move(store));
        // Put in place before the window is shown, so message boxes and choosers are answered by
        // the script and recorded in prompts.calls instead of waiting for a person.
        app->prompts = &prompts;
        app->root->show();
        settle();
    }

    // The one dialog open over the window.
    QDialog* dialog() const {
        // findChildren also returns hidden dialogs, and a closed one can stay a child of the
        // window until it is deleted, so visibility decides. None or several open ones count as a
        // test failure and give null, which callers check before going on.
        std::vector<QDialog*> open;
        for (QDialog* candidate : app->root->findChildren<QDialog*>()) {
            if (candidate->isVisible()) open.push_back(candidate);
        }
        EXPECT_EQ(open.size(), 1U);
        return open.size() == 1 ? open[0] : nullptr;
    }
    // Unlike dialog(), this reports no failure when nothing is open, so it can be used to check
    // that a dialog has closed.
    bool dialog_open() const {
        for (QDialog* candidate : app->root->findChildren<QDialog*>()) {
            if (candidate->isVisible()) return true;
        }
        return false;
    }
    // Looks the child up by object name and type together; a widget of that name but another class
    // is not found. Line edits are the default, other classes are named by the caller, as in
    // field<QComboBox>(open, "server").
    template <class W = QLineEdit>
    static W* field(QDialog* dialog, const char* name) {
        W* found = dialog->findChild<W*>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Clicks and then settles, so the caller can look at the outcome straight away. Tests that
    // hold the secret store up send the click themselves and leave the settling out.
    static void press(QWidget* parent, const QString& text) {
        QPushButton* target = button(parent, text);
        ASSERT_NE(target, nullptr) << text.toStdString();
        QTest::mouseClick(target, Qt::LeftButton);
        settle();
    }
    // Replaces the entry's text by typing, one key event per character.
    static void type(QLineEdit* entry, const QString& text) {
        // An empty text therefore just clears the entry. The events carry the character itself
        // with an unknown key code, which lets Chinese text be typed without a matching key, and
        // they go straight to the entry whether or not it has the focus.
        entry->clear();
        for (QChar ch : text) QTest::sendKeyEvent(QTest::Click, entry, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    }

    // Collects the frames marked as cards by their "role" property, skipping hidden ones. The
    // tests index the result, taking position n for workspace n of the list.
    std::vector<QFrame*> cards() const {
        std::vector<QFrame*> found;
        for (QFrame* frame : app->workspace_frame->findChildren<QFrame*>()) {
            if (frame->isVisible() && frame->property("role").toString() == QLatin1String("card")) {
                found.push_back(frame);
            }
        }
        return found;
    }
    // The counterpart of cards() for the MCP section: visible widgets whose role is "mcp_row", in
    // the order of the entries.
    std::vector<QWidget*> mcp_rows() const {
        std::vector<QWidget*> found;
        for (QWidget* row : app->mcp_frame->findChildren<QWidget*>()) {
            if (row->isVisible() && row->property("role").toString() == QLatin1String("mcp_row")) found.push_back(row);
        }
        return found;
    }

    bool file_exists() const { return fs::exists(path); }
    std::string file_text() const { return test_support::read_bytes(path); }
    // Reads and parses the disk again at each call, so a value taken before an action stays as a
    // snapshot. Tokens moved to the secret store do not show here; reloaded() brings them back in.
    json::Object file() const { return parse_object(file_text()); }
    // What a fresh start reads, tokens from the secret store included.
    json::Object reloaded() const { return ConfigStore(path).load_config(); }

    // Saves fail from now on: the settings folder becomes a regular file.
    void break_folder() {
        // Keeps the text for mend_folder(). Without a settings file there is nothing to put back,
        // and held stays empty.
        held = file_exists() ? std::optional(file_text()) : std::nullopt;
        // The folder has to go first, since a regular file cannot be created under a name a
        // directory holds.
        fs::remove_all(dir.path() / "Tarnwick");
        dir.write("Tarnwick", "not a folder");
    }
    // Undoes break_folder(): the regular file makes way for a real folder, and the remembered
    // settings text, if there was any, is written back.
    void mend_folder() {
        fs::remove(dir.path() / "Tarnwick");
        fs::create_directories(dir.path() / "Tarnwick");
        if (held) write_settings(*held);
    }

    // Picks out the error boxes alone, so the confirmation question of a delete or a warning does
    // not disturb the counts.
    std::vector<ScriptedPrompts::Call> errors() const {
        std::vector<ScriptedPrompts::Call> found;
        for (const auto& call : prompts.calls) {
            if (call.kind == Prompts::Kind::error) found.push_back(call);
        }
        return found;
    }

    // The SettingsFolder base is constructed before this member is initialised, so the path is
    // asked for after the base has been set up.
    std::string path = ConfigStore::_get_config_path().value();
    // Settings text remembered by break_folder() and written back by mend_folder().
    std::optional<std::string> held;
    test_support::RefusingSecretStore* secrets = nullptr;  // owned by the app
    // Declared before app on purpose of lifetime: members are destroyed in reverse order, so the
    // app goes first and its pointer to these prompts stays valid until then.
    ScriptedPrompts prompts;
    std::unique_ptr<AgentApp> app;
};

// Written like a file from before identities: no entry has an id, and the tokens still stand in
// the text. The "note" and "extra" members are unknown to the dialogs and show what a save keeps
// and what it drops.
constexpr char TWO_WORKSPACES[] = R"({
  "note": "kept",
  "workspaces": [
    {"name": "甲", "server": "ws://own.example:9/agent", "token": "token-a", "workspace": "/srv/a", "extra": 1},
    {"name": "乙", "server": "ws://localhost:8652/agent", "token": "token-b", "workspace": "/srv/b", "extra": 2}
  ]
})";

// Opens the same dialog for a new entry, a complete entry and an entry without the usual keys. The
// last must behave like an edit in its title but fall back to the values of a new entry in its
// fields.
TEST_F(Dialogs, workspace_dialog_prefills_in_add_and_edit_mode) {
    start(R"({"workspaces": [
        {"name": "甲", "server": "ws://localhost:8652/agent", "token": "secret-a", "workspace": "/srv/甲"},
        {"note": "a hand-made entry without the usual keys"}]})");
    // One expected state of the dialog. An empty index means add mode, otherwise it is the
    // position in the workspaces list.
    struct Case {
        std::optional<int> index;
        const char* title;
        const char* name;
        QString server;
        const char* token;
        const char* folder;
    };
    const Case cases[] = {
        {std::nullopt, "新增工作区", "", qs(DEFAULT_SERVERS[0]), "", ""},
        {0, "编辑工作区", "甲", QStringLiteral("ws://localhost:8652/agent"), "secret-a", "/srv/甲"},
        {1, "编辑工作区", "", qs(DEFAULT_SERVERS[0]), "", ""},
    };
    for (const Case& c : cases) {
        // Marks failures with the index of the case, -1 standing for add mode.
        SCOPED_TRACE(c.index ? *c.index : -1);
        app->_show_edit_dialog(c.index);
        settle();
        QDialog* open = dialog();
        ASSERT_NE(open, nullptr);
        EXPECT_EQ(open->windowTitle(), QString::fromUtf8(c.title));
        EXPECT_TRUE(open->isModal());
        // 60 pixels more than the four first fields needed for each of the
        // CA file, the level choice and the command confinement.
        EXPECT_EQ(open->size(), QSize(540, 580));
        // Equal limits mean that the user cannot resize the dialog.
        EXPECT_EQ(open->minimumSize(), open->maximumSize());
        // Compares the whole list, so an added, missing or reordered label fails here and not just
        // a changed one.
        EXPECT_EQ(label_texts(open),
                  (QStringList{QStringLiteral("工作区名称"), QStringLiteral("服务器地址"),
                               QStringLiteral("Agent Token"), QStringLiteral("工作空间路径"),
                               QStringLiteral("自定义 CA 证书"), QStringLiteral("权限"), QStringLiteral("命令隔离")}));

        EXPECT_EQ(field(open, "name")->text(), QString::fromUtf8(c.name));
        EXPECT_TRUE(field(open, "name")->hasFocus());
        auto* server = field<QComboBox>(open, "server");
        EXPECT_EQ(server->currentText(), c.server);
        // Stops before the loop, which indexes the combo box and DEFAULT_SERVERS up to 2 and
        // expects both to agree in order.
        ASSERT_EQ(server->count(), 3);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(server->itemText(i), qs(DEFAULT_SERVERS[static_cast<std::size_t>(i)]));
        // The hint is the real text of the entry, not a Qt placeholder, so text() returns it.
        // Saving therefore has to tell it from a typed address, which the TypedUrl cases check.
        EXPECT_EQ(field(open, "typed_url")->text(), QStringLiteral("或手动输入..."));
        QLineEdit* token = field(open, "token");
        EXPECT_EQ(token->text(), QString::fromUtf8(c.token));
        // Password mode changes what is displayed; text() above still gives the actual token.
        EXPECT_EQ(token->echoMode(), QLineEdit::Password);
        EXPECT_EQ(field(open, "folder")->text(), QString::fromUtf8(c.folder));
        EXPECT_EQ(field(open, "ca_file")->text(), QString());
        for (const char* text : {"📂", "📄", "取消", "保存"}) EXPECT_NE(button(open, QString::fromUtf8(text)), nullptr);
        // Closed within the loop because the next round's dialog() accepts exactly one visible
        // dialog.
        open->close();
        settle();
    }
}

TEST_F(Dialogs, token_is_shown_as_bullets_only) {
    start(R"({"workspaces": [{"name": "a", "server": "ws://s", "token": "abc", "workspace": ""}]})");
    app->_show_edit_dialog(0);
    settle();
    QLineEdit* token = field(dialog(), "token");
    // displayText() is what the user sees, unlike text(). The token "abc" must show as three
    // U+2022 characters, one for each of its own.
    EXPECT_EQ(token->displayText(), QString(3, QChar(0x2022)));
}

// One input for the typed address and what should come of it. The stored value has three meanings:
// a text is expected in the file as it stands, an empty text means the server picked in the list
// wins, and null means the save is refused.
struct TypedUrlCase {
    const char* label;
    std::optional<const char*> typed;  // nullopt: the entry is never touched
    const char* stored;                // "" for the server choice; nullptr: refused
};

// GoogleTest finds this through the namespace of the case type, so it must stay beside it.
// Failures then show the label instead of the raw bytes of the struct.
void PrintTo(const TypedUrlCase& c, std::ostream* out) {
    *out << c.label;
}

// Joins the fixture with the parameter, so that GetParam() and the Dialogs helpers are both at
// hand in the test body.
class TypedUrl : public Dialogs, public ::testing::WithParamInterface<TypedUrlCase> {};

// Every case ends with one saved workspace. Accepted cases get there with the first press of the
// save button; refused ones need the entry emptied and a second press.
TEST_P(TypedUrl, a_ws_url_overrides_the_server_choice_and_other_text_is_refused) {
    REQUIRE_SECRET_STORE();
    const TypedUrlCase& c = GetParam();
    start();
    app->_show_add_dialog();
    settle();
    QDialog* open = dialog();
    ASSERT_NE(open, nullptr);
    type(field(open, "name"), QStringLiteral("w"));
    // Picks the third server and not the preset first one, so a saved fallback proves that the
    // user's choice was used.
    field<QComboBox>(open, "server")->setCurrentIndex(2);
    if (c.typed) {
        QLineEdit* typed = field(open, "typed_url");
        // The first focus removes the hint, as the next check shows; the text is then typed into
        // an empty entry.
        focus(typed);
        EXPECT_EQ(typed->text(), QString());
        type(typed, QString::fromUtf8(*c.typed));
    }
    press(open, QStringLiteral("保存"));
    if (c.stored == nullptr) {
        // Refused with a word, the dialog still open, nothing written;
        // emptied, the field gives the choice again.
        EXPECT_TRUE(dialog_open());
        // One warning and no file: the refusal comes before anything is written. The http case,
        // for instance, stops here with its dialog still open.
        ASSERT_EQ(prompts.calls.size(), 1U);
        EXPECT_EQ(prompts.calls[0].kind, desktop::Prompts::Kind::warning);
        EXPECT_TRUE(prompts.calls[0].text.startsWith(QStringLiteral("服务器地址须以 ws:// 或 wss:// 开头")));
        EXPECT_FALSE(file_exists());
        field(open, "typed_url")->clear();
        press(open, QStringLiteral("保存"));
    }
    EXPECT_FALSE(dialog_open());
    const std::string expected = c.stored != nullptr && *c.stored ? c.stored : std::string(DEFAULT_SERVERS[2]);
    const json::Array& saved = list_of(file(), "workspaces");
    ASSERT_EQ(saved.size(), 1U);
    EXPECT_EQ(member(saved[0], "server"), expected);
    // The second label of a card shows the server, so this checks that the screen was redrawn with
    // the address that was saved.
    EXPECT_EQ(label_texts(cards().at(0)).at(1), QStringLiteral("🔗 ") + qs(expected));
}

// The label of a case becomes part of the test name, so it must be unique and made of letters,
// digits and underscores. The refused cases fix three rules: another scheme, a scheme in capitals
// and an address without a host are all turned down.
INSTANTIATE_TEST_SUITE_P(
    , TypedUrl,
    ::testing::Values(TypedUrlCase{"wss", "wss://typed.example/agent", "wss://typed.example/agent"},
                      TypedUrlCase{"ws_trimmed", "  ws://typed:1/agent  ", "ws://typed:1/agent"},
                      TypedUrlCase{"http", "http://typed.example/agent", nullptr},
                      TypedUrlCase{"upper_case", "WS://typed.example/agent", nullptr},
                      TypedUrlCase{"no_host", "ws://", nullptr}, TypedUrlCase{"hint_left", std::nullopt, ""},
                      TypedUrlCase{"emptied", "", ""}, TypedUrlCase{"hint_typed_back", "或手动输入...", ""}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// Saved either way, but the user hears of a plain connection across the
// network and of a folder that is not there.
TEST_F(Dialogs, warns_of_a_plain_ws_url_to_another_host_and_of_a_missing_folder) {
    REQUIRE_SECRET_STORE();
    // The titles are listed in the order the boxes must appear: the plain connection first, then
    // the missing folder. The three loopback spellings, by name, IPv4 and bracketed IPv6, give no
    // warning although they use ws, and wss gives none about encryption.
    const struct {
        const char* server;
        bool folder_exists;
        std::vector<QString> titles;
    } cases[] = {
        {"ws://203.0.113.10:8652/agent", true, {QStringLiteral("未加密的连接")}},
        {"ws://localhost:8652/agent", true, {}},
        {"ws://127.0.0.1:8652/agent", true, {}},
        {"ws://[::1]:8652/agent", true, {}},
        {"wss://remote.example/agent", true, {}},
        {"wss://remote.example/agent", false, {QStringLiteral("提示")}},
        {"ws://remote.example/agent", false, {QStringLiteral("未加密的连接"), QStringLiteral("提示")}},
    };
    start();
    for (const auto& c : cases) {
        // Emptied for each case, since the titles are compared as a complete list further down.
        prompts.calls.clear();
        app->_show_add_dialog();
        settle();
        QDialog* open = dialog();
        ASSERT_NE(open, nullptr);
        QLineEdit* typed = field(open, "typed_url");
        focus(typed);
        type(typed, QString::fromUtf8(c.server));
        // The temporary folder of the fixture serves as the existing one; "/missing" below it is
        // not created, so the same base gives both situations.
        type(field(open, "folder"), c.folder_exists ? qs(dir.str()) : qs(dir.str() + "/missing"));
        press(open, QStringLiteral("保存"));
        // Warnings do not hold the save back: the dialog closes in all cases, unlike the refusal
        // of a malformed address.
        EXPECT_FALSE(dialog_open()) << c.server;
        std::vector<QString> titles;
        for (const auto& call : prompts.calls) titles.push_back(call.title);
        EXPECT_EQ(titles, c.titles) << c.server;
        for (const auto& call : prompts.calls) {
            EXPECT_EQ(call.kind, desktop::Prompts::Kind::warning);
            if (call.title == QStringLiteral("提示")) {
                EXPECT_TRUE(call.text.contains(qs(dir.str() + "/missing")));
            } else {
                // The box about the plain connection has to say in its text that the traffic is
                // readable, not just carry the title.
                EXPECT_TRUE(call.text.contains(QStringLiteral("明文"))) << call.text.toStdString();
            }
        }
    }
    // Each round appended one workspace, so seven cases leave seven entries, warned about or not.
    EXPECT_EQ(list_of(file(), "workspaces").size(), std::size(cases));
}

// Moves the focus back and forth between two entries. The hint has to vanish on the first visit,
// leaving an empty entry must not bring it back, and a later visit must not wipe what was typed.
TEST_F(Dialogs, typed_url_hint_goes_on_first_focus_and_never_comes_back) {
    start();
    app->_show_add_dialog();
    settle();
    QDialog* open = dialog();
    ASSERT_NE(open, nullptr);
    QLineEdit* typed = field(open, "typed_url");
    QLineEdit* name = field(open, "name");
    focus(typed);
    EXPECT_EQ(typed->text(), QString());
    // Left empty, the entry stays empty; a hint restored here would turn up as text again.
    focus(name);
    EXPECT_EQ(typed->text(), QString());
    focus(typed);
    type(typed, QStringLiteral("ws://x"));
    focus(name);
    focus(typed);
    // Clearing belongs to the first focus alone. If each focus cleared the entry, the address
    // would be lost on coming back.
    EXPECT_EQ(typed->text(), QStringLiteral("ws://x"));
}

TEST_F(Dialogs, blank_name_is_stored_as_unnamed) {
    REQUIRE_SECRET_STORE();
    start();
    // Tries an empty name and one of blanks, which count alike. Both entries end up with the same
    // name, so the list has to accept duplicates.
    for (const char* name : {"", "   "}) {
        app->_show_add_dialog();
        settle();
        QDialog* open = dialog();
        ASSERT_NE(open, nullptr);
        type(field(open, "name"), QString::fromUtf8(name));
        press(open, QStringLiteral("保存"));
    }
    const json::Array& saved = list_of(file(), "workspaces");
    ASSERT_EQ(saved.size(), 2U);
    for (const json::Value& entry : saved) EXPECT_EQ(member(entry, "name"), "未命名");
}

// Follows two new entries through all their copies: complete in memory, without the token in the
// file, complete again after a fresh load, and shown as cards.
TEST_F(Dialogs, add_appends_an_entry_with_its_own_identity_and_its_token_goes_to_the_secret_store) {
    REQUIRE_SECRET_STORE();
    start();
    for (const char* name : {"first", "second"}) {
        app->_show_add_dialog();
        settle();
        QDialog* open = dialog();
        ASSERT_NE(open, nullptr);
        type(field(open, "name"), QString::fromUtf8(name));
        // The blanks around the token are typed on purpose; the reload below expects "tok-first"
        // and "tok-second" without them.
        type(field(open, "token"), QStringLiteral(" tok-") + QString::fromUtf8(name) + QStringLiteral(" "));
        type(field(open, "folder"), QStringLiteral("/srv/") + QString::fromUtf8(name));
        press(open, QStringLiteral("保存"));
        EXPECT_FALSE(dialog_open());
    }
    const json::Array& memory = list_of(app->config, "workspaces");
    ASSERT_EQ(memory.size(), 2U);
    // The entry in memory keeps its token, while the file checked below has the same members
    // without it. The id comes last in both.
    EXPECT_EQ(keys_of(memory[1]), (std::vector<std::string>{"name", "server", "token", "workspace", "id"}));
    EXPECT_EQ(member(memory[1], "server"), std::string(DEFAULT_SERVERS[0]));
    // Two entries must not share an id, and a generated one is 32 characters long.
    EXPECT_NE(member(memory[0], "id"), member(memory[1], "id"));
    EXPECT_EQ(member(memory[1], "id").size(), 32U);

    const json::Object saved = file();
    EXPECT_EQ(keys_of(json::Value(saved)), (std::vector<std::string>{"workspaces"}));
    EXPECT_EQ(keys_of(list_of(saved, "workspaces")[1]),
              (std::vector<std::string>{"name", "server", "workspace", "id"}));
    // A new ConfigStore reads the file and fetches the tokens, so each entry must get its own
    // token back and not its neighbour's.
    const json::Array& again = list_of(reloaded(), "workspaces");
    ASSERT_EQ(again.size(), 2U);
    EXPECT_EQ(member(again[0], "token"), "tok-first");
    EXPECT_EQ(member(again[1], "token"), "tok-second");
    EXPECT_EQ(member(again[1], "workspace"), "/srv/second");

    const std::vector<QFrame*> shown = cards();
    ASSERT_EQ(shown.size(), 2U);
    EXPECT_EQ(label_texts(shown[1]).at(0), QStringLiteral("second"));
}

TEST_F(Dialogs, adding_to_a_configuration_without_workspaces_creates_the_list) {
    REQUIRE_SECRET_STORE();
    // The settings have other content but no "workspaces" key, so saving has to create the list
    // and not just append to it.
    start(R"({"mcp_servers": [{"name": "m", "url": "http://localhost:1/mcp"}], "note": 1})");
    app->_show_add_dialog();
    settle();
    QDialog* open = dialog();
    ASSERT_NE(open, nullptr);
    type(field(open, "name"), QStringLiteral("新"));
    press(open, QStringLiteral("保存"));
    EXPECT_TRUE(errors().empty());
    EXPECT_FALSE(dialog_open());
    const json::Object saved = file();
    // The members already in the file keep their places and the new list goes to the end.
    EXPECT_EQ(keys_of(json::Value(saved)), (std::vector<std::string>{"mcp_servers", "note", "workspaces"}));
    ASSERT_EQ(list_of(saved, "workspaces").size(), 1U);
    EXPECT_EQ(cards().size(), 1U);
}

// Edits one of two entries. The neighbour shows what must be left alone, the top-level "note" that
// unknown settings survive, and the second part of the test that choosing a listed server really
// replaces the old address.
TEST_F(Dialogs, edit_replaces_in_place_keeps_an_unlisted_server_and_drops_only_that_entrys_extra_keys) {
    REQUIRE_SECRET_STORE();
    start(TWO_WORKSPACES);
    app->_show_edit_dialog(0);
    settle();
    QDialog* open = dialog();
    ASSERT_NE(open, nullptr);
    // The address is not among the offered servers, so the combo box shows it as placeholder text.
    // As long as nothing is picked, saving must store this address and not the first server of the
    // list.
    EXPECT_EQ(field<QComboBox>(open, "server")->placeholderText(), QStringLiteral("ws://own.example:9/agent"));
    // Just the name changes; server, token and folder have to be carried over from the prefilled
    // dialog.
    type(field(open, "name"), QStringLiteral("甲改"));
    press(open, QStringLiteral("保存"));
    EXPECT_FALSE(dialog_open());

    const json::Object saved = file();
    EXPECT_EQ(keys_of(json::Value(saved)), (std::vector<std::string>{"note", "workspaces"}));
    const json::Array& list = list_of(saved, "workspaces");
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(member(list[0], "name"), "甲改");
    EXPECT_EQ(member(list[0], "server"), "ws://own.example:9/agent");
    // Renamed, an entry from before identities keeps the one it was known by.
    EXPECT_EQ(keys_of(list[0]), (std::vector<std::string>{"name", "server", "workspace", "id"}));
    // The expected id is worked out from the original entry, before the rename. An id taken from
    // the new name would differ.
    EXPECT_EQ(member(list[0], "id"),
              settings::ConfigStore::workspace_id(list_of(parse_object(TWO_WORKSPACES), "workspaces")[0].as_object()));
    // The neighbour keeps its "extra" member and is given no id, but its token leaves the file
    // too: a save moves the tokens of the whole list, not just that of the edited entry.
    EXPECT_EQ(keys_of(list[1]), (std::vector<std::string>{"name", "server", "workspace", "extra"}));
    // The token must still be found after the rename, and that depends on the entry keeping its
    // identity.
    EXPECT_EQ(member(list_of(reloaded(), "workspaces")[0], "token"), "token-a");
    EXPECT_EQ(label_texts(cards().at(0)).at(0), QStringLiteral("甲改"));

    // Picking a listed server replaces the entry's own for good.
    app->_show_edit_dialog(0);
    settle();
    open = dialog();
    ASSERT_NE(open, nullptr);
    // An explicit pick now wins over the placeholder.
    field<QComboBox>(open, "server")->setCurrentIndex(1);
    press(open, QStringLiteral("保存"));
    EXPECT_EQ(member(list_of(file(), "workspaces")[0], "server"), std::string(DEFAULT_SERVERS[1]));
}

TEST_F(Dialogs, folder_chooser_replaces_the_folder_or_leaves_it_when_cancelled) {
    REQUIRE_SECRET_STORE();
    start(R"({"workspaces": [{"name": "a", "server": "ws://s", "token": "", "workspace": "/old"}]})");
    app->_show_edit_dialog(0);
    settle();
    QDialog* open = dialog();
    ASSERT_NE(open, nullptr);
    QLineEdit* folder = field(open, "folder");

    // No value stands for a cancelled chooser. The entry must keep its text and not be emptied by
    // the missing answer.
    prompts.setNextFolder(std::nullopt);
    press(open, QStringLiteral("📂"));
    EXPECT_EQ(folder->text(), QStringLiteral("/old"));
    prompts.setNextFolder(QString::fromStdString(dir.str()));
    press(open, QStringLiteral("📂"));
    EXPECT_EQ(folder->text(), QString::fromStdString(dir.str()));

    ASSERT_EQ(prompts.calls.size(), 2U);
    EXPECT_EQ(prompts.calls[0].kind, Prompts::Kind::folder);
    // The chooser belongs to the dialog and not to the main window, and it starts from the folder
    // already entered.
    EXPECT_EQ(prompts.calls[0].parent, open);
    EXPECT_EQ(prompts.calls[0].text, QStringLiteral("/old"));
    // Both scripted answers have been used up, so each press opened the chooser exactly once.
    EXPECT_EQ(prompts.pending(), 0U);
    press(open, QStringLiteral("保存"));
    EXPECT_EQ(member(list_of(file(), "workspaces")[0], "workspace"), dir.str());
}

TEST_F(Dialogs, ca_file_is_chosen_stored_as_a_path_and_left_out_when_empty) {
    REQUIRE_SECRET_STORE();
    start(
        R"({"workspaces": [{"name": "a", "server": "wss://s", "token": "", "workspace": "/w", "ca_file": "/old.pem"}]})");
    app->_show_edit_dialog(0);
    settle();
    QDialog* open = dialog();
    ASSERT_NE(open, nullptr);
    QLineEdit* ca_file = field(open, "ca_file");
    EXPECT_EQ(ca_file->text(), QStringLiteral("/old.pem"));

    // The scripted file chooser takes its answers from the same queue as the folder chooser; the
    // recorded kind tells the two apart.
    prompts.setNextFolder(std::nullopt);
    press(open, QStringLiteral("📄"));
    EXPECT_EQ(ca_file->text(), QStringLiteral("/old.pem"));
    prompts.setNextFolder(QStringLiteral("/etc/private-ca.pem"));
    press(open, QStringLiteral("📄"));
    // Shown and kept in the platform's own form.
    const QString chosen = QDir::toNativeSeparators(QStringLiteral("/etc/private-ca.pem"));
    EXPECT_EQ(ca_file->text(), chosen);
    ASSERT_EQ(prompts.calls.size(), 2U);
    EXPECT_EQ(prompts.calls[0].kind, Prompts::Kind::file);
    EXPECT_EQ(prompts.calls[0].title, QStringLiteral("自定义 CA 证书"));
    EXPECT_EQ(prompts.calls[0].text, QStringLiteral("/old.pem"));
    press(open, QStringLiteral("保存"));
    EXPECT_FALSE(dialog_open());
    // The file holds the chosen path as text, in the same form the entry shows. The certificate
    // file need not exist for this test.
    EXPECT_EQ(member(list_of(file(), "workspaces")[0], "ca_file"), chosen.toStdString());
    EXPECT_EQ(member(list_of(reloaded(), "workspaces")[0], "ca_file"), chosen.toStdString());

    // Emptied: the system's authorities alone, and no member at all.
    app->_show_edit_dialog(0);
    settle();
    open = dialog();
    ASSERT_NE(open, nullptr);
    field(open, "ca_file")->clear();
    press(open, QStringLiteral("保存"));
    // There is no id here either: both saves of this test leave the name as it was, whereas the
    // renamed entry of the edit test gains one.
    EXPECT_EQ(keys_of(list_of(file(), "workspaces")[0]), (std::vector<std::string>{"name", "server", "workspace"}));
}

// Runs add and edit mode against four ways of not saving, eight rounds in all. Two of them close
// the dialog; the two keys must do nothing, neither closing nor saving.
TEST_F(Dialogs, cancel_close_and_keys_leave_memory_and_file_untouched) {
    for (bool edit : {false, true}) {
        for (const char* how : {"取消", "close", "Escape", "Return"}) {
            SCOPED_TRACE(std::string(edit ? "edit " : "add ") + how);
            // start() builds the new app before it lets go of the old one, so the old window is
            // removed first. That way it is gone before the settings file is rewritten for the
            // round.
            app.reset();
            start(TWO_WORKSPACES);
            const std::string before_file = file_text();
            const json::Object before = app->config;
            app->_show_edit_dialog(edit ? std::optional(1) : std::nullopt);
            settle();
            // A QPointer turns null when the dialog is deleted, so the checks after closing stay
            // valid whether it was hidden or destroyed.
            QPointer<QDialog> open = dialog();
            ASSERT_NE(open, nullptr);
            QLineEdit* name = field(open, "name");
            type(name, QStringLiteral("changed"));
            type(field(open, "token"), QStringLiteral("changed"));
            const std::string key = how;
            if (key == "取消") {
                press(open, QStringLiteral("取消"));
            } else if (key == "close") {
                open->close();
            } else {
                // In an entry and on the focused save button alike.
                const Qt::Key pressed = key == "Escape" ? Qt::Key_Escape : Qt::Key_Return;
                // The same key goes to both the entry and the save button, since dialogs usually
                // react to Return through a default button and to Escape by rejecting.
                QTest::keyClick(name, pressed);
                QPushButton* save = button(open, QStringLiteral("保存"));
                focus(save);
                QTest::keyClick(save, pressed);
            }
            settle();
            const bool keyed = key == "Escape" || key == "Return";
            // After a key the dialog must still be visible; after the cancel button or a close it
            // must be gone, either hidden or deleted.
            EXPECT_EQ(!open.isNull() && open->isVisible(), keyed);
            EXPECT_EQ(app->config, before);
            EXPECT_EQ(file_text(), before_file);
            // Edit mode works on index 1, so an edit that slipped through would show on this card.
            EXPECT_EQ(label_texts(cards().at(1)).at(0), QStringLiteral("乙"));
            if (open) open->close();
        }
    }
}

TEST_F(Dialogs, delete_asks_and_removes_only_on_yes) {
    REQUIRE_SECRET_STORE();
    start(R"({"workspaces": [{"name": "a", "server": "ws://s", "token": "ta", "workspace": ""},
                             {"name": "b", "server": "ws://s", "token": "tb", "workspace": ""},
                             {"name": "c", "server": "ws://s", "token": "tc", "workspace": ""}]})");
    const std::string before = file_text();
    // The first delete is declined. The file and the number of cards must be the same afterwards,
    // with the question as the single recorded call.
    prompts.setNextAnswer(false);
    app->_delete_workspace(1);
    settle();
    ASSERT_EQ(prompts.calls.size(), 1U);
    EXPECT_EQ(prompts.calls[0].kind, Prompts::Kind::question);
    EXPECT_EQ(prompts.calls[0].title, QStringLiteral("确认"));
    EXPECT_EQ(prompts.calls[0].text, QStringLiteral("删除这个工作区配置？"));
    EXPECT_EQ(file_text(), before);
    EXPECT_EQ(cards().size(), 3U);

    prompts.setNextAnswer(true);
    // This time the delete goes through the button on the card, so it also checks that the card
    // passes its own index. Removing "b" leaves "a" and "c".
    press(cards().at(1), QStringLiteral("🗑️ 删除"));
    std::vector<QFrame*> shown = cards();
    ASSERT_EQ(shown.size(), 2U);
    EXPECT_EQ(label_texts(shown[1]).at(0), QStringLiteral("c"));
    const json::Array& list = list_of(reloaded(), "workspaces");
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(member(list[1], "name"), "c");
    // The token is checked along with the name, because "c" has moved from index 2 to 1 and must
    // not pick up the token of the removed entry.
    EXPECT_EQ(member(list[1], "token"), "tc");

    // The card that moved up acts on its own entry now.
    for (int i = 0; i < 2; ++i) {
        // Entry "c" moves from index 1 to 0 after the first round. A button still bound to its old
        // position would then point past the end of the list.
        prompts.setNextAnswer(true);
        press(cards().at(0), QStringLiteral("🗑️ 删除"));
    }
    EXPECT_TRUE(cards().empty());
    EXPECT_THAT(label_texts(app->workspace_frame),
                ::testing::Contains(QStringLiteral("还没有工作区配置\n点击下方「新增工作区」开始")));
    EXPECT_TRUE(list_of(file(), "workspaces").empty());
    // The key must remain with an empty array. list_of() gives an empty list for a missing key
    // too, so this needs its own check.
    EXPECT_NE(file().find("workspaces"), nullptr);
    EXPECT_TRUE(errors().empty());
}

// First the state on opening, then three saves: a blank name and a blank address are ignored, and
// the third, with both given, goes through.
TEST_F(Dialogs, mcp_dialog_saves_a_name_and_the_prefilled_url_only_when_both_are_given) {
    start();
    app->_add_mcp_server();
    settle();
    QPointer<QDialog> open = dialog();
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->windowTitle(), QStringLiteral("添加 MCP Server"));
    EXPECT_TRUE(open->isModal());
    EXPECT_EQ(open->width(), 460);
    EXPECT_GE(open->height(), 180);
    // Width and limits are fixed, but the height has just a lower bound, so it may come out
    // larger.
    EXPECT_EQ(open->minimumSize(), open->maximumSize());
    EXPECT_EQ(label_texts(open),
              (QStringList{QStringLiteral("名称"), QStringLiteral("URL (本地地址，如 http://localhost:9000/mcp)")}));
    QLineEdit* name = field(open, "name");
    QLineEdit* url = field(open, "url");
    EXPECT_EQ(name->text(), QString());
    EXPECT_EQ(url->text(), QStringLiteral("http://localhost:"));
    // Unlike the workspace dialog, this one gives neither entry the focus when it opens.
    EXPECT_FALSE(name->hasFocus());
    EXPECT_FALSE(url->hasFocus());
    EXPECT_EQ(button(open, QStringLiteral("取消")), nullptr);

    // A name of blanks, or no URL: nothing happens and the dialog stays.
    type(name, QStringLiteral("   "));
    press(open, QStringLiteral("保存"));
    type(name, QStringLiteral("本地"));
    type(url, QStringLiteral("  "));
    press(open, QStringLiteral("保存"));
    EXPECT_TRUE(open && open->isVisible());
    EXPECT_FALSE(file_exists());
    // An incomplete entry is passed over in silence: no box, no file, and the dialog stays for the
    // user to complete.
    EXPECT_TRUE(prompts.calls.empty());

    // The prefilled beginning counts as a given address, so it can be saved without a port. Return
    // in the entry must not trigger that save; only the button does.
    type(url, QStringLiteral("http://localhost:"));
    QTest::keyClick(url, Qt::Key_Return);
    EXPECT_FALSE(file_exists());
    press(open, QStringLiteral("保存"));
    // After a successful save the dialog is not just hidden but deleted.
    EXPECT_TRUE(open.isNull());

    const json::Array& saved = list_of(file(), "mcp_servers");
    ASSERT_EQ(saved.size(), 1U);
    EXPECT_EQ(keys_of(saved[0]), (std::vector<std::string>{"name", "url"}));
    EXPECT_EQ(member(saved[0], "name"), "本地");
    EXPECT_EQ(member(saved[0], "url"), "http://localhost:");
    const std::vector<QWidget*> rows = mcp_rows();
    ASSERT_EQ(rows.size(), 1U);
    QPushButton* add = button(app->mcp_frame, QStringLiteral("+ 添加 MCP Server"));
    ASSERT_NE(add, nullptr);
    // The add button must begin at or below the bottom edge of the row. With a row ending at y 30
    // the comparison is y > 29, so a button starting exactly at 30 passes. Both points are mapped
    // to the root window, as the widgets may have different parents.
    EXPECT_GT(add->mapTo(app->root, QPoint(0, 0)).y(), rows[0]->mapTo(app->root, QPoint(0, rows[0]->height())).y() - 1);
}

// Two entries are equal in every member, so removing by content could take both. Each press must
// remove a single one and leave its twin.
TEST_F(Dialogs, identical_mcp_entries_are_removed_one_at_a_time) {
    start(R"({"workspaces": [], "mcp_servers": [
        {"name": "x", "url": "http://localhost:1/mcp"},
        {"name": "same", "url": "http://localhost:2/mcp", "extra": true},
        {"name": "same", "url": "http://localhost:2/mcp", "extra": true}]})");
    press(mcp_rows().at(2), QStringLiteral("✕"));
    // Kept as one snapshot, so the following checks read the same state of the file.
    const json::Object after_first = file();
    ASSERT_EQ(list_of(after_first, "mcp_servers").size(), 2U);
    EXPECT_EQ(member(list_of(after_first, "mcp_servers")[1], "name"), "same");
    EXPECT_EQ(mcp_rows().size(), 2U);

    // Goes from the end to the front: first the remaining "same", then "x", which is at position 0
    // by then.
    press(mcp_rows().at(1), QStringLiteral("✕"));
    press(mcp_rows().at(0), QStringLiteral("✕"));
    EXPECT_TRUE(list_of(app->config, "mcp_servers").empty());
    const json::Object last = file();
    // As with the workspaces, the emptied list stays in the file as a key with an empty array.
    ASSERT_NE(last.find("mcp_servers"), nullptr);
    EXPECT_TRUE(list_of(last, "mcp_servers").empty());
    EXPECT_THAT(label_texts(app->mcp_frame), ::testing::Contains(QStringLiteral("（暂无 MCP Server）")));

    // A row drawn for an entry that is gone removes nothing and saves nothing.
    const std::string before = file_text();
    // The removal looks for an entry equal to the given one. Finding none, it must not save
    // either, which the unchanged file text shows.
    app->_remove_mcp_server(json::Object{{"name", "x"}, {"url", "http://localhost:1/mcp"}});
    EXPECT_EQ(file_text(), before);
    EXPECT_TRUE(prompts.calls.empty());
}

// Every kind of change, with the save failing: the error box, the change taken
// back in memory, the screen and the file as before; a dialog stays open with
// its contents, and saving again once the fault is gone applies it once.
enum class Change { add, edit, remove, mcp_add, mcp_remove };
// Two ways for a save to fail: either the settings file cannot be written, or the secret store
// turns the token away while the folder is in order.
enum class Fault { folder_is_a_file, token_refused };

// A save whose secret store does not answer: the window goes on taking
// input, says it is waiting, refuses a second change meanwhile, and takes the
// late answer in after its dialog was closed.
TEST_F(Dialogs, a_save_the_secret_store_holds_up_leaves_the_window_working) {
    REQUIRE_SECRET_STORE();
    start(R"({"workspaces": [{"name": "a", "server": "ws://s", "token": "ta", "workspace": ""}]})");
    // Set before the dialog is used, so the coming save stops at its first write to the store.
    const test_support::StoreHold hold(secrets, test_support::StoreHold::What::writes);
    app->_show_edit_dialog(std::nullopt);
    settle();
    QPointer<QDialog> open = dialog();
    ASSERT_NE(open, nullptr);
    type(field(open, "name"), QStringLiteral("new"));
    type(field(open, "token"), QStringLiteral("new-token"));
    QPushButton* save = button(open, QStringLiteral("保存"));
    ASSERT_NE(save, nullptr);
    QTest::mouseClick(save, Qt::LeftButton);  // returns although the store has not answered
    // Waits until the write has really reached the store. Checking earlier could catch the save
    // before it began to wait.
    ASSERT_TRUE(connection_test::wait_until([&] { return secrets->held() == 1; }));
    EXPECT_FALSE(save->isEnabled());
    EXPECT_EQ(save->text(), QStringLiteral("保存中…"));
    // Keys still reach the dialog.
    QLineEdit* name = field(open, "name");
    // Works only if the event loop keeps running during the save. This text is not part of the
    // pending save, which took its values at the click; the card must read "new" at the end.
    type(name, QStringLiteral("typed meanwhile"));
    EXPECT_EQ(name->text(), QStringLiteral("typed meanwhile"));
    // A second change waits for nothing: it is taken back and says why.
    prompts.setNextAnswer(true);
    // The question is answered with yes, so the refusal comes from the pending save and not from
    // the user. Only waiting events are processed here, as the store is still held.
    app->_delete_workspace(0);
    QApplication::processEvents();
    const std::vector<ScriptedPrompts::Call> refused = errors();
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_NE(refused[0].text.indexOf(QStringLiteral("上一次的保存仍在等待系统密钥库回应")), -1)
        << refused[0].text.toStdString();
    EXPECT_EQ(list_of(app->config, "workspaces").size(), 2U);  // the pending one shows, the deleted one stays

    // The dialog goes while the store still holds the save; its late answer
    // is taken in by the window alone.
    open->close();
    QApplication::processEvents();
    EXPECT_TRUE(open.isNull() || !open->isVisible());
    // Lets the stalled write finish. With the dialog gone, the window must still redraw its cards
    // and leave the saving state by itself.
    secrets->hold_writes(false);
    settle();
    EXPECT_FALSE(app->store.saving());
    ASSERT_EQ(cards().size(), 2U);
    EXPECT_EQ(label_texts(cards().at(1)).at(0), QStringLiteral("new"));
    const json::Array& list = list_of(reloaded(), "workspaces");
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(member(list[1], "token"), "new-token");
    // Still just the error of the refused delete; the late answer adds none.
    EXPECT_EQ(errors().size(), 1U);
}

// The window closes while a save waits on the store: the save still ends as a
// whole, and its late answer finds nothing of the window to touch.
TEST_F(Dialogs, a_save_answered_after_the_window_is_gone_still_lands_whole) {
    REQUIRE_SECRET_STORE();
    start(R"({"workspaces": []})");
    // A local copy of the pointer for use after the app is gone. The pending save keeps the store
    // alive until the hold is released, so the pointer must not be used beyond that.
    test_support::RefusingSecretStore* store = secrets;
    test_support::StoreHold hold(store, test_support::StoreHold::What::writes);
    app->_show_edit_dialog(std::nullopt);
    settle();
    QDialog* open = dialog();
    ASSERT_NE(open, nullptr);
    type(field(open, "name"), QStringLiteral("late"));
    type(field(open, "token"), QStringLiteral("late-token"));
    QTest::mouseClick(button(open, QStringLiteral("保存")), Qt::LeftButton);
    // The save has to be waiting in the store before the window goes; otherwise the test would
    // cover a different order of events.
    ASSERT_TRUE(connection_test::wait_until([&] { return store->held() == 1; }));
    app.reset();
    hold.release();  // the store (kept by the save) answers now, and goes with it
    // The app can no longer be asked, so the end of the save is read from the static counter of
    // calls in flight.
    ASSERT_TRUE(connection_test::wait_until([] { return ConfigStore::calls_in_flight() == 0; }));
    settle();
    // Name and token are checked together, one coming from the file and the other from the secret
    // store: the save must have completed in both places.
    const json::Array& list = list_of(reloaded(), "workspaces");
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(member(list[0], "name"), "late");
    EXPECT_EQ(member(list[0], "token"), "late-token");
}

// The tokens kept in the secret store come while the window is already up:
// until then its cards say they wait, and nothing that needs them starts.
TEST_F(Dialogs, the_window_is_up_before_the_secret_store_gives_the_tokens) {
    REQUIRE_SECRET_STORE();
    start(R"({"workspaces": [{"name": "a", "server": "ws://s", "token": "ta", "workspace": ""}]})");
    ASSERT_TRUE(app->store.save_config(app->config));  // the token into the secret store, out of the file
    app.reset();
    // The second app gets a store whose reads are already held, since reading starts as soon as
    // the app is constructed.
    auto slow = std::make_unique<test_support::RefusingSecretStore>();
    secrets = slow.get();
    const test_support::StoreHold hold(secrets, test_support::StoreHold::What::reads);
    app = std::make_unique<AgentApp>(path, std::move(slow));  // returns although the store has not answered
    app->prompts = &prompts;
    app->root->show();
    // The read is now waiting in the store, so the window and card below exist without any token
    // having arrived.
    ASSERT_TRUE(connection_test::wait_until([&] { return secrets->held() == 1; }));
    ASSERT_EQ(cards().size(), 1U);
    QPushButton* waiting = button(cards().at(0), QStringLiteral("读取令牌中…"));
    ASSERT_NE(waiting, nullptr);
    EXPECT_FALSE(waiting->isEnabled());
    // Bypasses the disabled button. The method must itself refuse, leave no workspace active and
    // tell the user to wait.
    app->_connect_workspace(0);  // as the tray would
    EXPECT_FALSE(app->active_workspace.has_value());
    ASSERT_FALSE(prompts.calls.empty());
    EXPECT_EQ(prompts.calls.back().text, QStringLiteral("正在从系统密钥库读取已保存的 Agent Token，请稍候。"));
    prompts.setNextAnswer(true);
    // A change made now could save entries whose tokens are not known yet. It is refused even
    // though the question is answered with yes, and the list stays as it was.
    app->_delete_workspace(0);
    ASSERT_EQ(errors().size(), 1U);
    EXPECT_NE(errors()[0].text.indexOf(QStringLiteral("仍在从系统密钥库读取已保存的令牌")), -1);
    EXPECT_EQ(list_of(app->config, "workspaces").size(), 1U);

    secrets->hold_reads(false);
    settle();
    EXPECT_FALSE(app->store.loading());
    // The token is filled into the configuration in memory, and the same card then offers an
    // enabled connect button.
    EXPECT_EQ(member(list_of(app->config, "workspaces").at(0), "token"), "ta");
    QPushButton* ready = button(cards().at(0), QStringLiteral("🔌 连接"));
    ASSERT_NE(ready, nullptr);
    EXPECT_TRUE(ready->isEnabled());
}

// The window goes before the store answers at start: the late answer finds nothing to touch.
TEST_F(Dialogs, tokens_read_after_the_window_is_gone_touch_nothing) {
    REQUIRE_SECRET_STORE();
    start(R"({"workspaces": [{"name": "a", "server": "ws://s", "token": "ta", "workspace": ""}]})");
    ASSERT_TRUE(app->store.save_config(app->config));
    app.reset();
    auto slow = std::make_unique<test_support::RefusingSecretStore>();
    // Local pointer for the time after the app is gone. Its last use is the release of the reads,
    // after which the store may be destroyed.
    test_support::RefusingSecretStore* store = slow.get();
    store->hold_reads(true);
    app = std::make_unique<AgentApp>(path, std::move(slow));
    app->prompts = &prompts;
    // Makes sure the reading has begun, so that the app is removed in the middle of it.
    ASSERT_TRUE(connection_test::wait_until([&] { return store->held() == 1; }));
    app.reset();
    store->hold_reads(false);  // the store, kept by the reading, goes with it
    EXPECT_TRUE(connection_test::wait_until([] { return ConfigStore::calls_in_flight() == 0; }));
    settle();
    // A reading cut off from its window must leave the stored token as it was.
    EXPECT_EQ(member(list_of(reloaded(), "workspaces").at(0), "token"), "ta");
}

// Quitting while a save waits on the store: the window goes at once, the
// program (the window object) once the save is through.
TEST_F(Dialogs, quitting_while_a_save_waits_ends_the_program_after_it) {
    REQUIRE_SECRET_STORE();
    start(R"({"workspaces": []})");
    const test_support::StoreHold hold(secrets, test_support::StoreHold::What::writes);
    app->_show_edit_dialog(std::nullopt);
    settle();
    QDialog* open = dialog();
    ASSERT_NE(open, nullptr);
    type(field(open, "name"), QStringLiteral("kept"));
    type(field(open, "token"), QStringLiteral("kept-token"));
    QTest::mouseClick(button(open, QStringLiteral("保存")), Qt::LeftButton);
    ASSERT_TRUE(connection_test::wait_until([&] { return secrets->held() == 1; }));
    app->quit();
    // Objects given to deleteLater() go when such an event is handled, so it is sent by hand here.
    // If quitting had already scheduled the window for deletion, the next check would find it
    // gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(app->root.isNull());
    // Hidden at once but still alive: the user sees the program close while the object waits for
    // the save.
    EXPECT_FALSE(app->root->isVisible());
    secrets->hold_writes(false);
    EXPECT_TRUE(connection_test::wait_until([&] {
        // Repeated on each poll, because the deletion is scheduled at some moment after the store
        // has answered. The root pointer turns null once the window is destroyed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return app->root.isNull();
    }));
    EXPECT_EQ(member(list_of(reloaded(), "workspaces").at(0), "token"), "kept-token");
}

// One combination of a change and a fault; the label names the test.
struct FailedSaveCase {
    const char* label;
    Change change;
    Fault fault;
};

void PrintTo(const FailedSaveCase& c, std::ostream* out) {
    *out << c.label;
}

// Same pairing of fixture and parameter as TypedUrl, here for the combinations of change and
// fault.
class FailedSave : public Dialogs, public ::testing::WithParamInterface<FailedSaveCase> {};

// Runs the same action twice, first with the fault and then without. The first run must leave
// everything as before, the second must apply the change once, which rules out a leftover from the
// failed attempt being saved along with it.
TEST_P(FailedSave, shows_the_error_and_takes_the_change_back) {
    REQUIRE_SECRET_STORE();
    const FailedSaveCase& c = GetParam();
    start(R"({"workspaces": [{"name": "a", "server": "ws://s", "token": "ta", "workspace": ""},
                             {"name": "b", "server": "ws://s", "token": "tb", "workspace": ""}],
              "mcp_servers": [{"name": "m", "url": "http://localhost:1/mcp"}]})");
    ASSERT_TRUE(app->store.save_config(app->config));  // tokens into the secret store, out of the file
    const std::string before_file = file_text();
    const json::Object before = app->config;
    // Changes made in a dialog differ in two ways: the error box belongs to the dialog, and the
    // dialog must survive the failure with its contents.
    const bool dialog_change = c.change == Change::add || c.change == Change::edit || c.change == Change::mcp_add;

    // Stays null for the changes made from a card or a row, so the check at the end that no dialog
    // is left holds for them as well.
    QPointer<QDialog> open;
    if (c.change == Change::add || c.change == Change::edit) {
        app->_show_edit_dialog(c.change == Change::edit ? std::optional(1) : std::nullopt);
        settle();
        open = dialog();
        ASSERT_NE(open, nullptr);
        type(field(open, "name"), QStringLiteral("new"));
        type(field(open, "token"), QStringLiteral("new-token"));
    } else if (c.change == Change::mcp_add) {
        app->_add_mcp_server();
        settle();
        open = dialog();
        ASSERT_NE(open, nullptr);
        // The address is left alone, since the prefilled text is enough for a save.
        type(field(open, "name"), QStringLiteral("new"));
    }
    // The action as the user does it, callable again for the second attempt. With a dialog that is
    // a press in the one still open, without typing anything anew; a delete needs a fresh answer
    // each time.
    const auto act = [&] {
        if (dialog_change) {
            press(open, QStringLiteral("保存"));
        } else if (c.change == Change::remove) {
            prompts.setNextAnswer(true);
            press(cards().at(0), QStringLiteral("🗑️ 删除"));
        } else {
            press(mcp_rows().at(0), QStringLiteral("✕"));
        }
    };

    // The fault is set after the start and after the dialog has opened, so it meets nothing but
    // the save itself.
    if (c.fault == Fault::folder_is_a_file) break_folder();
    secrets->refuse_writes(c.fault == Fault::token_refused);
    act();
    const std::vector<ScriptedPrompts::Call> shown_errors = errors();
    ASSERT_EQ(shown_errors.size(), 1U);
    EXPECT_EQ(shown_errors[0].title, QStringLiteral("错误"));
    EXPECT_THAT(shown_errors[0].text.toStdString(), StartsWith("保存失败:\n"));
    // Longer than the fixed beginning, so a reason must follow it.
    EXPECT_GT(shown_errors[0].text.size(), QStringLiteral("保存失败:\n").size());
    // The box must sit over the window the user is working in, which is the dialog if one is open
    // and the main window otherwise.
    EXPECT_EQ(shown_errors[0].parent, dialog_change ? static_cast<QWidget*>(open.data()) : app->root.data());
    // The whole configuration is compared, tokens included, so the change and anything done on the
    // way to the save must have been taken back.
    EXPECT_EQ(app->config, before);
    EXPECT_EQ(cards().size(), 2U);
    EXPECT_EQ(label_texts(cards().at(0)).at(0), QStringLiteral("a"));
    EXPECT_EQ(mcp_rows().size(), 1U);
    if (dialog_change) {
        ASSERT_TRUE(open && open->isVisible());
        EXPECT_EQ(field(open, "name")->text(), QStringLiteral("new"));
    }

    // Comes before the file is read, because there is no settings file while the folder is broken.
    if (c.fault == Fault::folder_is_a_file) mend_folder();
    secrets->refuse_writes(false);
    // Mainly tells something about the refused token, where the file could have been written;
    // after the folder fault mend_folder() has put this text back itself.
    EXPECT_EQ(file_text(), before_file);
    json::Object fresh = reloaded();
    // The old tokens must still be in the store, also for the entry whose new token was refused or
    // whose removal failed.
    EXPECT_EQ(member(list_of(fresh, "workspaces")[0], "token"), "ta");
    EXPECT_EQ(member(list_of(fresh, "workspaces")[1], "token"), "tb");

    // Once saves work again, the same action applies once.
    act();
    // Still the one error from the first attempt, so the second went through without a new box.
    EXPECT_EQ(errors().size(), 1U);
    EXPECT_TRUE(open.isNull());
    fresh = reloaded();
    const json::Array& list = list_of(fresh, "workspaces");
    const json::Array& mcp = list_of(fresh, "mcp_servers");
    switch (c.change) {
        case Change::add:
            ASSERT_EQ(list.size(), 3U);
            EXPECT_EQ(member(list[2], "token"), "new-token");
            break;
        case Change::edit:
            ASSERT_EQ(list.size(), 2U);
            EXPECT_EQ(member(list[1], "name"), "new");
            EXPECT_EQ(member(list[1], "token"), "new-token");
            break;
        case Change::remove:
            ASSERT_EQ(list.size(), 1U);
            EXPECT_EQ(member(list[0], "name"), "b");
            EXPECT_EQ(member(list[0], "token"), "tb");
            break;
        case Change::mcp_add:
            EXPECT_EQ(mcp.size(), 2U);
            break;
        case Change::mcp_remove:
            EXPECT_TRUE(mcp.empty());
            break;
    }
    // The screen is compared with what a fresh start would load, so cards and rows must match the
    // saved lists for each kind of change.
    EXPECT_EQ(cards().size(), list.size());
    EXPECT_EQ(mcp_rows().size(), mcp.size());
}

// Each change meets the folder fault. The refused token is tried with adding and editing a
// workspace, the two changes that type a new token.
INSTANTIATE_TEST_SUITE_P(, FailedSave,
                         ::testing::Values(FailedSaveCase{"add_folder", Change::add, Fault::folder_is_a_file},
                                           FailedSaveCase{"add_token", Change::add, Fault::token_refused},
                                           FailedSaveCase{"edit_folder", Change::edit, Fault::folder_is_a_file},
                                           FailedSaveCase{"edit_token", Change::edit, Fault::token_refused},
                                           FailedSaveCase{"delete_folder", Change::remove, Fault::folder_is_a_file},
                                           FailedSaveCase{"mcp_add_folder", Change::mcp_add, Fault::folder_is_a_file},
                                           FailedSaveCase{"mcp_remove_folder", Change::mcp_remove,
                                                          Fault::folder_is_a_file}),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
