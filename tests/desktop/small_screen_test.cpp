// Every window on a small screen at twice the scale (small_screen_main.cpp):
// the main window and the connection screen, the dialogs, the activity
// viewer, the change view and a message box lie within the screen's
// available area, and the smallest main window still shows the heading and
// a whole card.

#include <functional>
#include <string>

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "desktop/activity_viewer.h"
#include "desktop/agent_app.h"
#include "desktop/change_view.h"
#include "desktop/mcp_dialog.h"
#include "desktop/prompts.h"
#include "desktop/screen_fit.h"
#include "desktop/settings_dialog.h"
#include "desktop/workspace_dialog.h"
#include "support/secret_store_support.h"
#include "support/small_screen.h"
#include "support/window_support.h"

namespace {

using window_test::settle;
using window_test::shown;

QRect available() {
    return QGuiApplication::primaryScreen()->availableGeometry();
}

// Gives failure messages a readable rectangle: position 10,20 with size 300x200 becomes "10,20
// 300x200".
QString text_of(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// The window, with the room a window manager's frame takes, inside the available area.
void expect_inside(const QWidget* window) {
    // A failed ASSERT in a helper leaves this function and not the calling test, which carries on
    // with its next line.
    ASSERT_TRUE(window->isVisible());
    QRect frame = window->frameGeometry();
    // Equal sizes mean the platform reports no frame, so the allowance is added by hand. setSize
    // keeps the top left corner, so the rectangle grows to the right and downwards, and a window
    // flush with the right or bottom edge fails.
    if (frame.size() == window->size())
        frame.setSize(frame.size() + QSize(desktop::FRAME_WIDTH, desktop::FRAME_HEIGHT));
    EXPECT_TRUE(available().contains(frame))
        << text_of(frame).toStdString() << " is not within " << text_of(available()).toStdString();
}

// `widget` whole within `area`'s rectangle.
bool whole_within(const QWidget* widget, const QWidget* area) {
    // `area` must be an ancestor of `widget`, as mapTo requires. The position is taken relative to
    // `area`, so a widget scrolled out of a viewport gets coordinates outside its rectangle and
    // counts as not whole.
    return area->rect().contains(QRect(widget->mapTo(area, QPoint(0, 0)), widget->size()));
}

// Finds an open dialog by its real type among the top-level windows. Hidden ones are passed over,
// because a closed dialog may still exist for a while; nullptr therefore means that none is on the
// screen.
template <class D>
D* shown_dialog() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = dynamic_cast<D*>(widget); dialog != nullptr && dialog->isVisible()) return dialog;
    }
    return nullptr;
}

// The tests count on these numbers: two workspaces give two cards, and a workspace added later
// lands at index 2.
constexpr char SETTINGS[] = R"({"workspaces": [
    {"name": "第一个工作区", "server": "ws://127.0.0.1:1/agent", "token": "t", "workspace": "/tmp", "access": "ask"},
    {"name": "二", "server": "ws://127.0.0.1:1/agent", "token": "t", "workspace": "/tmp"}],
  "mcp_servers": [{"name": "a", "url": "http://localhost:1/a"}, {"name": "b", "url": "http://localhost:1/b"},
                  {"name": "c", "url": "http://localhost:1/c"}, {"name": "d", "url": "http://localhost:1/d"},
                  {"name": "e", "url": "http://localhost:1/e"}]})";

class SmallScreen : public window_test::AppTest {};

TEST_F(SmallScreen, main_window_and_connection_screen_fit_and_the_smallest_window_shows_the_heading_and_a_card) {
    // Guards the whole test: on a larger screen, or without the scale, the checks below could pass
    // and prove nothing. Geometry is in scaled units, hence the division.
    ASSERT_EQ(available().size(), small_screen::PIXELS / small_screen::SCALE);
    start(SETTINGS);
    expect_inside(app->root);

    // As small as it goes: what its layout allows. Even that leaves room for
    // a task bar of 48 of these pixels (96 on the screen), which the
    // offscreen screen does not have.
    app->root->resize(1, 1);
    // The resize to 1x1 is held at the minimum size of the window; pending layout work has to run
    // before anything is measured.
    settle();
    expect_inside(app->root);
    // With 360 units of available height, for example, window and frame together may take at most
    // 312.
    EXPECT_LE(app->root->height() + desktop::FRAME_HEIGHT, available().height() - 48);
    QLabel* heading = shown<QLabel>(app->root, "heading").at(0);
    EXPECT_TRUE(whole_within(heading, app->root));
    const std::vector<QFrame*> cards = shown<QFrame>(app->workspace_frame, "card");
    ASSERT_EQ(cards.size(), 2U);
    // Measured against the parent that shows the cards, not against workspace_frame: the frame can
    // be longer than its visible part, so lying within it would not mean being seen.
    const QWidget* viewport = app->workspace_frame->parentWidget();
    EXPECT_TRUE(whole_within(cards[0], viewport)) << cards[0]->height() << " in " << viewport->height();
    for (QPushButton* button : cards[0]->findChildren<QPushButton*>()) EXPECT_TRUE(whole_within(button, viewport));

    const local_agent::json::Object& entry = app->config.find("workspaces")->as_array()[0].as_object();
    // The screen is built directly from the first entry, with the window still at its smallest,
    // because its contents may demand more room than the list did.
    app->_build_connection_screen(entry);
    settle();
    expect_inside(app->root);
}

TEST_F(SmallScreen, dialogs_fit_and_the_workspace_dialog_scrolls_to_a_save_that_works) {
    REQUIRE_SECRET_STORE();
    start(SETTINGS);
    // `open` has to return while its dialog is still up, or the checks would never be reached.
    // `find` hands back the common base type, so one loop serves dialogs of different classes.
    struct Case {
        const char* name;
        std::function<void()> open;
        std::function<QDialog*()> find;
    };
    const Case cases[] = {
        {"add", [&] { app->_show_edit_dialog(std::nullopt); }, [] { return shown_dialog<desktop::WorkspaceDialog>(); }},
        {"edit", [&] { app->_show_edit_dialog(0); }, [] { return shown_dialog<desktop::WorkspaceDialog>(); }},
        {"mcp", [&] { app->_add_mcp_server(); }, [] { return shown_dialog<desktop::McpDialog>(); }},
        {"settings", [&] { app->_show_settings_dialog(); }, [] { return shown_dialog<desktop::SettingsDialog>(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.open();
        settle();
        QDialog* dialog = c.find();
        ASSERT_NE(dialog, nullptr);
        expect_inside(dialog);
        // "add" and "edit" share one class, so a dialog left open here could be taken for the one
        // of the next round.
        dialog->close();
        settle();
    }

    // Too tall for this screen, the fields scroll; Tab to 保存 scrolls it into view, and it saves.
    app->_show_edit_dialog(std::nullopt);
    settle();
    auto* dialog = shown_dialog<desktop::WorkspaceDialog>();
    ASSERT_NE(dialog, nullptr);
    auto* scroller = dialog->findChild<QScrollArea*>(QStringLiteral("dialog_scroller"));
    ASSERT_NE(scroller, nullptr);
    QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("name")), QStringLiteral("third"));
    QPushButton* save = window_test::button(dialog, QStringLiteral("保存"));
    ASSERT_NE(save, nullptr);
    // The starting condition: were the button in view already, the check after the Tab keys would
    // say nothing about scrolling.
    EXPECT_FALSE(whole_within(save, scroller->viewport()));
    // focusWidget() is null while no window of the program is active, and the loop sends its keys
    // to whatever it returns.
    QApplication::setActiveWindow(dialog);
    // Twenty steps are a limit, not an expected count. If Tab never reaches the button, the loop
    // ends and the ASSERT after it reports that.
    for (int i = 0; i < 20 && QApplication::focusWidget() != save; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        settle();
    }
    ASSERT_EQ(QApplication::focusWidget(), save);
    EXPECT_TRUE(whole_within(save, scroller->viewport()));
    QTest::mouseClick(save, Qt::LeftButton);
    settle();
    // The dialog being gone is the first sign that the save was accepted; the list in the
    // configuration is the second.
    EXPECT_EQ(shown_dialog<desktop::WorkspaceDialog>(), nullptr);
    const local_agent::json::Array& list = app->config.find("workspaces")->as_array();
    ASSERT_EQ(list.size(), 3U);
    EXPECT_EQ(*list[2].as_object().find_text("name"), "third");
}

TEST_F(SmallScreen, viewers_fit_and_a_message_box_over_a_window_at_the_edge_stays_on_the_screen) {
    start(R"({"workspaces": []})");
    auto* viewer = new desktop::ActivityViewer(QStringLiteral("甲"), (dir.path() / "activity").string(), app->root);
    viewer->show();
    settle();
    expect_inside(viewer);
    viewer->close();
    auto* changes =
        new desktop::ChangeView(QStringLiteral("甲"), (dir.path() / "history").string(), dir.str(), prompts, app->root);
    changes->show();
    settle();
    expect_inside(changes);
    changes->close();
    settle();

    // The smallest window in the bottom right corner: a box centred over it would stick out.
    app->root->resize(1, 1);
    settle();
    const QRect area = available();
    // QRect::right() is x + width - 1, so the + 1 gives the true edge. For an area 640 wide
    // starting at 0, right() is 639 and the window begins at 640 less its own width and the
    // frame's.
    app->root->move(area.right() + 1 - app->root->width() - desktop::FRAME_WIDTH,
                    area.bottom() + 1 - app->root->height() - desktop::FRAME_HEIGHT);
    settle();
    QString long_text;
    for (int i = 0; i < 8; ++i)
        long_text += QStringLiteral("这一行说明要删除的工作区配置和它的活动记录，第 %1 行。\n").arg(i);
    bool checked = false;
    QTimer poll;
    // question() does not return until it is answered, so the box can be looked at only from
    // inside its event loop, which this timer does. It must be running before the call.
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // An early tick finds no box yet; the next one, 10 ms later, tries again.
        if (box == nullptr || !box->isVisible()) return;
        poll.stop();
        expect_inside(box);
        checked = true;
        QTest::keyClick(box, Qt::Key_Escape);  // the same as 否
    });
    poll.start(10);
    EXPECT_FALSE(desktop::qt_prompts().question(app->root, QStringLiteral("确认"), long_text));
    // A question() that returned false without ever showing a box would pass the line above; this
    // one catches it.
    EXPECT_TRUE(checked);
}

}  // namespace
