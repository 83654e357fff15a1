// The keyboard's way through each screen: Tab follows the screen from top to
// bottom, and every widget it reaches looks different while it has the focus.

#include <functional>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include "desktop/agent_app.h"
#include "desktop/mcp_dialog.h"
#include "desktop/settings_dialog.h"
#include "desktop/workspace_dialog.h"
#include "support/window_support.h"

namespace {

using window_test::settle;

// The object name wins over a button's text, and the class name is the last resort. Expected
// orders therefore mix names such as choose_folder with visible texts such as 取消 and bare classes
// such as QPlainTextEdit. A lost focus reads as "(none)" instead of crashing the comparison.
QString name_of(const QWidget* widget) {
    if (widget == nullptr) return QStringLiteral("(none)");
    if (!widget->objectName().isEmpty()) return widget->objectName();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
    return QString::fromLatin1(widget->metaObject()->className());
}

// Whether `widget` looks different with the focus than without; a text
// cursor, which any entry shows, does not count as a mark.
bool shows_focus(QWidget* widget) {
    // The reference picture needs the focus gone first, because the widget may already hold it
    // from the walk.
    widget->clearFocus();
    settle();
    const QImage without = widget->grab().toImage();
    widget->setFocus(Qt::TabFocusReason);
    settle();
    const QImage with = widget->grab().toImage();
    // A change of size is a visible difference in itself, and the loop below can only compare
    // pixels when both pictures have the same bounds.
    if (with.size() != without.size()) return true;
    // The caret's rectangle grows by 3 pixels on each side before it is left out: a caret 1 wide
    // and 16 high at (10, 4) excludes x 7 to 13 and y 1 to 22.
    const QRect caret = widget->inputMethodQuery(Qt::ImCursorRectangle).toRect().adjusted(-3, -3, 3, 3);
    for (int y = 0; y < with.height(); ++y) {
        for (int x = 0; x < with.width(); ++x) {
            if (caret.isValid() && caret.contains(x, y)) continue;
            if (with.pixel(x, y) != without.pixel(x, y)) return true;
        }
    }
    return false;
}

// From `first`, Tab `presses` times: the widgets reached, `first` included.
std::vector<QWidget*> tab_walk(QWidget* first, int presses) {
    // Qt reports a focus widget only for the active window, so the window is activated before the
    // focus is set.
    QApplication::setActiveWindow(first->window());
    first->setFocus(Qt::TabFocusReason);
    settle();
    // Records where the focus really went, not `first` itself, so a first stop that refuses the
    // focus shows up as a wrong name.
    std::vector<QWidget*> reached{QApplication::focusWidget()};
    for (int i = 0; i < presses; ++i) {
        // The key goes to whichever widget has the focus now, so each press continues from the
        // last stop; 3 presses give 4 entries.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        settle();
        reached.push_back(QApplication::focusWidget());
    }
    return reached;
}

QStringList names_of(const std::vector<QWidget*>& widgets) {
    QStringList names;
    for (const QWidget* widget : widgets) names << name_of(widget);
    return names;
}

template <class D>
D* shown_dialog() {
    // Hidden dialogs are passed over, since a closed one may still be among the top-level widgets.
    // Null means that none is open, which the caller's lambda passes on to the ASSERT_NE.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = dynamic_cast<D*>(widget); dialog != nullptr && dialog->isVisible()) return dialog;
    }
    return nullptr;
}

class Focus : public window_test::AppTest {};

TEST_F(Focus, tab_follows_each_screen_from_top_to_bottom_and_every_stop_shows_the_focus) {
    start(R"({"workspaces": [{"name": "甲", "server": "ws://127.0.0.1:1", "token": "t", "workspace": ""}],
              "mcp_servers": [{"name": "m", "url": "http://localhost:1/mcp"}]})");
    struct Screen {
        const char* name;
        std::function<QWidget*()> open;  // the screen's first stop
        const char* order;               // from it, one Tab after another, round to it again
    };
    const Screen screens[] = {
        {"workspace dialog",
         [&]() -> QWidget* {
             // The lookup follows directly, so this call has to return while the dialog is still
             // open.
             app->_show_edit_dialog(0);
             settle();
             auto* dialog = shown_dialog<desktop::WorkspaceDialog>();
             return dialog != nullptr ? dialog->findChild<QWidget*>(QStringLiteral("name")) : nullptr;
         },
         "name|server|typed_url|token|folder|choose_folder|ca_file|choose_ca_file|access|command_sandbox|"
         "command_network|取消|保存|name"},
        {"mcp dialog",
         [&]() -> QWidget* {
             app->_add_mcp_server();
             settle();
             auto* dialog = shown_dialog<desktop::McpDialog>();
             return dialog != nullptr ? dialog->findChild<QWidget*>(QStringLiteral("name")) : nullptr;
         },
         "name|url|保存|name"},
        {"settings dialog",
         [&]() -> QWidget* {
             app->_show_settings_dialog();
             settle();
             auto* dialog = shown_dialog<desktop::SettingsDialog>();
             return dialog != nullptr ? dialog->findChild<QWidget*>(QStringLiteral("keep_in_tray")) : nullptr;
         },
         "keep_in_tray|start_at_login|auto_connect|retry_forever|取消|保存|keep_in_tray"},
        {"connection screen",
         [&]() -> QWidget* {
             // Built straight from the stored entry, without connecting. This screen comes last
             // because it replaces the contents of the main window.
             app->_build_connection_screen(app->config.find("workspaces")->as_array()[0].as_object());
             settle();
             // Both enabled, as once connected (while connecting Tab passes them by).
             app->connect_btn->setEnabled(true);
             app->disconnect_btn->setEnabled(true);
             return app->connect_btn;
         },
         "STATE|QPlainTextEdit|activity|⬅ 返回列表|🔌 断开|STATE"},
    };
    for (const Screen& screen : screens) {
        SCOPED_TRACE(screen.name);
        QWidget* first = screen.open();
        ASSERT_NE(first, nullptr);
        // STATE stands at both ends of the connection screen's order, and replace() changes both.
        QString order = QString::fromUtf8(screen.order);
        // The state button's text changes with the state.
        if (app->connect_btn) order.replace(QStringLiteral("STATE"), app->connect_btn->text());
        // One press for each separator: "name|url|保存|name" has 3, so 4 widgets are reached and the
        // last must be the first again.
        const std::vector<QWidget*> reached = tab_walk(first, static_cast<int>(order.count(QLatin1Char('|'))));
        EXPECT_EQ(names_of(reached).join(QLatin1Char('|')).toStdString(), order.toStdString());
        // Runs only after the whole walk is recorded, because shows_focus itself moves the focus.
        for (QWidget* widget : reached) EXPECT_TRUE(shows_focus(widget)) << name_of(widget).toStdString();
        // Closes a dialog before the next screen opens, so that it cannot hold on to the focus;
        // the main window has to stay for the screens that follow.
        if (auto* dialog = qobject_cast<QDialog*>(first->window());
            dialog != nullptr && first->window() != app->root.data()) {
            dialog->close();
            settle();
        }
    }
}

}  // namespace
