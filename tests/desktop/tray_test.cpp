// The tray icon and the program's own settings: the icon following a real
// connection to the reference server, its menu, closing into the tray, the
// settings dialog and what it stores, and the login entry on disk.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "desktop/agent_app.h"
#include "desktop/autostart.h"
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

const std::string TOKEN = "tray-token";

// The dialog classes have no meta-object of their own, so findChild would
// take any QDialog for one: pick the visible settings dialog by its real type.
desktop::SettingsDialog* open_settings_dialog(QWidget* root) {
    for (auto* d : root->findChildren<QDialog*>()) {
        auto* dialog = dynamic_cast<desktop::SettingsDialog*>(d);
        if (dialog && dialog->isVisible()) return dialog;
    }
    return nullptr;
}

std::string workspace_json(const std::string& name, const std::string& server, const std::string& folder) {
    json::Object entry{{"name", name}, {"server", server}, {"token", TOKEN}, {"workspace", folder}};
    return *json::write_as_is(json::Value(entry));
}

QAction* menu_action(const Tray& tray, const QString& text) {
    tray.menu()->aboutToShow();
    for (QAction* action : tray.menu()->actions()) {
        if (action->text() == text) return action;
    }
    return nullptr;
}

QStringList menu_texts(const Tray& tray) {
    tray.menu()->aboutToShow();
    QStringList texts;
    for (QAction* action : tray.menu()->actions()) {
        if (!action->isSeparator()) texts << action->text();
    }
    return texts;
}

QColor icon_centre(const QIcon& icon) {
    return icon.pixmap(32, 32).toImage().pixelColor(16, 16);
}

class TrayFlow : public window_test::AppTest {
protected:
    // A desktop with a tray, whatever this one has.
    void start(const std::string& settings) {
        AppTest::start(settings);
        app->tray_available = [] { return true; };
    }

    json::Object file_config() const {
        auto parsed = json::parse(test_support::read_bytes(dir.path() / "Tarnwick" / "workspaces.json"));
        return parsed && parsed->is_object() ? parsed->as_object() : json::Object{};
    }
};

TEST(TrayLook, each_state_has_its_own_colour_read_from_the_status_look) {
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
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.look));
        EXPECT_EQ(Tray::state_for(c.look), c.state);
        EXPECT_EQ(icon_centre(Tray::icon_for(c.state)).name(), QString::fromLatin1(c.icon_colour));
    }
}

TEST_F(TrayFlow, icon_tooltip_and_menu_follow_a_connection_to_the_reference_server) {
    devserver::DevServer::Options options;
    options.token = TOKEN;
    options.agent_id = QStringLiteral("agent-9");
    devserver::DevServer server(options);
    ASSERT_TRUE(server.listen());
    const std::string url = server.url().toString().toStdString();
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
    EXPECT_EQ(icon_centre(tray.icon()->icon()).name(), QString::fromLatin1(desktop::palette::CONNECTED));
    EXPECT_TRUE(menu_texts(tray).contains(QStringLiteral("⏹ 断开 第一")));

    // Switching from the tray leaves the first workspace for the second.
    menu_action(tray, QStringLiteral("🔌 连接 第二"))->trigger();
    settle();
    ASSERT_TRUE(wait_until([&] { return tray.state() == Tray::State::serving; }));
    EXPECT_EQ(tray.icon()->toolTip(), QStringLiteral("第二: 🟢 已连接 — agent-9"));
    ASSERT_TRUE(wait_until(
        [&] { return server.current_agent() && server.current_agent()->workspace == (dir.path() / "two").string(); }));

    menu_action(tray, QStringLiteral("⏹ 断开 第二"))->trigger();
    settle();
    EXPECT_EQ(tray.state(), Tray::State::idle);
    EXPECT_TRUE(app->workspace_frame);  // back on the list
    ASSERT_TRUE(wait_until([&] { return !server.has_agent(); }));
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
    ASSERT_TRUE(app->root);
    EXPECT_FALSE(app->root->isVisible());
    EXPECT_EQ(app->tray->notices_shown(), 1);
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
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept);
        start(kept ? R"({"settings": {"keep_in_tray": true}, "workspaces": []})" : R"({"workspaces": []})");
        app->tray_available = [kept] { return !kept; };  // kept, but no tray to come back from
        app->root->close();
        settle();
        EXPECT_FALSE(app->root);
        EXPECT_EQ(app->tray->notices_shown(), 0);
        app.reset();
    }
}

TEST_F(TrayFlow, settings_dialog_stores_its_choices_keeps_unknown_keys_and_writes_the_login_entry) {
    REQUIRE_SECRET_STORE();
    TempDir config_home;
    ScopedEnv xdg("XDG_CONFIG_HOME", config_home.str());
    start(R"({"workspaces": [], "extra": [1, 2], "settings": {"theme": "dark"}})");
    // Added through the store, as the workspace dialog does, so their tokens have a place.
    for (const char* name : {"甲", "乙"}) {
        ASSERT_TRUE(app->store.append_workspace(
            app->config, json::Object{{"name", name}, {"server", "ws://s"}, {"token", ""}, {"workspace", ""}}));
    }
    ASSERT_TRUE(app->store.save_config(app->config));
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
    ASSERT_EQ(choice->count(), 3);
    EXPECT_EQ(choice->currentIndex(), 0);
    keep->setChecked(true);
    login->setChecked(true);
    choice->setCurrentIndex(2);
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("保存")) QTest::mouseClick(b, Qt::LeftButton);
    }
    settle();

    // The choice is stored by the workspace's identity, which a rename keeps.
    settings::AppSettings expected{
        true, true, settings::ConfigStore::workspace_id(app->config.find("workspaces")->as_array()[1].as_object())};
    EXPECT_EQ(settings::read_app_settings(app->config), expected);
    const json::Object saved = file_config();
    EXPECT_EQ(settings::read_app_settings(saved), expected);
    ASSERT_TRUE(saved.find("settings")->as_object().find_text("theme"));
    EXPECT_EQ(*saved.find("settings")->as_object().find_text("theme"), "dark");
    EXPECT_TRUE(saved.contains("extra"));
    const fs::path entry = config_home.path() / "autostart" / "tarnwick-agent.desktop";
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_NE(test_support::read_bytes(entry).find("Exec=\"" + QCoreApplication::applicationFilePath().toStdString()),
              std::string::npos);

    // Opened again it shows what was stored; unticking removes the entry.
    app->_show_settings_dialog();
    settle();
    dialog = nullptr;
    dialog = open_settings_dialog(app->root);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->findChild<QCheckBox*>(QStringLiteral("keep_in_tray"))->isChecked());
    EXPECT_EQ(dialog->findChild<QComboBox*>(QStringLiteral("auto_connect"))->currentText(), QStringLiteral("乙"));
    dialog->findChild<QCheckBox*>(QStringLiteral("start_at_login"))->setChecked(false);
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("保存")) QTest::mouseClick(b, Qt::LeftButton);
    }
    settle();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(settings::read_app_settings(file_config()).start_at_login);
}

TEST_F(TrayFlow, auto_connect_connects_the_named_workspace_and_nothing_for_a_missing_name) {
    devserver::DevServer::Options options;
    options.token = TOKEN;
    devserver::DevServer server(options);
    ASSERT_TRUE(server.listen());
    const std::string url = server.url().toString().toStdString();
    start(R"({"settings": {"auto_connect": "没有这个"}, "workspaces": [)" + workspace_json("甲", url, dir.str()) +
          "]}");
    app->auto_connect();
    settle();
    EXPECT_FALSE(app->active_workspace);
    app.reset();

    start(R"({"settings": {"auto_connect": "甲"}, "workspaces": [)" + workspace_json("甲", url, dir.str()) + "]}");
    app->auto_connect();
    ASSERT_TRUE(wait_until([&] { return server.has_agent(); }));
    EXPECT_EQ(app->active_workspace, std::optional<std::size_t>(0));
}

TEST(Autostart, the_login_entry_goes_to_the_xdg_folder_with_the_program_quoted) {
    TempDir home;
    ScopedEnv home_env("HOME", home.str());
    struct Case {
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
        EXPECT_FALSE(desktop::autostart::is_enabled());
        ASSERT_TRUE(desktop::autostart::set_enabled(true, QStringLiteral("/opt/my apps/a\"b$c\\d%e")));
        EXPECT_TRUE(desktop::autostart::is_enabled());
        const std::string text = test_support::read_bytes(c.expected);
        EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
        EXPECT_NE(text.find("\nExec=\"/opt/my apps/a\\\\\"b\\\\$c\\\\\\\\d%%e\"\n"), std::string::npos) << text;
        ASSERT_TRUE(desktop::autostart::set_enabled(false, QString()));
        EXPECT_FALSE(fs::exists(c.expected));
        // Removing what is not there is no failure.
        EXPECT_TRUE(desktop::autostart::set_enabled(false, QString()));
    }
}

}  // namespace
