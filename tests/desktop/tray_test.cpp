// The tray icon and the program's own settings: the icon following a real
// connection to the reference server, its menu, closing into the tray, the
// settings dialog and what it stores, and the login entry on disk.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/agent_app.h"
#include "desktop/autostart.h"
#include "desktop/prompts.h"
#include "desktop/qt_translations.h"
#include "desktop/settings_dialog.h"
#include "desktop/theme.h"
#include "desktop/tray.h"
#include "devserver/dev_server.h"
#include "settings/app_settings.h"
#include "support/connection_support.h"
#include "support/secret_store_support.h"
#include "support/test_support.h"
#include "support/window_support.h"

namespace {

using window_test::settle;
namespace fs = std::filesystem;
namespace json = local_agent::json;
using connection_test::wait_until;
using desktop::Tray;
using test_support::ScopedEnv;
using test_support::TempDir;

// Shared by the reference server's options and the workspace entries, so both ends of a connection
// agree on it.
const std::string TOKEN = "tray-token";

// The dialog classes have no meta-object of their own, so findChild would
// take any QDialog for one: pick the visible settings dialog by its real type.
desktop::SettingsDialog* open_settings_dialog(QWidget* root) {
    for (auto* d : root->findChildren<QDialog*>()) {
        auto* dialog = dynamic_cast<desktop::SettingsDialog*>(d);
        // A closed dialog can remain a child of the window for a time, so existing is not enough:
        // it must be visible.
        if (dialog && dialog->isVisible()) return dialog;
    }
    return nullptr;
}

// Goes through the JSON writer so that quotes or backslashes in a name or folder come out escaped.
// The result is one object, ready to be spliced into the raw settings text between brackets.
std::string workspace_json(const std::string& name, const std::string& server, const std::string& folder) {
    json::Object entry{{"name", name}, {"server", server}, {"token", TOKEN}, {"workspace", folder}};
    return *json::write_as_is(json::Value(entry));
}

// Emits aboutToShow as Qt does before a menu opens, so the entries are current without a popup on
// the screen. The text must match exactly, symbol included, and nullptr means no such entry. Look
// an action up again after the state has changed instead of keeping the pointer.
QAction* menu_action(const Tray& tray, const QString& text) {
    tray.menu()->aboutToShow();
    for (QAction* action : tray.menu()->actions()) {
        if (action->text() == text) return action;
    }
    return nullptr;
}

// Leaves separators out, so positions in this list can differ from those in menu()->actions().
QStringList menu_texts(const Tray& tray) {
    tray.menu()->aboutToShow();
    QStringList texts;
    for (QAction* action : tray.menu()->actions()) {
        if (!action->isSeparator()) texts << action->text();
    }
    return texts;
}

// Samples the middle of the badge at size 32, away from its edges, where smoothing would mix in
// other colours.
QColor badge_colour(const QIcon& icon) {
    return icon.pixmap(32, 32).toImage().pixelColor(Tray::badge_rect(32).center());
}

// Clicks `which` in the next message box once it shows, after `inside` has
// run while the box waits for its answer.
class AnswerNextBox {
public:
    // Create this before the call that opens the box: that call blocks, and the timer then fires
    // inside the box's own event loop. The object must stay in scope until the answer is given,
    // since the callback writes to its fields. The box must have a `which` button to click.
    explicit AnswerNextBox(QMessageBox::StandardButton which, std::function<void(QMessageBox*)> inside = {}) {
        QObject::connect(&poll_, &QTimer::timeout, &poll_, [this, which, inside = std::move(inside)] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible()) return;
            // Stopped before `inside` runs, because `inside` may process events itself; a further
            // tick would enter this callback again and answer the box too early.
            poll_.stop();
            // Everything is copied out before the click, as the box may be gone once it has its
            // answer.
            text = box->text();
            no_text = box->button(QMessageBox::No) != nullptr ? box->button(QMessageBox::No)->text() : QString();
            // A point near the corner shows the plain background, clear of text and buttons.
            background = box->grab().toImage().pixelColor(2, 2);
            if (inside) inside(box);
            QTest::mouseClick(box->button(which), Qt::LeftButton);
        });
        poll_.start(10);
    }
    QString text;     // the question asked
    QString no_text;  // what its No button says
    QColor background;

private:
    QTimer poll_;
};

class TrayFlow : public window_test::AppTest {
protected:
    // A desktop with a tray, whatever this one has.
    void start(const std::string& settings) {
        AppTest::start(settings);
        // Set after the base start, which makes `app`. A test that needs another answer replaces
        // it after calling start().
        app->tray_available = [] { return true; };
    }

    // Reads the settings back from disk, so a test sees what was saved and not what the program
    // holds in memory. A file that does not parse gives an empty object, and the comparison that
    // follows fails instead of the helper.
    json::Object file_config() const {
        auto parsed = json::parse(test_support::read_bytes(dir.path() / "Tarnwick" / "workspaces.json"));
        return parsed && parsed->is_object() ? parsed->as_object() : json::Object{};
    }
};

TEST(TrayLook, each_state_is_a_badge_of_its_own_colour_on_the_programs_mark) {
    struct Case {
        connection::StatusLook look;
        Tray::State state;
        const char* icon_colour;
    };
    const Case cases[] = {
        {connection::StatusLook::connecting, Tray::State::connecting, desktop::palette::CONNECTING},
        {connection::StatusLook::connected, Tray::State::serving, desktop::palette::CONNECTED},
        {connection::StatusLook::failed, Tray::State::failed, desktop::palette::DANGER},
        {connection::StatusLook::disconnected, Tray::State::idle, "#8b949e"},
    };
    const QImage mark = QPixmap(QStringLiteral(":/icons/tarnwick-agent-32.png")).toImage();
    // If the resource were missing, the pixel comparisons below would have nothing to compare
    // with.
    ASSERT_FALSE(mark.isNull());
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.look));
        // The two steps are checked apart: first the look of a connection to a tray state, then
        // that state to its icon.
        EXPECT_EQ(Tray::state_for(c.look), c.state);
        const QIcon icon = Tray::icon_for(c.state);
        EXPECT_EQ(badge_colour(icon).name(), QString::fromLatin1(c.icon_colour));
        // Away from the badge it is the mark itself.
        const QImage image = icon.pixmap(32, 32).toImage();
        // These points have to lie outside badge_rect(32). Enlarging or moving the badge over one
        // of them breaks this check even though the mark is unchanged.
        for (const QPoint at : {QPoint(8, 24), QPoint(16, 18), QPoint(26, 26)}) {
            EXPECT_EQ(image.pixelColor(at), mark.pixelColor(at)) << at.x() << "," << at.y();
        }
    }
}

TEST_F(TrayFlow, icon_tooltip_and_menu_follow_a_connection_to_the_reference_server) {
    devserver::DevServer::Options options;
    options.token = TOKEN;
    options.agent_id = QStringLiteral("agent-9");
    devserver::DevServer server(options);
    ASSERT_TRUE(server.listen());
    const std::string url = server.url().toString().toStdString();
    // Two folders under one server address: the folder the server reports is what later tells the
    // two connections apart.
    fs::create_directories(dir.path() / "one");
    fs::create_directories(dir.path() / "two");
    start(R"({"workspaces": [)" + workspace_json("第一", url, (dir.path() / "one").string()) + ", " +
          workspace_json("第二", url, (dir.path() / "two").string()) + "]}");
    Tray& tray = *app->tray;
    EXPECT_EQ(tray.state(), Tray::State::idle);
    EXPECT_EQ(tray.icon()->toolTip(), QStringLiteral("Tarnwick Local Agent"));
    EXPECT_EQ(menu_texts(tray), (QStringList{QStringLiteral("打开窗口"), QStringLiteral("🔌 连接 第一"),
                                             QStringLiteral("🔌 连接 第二"), QStringLiteral("退出")}));

    menu_action(tray, QStringLiteral("🔌 连接 第一"))->trigger();
    settle();
    EXPECT_EQ(tray.state(), Tray::State::connecting);
    ASSERT_TRUE(wait_until([&] { return tray.state() == Tray::State::serving; }));
    EXPECT_EQ(tray.icon()->toolTip(), QStringLiteral("第一: 🟢 已连接 — agent-9"));
    EXPECT_EQ(badge_colour(tray.icon()->icon()).name(), QString::fromLatin1(desktop::palette::CONNECTED));
    // Copies of one QIcon share their cache key, so it is kept to show after the switch that the
    // same icon is used again.
    const qint64 serving_icon = tray.icon()->icon().cacheKey();
    EXPECT_TRUE(menu_texts(tray).contains(QStringLiteral("⏹ 断开 第一")));

    // Switching from the tray, once agreed to, leaves the first workspace for the second.
    prompts.setNextAnswer(true);
    menu_action(tray, QStringLiteral("🔌 连接 第二"))->trigger();
    // The prepared answer has been used up, which proves that the switch did ask its question.
    ASSERT_EQ(prompts.pending(), 0U);
    settle();
    ASSERT_TRUE(wait_until([&] { return tray.state() == Tray::State::serving; }));
    // The serving state looks the same for both workspaces; the tooltip says which of them it now
    // stands for.
    EXPECT_EQ(tray.icon()->toolTip(), QStringLiteral("第二: 🟢 已连接 — agent-9"));
    EXPECT_EQ(tray.icon()->icon().cacheKey(), serving_icon);  // painted once per state
    // The server's view need not change at the same moment as the tray's, so it is polled. There
    // may be no agent at all during the switch, hence the test before the access.
    ASSERT_TRUE(wait_until(
        [&] { return server.current_agent() && server.current_agent()->workspace == (dir.path() / "two").string(); }));

    menu_action(tray, QStringLiteral("⏹ 断开 第二"))->trigger();
    settle();
    EXPECT_EQ(tray.state(), Tray::State::idle);
    EXPECT_TRUE(app->workspace_frame);  // back on the list
    // The server learns of the end over the connection, so this too can come later than the idle
    // icon.
    ASSERT_TRUE(wait_until([&] { return !server.has_agent(); }));
}

TEST_F(TrayFlow, switching_asks_first_and_no_keeps_the_connection_while_the_menu_only_brings_the_question_forward) {
    devserver::DevServer::Options options;
    options.token = TOKEN;
    devserver::DevServer server(options);
    ASSERT_TRUE(server.listen());
    const std::string url = server.url().toString().toStdString();
    fs::create_directories(dir.path() / "one");
    fs::create_directories(dir.path() / "two");
    start(R"({"workspaces": [)" + workspace_json("第一", url, (dir.path() / "one").string()) + ", " +
          workspace_json("第二", url, (dir.path() / "two").string()) + "]}");
    app->prompts = &desktop::qt_prompts();  // the real question box, answered with the mouse
    // Qt's button texts in Chinese, as the program installs them.
    const std::unique_ptr<QTranslator> chinese(desktop::install_qt_translations());
    ASSERT_NE(chinese, nullptr);
    Tray& tray = *app->tray;
    menu_action(tray, QStringLiteral("🔌 连接 第一"))->trigger();  // nothing to end: no question
    ASSERT_TRUE(wait_until([&] { return tray.state() == Tray::State::serving; }));
    // Gives an empty string while no agent is connected, so it can be polled during a switch
    // without reaching through a null agent.
    const auto serving_folder = [&] { return server.current_agent() ? server.current_agent()->workspace : ""; };

    {
        // Declared before the helper whose callback counts into it, so it outlives that callback.
        int boxes_seen = 0;
        AnswerNextBox no(QMessageBox::No, [&](QMessageBox* box) {
            // The menu again while the question waits: its entries bring the
            // question forward and ask nothing more.
            for (const char* entry : {"🔌 连接 第二", "⏹ 断开 第一", "退出"}) {
                QAction* action = menu_action(tray, QString::fromUtf8(entry));
                // A failure here leaves just this lambda. The helper then still clicks No, so the
                // blocked question ends and the test cannot hang.
                ASSERT_NE(action, nullptr) << entry;
                action->trigger();
                settle();
                // The active modal widget must be the very same box after each of the three
                // entries, not merely some box.
                EXPECT_EQ(QApplication::activeModalWidget(), box) << entry;
            }
            // Counts visible message boxes among the top-level windows, which would also find a
            // second question hidden behind the first. The expected sum is 1.
            for (QWidget* widget : QApplication::topLevelWidgets())
                boxes_seen += widget->isVisible() && qobject_cast<QMessageBox*>(widget) ? 1 : 0;
        });
        // The trigger returns only after the box has been answered, so the fields of `no` are
        // filled in by the next line.
        menu_action(tray, QStringLiteral("🔌 连接 第二"))->trigger();
        EXPECT_EQ(no.text, QStringLiteral("连接「第二」会结束「第一」的连接。\n要切换吗？"));
        // Compared by its beginning, since the translated button text may carry a shortcut letter
        // after the word.
        EXPECT_TRUE(no.no_text.startsWith(QStringLiteral("否"))) << no.no_text.toStdString();
        EXPECT_EQ(no.background.name(), QStringLiteral("#1c1a16"));  // the dark look
        EXPECT_EQ(boxes_seen, 1);
    }
    // Nothing is expected to happen, so there is no condition to wait for. The pause gives a
    // wrongly started switch time to show before the checks.
    connection_test::spin(300);
    ASSERT_TRUE(app->root);
    EXPECT_EQ(app->active_workspace, std::optional<std::size_t>(0));
    EXPECT_EQ(tray.state(), Tray::State::serving);
    EXPECT_EQ(serving_folder(), (dir.path() / "one").string());

    {
        AnswerNextBox yes(QMessageBox::Yes);
        menu_action(tray, QStringLiteral("🔌 连接 第二"))->trigger();
        // The question came a second time: the earlier No was not remembered as an answer.
        EXPECT_FALSE(yes.text.isEmpty());
    }
    ASSERT_TRUE(wait_until([&] { return serving_folder() == (dir.path() / "two").string(); }));
    EXPECT_EQ(app->active_workspace, std::optional<std::size_t>(1));
}

TEST_F(TrayFlow, long_names_are_cut_in_a_menu_of_bounded_width_and_given_whole_in_the_tooltip) {
    QString long_name;
    // Eight characters thirty times make a name of 240, far wider than a menu entry may be.
    for (int i = 0; i < 30; ++i) long_name += QStringLiteral("很长的工作区名称");
    start(R"({"workspaces": [)" + workspace_json(long_name.toStdString(), "ws://127.0.0.1:1", dir.str()) + ", " +
          workspace_json("短", "ws://127.0.0.1:1", dir.str()) + "]}");
    Tray& tray = *app->tray;
    EXPECT_EQ(menu_texts(tray).at(2), QStringLiteral("🔌 连接 短"));
    // Both lines use position 2 and mean different entries. Without separators the texts are open,
    // long name, short name, quit, so 2 is the short one; among the actions a separator counts as
    // well, so 2 is the long one. Adding an entry or a separator before them shifts these numbers.
    QAction* cut = menu_texts(tray).size() > 1 ? tray.menu()->actions().at(2) : nullptr;
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->toolTip(), QStringLiteral("🔌 连接 ") + long_name);
    EXPECT_TRUE(cut->text().contains(QChar(0x2026))) << cut->text().toStdString();
    // The limit is a width in pixels in the menu's own font, not a number of characters, so it is
    // measured the same way here.
    EXPECT_LE(QFontMetrics(tray.menu()->font()).horizontalAdvance(cut->text()), Tray::MENU_TEXT_WIDTH);
    // QMenu shows no tooltips for its actions unless this is switched on, and the full name would
    // then be nowhere to read.
    EXPECT_TRUE(tray.menu()->toolTipsVisible());
    // The menu adds margins and other space around its text, so the bound on the whole is looser
    // than that on one entry.
    EXPECT_LT(tray.menu()->sizeHint().width(), 2 * Tray::MENU_TEXT_WIDTH);
}

TEST_F(TrayFlow, with_a_dialog_open_input_outside_the_window_arrives_and_the_menu_brings_the_dialog_forward) {
    start(R"({"workspaces": [)" + workspace_json("甲", "ws://127.0.0.1:1", dir.str()) + "]}");
    app->_show_edit_dialog(0);
    // The edit dialog is opened without blocking, so the test itself can go on acting while the
    // dialog is modal.
    settle();
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->isVisible());

    // The tray's own window is no part of the program's window, and the
    // dialog must not shut it out: a stand-in of it takes a click.
    QPushButton outside(QStringLiteral("tray"));
    outside.show();
    settle();
    int clicks = 0;
    QObject::connect(&outside, &QPushButton::clicked, &outside, [&] { ++clicks; });
    // Through the window system's path, where a modal window shuts others out.
    ASSERT_NE(outside.windowHandle(), nullptr);
    // The click goes to the QWindow, which exists once the button has been shown; that is why
    // show() and settle() come first.
    QTest::mouseClick(outside.windowHandle(), Qt::LeftButton, {}, outside.rect().center());
    EXPECT_EQ(clicks, 1);

    for (const char* entry : {"打开窗口", "🔌 连接 甲", "退出"}) {
        SCOPED_TRACE(entry);
        // Takes the activation away from the dialog in every round. Otherwise the last check would
        // pass without the menu entry doing anything.
        outside.activateWindow();
        settle();
        menu_action(*app->tray, QString::fromUtf8(entry))->trigger();
        settle();
        ASSERT_TRUE(app->root);
        EXPECT_TRUE(app->root->isVisible());
        // Neither connecting nor quitting goes ahead under an open dialog: no workspace becomes
        // active and the window stays.
        EXPECT_FALSE(app->active_workspace);
        EXPECT_EQ(QApplication::activeModalWidget(), dialog);
        EXPECT_EQ(QApplication::activeWindow(), dialog);
    }
}

TEST_F(TrayFlow, with_the_tray_kept_closing_hides_the_window_and_the_connection_keeps_serving) {
    devserver::DevServer::Options options;
    options.token = TOKEN;
    devserver::DevServer server(options);
    ASSERT_TRUE(server.listen());
    start(R"({"settings": {"keep_in_tray": true}, "workspaces": [)" +
          workspace_json("甲", server.url().toString().toStdString(), dir.str()) + "]}");
    app->connect_from_tray(0);
    ASSERT_TRUE(wait_until([&] { return app->tray->state() == Tray::State::serving; }));

    app->root->close();
    settle();
    // The window must still exist and just be hidden. `root` turns null once the window is really
    // gone, as the quit step at the end checks.
    ASSERT_TRUE(app->root);
    EXPECT_FALSE(app->root->isVisible());
    EXPECT_EQ(app->tray->notices_shown(), 1);
    // Time for a connection that closing had wrongly ended to be seen as lost, on the server's
    // side too.
    connection_test::spin(300);
    EXPECT_TRUE(server.has_agent());
    EXPECT_EQ(app->tray->state(), Tray::State::serving);

    // Back from the tray, closed again: the message came only the first time.
    menu_action(*app->tray, QStringLiteral("打开窗口"))->trigger();
    settle();
    EXPECT_TRUE(app->root->isVisible());
    app->root->close();
    settle();
    EXPECT_FALSE(app->root->isVisible());
    EXPECT_EQ(app->tray->notices_shown(), 1);

    // 退出 ends it all, as the window's close does without the tray.
    menu_action(*app->tray, QStringLiteral("退出"))->trigger();
    settle();
    EXPECT_FALSE(app->root);
    ASSERT_TRUE(wait_until([&] { return !server.has_agent(); }));
}

TEST_F(TrayFlow, closing_ends_the_program_when_the_tray_is_not_kept_or_not_there) {
    // Two separate reasons to end: in the first round a tray is there but not kept, in the second
    // it is kept but tray_available answers false.
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept);
        start(kept ? R"({"settings": {"keep_in_tray": true}, "workspaces": []})" : R"({"workspaces": []})");
        app->tray_available = [kept] { return !kept; };  // kept, but no tray to come back from
        app->root->close();
        settle();
        EXPECT_FALSE(app->root);
        EXPECT_EQ(app->tray->notices_shown(), 0);
        // Ends this program before the next round starts another one in the same fixture.
        app.reset();
    }
}

TEST_F(TrayFlow, settings_dialog_stores_its_choices_keeps_unknown_keys_and_writes_the_login_entry) {
    REQUIRE_SECRET_STORE();
    TempDir config_home;
    // Sends the login entry to a temporary folder instead of the real desktop's. Declared after
    // the folder, so the variable is restored before the folder is deleted.
    ScopedEnv xdg("XDG_CONFIG_HOME", config_home.str());
    start(R"({"workspaces": [], "extra": [1, 2], "settings": {"theme": "dark"}})");
    // Added through the store, as the workspace dialog does, so their tokens have a place.
    for (const char* name : {"甲", "乙"}) {
        ASSERT_TRUE(app->store.append_workspace(
            app->config, json::Object{{"name", name}, {"server", "ws://s"}, {"token", ""}, {"workspace", ""}}));
    }
    ASSERT_TRUE(app->store.save_config(app->config));
    // A settings object holding just an unknown key reads as the defaults, so the dialog below
    // starts from a known state.
    EXPECT_EQ(settings::read_app_settings(app->config), settings::AppSettings{});

    QPushButton* open = nullptr;
    for (QPushButton* b : app->root->findChildren<QPushButton*>()) {
        if (b->isVisible() && b->text() == QStringLiteral("⚙️ 设置")) open = b;
    }
    ASSERT_NE(open, nullptr);
    QTest::mouseClick(open, Qt::LeftButton);
    settle();
    auto* dialog = open_settings_dialog(app->root);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->isVisible());
    auto* keep = dialog->findChild<QCheckBox*>(QStringLiteral("keep_in_tray"));
    auto* login = dialog->findChild<QCheckBox*>(QStringLiteral("start_at_login"));
    auto* choice = dialog->findChild<QComboBox*>(QStringLiteral("auto_connect"));
    EXPECT_EQ(keep->text(), QStringLiteral("关闭窗口时保留在托盘"));
    EXPECT_EQ(login->text(), QStringLiteral("登录时启动"));
    EXPECT_FALSE(keep->isChecked());
    EXPECT_FALSE(login->isChecked());
    // Three choices for two workspaces: position 0 is the starting choice, then 甲 at 1 and 乙 at 2.
    ASSERT_EQ(choice->count(), 3);
    EXPECT_EQ(choice->currentIndex(), 0);
    keep->setChecked(true);
    login->setChecked(true);
    // Position 2 is 乙, which is workspaces[1] in the configuration, because the list in the dialog
    // begins with the extra choice.
    choice->setCurrentIndex(2);
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("保存")) QTest::mouseClick(b, Qt::LeftButton);
    }
    settle();

    // The choice is stored by the workspace's identity, which a rename keeps.
    settings::AppSettings expected{
        true, true, settings::ConfigStore::workspace_id(app->config.find("workspaces")->as_array()[1].as_object())};
    EXPECT_EQ(settings::read_app_settings(app->config), expected);
    // Memory and file are checked separately: a dialog that changed only the running configuration
    // would lose its choices at the next start.
    const json::Object saved = file_config();
    EXPECT_EQ(settings::read_app_settings(saved), expected);
    ASSERT_TRUE(saved.find("settings")->as_object().find_text("theme"));
    // The dialog has no field for `theme`, yet saving must carry it over, so the settings object
    // may not be rebuilt from the known fields alone.
    EXPECT_EQ(*saved.find("settings")->as_object().find_text("theme"), "dark");
    EXPECT_TRUE(saved.contains("extra"));
    const fs::path entry = config_home.path() / "autostart" / "tarnwick-agent.desktop";
    ASSERT_TRUE(fs::exists(entry));
    // The closing quote is left out of the search, so this check says nothing about what follows
    // the program's path.
    EXPECT_NE(test_support::read_bytes(entry).find("Exec=\"" + QCoreApplication::applicationFilePath().toStdString()),
              std::string::npos);

    // Opened again it shows what was stored; unticking removes the entry.
    app->_show_settings_dialog();
    settle();
    dialog = nullptr;
    dialog = open_settings_dialog(app->root);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->findChild<QCheckBox*>(QStringLiteral("keep_in_tray"))->isChecked());
    // What is stored is the workspace's identity, and the dialog has to turn it back into the
    // matching name.
    EXPECT_EQ(dialog->findChild<QComboBox*>(QStringLiteral("auto_connect"))->currentText(), QStringLiteral("乙"));
    dialog->findChild<QCheckBox*>(QStringLiteral("start_at_login"))->setChecked(false);
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("保存")) QTest::mouseClick(b, Qt::LeftButton);
    }
    settle();
    // The box and the file must agree: the entry on disk is removed and the stored setting is
    // false as well.
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(settings::read_app_settings(file_config()).start_at_login);
}

TEST_F(TrayFlow, auto_connect_connects_the_named_workspace_and_nothing_for_a_missing_name) {
    devserver::DevServer::Options options;
    options.token = TOKEN;
    devserver::DevServer server(options);
    ASSERT_TRUE(server.listen());
    const std::string url = server.url().toString().toStdString();
    // The stored value here is a plain name, not the identity the settings dialog writes. This
    // first one matches no workspace.
    start(R"({"settings": {"auto_connect": "没有这个"}, "workspaces": [)" + workspace_json("甲", url, dir.str()) +
          "]}");
    app->auto_connect();
    settle();
    EXPECT_FALSE(app->active_workspace);
    // The first program has to be gone before the second start, which uses the same folder.
    app.reset();

    start(R"({"settings": {"auto_connect": "甲"}, "workspaces": [)" + workspace_json("甲", url, dir.str()) + "]}");
    app->auto_connect();
    // Reaching the server proves more than the index below, which shows which workspace was picked
    // but not that it connected.
    ASSERT_TRUE(wait_until([&] { return server.has_agent(); }));
    EXPECT_EQ(app->active_workspace, std::optional<std::size_t>(0));
}

TEST(Autostart, the_login_entry_goes_to_the_xdg_folder_with_the_program_quoted) {
    TempDir home;
    // The fallback location is built from HOME, so it too must point into a temporary folder, or
    // the test would write to the real one.
    ScopedEnv home_env("HOME", home.str());
    struct Case {
        // nullopt is the case without any value for the variable, which leads to .config under
        // HOME, as does a relative path.
        std::optional<std::string> xdg;
        fs::path expected;
    };
    TempDir xdg;
    const Case cases[] = {
        {xdg.str(), xdg.path() / "autostart" / "tarnwick-agent.desktop"},
        {std::nullopt, home.path() / ".config" / "autostart" / "tarnwick-agent.desktop"},
        // A relative value does not count.
        {std::string("relative/dir"), home.path() / ".config" / "autostart" / "tarnwick-agent.desktop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.string());
        ScopedEnv env("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(desktop::autostart::location().toStdString(), c.expected.string());
        // The second and third case share one file, so this holds in the third because the second
        // removed its entry at the end of its round.
        EXPECT_FALSE(desktop::autostart::is_enabled());
        // The path holds a space and each character that needs care in an Exec line: quote,
        // dollar, backslash and percent.
        ASSERT_TRUE(desktop::autostart::set_enabled(true, QStringLiteral("/opt/my apps/a\"b$c\\d%e")));
        EXPECT_TRUE(desktop::autostart::is_enabled());
        const std::string text = test_support::read_bytes(c.expected);
        EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
        // Two layers of escaping meet. Quoting puts a backslash before quote, dollar and
        // backslash, then the file format doubles every backslash. In the file a quote therefore
        // has two backslashes before it, a dollar two as well, and one backslash becomes four.
        // Percent is simply doubled, since a single one starts a field code. The literal here
        // doubles the backslashes once more for C++.
        EXPECT_NE(text.find("\nExec=\"/opt/my apps/a\\\\\"b\\\\$c\\\\\\\\d%%e\"\n"), std::string::npos) << text;
        // Switching off needs no program path, so an empty one is passed.
        ASSERT_TRUE(desktop::autostart::set_enabled(false, QString()));
        EXPECT_FALSE(fs::exists(c.expected));
        // Removing what is not there is no failure.
        EXPECT_TRUE(desktop::autostart::set_enabled(false, QString()));
    }
}

}  // namespace
