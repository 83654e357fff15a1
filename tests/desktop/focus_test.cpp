// The keyboard's way through each screen: Tab follows the screen from top to
// bottom, and every widget it reaches looks different while it has the focus.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "connection/approval_gate.h"
#include "desktop/activity_viewer.h"
#include "desktop/agent_app.h"
#include "desktop/approval_box.h"
#include "desktop/change_view.h"
#include "desktop/mcp_dialog.h"
#include "desktop/settings_dialog.h"
#include "desktop/workspace_dialog.h"
#include "local_agent/activity_log.h"
#include "local_agent/file_operations.h"
#include "local_agent/sandbox.h"
#include "support/connection_support.h"
#include "support/window_support.h"

namespace {

using window_test::settle;

QString name_of(const QWidget* widget) {
    if (widget == nullptr) return QStringLiteral("(none)");
    if (!widget->objectName().isEmpty()) return widget->objectName();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
    return QString::fromLatin1(widget->metaObject()->className());
}

// Whether `widget` looks different with the focus than without; a text
// cursor, which any entry shows, does not count as a mark, whether the widget
// says where it is or not (a selectable label does not): a change no wider
// than a caret is taken for one.
bool shows_focus(QWidget* widget) {
    widget->clearFocus();
    settle();
    const QImage without = widget->grab().toImage();
    widget->setFocus(Qt::TabFocusReason);
    settle();
    const QImage with = widget->grab().toImage();
    if (with.size() != without.size()) return true;
    const QRect caret = widget->inputMethodQuery(Qt::ImCursorRectangle).toRect().adjusted(-3, -3, 3, 3);
    QRect changed;
    for (int y = 0; y < with.height(); ++y) {
        for (int x = 0; x < with.width(); ++x) {
            if (caret.isValid() && caret.contains(x, y)) continue;
            if (with.pixel(x, y) != without.pixel(x, y)) changed |= QRect(x, y, 1, 1);
        }
    }
    return changed.width() > 3;
}

// From `first`, Tab `presses` times: the widgets reached, `first` included.
std::vector<QWidget*> tab_walk(QWidget* first, int presses) {
    QApplication::setActiveWindow(first->window());
    first->setFocus(Qt::TabFocusReason);
    settle();
    std::vector<QWidget*> reached{QApplication::focusWidget()};
    for (int i = 0; i < presses; ++i) {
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
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = dynamic_cast<D*>(widget); dialog != nullptr && dialog->isVisible()) return dialog;
    }
    return nullptr;
}

class Focus : public window_test::AppTest {};

TEST_F(Focus, tab_follows_each_screen_from_top_to_bottom_and_every_stop_shows_the_focus) {
    const std::string folder = dir.write("ws/a.txt", "one\n").parent_path().string();
    start(R"({"workspaces": [{"name": "甲", "server": "ws://127.0.0.1:1", "token": "t", "workspace": ")" + folder +
          R"("}], "mcp_servers": [{"name": "m", "url": "http://localhost:1/mcp"}]})");
    const local_agent::json::Object& entry = app->config.find("workspaces")->as_array()[0].as_object();
    // A row in the activity log and one in the change history, so that the
    // tables have rows to move through and the restore buttons are enabled.
    local_agent::ActivityRecord record;
    record.id = local_agent::json::Value("r1");
    record.action = "write_file";
    record.path = "a.txt";
    record.ok = true;
    local_agent::ActivityLog(app->_activity_folder(entry)).append(record);
    {
        auto sandbox = local_agent::Sandbox::create(folder);
        ASSERT_TRUE(sandbox);
        const std::string workspace = (*sandbox)->workspace;
        local_agent::FileOperationsOptions options;
        options.history = std::make_shared<local_agent::ChangeHistory>(app->_history_folder(workspace), workspace);
        local_agent::FileOperations ops(std::move(*sandbox), std::move(options));
        ASSERT_TRUE(ops.write_file(local_agent::json::Value("a.txt"), local_agent::json::Value("two\n")).ok());
    }
    const auto open_viewer = [&]() -> desktop::ActivityViewer* {
        app->_build_connection_screen(entry);
        settle();
        auto* activity = app->root->findChild<QPushButton*>(QStringLiteral("activity"));
        if (activity == nullptr) return nullptr;
        activity->click();
        settle();
        auto* viewer = shown_dialog<desktop::ActivityViewer>();
        if (viewer != nullptr) {
            EXPECT_TRUE(connection_test::wait_until([&] { return !viewer->busy(); }));
        }
        return viewer;
    };
    // The question of the "ask" level, from its default answer; the blanket
    // yes must stay more than one press away from it, Tab or Shift+Tab.
    const auto open_question = [&](const char* action, const char* subject) -> QWidget* {
        auto ticket = std::make_shared<connection::ApprovalTicket>();
        ticket->request.action = action;
        ticket->request.subject = subject;
        ticket->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        desktop::ApprovalBox* box = desktop::show_approval_box(app->root, QStringLiteral("甲"), ticket);
        settle();
        return box->deny;
    };
    struct Screen {
        const char* name;
        std::function<QWidget*()> open;  // the screen's first stop
        const char* order;               // from it, one Tab after another, round to it again
    };
    const Screen screens[] = {
        {"workspace dialog",
         [&]() -> QWidget* {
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
             app->_build_connection_screen(app->config.find("workspaces")->as_array()[0].as_object());
             settle();
             // Both enabled, as once connected (while connecting Tab passes them by).
             app->connect_btn->setEnabled(true);
             app->disconnect_btn->setEnabled(true);
             return app->connect_btn;
         },
         "STATE|QPlainTextEdit|activity|⬅ 返回列表|🔌 断开|STATE"},
        {"activity viewer",
         [&]() -> QWidget* {
             desktop::ActivityViewer* viewer = open_viewer();
             return viewer != nullptr ? viewer->action_filter : nullptr;
         },
         "action_filter|status_filter|text_filter|activity_table|change_history|open_folder|refresh|action_filter"},
        {"change view",
         [&]() -> QWidget* {
             desktop::ActivityViewer* viewer = open_viewer();
             auto* history =
                 viewer != nullptr ? viewer->findChild<QPushButton*>(QStringLiteral("change_history")) : nullptr;
             if (history == nullptr) return nullptr;
             history->click();
             settle();
             auto* view = shown_dialog<desktop::ChangeView>();
             return view != nullptr ? view->table : nullptr;
         },
         "change_table|change_lines|restore_connection|restore|change_table"},
        {"question with a detail", [&] { return open_question("run_command", "make\nmake install"); },
         "deny|approval_subject|approval_detail|allow_all|allow|deny"},
        {"question without one", [&] { return open_question("delete_file", "a.txt"); },
         "deny|approval_subject|allow_all|allow|deny"},
    };
    for (const Screen& screen : screens) {
        SCOPED_TRACE(screen.name);
        QWidget* first = screen.open();
        ASSERT_NE(first, nullptr);
        QString order = QString::fromUtf8(screen.order);
        // The state button's text changes with the state.
        if (app->connect_btn) order.replace(QStringLiteral("STATE"), app->connect_btn->text());
        const std::vector<QWidget*> reached = tab_walk(first, static_cast<int>(order.count(QLatin1Char('|'))));
        EXPECT_EQ(names_of(reached).join(QLatin1Char('|')).toStdString(), order.toStdString());
        for (QWidget* widget : reached) EXPECT_TRUE(shows_focus(widget)) << name_of(widget).toStdString();
        if (auto* dialog = qobject_cast<QDialog*>(first->window());
            dialog != nullptr && first->window() != app->root.data()) {
            dialog->close();
            settle();
        }
    }
}

}  // namespace
