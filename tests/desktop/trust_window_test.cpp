// The window's trust controls, driven as a person would: the level in the
// workspace dialog and on the card, the question before a change (against the
// reference server), and the activity viewer.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>

#include "connection/connection_controller.h"
#include "desktop/activity_viewer.h"
#include "desktop/agent_app.h"
#include "desktop/approval_box.h"
#include "desktop/theme.h"
#include "devserver/dev_server.h"
#include "local_agent/activity_log.h"
#include "support/connection_support.h"
#include "support/secret_store_support.h"
#include "support/test_support.h"
#include "support/window_support.h"

namespace {

using window_test::button;
using window_test::settle;
namespace fs = std::filesystem;
namespace json = local_agent::json;
using connection_test::wait_until;
using settings::ConfigStore;

// Both sides use this one value: entry_json writes it into the workspace entry and the server
// tests put it into the server's options.
const std::string TOKEN = "trust-window-token";

class TrustWindow : public window_test::AppTest {
protected:
    // Clicks the button with this label under parent, then settles so that the effects can be
    // checked on the next line. A missing button ends only this helper, not the calling test,
    // because ASSERT returns from the function it stands in.
    void press(const QWidget* parent, const QString& text) {
        QPushButton* found = button(parent, text);
        ASSERT_NE(found, nullptr) << text.toStdString();
        QTest::mouseClick(found, Qt::LeftButton);
        settle();
    }
    // Finds the question now on screen, or null if there is none. The search goes by object name
    // among plain dialogs and casts afterwards. A box that is hidden but still a child of the
    // window does not count, so null can be used to tell that a question has gone.
    desktop::ApprovalBox* approval_box() const {
        for (QDialog* box : app->root->findChildren<QDialog*>(QStringLiteral("approval_box"))) {
            if (box->isVisible()) return dynamic_cast<desktop::ApprovalBox*>(box);
        }
        return nullptr;
    }
    // Reads the config file again on each call, so the tests check what was written to disk and
    // not what the app holds in memory. Only the first workspace is returned, as a copy: whatever
    // find or find_text points to in it must be used within the same expression.
    json::Object saved_entry() const {
        auto parsed = json::parse(test_support::read_bytes(ConfigStore::_get_config_path().value()));
        return parsed->as_object().find("workspaces")->as_array().at(0).as_object();
    }
    // Keeps the order in which the object is iterated, so comparing the result checks the order of
    // the members as well as their presence.
    static std::vector<std::string> keys_of(const json::Object& object) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : object) keys.push_back(key);
        return keys;
    }
};

// Builds one workspace entry as JSON text. The extra members are spliced in as raw text so that a
// test can give values of the wrong type or spelling; extra must be empty or start with a comma.
// Name, server and folder go through the JSON writer, which escapes them properly.
std::string entry_json(const std::string& server, const std::string& folder, const std::string& extra) {
    json::Object entry{{"name", "信任"}, {"server", server}, {"token", TOKEN}, {"workspace", folder}};
    std::string text = *json::write_as_is(json::Value(entry));
    // Takes off the closing brace, so that {"name": ...} followed by , "confine": "strict" and a
    // new brace is one valid object again.
    text.pop_back();
    return text + extra + "}";
}

TEST_F(TrustWindow, the_dialog_sets_the_level_keeps_confinement_and_the_card_shows_it) {
    REQUIRE_SECRET_STORE();
    // Nothing in this test connects, so the address does not have to answer. The entry has no
    // access member, and therefore the card must show no level at all.
    start(R"({"workspaces": [)" + entry_json("ws://localhost:1/agent", "/srv/x", R"(, "confine": "strict")") + "]}");
    for (QLabel* label : app->root->findChildren<QLabel*>())
        EXPECT_NE(label->objectName(), QStringLiteral("card_access"));

    // Opens the first workspace's dialog, picks the level at index choice and saves. A negative
    // choice saves without touching the level. It takes the first dialog found under the window,
    // so the one from the previous call must be gone by then.
    auto edit_and_choose = [&](int choice) {
        app->_show_edit_dialog(0);
        settle();
        QDialog* dialog = app->root->findChild<QDialog*>();
        ASSERT_NE(dialog, nullptr);
        auto* level = dialog->findChild<QComboBox*>(QStringLiteral("access"));
        ASSERT_NE(level, nullptr);
        ASSERT_EQ(level->count(), 4);
        // Joining the four texts checks their order too, which matters because the calls below
        // choose by index: 0 is full access, 2 is read only.
        EXPECT_EQ(level->itemText(0) + level->itemText(1) + level->itemText(2) + level->itemText(3),
                  QStringLiteral("完全访问仅文件只读每次询问"));
        if (choice >= 0) level->setCurrentIndex(choice);
        press(dialog, QStringLiteral("保存"));
    };
    // Saved at full access, an entry without a level stays without one.
    edit_and_choose(-1);
    // The access member must not appear just because the dialog was saved. The token from the
    // starting entry is absent as well: it does not stay in the file.
    EXPECT_EQ(keys_of(saved_entry()), (std::vector<std::string>{"name", "server", "workspace", "confine"}));
    edit_and_choose(2);
    // Checked for null first because the next line dereferences the same lookup.
    ASSERT_NE(saved_entry().find_text("access"), nullptr);
    EXPECT_EQ(*saved_entry().find_text("access"), "read");
    // The dialog run above changed only the level, so the confinement given at the start has to
    // survive the save.
    EXPECT_EQ(*saved_entry().find_text("confine"), "strict");
    // Looked up only now, because before a level was saved the card had no such label.
    auto* shown = app->root->findChild<QLabel*>(QStringLiteral("card_access"));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->text(), QStringLiteral("🛡️ 只读"));
    // Once set, full access is written out.
    edit_and_choose(0);
    EXPECT_EQ(*saved_entry().find_text("access"), "full");
}

TEST_F(TrustWindow, the_dialog_sets_command_confinement_and_the_card_shows_it) {
    start(R"({"workspaces": [)" +
          entry_json("ws://localhost:1/agent", "/srv/x", R"(, "command_sandbox": "everything")") + "]}");
    // Looks the label up afresh on each call and gives an empty string when there is none, so a
    // card that says nothing can be compared like any other text.
    auto card_line = [&]() -> QString {
        auto* shown = app->root->findChild<QLabel*>(QStringLiteral("card_command_sandbox"));
        return shown != nullptr ? shown->text() : QString();
    };
    // A value this version cannot read is taken, and shown, as the strictest.
    EXPECT_EQ(card_line(), QStringLiteral("🔒 只可读写工作空间 (设置值无法识别, 按最严处理)"));
    // Saves the dialog with the given sandbox index and network choice. A negative mode leaves
    // both controls alone, ignores forbid_network and checks instead that the strictest mode is
    // already selected.
    auto edit = [&](int mode, bool forbid_network) {
        app->_show_edit_dialog(0);
        settle();
        QDialog* dialog = app->root->findChild<QDialog*>();
        ASSERT_NE(dialog, nullptr);
        auto* sandbox = dialog->findChild<QComboBox*>(QStringLiteral("command_sandbox"));
        auto* network = dialog->findChild<QCheckBox*>(QStringLiteral("command_network"));
        ASSERT_TRUE(sandbox != nullptr && network != nullptr);
        ASSERT_EQ(sandbox->count(), 3);
        if (mode < 0) {
            EXPECT_EQ(sandbox->currentText(), QStringLiteral("只可读写工作空间"));
        } else {
            sandbox->setCurrentIndex(mode);
            // The box is worded as a prohibition while the saved member is a permission, so the
            // sense is reversed: checked is saved as command_network false, unchecked as true.
            network->setChecked(forbid_network);
        }
        press(dialog, QStringLiteral("保存"));
    };
    // Saved untouched, the unknown value becomes the strictest known one.
    edit(-1, false);
    // The starting value "everything" is not kept in the file; it is replaced by "all", the value
    // behind the mode the dialog had selected.
    EXPECT_EQ(*saved_entry().find_text("command_sandbox"), "all");
    edit(1, true);
    EXPECT_EQ(*saved_entry().find_text("command_sandbox"), "writes");
    EXPECT_EQ(*saved_entry().find("command_network"), json::Value(false));
    EXPECT_EQ(card_line(), QStringLiteral("🔒 只可写工作空间, 禁止联网"));
    // Off, the members stay written out and the card says nothing.
    edit(0, false);
    EXPECT_EQ(*saved_entry().find_text("command_sandbox"), "off");
    EXPECT_EQ(*saved_entry().find("command_network"), json::Value(true));
    EXPECT_EQ(card_line(), QString());
}

TEST_F(TrustWindow, a_trust_member_not_understood_is_the_narrowest_and_the_card_says_so) {
    // Two different ways to be unreadable: access is an array instead of a string, and confine has
    // a capital letter. Neither may be read as its nearest valid value without a notice.
    start(R"({"workspaces": [)" +
          entry_json("ws://localhost:1/agent", "/srv/x", R"(, "access": ["read"], "confine": "Strict")") + "]}");
    auto* shown = app->root->findChild<QLabel*>(QStringLiteral("card_access"));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->text(), QStringLiteral("🛡️ 只读"));
    QStringList problems;
    for (QLabel* label : app->root->findChildren<QLabel*>(QStringLiteral("card_trust_problem")))
        problems << label->text();
    // Asserted, since the next two lines index into the list. They also expect the notice about
    // access to come before the one about confine.
    ASSERT_EQ(problems.size(), 2);
    EXPECT_TRUE(problems[0].contains(QStringLiteral("\"access\""))) << problems[0].toStdString();
    EXPECT_TRUE(problems[1].contains(QStringLiteral("\"confine\""))) << problems[1].toStdString();

    // The dialog offers what is in force, so saving it never widens it.
    app->_show_edit_dialog(0);
    settle();
    QDialog* dialog = app->root->findChild<QDialog*>();
    ASSERT_NE(dialog, nullptr);
    auto* level = dialog->findChild<QComboBox*>(QStringLiteral("access"));
    ASSERT_NE(level, nullptr);
    // Compares the data behind the selected item, which is the value as the config spells it, and
    // not the translated label.
    EXPECT_EQ(level->currentData().toString(), QStringLiteral("read"));
    dialog->reject();
    settle();
}

TEST_F(TrustWindow, asks_before_each_change_and_records_every_request) {
    devserver::DevServer::Options options;
    options.token = TOKEN;
    devserver::DevServer server(options);
    ASSERT_TRUE(server.listen());
    std::vector<json::Value> results;
    // Results arrive through the event loop, so a test has to wait for this list to grow after it
    // sends a request.
    QObject::connect(&server, &devserver::DevServer::result_received, &server,
                     [&](const json::Value& result) { results.push_back(result); });
    const fs::path folder = dir.path() / "ws";
    dir.write("ws/a.txt", "alpha\n");
    // Level "ask" makes the changes below raise questions. The sandbox setting is there so that
    // the question about the command has a confinement to name.
    start(R"({"workspaces": [)" +
          entry_json(server.url().toString().toStdString(), folder.string(),
                     R"(, "access": "ask", "command_sandbox": "writes")") +
          "]}");
    press(app->root, QStringLiteral("🔌 连接"));
    // The requests below travel over this connection, so none may be sent before it is up.
    ASSERT_TRUE(wait_until([&] { return app->controller->connected.load(); }));

    // One request, the box it raises (if any), the button pressed in it.
    auto serve = [&](json::Object request, const QString& answer, QString* text) -> json::Object {
        // The size before sending is also the index of the reply to this request: with 2 results
        // so far, the answer is results[2]. This relies on having one request under way at a time.
        const std::size_t before = results.size();
        EXPECT_TRUE(server.send_exec(std::move(request)).ok());
        // An empty answer means that no question is expected, so the code goes straight to waiting
        // for the result.
        if (!answer.isEmpty()) {
            EXPECT_TRUE(wait_until([&] { return approval_box() != nullptr; }));
            desktop::ApprovalBox* box = approval_box();
            // A plain return instead of ASSERT, which can't be used here because the lambda
            // returns a value.
            if (box == nullptr) return {};
            EXPECT_EQ(box->windowTitle(), QStringLiteral("需要确认"));
            EXPECT_EQ(box->time_left->text(), QStringLiteral("剩余 60 秒，无人回答即不执行"));
            if (text != nullptr) {
                *text = box->question->text() + QLatin1Char('\n') + box->subject->text();
                // The detail field is used for file contents, changes and commands. A deletion has
                // none, so its text ends with the subject. All of it is read before the button is
                // pressed, because the answer closes the box.
                if (box->detail->isVisible()) *text += QLatin1Char('\n') + box->detail->toPlainText();
            }
            press(box, answer);
        }
        EXPECT_TRUE(wait_until([&] { return results.size() > before; }));
        return results.size() > before ? results[before].as_object() : json::Object{};
    };
    QString text;
    // Hidden in the tray, the window comes back with the question.
    app->root->hide();
    json::Object result = serve(json::Object{{"action", "write_file"}, {"path", "b.txt"}, {"content", "B"}},
                                QStringLiteral("允许"), &text);
    EXPECT_TRUE(app->root->isVisible());
    EXPECT_EQ(*result.find_text("status"), "ok");
    EXPECT_EQ(text, QStringLiteral("工作区「信任」请求执行操作: 写入文件\n路径: b.txt（新文件，内容如下）\nB"));
    EXPECT_EQ(test_support::read_bytes(folder / "b.txt"), "B");
    // Over an existing text file the box shows what changes.
    serve(json::Object{{"action", "write_file"}, {"path", "a.txt"}, {"content", "alpha\nbeta\n"}},
          QStringLiteral("允许"), &text);
    // The 6 bytes are the five letters of alpha and its line break. The unchanged line is shown
    // with two spaces, the new one with a plus sign.
    EXPECT_EQ(text, QStringLiteral("工作区「信任」请求执行操作: 写入文件\n路径: a.txt（现有文件，6 字节；- 删除的行，+ "
                                   "新增的行）\n  alpha\n+ beta"))
        << text.toStdString();

    // The command on its own lines; other controls still made visible.
    result = serve(json::Object{{"action", "run_command"}, {"command", "echo a\necho b\x1b[2J> c.txt"}},
                   QStringLiteral("拒绝"), &text);
    EXPECT_EQ(*result.find_text("error"), "用户拒绝了此操作: run_command");
    // A command's question says how it would be confined.
    EXPECT_EQ(text,
              QStringLiteral("工作区「信任」请求执行操作: 执行命令\n命令（命令隔离: 只可写工作空间）:\necho a\necho "
                             "b\\x1b[2J> c.txt"))
        << text.toStdString();
    // The second line of the command redirects into c.txt, so the missing file shows that the
    // refused command did not run.
    EXPECT_FALSE(fs::exists(folder / "c.txt"));

    // Reading is never asked about.
    result = serve(json::Object{{"action", "read_file"}, {"path", "a.txt"}}, QString(), nullptr);
    EXPECT_EQ(*result.find_text("status"), "ok");

    auto* note = app->root->findChild<QLabel*>(QStringLiteral("allow_all_note"));
    ASSERT_NE(note, nullptr);
    EXPECT_FALSE(note->isVisible());
    result =
        serve(json::Object{{"action", "delete_file"}, {"path", "b.txt"}}, QStringLiteral("本次连接内都允许"), &text);
    EXPECT_EQ(*result.find_text("status"), "ok");
    EXPECT_EQ(text, QStringLiteral("工作区「信任」请求执行操作: 删除文件\n将删除文件: b.txt（1 字节）"));
    // The blanket yes stays in sight while it holds.
    EXPECT_TRUE(note->isVisible());
    // No button is pressed for this write: the blanket yes given for the deletion above has to
    // cover other actions too.
    result = serve(json::Object{{"action", "write_file"}, {"path", "d.txt"}, {"content", "D"}}, QString(), nullptr);
    EXPECT_EQ(*result.find_text("status"), "ok");
    EXPECT_EQ(approval_box(), nullptr);

    // The viewer: newest first, filters and the count.
    const std::string log_folder = app->_activity_folder(app->config.find("workspaces")->as_array()[0].as_object());
    // The six are the writes of b.txt, a.txt and d.txt, the refused command, the read and the
    // deletion. Requests that raised no question and requests that were refused are recorded as
    // well. A record may land after its result has been received, hence the wait.
    EXPECT_TRUE(wait_until([&] { return local_agent::ActivityLog::read(log_folder).size() == 6; }));
    press(app->root, QStringLiteral("📜 活动记录"));
    // The class has no meta-object of its own: found by name, then its real type.
    auto* viewer =
        dynamic_cast<desktop::ActivityViewer*>(app->root->findChild<QDialog*>(QStringLiteral("activity_viewer")));
    ASSERT_NE(viewer, nullptr);
    ASSERT_TRUE(viewer->isVisible());
    // The viewer loads and filters without blocking, so its table and count may be checked only
    // once it is no longer busy. This is needed again after each change of a filter.
    const auto settled = [viewer] { return wait_until([viewer] { return !viewer->busy(); }); };
    ASSERT_TRUE(settled());
    EXPECT_EQ(viewer->count_label->text(), QStringLiteral("显示 6 / 6 条"));
    // Actions and outcomes as a person reads them.
    EXPECT_EQ(viewer->cell(0, 1), QStringLiteral("写入文件"));
    EXPECT_EQ(viewer->cell(0, 3), QStringLiteral("成功"));
    EXPECT_EQ(viewer->cell(0, 2), QStringLiteral("d.txt"));
    EXPECT_EQ(viewer->cell(5, 2), QStringLiteral("b.txt"));
    viewer->status_filter->setCurrentIndex(2);  // 失败
    ASSERT_TRUE(settled());
    // The refused command is the one request counted as failed; a refusal is not an outcome of its
    // own here.
    EXPECT_EQ(viewer->count_label->text(), QStringLiteral("显示 1 / 6 条"));
    EXPECT_EQ(viewer->cell(0, 4), QStringLiteral("用户拒绝了此操作: run_command"));
    // The filters add up, so the outcome has to be set back first: no write failed, and the list
    // would otherwise be empty.
    viewer->status_filter->setCurrentIndex(0);
    viewer->action_filter->setCurrentIndex(viewer->action_filter->findText(QStringLiteral("写入文件")));
    ASSERT_TRUE(settled());
    EXPECT_EQ(viewer->count_label->text(), QStringLiteral("显示 3 / 6 条"));
    // Letter case is ignored. The action filter is still set, so the deletion of b.txt stays out
    // and only its write is counted.
    viewer->text_filter->setText(QStringLiteral("b.TXT"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(viewer->count_label->text(), QStringLiteral("显示 1 / 6 条"));
    QUrl opened;
    // Replaces the opener so that the address is captured and no file manager starts during the
    // test.
    viewer->open_url = [&](const QUrl& url) { opened = url; };
    press(viewer, QStringLiteral("📂 打开文件夹"));
    EXPECT_EQ(opened, QUrl::fromLocalFile(QString::fromStdString(log_folder)));
    viewer->close();
    settle();

    // A question left open when the user disconnects is refused and its box goes.
    const std::size_t before = results.size();
    app->approval_gate->cancel();  // "本次连接内都允许" ends with the connection
    ASSERT_TRUE(server.send_exec(json::Object{{"action", "delete_file"}, {"path", "a.txt"}}).ok());
    ASSERT_TRUE(wait_until([&] { return approval_box() != nullptr; }));
    // The question is still open at this point and nobody has pressed a button in its box.
    press(app->root, QStringLiteral("🔌 断开"));
    EXPECT_TRUE(wait_until([&] { return approval_box() == nullptr; }));
    EXPECT_TRUE(fs::exists(folder / "a.txt"));
    // The refusal may or may not get out before the connection closes, so one more result is
    // allowed but not required.
    EXPECT_LE(results.size(), before + 1);
}

TEST_F(TrustWindow, a_renamed_workspace_keeps_its_history_and_its_start_connection) {
    REQUIRE_SECRET_STORE();
    // The setting names the workspace to connect by its name, so renaming the workspace must
    // change the setting too, or the start below would find nothing to connect.
    start(R"({"settings": {"auto_connect": "信任"}, "workspaces": [)" +
          entry_json("ws://127.0.0.1:1/agent", (dir.path() / "gone").string(), "") + "]}");
    // Copies the entry out of the current config on each call, so it follows both the rename and
    // the new app object created later.
    const auto entry = [&] { return app->config.find("workspaces")->as_array()[0].as_object(); };
    // Taken before the rename, to compare with the folder worked out from the renamed entry.
    const std::string history = app->_activity_folder(entry());
    app->_show_edit_dialog(0);
    settle();
    QDialog* dialog = app->root->findChild<QDialog*>();
    ASSERT_NE(dialog, nullptr);
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("name"));
    ASSERT_NE(name, nullptr);
    name->setText(QStringLiteral("改名后"));
    press(dialog, QStringLiteral("保存"));
    EXPECT_EQ(*entry().find_text("name"), "改名后");
    EXPECT_EQ(app->_activity_folder(entry()), history);
    // The workspace connected at start is the renamed one, also after a restart.
    app.reset();
    // Built from the saved file after the first app is gone, so what holds from here on must have
    // been written to disk.
    app = std::make_unique<desktop::AgentApp>(ConfigStore::_get_config_path().value());
    app->prompts = &prompts;
    app->root->show();
    settle();
    EXPECT_EQ(app->_activity_folder(entry()), history);
    app->auto_connect();
    // The workspace counts as active as soon as the attempt starts; no server has to answer for
    // this check.
    EXPECT_EQ(app->active_workspace, std::optional<std::size_t>(0));
    // Its folder does not exist: the connection screen says so before any request fails.
    auto* note = app->root->findChild<QLabel*>(QStringLiteral("folder_note"));
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible());
    EXPECT_TRUE(note->text().contains(QString::fromStdString((dir.path() / "gone").string())));
}

TEST_F(TrustWindow, a_log_that_cannot_be_written_is_told_once_and_requests_are_still_served) {
    devserver::DevServer::Options options;
    options.token = TOKEN;
    devserver::DevServer server(options);
    ASSERT_TRUE(server.listen());
    std::vector<json::Value> results;
    QObject::connect(&server, &devserver::DevServer::result_received, &server,
                     [&](const json::Value& result) { results.push_back(result); });
    dir.write("ws/a.txt", "alpha\n");
    dir.write("elsewhere.txt", "kept\n");
    start(R"({"workspaces": [)" + entry_json(server.url().toString().toStdString(), (dir.path() / "ws").string(), "") +
          "]}");
    // Today's file is a link to a file of someone else's.
    const fs::path log_folder(app->_activity_folder(app->config.find("workspaces")->as_array()[0].as_object()));
    // The folder and the link must be in place before connecting, so that the first record already
    // meets the link.
    fs::create_directories(log_folder);
    // The first ten characters of the timestamp are the date, and the log keeps one file per day
    // under that name.
    const std::string today = local_agent::ActivityLog::local_timestamp(std::chrono::system_clock::now()).substr(0, 10);
    std::error_code linked;
    // The overload with an error code does not throw, so a system that refuses to create links
    // leads to a skipped test and not a failed one.
    fs::create_symlink(dir.path() / "elsewhere.txt", log_folder / (today + ".jsonl"), linked);
    if (linked) GTEST_SKIP() << "no symbolic links here: " << linked.message();
    press(app->root, QStringLiteral("🔌 连接"));
    ASSERT_TRUE(wait_until([&] { return app->controller->connected.load(); }));
    // Two requests, because with one a message repeated at each failed record would look the same
    // as a message given once.
    for (int i = 0; i < 2; ++i) {
        const std::size_t before = results.size();
        ASSERT_TRUE(server.send_exec(json::Object{{"action", "read_file"}, {"path", "a.txt"}}).ok());
        ASSERT_TRUE(wait_until([&] { return results.size() > before; }));
        EXPECT_EQ(*results[before].as_object().find_text("status"), "ok");
    }
    settle();
    ASSERT_NE(app->log_text, nullptr);
    EXPECT_EQ(app->log_text->toPlainText().count(QStringLiteral("⚠️ 活动记录已停止: ")), 1)
        << app->log_text->toPlainText().toStdString();
    // The link must not be followed: the file it points to keeps its exact contents.
    EXPECT_EQ(test_support::read_bytes(dir.path() / "elsewhere.txt"), "kept\n");
}

TEST(ActivityViewerText, shows_server_text_escaped_and_a_cut_with_its_whole_length) {
    test_support::TempDir dir;
    local_agent::ActivityLog log(dir.str());
    local_agent::ActivityRecord record;
    record.id = json::Value("r1");
    record.action = "run_command";
    // The length in bytes is 70014: 3 for ls and the line break, 3 for the direction mark in
    // UTF-8, 8 for the rest of the visible text and 70000 spaces.
    record.command = "ls\n\u202Erm -rf ~" + std::string(70000, ' ');
    record.ok = false;
    record.error = "bad\x1b[2J";
    log.append(record);
    // The record has to be in the folder before this, as the viewer reads the log when it is
    // created.
    desktop::ActivityViewer viewer(QStringLiteral("w"), dir.str());
    ASSERT_TRUE(wait_until([&] { return !viewer.busy(); }));
    ASSERT_EQ(viewer.table->model()->rowCount(), 1);
    const QString subject = viewer.cell(0, 2);
    EXPECT_TRUE(subject.startsWith(QStringLiteral("ls\\n\\u202erm -rf ~"))) << subject.left(40).toStdString();
    // The length named is that of the raw command, not of its escaped form, which is longer.
    EXPECT_TRUE(subject.endsWith(QStringLiteral(" …（已截断，全长 70014 字节）"))) << subject.right(40).toStdString();
    EXPECT_EQ(viewer.cell(0, 4), QStringLiteral("bad\\x1b[2J"));
    // The table takes the window's dark look.
    viewer.resize(860, 520);
    viewer.show();
    window_test::settle();
    // The pixel is taken two in from the lower right corner. The table has a single row at the
    // top, so this spot shows the empty background.
    const QImage shot = viewer.table->viewport()->grab().toImage();
    EXPECT_EQ(shot.pixelColor(shot.width() - 2, shot.height() - 2).name(),
              QString::fromLatin1(desktop::palette::SURFACE));
}

TEST(ApprovalBox, shows_control_characters_escaped) {
    // The same escaping as every other text a server supplies.
    const struct {
        QString raw;
        QString shown;
    } cases[] = {{QStringLiteral("ls -la"), QStringLiteral("ls -la")},
                 {QStringLiteral("a\nb\tc\\d"), QStringLiteral("a\\nb\tc\\d")},
                 {QStringLiteral("a\\nb"), QStringLiteral("a\\\\nb")},
                 {QStringLiteral("x\u202Ey\u2067z\u2029"), QStringLiteral("x\\u202ey\\u2067z\\u2029")},
                 {QStringLiteral("\u001b[2J"), QStringLiteral("\\x1b[2J")},
                 {QStringLiteral("中文 ok"), QStringLiteral("中文 ok")}};
    for (const auto& c : cases) EXPECT_EQ(desktop::escaped_subject(c.raw), c.shown) << c.raw.toStdString();
}

TEST(ApprovalBox, lists_the_lines_a_write_changes) {
    const struct {
        QString before, after;
        std::vector<std::string> shown;
    } cases[] = {
        {QStringLiteral("a\nb\nc\n"), QStringLiteral("a\nb\nc\n"), {}},
        {QStringLiteral("a\nb\nc\n"), QStringLiteral("a\nB\nc\n"), {"  a", "- b", "+ B", "  c"}},
        // Context is cut to two lines each side; the rest is marked as left out.
        {QStringLiteral("1\n2\n3\n4\nx\n5\n6\n7\n"),
         QStringLiteral("1\n2\n3\n4\n5\n6\n7\n"),
         {"…", "  3", "  4", "- x", "  5", "  6", "…"}},
        {QString(), QStringLiteral("new\n"), {"+ new"}},
        {QStringLiteral("old"), QString(), {"- old"}},
        // A line moved: one removal and one addition, the rest unchanged.
        {QStringLiteral("a\nb\nc\n"), QStringLiteral("b\nc\na\n"), {"- a", "  b", "  c", "+ a"}},
    };
    for (const auto& c : cases) {
        // Converted to standard strings so that a failed comparison prints readable lines.
        std::vector<std::string> shown;
        for (const QString& line : desktop::line_changes(c.before, c.after)) shown.push_back(line.toStdString());
        EXPECT_EQ(shown, c.shown) << c.after.toStdString();
    }
}

// A long command must leave the buttons on the screen: the box keeps to four
// fifths of the screen and the command scrolls, each of its lines a line.
TEST(ApprovalBox, fits_the_screen_with_a_long_command_and_keeps_allow_all_apart) {
    QWidget window;
    window.resize(400, 300);
    window.show();
    auto ticket = std::make_shared<connection::ApprovalTicket>();
    QString command;
    for (int i = 0; i < 1000; ++i) command += QStringLiteral("echo line %1 xxxxxxxxxx\n").arg(i);
    ticket->request.action = "run_command";
    ticket->request.subject = command.toStdString();
    // The steady clock isn't moved by changes to the system time, so the countdown runs evenly.
    ticket->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Each line takes 23 to 25 bytes with its line break, so a thousand of them clear this limit.
    ASSERT_GT(ticket->request.subject.size(), 20000u);
    desktop::ApprovalBox* box = desktop::show_approval_box(&window, QStringLiteral("w"), ticket);
    // The box is deleted when it closes. This pointer then turns null by itself, while the plain
    // one would be left dangling.
    const QPointer<desktop::ApprovalBox> guard(box);
    settle();
    ASSERT_TRUE(box->isVisible());
    const QRect available = window.screen()->availableGeometry();
    // Measured with the window frame, since title bar and borders take up screen space too. The
    // extra pixel allows for rounding.
    EXPECT_LE(box->frameGeometry().height(), available.height() * 4 / 5 + 1);
    EXPECT_LE(box->frameGeometry().width(), available.width() * 4 / 5 + 1);
    for (QPushButton* b : {box->allow, box->deny, box->allow_all}) {
        // A button's own position is relative to its parent, so it is mapped to the box first;
        // only then does the check tell whether all of it lies inside.
        EXPECT_TRUE(box->rect().contains(QRect(b->mapTo(box, QPoint(0, 0)), b->size()))) << b->text().toStdString();
    }
    EXPECT_EQ(box->detail->blockCount(), 1001);  // the last line break leaves an empty last line
    EXPECT_GT(box->detail->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(box->detail->font().family(), desktop::mono_font(10).family());
    // Slightly less than 30 seconds remain by now, yet the text must still say 30: a second that
    // has begun is not cut off.
    EXPECT_EQ(box->time_left->text(), QStringLiteral("剩余 30 秒，无人回答即不执行"));

    // Tab or Shift+Tab once from the default never lands on the blanket yes.
    EXPECT_TRUE(box->deny->hasFocus());
    EXPECT_TRUE(box->deny->isDefault());
    QTest::keyClick(box->deny, Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), box->allow_all);
    // The Tab above moved the focus, so it is put back to make the backward step start from the
    // same button.
    box->deny->setFocus();
    QTest::keyClick(box->deny, Qt::Key_Backtab);
    EXPECT_NE(QApplication::focusWidget(), box->allow_all);
    QTest::keyClick(box, Qt::Key_Escape);
    settle();
    // The box must not be used through the plain pointer from here on.
    EXPECT_TRUE(guard.isNull());  // Escape refuses and the box goes
}

}  // namespace
