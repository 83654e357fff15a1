// The tray and the window's close on Windows' own tray (Wine's, under test),
// and the start at login the settings dialog writes into the Run key.

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

#include "desktop/agent_app.h"
#include "desktop/settings_dialog.h"
#include "desktop/tray.h"
#include "support/secret_store_support.h"
#include "support/window_support.h"

namespace {

using window_test::settle;

QAction* menu_action(const desktop::Tray& tray, const QString& text) {
    tray.menu()->aboutToShow();
    for (QAction* action : tray.menu()->actions()) {
        if (action->text() == text) return action;
    }
    return nullptr;
}

QString run_value() {
    return QSettings(QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
                     QSettings::NativeFormat)
        .value(QStringLiteral("TarnwickLocalAgent"))
        .toString();
}

class WindowsTray : public window_test::AppTest {};

// The system's tray, not a stand-in: the program asks Windows whether there is one.
TEST_F(WindowsTray, kept_in_the_tray_closing_hides_the_window_and_the_menu_brings_it_back_or_quits) {
    start(R"({"settings": {"keep_in_tray": true}, "workspaces": []})");
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    ASSERT_TRUE(app->tray->icon()->isVisible());

    app->root->close();
    settle();
    ASSERT_TRUE(app->root);
    EXPECT_FALSE(app->root->isVisible());
    EXPECT_EQ(app->tray->notices_shown(), 1);

    QAction* open = menu_action(*app->tray, QStringLiteral("打开窗口"));
    ASSERT_NE(open, nullptr);
    open->trigger();
    settle();
    EXPECT_TRUE(app->root->isVisible());

    QAction* quit = menu_action(*app->tray, QStringLiteral("退出"));
    ASSERT_NE(quit, nullptr);
    quit->trigger();
    settle();
    EXPECT_FALSE(app->root);
}

TEST_F(WindowsTray, without_keeping_closing_the_window_ends_the_program) {
    start(R"({"workspaces": []})");
    app->root->close();
    settle();
    EXPECT_FALSE(app->root);
    EXPECT_EQ(app->tray->notices_shown(), 0);
}

TEST_F(WindowsTray, start_at_login_from_the_settings_dialog_writes_and_removes_the_run_key_value) {
    REQUIRE_SECRET_STORE();
    start(R"({"workspaces": []})");
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        app->_show_settings_dialog();
        settle();
        desktop::SettingsDialog* dialog = nullptr;
        for (QDialog* d : app->root->findChildren<QDialog*>()) {
            if (auto* s = dynamic_cast<desktop::SettingsDialog*>(d); s != nullptr && s->isVisible()) dialog = s;
        }
        ASSERT_NE(dialog, nullptr);
        dialog->findChild<QCheckBox*>(QStringLiteral("start_at_login"))->setChecked(on);
        for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
            if (b->text() == QStringLiteral("保存")) QTest::mouseClick(b, Qt::LeftButton);
        }
        settle();
        const QString program = QCoreApplication::applicationFilePath().replace(QLatin1Char('/'), QLatin1Char('\\'));
        EXPECT_EQ(run_value(), on ? QLatin1Char('"') + program + QLatin1Char('"') : QString());
    }
}

}  // namespace
