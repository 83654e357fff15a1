// The connection screen on real widgets, and the window's connection flow
// driven through its buttons against the reference server in this process.
// Closing the window during a long request is tried on a child process.

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/agent_loop.h"
#include "connection/connection_controller.h"
#include "connection/post_ui.h"
#include "desktop/agent_app.h"
#include "desktop/connection_screen.h"
#include "desktop/theme.h"
#include "devserver/dev_server.h"
#include "settings/app_settings.h"
#include "settings/config_store.h"
#include "support/connection_support.h"
#include "support/test_support.h"
#include "support/window_support.h"

namespace {

using window_test::settle;
namespace fs = std::filesystem;
namespace json = local_agent::json;
using connection_test::spin;
using connection_test::wait_until;
using desktop::AgentApp;
using desktop::ConnectionScreen;
using desktop::Prompts;
using test_support::TempDir;

// Shared by the settings the window reads and the servers it connects to, so the two sides agree.
const std::string TOKEN = "screen-token";

// The style sheet reaches the palette when the widget is polished, which may not have happened
// yet; without ensurePolished() the default colour could be read. The name has the form #rrggbb in
// lower case.
QString text_colour(QWidget* widget) {
    widget->ensurePolished();
    return widget->palette().color(widget->foregroundRole()).name();
}

// The colour a button is painted with, from a pixel of its padding.
QString background_of(QWidget* widget) {
    // Three pixels from the left edge at half height lies beside the text, so the pixel shows the
    // background as painted, style sheet included.
    return widget->grab().toImage().pixelColor(3, widget->height() / 2).name();
}

QStringList log_lines(const QPlainTextEdit* log) {
    QStringList lines = log->toPlainText().split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
    return lines;
}

// Measured in the window's coordinates, so widgets with different parents can be compared.
int top_of(const QWidget* widget) {
    return widget->mapTo(widget->window(), QPoint(0, 0)).y();
}

// ---- the screen on its own ----

class Screen : public ::testing::Test {
protected:
    Screen()
        : screen(
              QStringLiteral("项目仓库"), [this] { ++backs; }, [this] { ++disconnects; }) {
        // The colours the tests read come from this sheet. It is set before show(), and settle()
        // afterwards lets layout and painting catch up before anything is measured.
        screen.setStyleSheet(desktop::style_sheet());
        screen.resize(680, 500);
        screen.show();
        settle();
    }

    // The counters are declared before the screen, so they exist as long as the callbacks that
    // count in them.
    int backs = 0;
    int disconnects = 0;
    ConnectionScreen screen;
};

TEST_F(Screen, starts_connecting_with_both_buttons_disabled_and_back_working) {
    EXPECT_EQ(screen.status_label->text(), QStringLiteral("🟡 正在连接..."));
    EXPECT_EQ(text_colour(screen.status_label), QStringLiteral("#d29922"));
    EXPECT_EQ(screen.connect_btn->text(), QStringLiteral("⏳ 连接中..."));
    EXPECT_FALSE(screen.connect_btn->isEnabled());
    EXPECT_EQ(background_of(screen.connect_btn), QStringLiteral("#4a4540"));
    EXPECT_EQ(screen.disconnect_btn->text(), QStringLiteral("🔌 断开"));
    EXPECT_FALSE(screen.disconnect_btn->isEnabled());
    // Disabled, and looking it: not the red of the enabled button.
    EXPECT_EQ(background_of(screen.disconnect_btn), QStringLiteral("#2e2b27"));
    EXPECT_EQ(screen.back_btn->text(), QStringLiteral("⬅ 返回列表"));
    EXPECT_EQ(background_of(screen.back_btn), QStringLiteral("#3a3630"));
    EXPECT_TRUE(screen.log_text->toPlainText().isEmpty());

    QStringList labels;
    for (const QLabel* label : screen.findChildren<QLabel*>()) {
        if (!label->isHidden()) labels << label->text();
    }
    EXPECT_EQ(labels, (QStringList{QStringLiteral("🟡 正在连接..."), QStringLiteral("🐱 Tarnwick Local Agent"),
                                   QStringLiteral("项目仓库"), QStringLiteral("日志")}));

    // Top to bottom: status, connect button, log, button row.
    EXPECT_LT(top_of(screen.status_label), top_of(screen.connect_btn));
    EXPECT_LT(top_of(screen.connect_btn), top_of(screen.log_text));
    EXPECT_LT(top_of(screen.log_text), top_of(screen.back_btn));
    EXPECT_EQ(top_of(screen.back_btn), top_of(screen.disconnect_btn));

    QTest::mouseClick(screen.connect_btn, Qt::LeftButton);
    QTest::mouseClick(screen.disconnect_btn, Qt::LeftButton);
    EXPECT_EQ(disconnects, 0);
    QTest::mouseClick(screen.back_btn, Qt::LeftButton);
    EXPECT_EQ(backs, 1);
}

TEST_F(Screen, connect_button_keeps_its_action_until_given_another) {
    std::vector<std::string> ran;
    // Makes a callback that records its name. The name is copied into it, since the callback runs
    // after this call has returned.
    auto action = [&ran](std::string name) { return [&ran, name] { ran.push_back(name); }; };

    // No action yet: pressing the enabled button does nothing.
    screen.set_connect_button(QStringLiteral("🔌 重试"), connection::ButtonLook::offer, true);
    QTest::mouseClick(screen.connect_btn, Qt::LeftButton);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(background_of(screen.connect_btn), QStringLiteral("#238636"));

    screen.set_connect_button(QStringLiteral("🔌 重试"), connection::ButtonLook::offer, true, action("retry"));
    QTest::mouseClick(screen.connect_btn, Qt::LeftButton);
    // New text and look without an action: the click below still runs the earlier one, so "retry"
    // is recorded twice.
    screen.set_connect_button(QStringLiteral("🔌 重新连接"), connection::ButtonLook::offer, true);
    QTest::mouseClick(screen.connect_btn, Qt::LeftButton);
    EXPECT_EQ(ran, (std::vector<std::string>{"retry", "retry"}));

    // A disabled button runs nothing, whatever its action.
    screen.set_connect_button(QStringLiteral("🟢 已连接"), connection::ButtonLook::connected, false);
    QTest::mouseClick(screen.connect_btn, Qt::LeftButton);
    EXPECT_EQ(ran.size(), 2U);
    EXPECT_EQ(screen.connect_btn->text(), QStringLiteral("🟢 已连接"));
    EXPECT_EQ(background_of(screen.connect_btn), QStringLiteral("#1a3a1a"));

    // An action that gives the button its next one while it runs, as a retry does.
    screen.set_connect_button(QStringLiteral("🔌 重试"), connection::ButtonLook::offer, true, [&] {
        ran.emplace_back("first");
        // Replaces the button's action while that action is still running. The first click must
        // record "first" alone, and the next one "second", so the button may neither run the new
        // action in the same click nor lose it afterwards.
        screen.set_connect_button(QStringLiteral("🔌 重试"), connection::ButtonLook::offer, true, action("second"));
    });
    QTest::mouseClick(screen.connect_btn, Qt::LeftButton);
    QTest::mouseClick(screen.connect_btn, Qt::LeftButton);
    EXPECT_EQ(ran, (std::vector<std::string>{"retry", "retry", "first", "second"}));
}

TEST_F(Screen, status_and_disconnect_button_follow_their_operations) {
    screen.show_status(QStringLiteral("🟢 已连接 — agent-1"), connection::StatusLook::connected);
    screen.set_disconnect_enabled(true);
    EXPECT_EQ(screen.status_label->text(), QStringLiteral("🟢 已连接 — agent-1"));
    EXPECT_EQ(text_colour(screen.status_label), QStringLiteral("#3fb950"));
    QTest::mouseClick(screen.disconnect_btn, Qt::LeftButton);
    EXPECT_EQ(disconnects, 1);
    // Enabling and disabling go separately from show_status(), so a new status alone does not
    // change the button.
    screen.set_disconnect_enabled(false);
    QTest::mouseClick(screen.disconnect_btn, Qt::LeftButton);
    EXPECT_EQ(disconnects, 1);
    screen.show_status(QStringLiteral("⚪ 已断开"), connection::StatusLook::disconnected);
    EXPECT_EQ(text_colour(screen.status_label), QStringLiteral("#a09a94"));
}

TEST_F(Screen, log_appends_lines_and_keeps_its_newest_line_in_view) {
    screen._log(QStringLiteral("正在连接 ws://127.0.0.1:1/agent ..."));
    screen._log(QStringLiteral("❌ 错误: boom"));
    screen._log(QStringLiteral("   in _agent_loop\nError: boom\n"));
    settle();
    EXPECT_EQ(screen.log_text->toPlainText(),
              QStringLiteral("正在连接 ws://127.0.0.1:1/agent ...\n❌ 错误: boom\n   in _agent_loop\nError: boom\n\n"));
    EXPECT_EQ(screen.log_text->document()->blockCount(), 6);  // five lines and the empty one after the last break

    QScrollBar* bar = screen.log_text->verticalScrollBar();
    EXPECT_EQ(bar->maximum(), 0);
    // Long lines that wrap, then short ones with emoji, which are taller
    // than plain lines: the newest still ends up at the bottom.
    for (int i = 0; i < 100; ++i) {
        screen._log(QStringLiteral("📨 read_file: src/module_%1/a long path that wraps round the log's width "
                                   "more than once on a window of this size.txt")
                        .arg(i));
    }
    settle();
    for (int i = 0; i < 40; ++i) {
        screen._log(QStringLiteral("📨 list_dir: %1").arg(i));
        screen._log(QStringLiteral("   ✅ 完成"));
    }
    screen._log(QStringLiteral("⚠️ 连接断开: code 1006"));
    settle();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    const QTextBlock newest = screen.log_text->document()->lastBlock().previous();
    ASSERT_EQ(newest.text(), QStringLiteral("⚠️ 连接断开: code 1006"));
    QTextCursor end(newest);
    end.movePosition(QTextCursor::EndOfBlock);
    const QRect line = screen.log_text->cursorRect(end);
    const QRect view = screen.log_text->viewport()->rect();
    EXPECT_TRUE(view.contains(line));
    // Below it only the empty line after its break, and the margin.
    const int spacing = QFontMetrics(screen.log_text->font()).lineSpacing();
    EXPECT_LT(view.bottom() - line.bottom(), 2 * spacing + 2 * screen.log_text->document()->documentMargin());
}

// A tray agent serves for days: the screen keeps the newest lines only, and a
// flood of lines goes in as one insertion per turn of the event loop.
TEST_F(Screen, log_keeps_the_newest_lines_and_adds_them_in_batches) {
    int changes = 0;
    QObject::connect(screen.log_text->document(), &QTextDocument::contentsChanged, &screen, [&] { ++changes; });
    const int total = desktop::LogView::MAX_LINES * 2 + 500;
    for (int i = 0; i < total; ++i) screen._log(QStringLiteral("📨 read_file: %1.txt").arg(i));
    settle();
    EXPECT_LE(changes, 3);
    const QTextDocument* document = screen.log_text->document();
    EXPECT_EQ(document->blockCount(), desktop::LogView::MAX_LINES + 1);
    EXPECT_EQ(document->firstBlock().text(),
              QStringLiteral("📨 read_file: %1.txt").arg(total - desktop::LogView::MAX_LINES));
    EXPECT_EQ(document->lastBlock().previous().text(), QStringLiteral("📨 read_file: %1.txt").arg(total - 1));
    // More lines later still keep the count and the order.
    screen._log(QStringLiteral("⚠️ 连接断开: code 1006"));
    settle();
    EXPECT_EQ(document->blockCount(), desktop::LogView::MAX_LINES + 1);
    EXPECT_EQ(document->lastBlock().previous().text(), QStringLiteral("⚠️ 连接断开: code 1006"));
    QScrollBar* bar = screen.log_text->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(Screen, user_cannot_type_into_the_log_but_can_copy_from_it) {
    screen._log(QStringLiteral("✅ 已连接"));
    settle();
    screen.log_text->setFocus();
    QTest::keyClicks(screen.log_text, QStringLiteral("typed"));
    QTest::keyClick(screen.log_text, Qt::Key_Return);
    QTest::keyClick(screen.log_text, Qt::Key_Backspace);
    QApplication::clipboard()->setText(QStringLiteral("pasted"));
    QTest::keyClick(screen.log_text, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(screen.log_text->toPlainText(), QStringLiteral("✅ 已连接\n"));

    QTest::keyClick(screen.log_text, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(screen.log_text, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("✅ 已连接\n"));

    // A line arriving while the user has a selection neither takes it away nor
    // lands inside it.
    screen._log(QStringLiteral("   等待 AI 员工指令..."));
    settle();
    EXPECT_EQ(screen.log_text->textCursor().selectedText(), QStringLiteral("✅ 已连接\u2029"));
    EXPECT_EQ(screen.log_text->toPlainText(), QStringLiteral("✅ 已连接\n   等待 AI 员工指令...\n"));
    EXPECT_TRUE(screen.log_text->isReadOnly());
}

TEST_F(Screen, a_taller_window_gives_the_height_to_the_log_alone) {
    // Taken at the 680 x 500 of the fixture, as the measure for the sizes after the resize.
    const int log_height = screen.log_text->height();
    const QSize button = screen.connect_btn->size();
    const int status_top = top_of(screen.status_label);
    // The distance from the top of the button row to the lower edge of the screen. It has to stay
    // the same, so the row moves down with the edge.
    const int row_gap = screen.height() - top_of(screen.back_btn);
    EXPECT_GE(log_height, QFontMetrics(screen.log_text->font()).lineSpacing() * 6);

    screen.resize(900, 700);
    settle();
    // The height grows from 500 to 700, and the log gets the full 200.
    EXPECT_EQ(screen.log_text->height(), log_height + 200);
    // 60 pixels of the width stay beside the log, whatever the window's size.
    EXPECT_EQ(screen.log_text->width(), 900 - 60);
    // The window is also 220 wider now, yet the button grows in neither direction.
    EXPECT_EQ(screen.connect_btn->size(), button);
    EXPECT_EQ(top_of(screen.status_label), status_top);
    EXPECT_EQ(screen.height() - top_of(screen.back_btn), row_gap);
}

// ---- the window's connection flow ----

// Cards' connect buttons, in list order.
std::vector<QPushButton*> card_connect_buttons(const AgentApp& app) {
    std::vector<QPushButton*> found;
    // While the connection screen is shown there may be no list, which counts as no buttons.
    if (!app.workspace_frame) return found;
    for (QPushButton* button : app.workspace_frame->findChildren<QPushButton*>()) {
        // The text has to match with its emoji, and hidden buttons are passed over, so the result
        // is what a user could press.
        if (button->isVisible() && button->text() == QStringLiteral("🔌 连接")) found.push_back(button);
    }
    return found;
}

class Flow : public window_test::AppTest {
protected:
    void press_card(std::size_t index) {
        const std::vector<QPushButton*> buttons = card_connect_buttons(*app);
        ASSERT_LT(index, buttons.size());
        QTest::mouseClick(buttons[index], Qt::LeftButton);
        settle();
    }
    QPushButton* shown_button(const QString& text) const {
        for (QPushButton* button : app->root->findChildren<QPushButton*>()) {
            if (button->isVisible() && button->text() == text) return button;
        }
        return nullptr;
    }
    void press(const QString& text) {
        QPushButton* button = shown_button(text);
        ASSERT_NE(button, nullptr) << text.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
    }
    // What the log shows once the lines of this turn are in.
    QStringList log() const {
        if (!app->log_text) return {};
        app->log_text->flush();
        return log_lines(app->log_text);
    }
    bool status_is(const QString& text) const { return app->status_label && app->status_label->text() == text; }
};

// One entry for the "workspaces" list. It goes through the JSON writer instead of being pasted
// together, so a quote or backslash in a folder's path comes out escaped.
std::string workspace_json(const std::string& name, const std::string& server, const std::string& token,
                           const std::string& folder) {
    json::Object entry{{"name", name}, {"server", server}, {"token", token}, {"workspace", folder}};
    return *json::write_as_is(json::Value(entry));
}

struct RefusalCase {
    std::string name;
    std::string token;
    bool folder_through_link;  // a folder that exists but the sandbox cannot take
    Prompts::Kind kind;
    QString title;
    // Just the start of the box's text is compared.
    QString text_start;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

// Flow is already a test fixture, so the parameter comes from WithParamInterface; TestWithParam
// would bring in a second ::testing::Test base.
class Refusal : public Flow, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, card_connect_shows_its_box_and_stays_on_the_list) {
    const RefusalCase& c = GetParam();
    // link/../sub is a folder to the system (target/sub) but, taken
    // literally, names the missing dir/sub.
    fs::create_directories(dir.path() / "target" / "x");
    fs::create_directories(dir.path() / "target" / "sub");
    fs::create_directory_symlink(dir.path() / "target" / "x", dir.path() / "link");
    const std::string folder = c.folder_through_link ? (dir.path() / "link" / ".." / "sub").string() : dir.str();
    start(R"({"workspaces": [)" + workspace_json("甲", "ws://127.0.0.1:9/agent", c.token, folder) + "]}");

    press_card(0);
    ASSERT_EQ(prompts.calls.size(), 1U);
    EXPECT_EQ(prompts.calls[0].kind, c.kind);
    EXPECT_EQ(prompts.calls[0].title, c.title);
    EXPECT_TRUE(prompts.calls[0].text.startsWith(c.text_start)) << prompts.calls[0].text.toStdString();
    // The box belongs to the main window, as there is no connection screen it could belong to.
    EXPECT_EQ(prompts.calls[0].parent, app->root.data());
    // From here on, the checks show that the refusal came before anything was started: the list
    // and its size are unchanged, no connection screen was built, no attempt was counted and no
    // agent loop is alive.
    EXPECT_EQ(card_connect_buttons(*app).size(), 1U);
    EXPECT_EQ(app->root->size(), QSize(780, 580));
    EXPECT_FALSE(app->status_label);
    EXPECT_EQ(app->controller->current_attempt(), 0U);
    EXPECT_EQ(connection::AgentLoop::live_count(), 0);
}

// A missing token is something the user forgot and gets a warning; a folder that cannot be used
// gets an error box.
INSTANTIATE_TEST_SUITE_P(, Refusal,
                         ::testing::Values(RefusalCase{"empty_token", "", false, Prompts::Kind::warning,
                                                       QStringLiteral("提示"), QStringLiteral("请先填写 Agent Token")},
                                           RefusalCase{"folder_the_sandbox_refuses", TOKEN, true, Prompts::Kind::error,
                                                       QStringLiteral("错误"),
                                                       QStringLiteral("无法访问工作空间:\n工作空间不存在: ")}),
                         [](const ::testing::TestParamInfo<RefusalCase>& case_info) { return case_info.param.name; });

// The stored "一直重连" reaches the controller at each connect from the list,
// and the settings dialog's box stores it and applies it at once.
TEST_F(Flow, the_retry_forever_setting_reaches_the_connection) {
    const std::string card = workspace_json("甲", "ws://127.0.0.1:9/agent", TOKEN, "");
    for (const auto& [stored, on] : std::vector<std::pair<std::string, bool>>{
             {"", false}, {R"("retry_forever": true)", true}, {R"("retry_forever": "true")", false}}) {
        SCOPED_TRACE(stored);
        app.reset();
        start(R"({"settings": {)" + stored + R"(}, "workspaces": [)" + card + "]}");
        press_card(0);
        ASSERT_TRUE(app->status_label);
        EXPECT_EQ(app->controller->retry_forever(), on);
    }
    press(QStringLiteral("⬅ 返回列表"));
    app->_show_settings_dialog();
    settle();
    QCheckBox* box = nullptr;
    for (QCheckBox* candidate : app->root->findChildren<QCheckBox*>(QStringLiteral("retry_forever"))) {
        if (candidate->isVisible()) box = candidate;
    }
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("一直重连"));
    EXPECT_FALSE(box->isChecked());
    box->setChecked(true);
    QWidget* dialog = box->window();
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("保存")) QTest::mouseClick(button, Qt::LeftButton);
    }
    settle();
    EXPECT_TRUE(app->controller->retry_forever());
    auto saved = settings::ConfigStore::_get_config_path();
    ASSERT_TRUE(saved.ok());
    auto text = test_support::read_bytes(*saved);
    auto file = json::parse(text);
    ASSERT_TRUE(file.ok());
    EXPECT_TRUE(settings::read_app_settings(file->as_object()).retry_forever);
}

TEST_F(Flow, late_updates_change_nothing_once_the_list_is_back) {
    start(R"({"workspaces": [)" + workspace_json("甲", "ws://127.0.0.1:9/agent", TOKEN, "") + "]}");
    press_card(0);
    ASSERT_TRUE(app->status_label);
    // A QPointer turns null when its widget is deleted, so the check below proves that the screen
    // is gone and not merely hidden.
    QPointer<QWidget> old_screen = app->status_label->parentWidget();
    // Fetched while the screen is still there, but used by the queued update after the window has
    // left it. The view must therefore stay valid beyond the screen it shows.
    connection::ConnectionView* view = app->controller->view();
    // Queued before the return, run after it, as a worker's update would.
    connection::post_ui(0, [view] {
        view->show_status(QStringLiteral("🔴 无法连接"), connection::StatusLook::failed);
        view->set_connect_button(QStringLiteral("🔌 重试"), connection::ButtonLook::offer, true, [] {});
        view->set_disconnect_enabled(true);
        view->_log(QStringLiteral("late"));
    });
    // Runs straight away in this call, ahead of the queued update, which gets its turn when
    // settle() runs the event loop.
    app->_disconnect_and_return();
    settle();
    EXPECT_FALSE(old_screen);
    EXPECT_FALSE(app->status_label);
    EXPECT_FALSE(app->log_text);
    EXPECT_EQ(app->root->size(), QSize(780, 580));
    EXPECT_EQ(card_connect_buttons(*app).size(), 1U);
    // The late texts must not have landed in any label of the list either, nor in the window's own
    // status line.
    for (const QLabel* label : app->root->findChildren<QLabel*>()) {
        EXPECT_NE(label->text(), QStringLiteral("🔴 无法连接"));
        EXPECT_NE(label->text(), QStringLiteral("late"));
    }
    EXPECT_TRUE(app->main_status->text().isEmpty());
}

TEST_F(Flow, a_workspace_ca_file_is_trusted_for_its_wss_server_and_only_then) {
    // TLS with a certificate from the test files. The URL names localhost because a TLS client
    // checks the certificate against the host name it was asked to connect to.
    connection_test::ScriptedServer secure(TOKEN, connection_test::server_tls("server.pem", "server.key"));
    const std::string url = secure.url(QStringLiteral("localhost")).toStdString();
    json::Object with_ca{{"name", "私有"}, {"server", url}, {"token", TOKEN}, {"workspace", ""}};
    // The two entries differ in their names and in this field, so the different outcomes come from
    // the CA file.
    with_ca.set("ca_file", connection_test::tls_file("ca.pem").toStdString());
    const json::Object without{{"name", "系统"}, {"server", url}, {"token", TOKEN}, {"workspace", ""}};
    start(R"({"workspaces": [)" + *json::write_as_is(json::Value(with_ca)) + ", " +
          *json::write_as_is(json::Value(without)) + "]}");
    press_card(0);
    EXPECT_TRUE(connection_test::wait_until([&] { return status_is(QStringLiteral("🟢 已连接 — agent-1")); }));
    press(QStringLiteral("⬅ 返回列表"));
    // The same server again, after a connection that trusted it. Failing now shows that the CA
    // file was taken for the one connection and not added to what the whole process trusts.
    press_card(1);
    EXPECT_TRUE(connection_test::wait_until([&] { return status_is(QStringLiteral("🔴 无法连接")); }));
}

TEST_F(Flow, connects_serves_disconnects_reconnects_and_returns_through_the_buttons) {
    devserver::DevServer::Options options;
    options.token = TOKEN;
    options.agent_id = QStringLiteral("agent-7");
    devserver::DevServer server(options);
    ASSERT_TRUE(server.listen());
    // Filled by the server's signals while the event loop runs. The server lives in this process,
    // so its side can be checked without any protocol between it and the test.
    std::vector<devserver::AgentInfo> registered;
    std::vector<json::Value> results;
    int dropped = 0;
    QObject::connect(&server, &devserver::DevServer::agent_registered, &server,
                     [&](const devserver::AgentInfo& info) { registered.push_back(info); });
    QObject::connect(&server, &devserver::DevServer::result_received, &server,
                     [&](const json::Value& result) { results.push_back(result); });
    QObject::connect(&server, &devserver::DevServer::agent_disconnected, &server, [&] { ++dropped; });
    const std::string url = server.url().toString().toStdString();
    const fs::path first = dir.path() / "first";
    const fs::path second = dir.path() / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    // Written into the first folder, so the request for hello.txt further down is served from that
    // workspace.
    dir.write("first/hello.txt", "hello\n");
    start(R"({"workspaces": [)" + workspace_json("第一", url, TOKEN, first.string()) + ", " +
          workspace_json("第二", url, TOKEN, second.string()) + "]}");

    // Connect the first card.
    press_card(0);
    ASSERT_TRUE(app->status_label);
    EXPECT_EQ(app->root->size(), QSize(680, 500));
    EXPECT_EQ(log().value(0), QString::fromStdString("正在连接 " + url + " ..."));
    ASSERT_TRUE(wait_until([&] { return status_is(QStringLiteral("🟢 已连接 — agent-7")); }));
    EXPECT_EQ(text_colour(app->status_label), QStringLiteral("#3fb950"));
    EXPECT_EQ(app->connect_btn->text(), QStringLiteral("🟢 已连接"));
    EXPECT_FALSE(app->connect_btn->isEnabled());
    EXPECT_TRUE(app->disconnect_btn->isEnabled());
    ASSERT_EQ(registered.size(), 1U);
    // The folder the agent announced, which shows that the card's own workspace was used.
    EXPECT_EQ(registered[0].workspace, first.string());

    // A served request shows in the log.
    ASSERT_TRUE(server.send_exec(json::Object{{"action", "read_file"}, {"path", "hello.txt"}}).ok());
    // The server receiving the answer and the log showing it are separate events, so both are
    // waited for. endsWith() compares the whole last line here.
    ASSERT_TRUE(wait_until([&] { return results.size() == 1 && log().endsWith(QStringLiteral("   ✅ 完成")); }));
    EXPECT_TRUE(log().contains(QStringLiteral("📨 read_file: hello.txt")));

    // Disconnect, then reconnect from the same screen.
    QTest::mouseClick(app->disconnect_btn, Qt::LeftButton);
    // Checked without waiting: the click itself brings the screen to its disconnected state. The
    // server learns of it later, which is why dropped is waited for below.
    EXPECT_TRUE(status_is(QStringLiteral("⚪ 已断开")));
    EXPECT_EQ(text_colour(app->status_label), QStringLiteral("#a09a94"));
    EXPECT_EQ(log().back(), QStringLiteral("👋 已断开"));
    EXPECT_EQ(app->connect_btn->text(), QStringLiteral("🔌 重新连接"));
    EXPECT_TRUE(app->connect_btn->isEnabled());
    EXPECT_FALSE(app->disconnect_btn->isEnabled());
    ASSERT_TRUE(wait_until([&] { return dropped == 1; }));
    // Noted so that the retry can be seen to add to this log instead of starting a new one.
    const qsizetype before_retry = log().size();

    QTest::mouseClick(app->connect_btn, Qt::LeftButton);
    EXPECT_TRUE(status_is(QStringLiteral("🟡 正在连接...")));
    EXPECT_FALSE(app->connect_btn->isEnabled());
    ASSERT_TRUE(wait_until([&] { return status_is(QStringLiteral("🟢 已连接 — agent-7")); }));
    EXPECT_EQ(registered.size(), 2U);
    EXPECT_EQ(log().filter(QStringLiteral("正在连接 ")).size(), 1);  // a retry keeps the log and adds no such line
    EXPECT_GT(log().size(), before_retry);

    // Back to the list.
    press(QStringLiteral("⬅ 返回列表"));
    EXPECT_FALSE(app->status_label);
    EXPECT_EQ(app->root->size(), QSize(780, 580));
    EXPECT_EQ(card_connect_buttons(*app).size(), 2U);
    // Going back to the list while connected also ends the connection, the second one the server
    // sees dropped.
    ASSERT_TRUE(wait_until([&] { return dropped == 2; }));
    EXPECT_FALSE(app->controller->connected);

    // The first workspace again, with a long request under way when the user
    // goes back and connects the second one.
    press_card(0);
    ASSERT_TRUE(wait_until([&] { return status_is(QStringLiteral("🟢 已连接 — agent-7")); }));
    // Five seconds outlast the quick switch and the 1.5 seconds of waiting below, so an answer
    // cannot come from the command simply finishing.
    auto long_request = server.send_exec(json::Object{{"action", "run_command"}, {"command", "sleep 5"}});
    ASSERT_TRUE(long_request.ok());
    // contains() looks for a whole line: for a command, the log shows nothing after the colon.
    // Once the line is there, the worker is busy with the request.
    ASSERT_TRUE(wait_until([&] { return log().contains(QStringLiteral("📨 run_command: ")); }));
    QElapsedTimer clock;
    clock.start();
    press(QStringLiteral("⬅ 返回列表"));
    press_card(1);
    EXPECT_LT(clock.elapsed(), 1000);  // nothing waited for the busy worker
    ASSERT_TRUE(app->status_label);
    QStringList names;
    for (const QLabel* label : app->root->findChildren<QLabel*>()) names << label->text();
    EXPECT_TRUE(names.contains(QStringLiteral("第二")));
    ASSERT_TRUE(wait_until([&] { return status_is(QStringLiteral("🟢 已连接 — agent-7")); }));
    // The first workspace registered on connecting, on reconnecting and on being opened again, so
    // the second workspace is the fourth entry, at index 3.
    ASSERT_EQ(registered.size(), 4U);
    EXPECT_EQ(registered[3].workspace, second.string());
    const QStringList second_log = log();

    // The old worker's command ends with its connection and its answer is
    // dropped; the worker ends, and none of it reaches the new screen.
    spin(1500);
    // send_exec() returned the request's id; no result received by the server may carry it.
    for (const json::Value& result : results) EXPECT_NE(*result.get("id"), json::Value(*long_request));
    EXPECT_EQ(log(), second_log);
    EXPECT_TRUE(status_is(QStringLiteral("🟢 已连接 — agent-7")));
    // The end of the old connection must not disable the button or clear the connected flag, which
    // by now belong to the new one.
    EXPECT_TRUE(app->disconnect_btn->isEnabled());
    EXPECT_TRUE(app->controller->connected);
}

// ---- closing the window ----

#ifdef AGENT_WINDOW_CHILD
// A port that takes one connection into its queue and never accepts: every
// further connection attempt hangs, like a server behind a dropping firewall.
class FullBacklog {
public:
    // The steps depend on their order: bind with port 0 lets the system choose a port,
    // getsockname() writes that port back into address, and the filler then connects to this same
    // address. It has to come after listen(), or it would be refused.
    FullBacklog() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener_, 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        // Turned into host byte order for use in a URL; address keeps it in network order for the
        // connect below.
        port = ntohs(address.sin_port);
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&address), length);
    }
    ~FullBacklog() {
        ::close(filler_);
        ::close(listener_);
    }
    // The object owns two descriptors, and a copy would close them a second time.
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;
    int port = 0;

private:
    int listener_ = -1;
    // Stays open for the object's lifetime, since this waiting connection is what keeps the queue
    // full.
    int filler_ = -1;
};

// What the program is busy with when its window is closed: running a command for the server, or
// waiting for a connection that gets no answer.
enum class Moment { serving_a_long_request, connecting };

class CloseWindow : public ::testing::TestWithParam<Moment> {};

TEST_P(CloseWindow, ends_the_program_at_once_with_status_0) {
    TempDir dir;
    devserver::DevServer::Options options;
    options.token = TOKEN;
    devserver::DevServer server(options);
    ASSERT_TRUE(server.listen());
    FullBacklog silent;
    const bool serving = GetParam() == Moment::serving_a_long_request;
    // Both servers exist in either case, and the URL decides which one the child meets.
    const std::string url =
        serving ? server.url().toString().toStdString() : "ws://127.0.0.1:" + std::to_string(silent.port) + "/agent";
    bool dropped = false;
    QObject::connect(&server, &devserver::DevServer::agent_disconnected, &server, [&] { dropped = true; });
    const fs::path folder = dir.path() / "project";
    fs::create_directories(folder);
    test_support::write_settings(dir,
                                 R"({"workspaces": [)" + workspace_json("长命令", url, TOKEN, folder.string()) + "]}");

    QProcess child;
    // Starts from this process's environment, so the child keeps what it needs to run and differs
    // just in the two values set here. APPDATA leads it to the settings written above, so they
    // have to be on disk before it starts.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APPDATA"), QString::fromStdString(dir.str()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    // The child's error output goes straight to that of the test, where it helps to explain a
    // failure.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(AGENT_WINDOW_CHILD), {});
    ASSERT_TRUE(child.waitForStarted());
    // The child takes its orders as lines on its standard input: this one now, and "close" further
    // down.
    child.write("connect 0\n");

    // Ends the command, should the program leave it running.
    const test_support::GrowingCommand growing(folder);
    // The helper waits by running the event loop. A plain sleep would stop the server in this
    // process and with it the connection the command belongs to.
    const auto wait = [](int ms) { spin(ms); };
    if (serving) {
        // More time than usual, as the child first has to start up and open its window.
        ASSERT_TRUE(wait_until([&] { return server.has_agent(); }, 20000));
        ASSERT_TRUE(server
                        .send_exec(json::Object{{"action", "run_command"},
                                                {"command", test_support::GrowingCommand::TEXT},
                                                {"timeout", json::Value()}})
                        .ok());
        ASSERT_TRUE(growing.started(wait));
    }
    spin(500);  // under way: the command runs, or the connection test waits

    QElapsedTimer clock;
    clock.start();
    child.write("close\n");
    // Blocks without running the event loop, so the server notices nothing until the wait further
    // down. The 15 seconds are well above the bound of one second, so a slow ending shows up as a
    // measured time instead of a timeout.
    const bool finished = child.waitForFinished(15000);
    const qint64 elapsed = clock.elapsed();
    ASSERT_TRUE(finished);
    // The exit code means something just after a normal exit, so a crash is ruled out first.
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
    EXPECT_LT(elapsed, 1000);
    if (serving) {
        // The dropped connection reaches the server's signal now that the event loop runs again.
        EXPECT_TRUE(wait_until([&] { return dropped; }));
        // The command went with its connection.
        EXPECT_TRUE(growing.stops_within_a_second(wait));
    }
}

INSTANTIATE_TEST_SUITE_P(, CloseWindow, ::testing::Values(Moment::serving_a_long_request, Moment::connecting),
                         [](const ::testing::TestParamInfo<Moment>& moment) {
                             // Names the test after its case, where the default would be a bare
                             // index.
                             return moment.param == Moment::connecting ? "connecting" : "serving_a_long_request";
                         });
#endif

}  // namespace
