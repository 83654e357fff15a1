// What a user sees of every control and screen: long texts that must not widen
// the window, drop-down entries that must be readable, buttons whose states
// must differ on screen, hover that must follow the pointer, and an MCP
// section that must not eat the workspace list. Measured on the pixels the
// widgets paint.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QFrame>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QTranslator>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/agent_app.h"
#include "desktop/connection_screen.h"
#include "desktop/editor_dialog.h"
#include "desktop/elided_label.h"
#include "desktop/prompts.h"
#include "desktop/qt_translations.h"
#include "desktop/theme.h"
#include "desktop/workspace_dialog.h"
#include "support/test_support.h"
#include "support/window_support.h"

namespace {

using window_test::has_role;
using window_test::settle;
using window_test::shown;
namespace json = local_agent::json;
using desktop::AgentApp;
using settings::ConfigStore;

// WCAG relative luminance and contrast ratio.
double luminance(const QColor& colour) {
    // Undoes the sRGB curve for one channel in the range 0 to 1: dark values are divided, the
    // others go through the power. Black gives 0 and white gives 1, and the three weights below
    // add up to 1, so luminance stays between 0 and 1.
    const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of text painted in `area`: its commonest colour is the
// background, and the pixel farthest from it in contrast is the core of a
// glyph stroke (anti-aliased edges lie between the two).
double text_contrast(const QImage& area) {
    // Counts pixels per exact colour. The area must hold at least one pixel, since the largest
    // entry of an empty map cannot be read.
    std::map<QRgb, int> counts;
    for (int y = 0; y < area.height(); ++y) {
        for (int x = 0; x < area.width(); ++x) ++counts[area.pixel(x, y)];
    }
    const QRgb background =
        std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    // 1.0 is the lowest possible contrast, so an area of a single colour, such as a row with no
    // visible text, returns 1.0 and fails a minimum of 4.5.
    double best = 1.0;
    for (const auto& [pixel, count] : counts) best = std::max(best, contrast(QColor(pixel), QColor(background)));
    return best;
}

// Share of pixels that differ between two pictures of the same size.
double changed_share(const QImage& a, const QImage& b) {
    // Pictures of different sizes count as wholly changed. Leaving here also keeps the loops below
    // from reading past the edge of the smaller one.
    if (a.size() != b.size()) return 1.0;
    int changed = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) changed += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
    }
    // The cast comes before the division, otherwise integers would be divided and nearly every
    // share would be 0. In a 100 x 30 picture, 900 changed pixels give 0.3.
    return static_cast<double>(changed) / (a.width() * a.height());
}

// Base classes are constructed before members, so the settings folder base is in place when path
// is read. Members go in reverse order, so app is destroyed before path and before that base.
class Look : public ::testing::Test, protected test_support::SettingsFolder {
protected:
    // The settings are written first because AgentApp is given the path when it is constructed. A
    // test that calls this twice resets app in between.
    void start(std::string_view settings) {
        write_settings(settings);
        app = std::make_unique<AgentApp>(path);
        app->root->show();
        // Rows inside scroll areas are laid out a turn later.
        for (int i = 0; i < 3; ++i) settle();
    }

    // Looks the cards up anew on each call, so a test gets the ones on screen now and not pointers
    // kept from before a rebuild.
    std::vector<QFrame*> cards() const { return shown<QFrame>(app->workspace_frame, "card"); }

    std::string path = ConfigStore::_get_config_path().value();
    std::unique_ptr<AgentApp> app;
};

// Names of 90 Latin and 240 Chinese characters, and a deep folder.
const QString LONG_LATIN = QString(90, QLatin1Char('W'));
const QString LONG_CHINESE = QString(240, QChar(0x6587));
// 10 characters, then six folders of 30 letters and a slash (186), then 11 for the last part: 207
// in all.
const QString LONG_FOLDER = QStringLiteral("/home/dev/") +
                            QString(30, QLatin1Char('d')).append(QLatin1Char('/')).repeated(6) +
                            QStringLiteral("project-end");

// Pastes the texts into the JSON unescaped, so name and folder must not contain quotes or
// backslashes. The server, the MCP name and the MCP URL are long as well, which puts every text
// field but the empty token under pressure at once.
std::string settings_with_workspace(const QString& name, const QString& folder) {
    return R"({"workspaces": [{"name": ")" + name.toStdString() + R"(", "server": "ws://)" +
           QString(80, QLatin1Char('s')).toStdString() + R"(.example/agent", "token": "", "workspace": ")" +
           folder.toStdString() + R"("}], "mcp_servers": [{"name": ")" + QString(40, QLatin1Char('m')).toStdString() +
           R"(", "url": "http://localhost:9000/)" + QString(120, QLatin1Char('u')).toStdString() + R"("}]})";
}

// Goes from the main screen to the connection screen and back with each name, and checks the
// window size at each stop. Latin and Chinese are both tried because a long Latin word offers no
// place to wrap, while Chinese text can break between characters.
TEST_F(Look, long_texts_keep_both_screens_at_their_size_and_show_whole_in_a_tooltip) {
    for (const QString& name : {LONG_LATIN, LONG_CHINESE}) {
        SCOPED_TRACE(name.left(3).toStdString());
        start(settings_with_workspace(name, LONG_FOLDER));
        EXPECT_EQ(app->root->size(), QSize(780, 580));

        QFrame* card = cards().at(0);
        // shown_text() is the shortened text and toolTip() the whole one, so the two together
        // prove that nothing is lost to the user.
        auto* card_name = shown<desktop::ElidedLabel>(card, "card_name").at(0);
        EXPECT_TRUE(card_name->shown_text().endsWith(QStringLiteral("…")));
        EXPECT_EQ(card_name->toolTip(), name);
        const auto lines = shown<desktop::ElidedLabel>(card, "card_line");
        // Stops the test here on a wrong count, because lines[1], the folder line, is read below.
        ASSERT_EQ(lines.size(), 2U);
        // The folder keeps its start and its last part, the middle goes.
        EXPECT_TRUE(lines[1]->shown_text().contains(QStringLiteral("…")));
        EXPECT_TRUE(lines[1]->shown_text().endsWith(QStringLiteral("project-end")));
        EXPECT_EQ(lines[1]->toolTip(), QStringLiteral("📂 ") + LONG_FOLDER);
        const auto url = shown<desktop::ElidedLabel>(app->mcp_frame, "mcp_url").at(0);
        EXPECT_TRUE(url->shown_text().endsWith(QStringLiteral("…")));
        const auto mcp_name = shown<desktop::ElidedLabel>(app->mcp_frame, "mcp_name").at(0);
        EXPECT_TRUE(mcp_name->shown_text().endsWith(QStringLiteral("…")));
        // The cut name ends before its URL starts.
        EXPECT_LT(mcp_name->mapTo(app->root, QPoint(mcp_name->width(), 0)).x(),
                  url->mapTo(app->root, QPoint(0, 0)).x());

        app->_build_connection_screen(app->config.find("workspaces")->as_array()[0].as_object());
        settle();
        EXPECT_EQ(app->root->size(), QSize(680, 500));
        // The failure message carries the long name, so the status text alone would be wide enough
        // to push the window or the button out.
        app->status_label->setText(QStringLiteral("🔴 连接失败: ") + name);
        settle();
        EXPECT_EQ(app->root->size(), QSize(680, 500));
        // Maps the button's right edge into the window: a value above 680 would mean that the
        // button is cut off.
        EXPECT_LE(app->disconnect_btn->mapTo(app->root, QPoint(app->disconnect_btn->width(), 0)).x(), 680);

        app->_disconnect_and_return();
        settle();
        EXPECT_EQ(app->root->size(), QSize(780, 580));
        // Without this the next start would construct the second application while the first still
        // exists, since the assignment frees the old object last.
        app.reset();
    }
}

TEST_F(Look, every_entry_of_the_server_list_is_readable) {
    start(R"({"workspaces": []})");
    auto* dialog = new desktop::WorkspaceDialog(*app, std::nullopt, json::Object{});
    dialog->show();
    settle();
    auto* server = dialog->findChild<QComboBox*>(QStringLiteral("server"));
    ASSERT_NE(server, nullptr);
    // The entries are painted in the popup's own view, so it has to be open before anything can be
    // measured.
    server->showPopup();
    settle();
    QAbstractItemView* view = server->view();
    ASSERT_TRUE(view->isVisible());
    // Grabs the viewport and not the whole view, because visualRect() answers in viewport
    // coordinates and the rectangles are cut straight out of this picture.
    const QImage shot = view->viewport()->grab().toImage();
    // A loop over an empty list would pass without measuring anything.
    ASSERT_GE(server->count(), 2);
    for (int row = 0; row < server->count(); ++row) {
        SCOPED_TRACE(row);
        const QRect rect = view->visualRect(server->model()->index(row, 0));
        // An empty rectangle would leave text_contrast without the row's pixels.
        ASSERT_FALSE(rect.isEmpty());
        // 4.5 is the WCAG AA minimum for text of normal size.
        EXPECT_GE(text_contrast(shot.copy(rect)), 4.5);
    }
    server->hidePopup();
    dialog->close();
}

// Every kind of button, painted at rest, pressed, with the keyboard focus and
// disabled: each state must differ from rest on screen.
TEST_F(Look, every_button_shows_pressed_focused_and_disabled_states) {
    struct Kind {
        const char* role;
        const char* pad;
        bool in_dialog;
    };
    const Kind kinds[] = {
        {"primary", "16/6", false},    {"edit", "10/4", false},      {"delete", "10/4", false},
        {"mcp_add", "10/4", false},    {"mcp_remove", "4/0", false}, {"back", "16/6", false},
        {"disconnect", "16/6", false}, {"cancel", "16/6", true},     {"folder", "10/0", true},
        {"save", "20/6", true},        {"mcp_save", "20/6", true},
    };
    start(R"({"workspaces": []})");
    // Opened only for the dialog's kinds: the dialog is modal, and a window
    // system gives no focus to a window a modal dialog blocks.
    desktop::EditorDialog* dialog = nullptr;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.role);
        if (kind.in_dialog && dialog == nullptr) {
            dialog = new desktop::EditorDialog(app->root, QStringLiteral("t"));
            dialog->show();
            settle();  // activated now, so its first button is not focused on activation
        }
        QWidget* parent = kind.in_dialog ? static_cast<QWidget*>(dialog) : app->root.data();
        QPushButton* button =
            desktop::make_button(QStringLiteral("按钮 X"), kind.role, kind.pad, desktop::ui_font(10), parent);
        button->move(0, 0);
        button->resize(button->sizeHint());
        button->show();
        button->raise();
        settle();
        ASSERT_FALSE(button->hasFocus());
        const QImage rest = button->grab().toImage();

        button->setDown(true);
        EXPECT_GT(changed_share(rest, button->grab().toImage()), 0.3) << "pressed";
        button->setDown(false);

        button->setEnabled(false);
        EXPECT_GT(changed_share(rest, button->grab().toImage()), 0.3) << "disabled";
        button->setEnabled(true);

        parent->activateWindow();
        QApplication::setActiveWindow(parent);
        button->setFocus(Qt::TabFocusReason);
        settle();
        ASSERT_TRUE(button->hasFocus());
        // A mark around the edge: a good part of the border pixels changes.
        EXPECT_GT(changed_share(rest, button->grab().toImage()), 0.08) << "focus";
        button->clearFocus();
        delete button;
    }
    ASSERT_NE(dialog, nullptr);
    dialog->close();
}

TEST_F(Look, disabled_disconnect_button_differs_from_the_enabled_one) {
    desktop::ConnectionScreen screen(
        QStringLiteral("名字"), [] {}, [] {});
    // The screen stands alone here with no application window above it, so it gets the style sheet
    // directly.
    screen.setStyleSheet(desktop::style_sheet());
    screen.resize(680, 500);
    screen.show();
    settle();
    screen.set_disconnect_enabled(true);
    const QImage enabled = screen.disconnect_btn->grab().toImage();
    screen.set_disconnect_enabled(false);
    const QImage disabled = screen.disconnect_btn->grab().toImage();
    // More than half of the pixels can change only if the button's surface changes, not just its
    // text.
    EXPECT_GT(changed_share(enabled, disabled), 0.5);
}

TEST_F(Look, scrolling_a_card_away_from_the_pointer_clears_its_highlight) {
    std::string list;
    for (int i = 0; i < 12; ++i) {
        // The comma goes before every entry but the first, as JSON allows none after the last.
        list += std::string(i ? "," : "") + R"({"name": "w)" + std::to_string(i) + R"(", "server": "ws://s"})";
    }
    start(R"({"workspaces": [)" + list + "]}");
    QFrame* first = cards().at(0);
    const QPoint centre(first->width() / 2, first->height() / 2);
    const QPoint global = first->mapToGlobal(centre);
    // Moves the pointer itself, so that code asking for its position finds it over the card. The
    // enter event is sent by hand, so the first highlight does not depend on the platform
    // delivering one.
    QCursor::setPos(global);
    QEnterEvent enter(centre, centre, global);
    QApplication::sendEvent(first, &enter);
    ASSERT_TRUE(first->property("hover").toBool());

    auto* list_area = shown<QScrollArea>(app->root, "list").at(0);
    QScrollBar* bar = list_area->verticalScrollBar();
    // Scrolling by more than a card's height is what takes the first card wholly away from the
    // pointer.
    ASSERT_GT(bar->maximum(), first->height());
    // The cards move while the pointer stays still, and no leave event is sent by hand: the
    // highlight has to follow from the scrolling alone.
    bar->setValue(bar->maximum());
    settle();
    EXPECT_FALSE(first->property("hover").toBool());
    int highlighted = 0;
    for (QFrame* card : cards()) highlighted += card->property("hover").toBool() ? 1 : 0;
    EXPECT_EQ(highlighted, 1);  // the card now under the pointer
}

TEST_F(Look, many_mcp_entries_scroll_and_leave_room_for_two_cards) {
    std::string mcp;
    for (int i = 0; i < 25; ++i) {
        mcp += std::string(i ? "," : "") + R"({"name": "m)" + std::to_string(i) + R"(", "url": "http://h/)" +
               std::to_string(i) + R"("})";
    }
    start(R"({"workspaces": [{"name": "a", "server": "ws://s"}, {"name": "b", "server": "ws://s"},
              {"name": "c", "server": "ws://s"}], "mcp_servers": [)" +
          mcp + "]}");
    EXPECT_EQ(app->root->size(), QSize(780, 580));
    auto* list_area = shown<QScrollArea>(app->root, "list").at(0);
    // The viewport is measured because it is the part of the list the user can see, whatever the
    // height of its content.
    EXPECT_GE(list_area->viewport()->height(), 2 * cards().at(0)->height());
    auto* mcp_area = shown<QScrollArea>(app->mcp_frame, "mcp_scroll").at(0);
    EXPECT_TRUE(mcp_area->verticalScrollBar()->isVisible());
    EXPECT_GT(mcp_area->verticalScrollBar()->maximum(), 0);
    // Four rows show; more would take room from the list.
    const auto rows = shown<QWidget>(app->mcp_frame, "mcp_row");
    // All 25 rows exist even though few are in view: the rest are scrolled away, not dropped.
    ASSERT_EQ(rows.size(), 25U);
    // With the next check this pins the height to at least four rows and less than five: for rows
    // of 30 pixels, 120 to 149.
    EXPECT_LT(mcp_area->viewport()->height(), 5 * rows[0]->height());
    EXPECT_GE(mcp_area->viewport()->height(), 4 * rows[0]->height());
}

TEST(QtTranslations, chinese_systems_get_qt_texts_in_chinese_and_english_ones_keep_english) {
    QTranslator* english = desktop::install_qt_translations(QLocale(QLocale::English, QLocale::UnitedStates));
    // Qt's source texts are English already, so there is nothing to install and the lookup below
    // returns its own key.
    EXPECT_EQ(english, nullptr);
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));

    QTranslator* chinese = desktop::install_qt_translations(QLocale(QLocale::Chinese, QLocale::China));
    ASSERT_NE(chinese, nullptr);
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK"), QStringLiteral("确定"));
    // An installed translator acts on the whole application, so it is taken out before it is
    // deleted and later tests get the English texts again.
    QCoreApplication::removeTranslator(chinese);
    delete chinese;
}

}  // namespace

namespace {

// What a message box shows while it is open: its buttons' texts and its colours.
struct BoxSeen {
    QStringList buttons;
    QColor background;
    QColor text;
};

TEST(DarkLook, message_boxes_and_menus_are_dark_with_chinese_buttons_on_any_system) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));  // an English system
    QTranslator* chinese = desktop::install_qt_translations();
    ASSERT_NE(chinese, nullptr);
    desktop::apply_dark_look();
    BoxSeen seen;
    // Looked for until it is shown: under a real window system (Wine) the box
    // is not yet up, nor the active modal window, at the first turn of its loop.
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        QMessageBox* box = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* b = qobject_cast<QMessageBox*>(w); b != nullptr && b->isVisible()) box = b;
        }
        if (box == nullptr) return;
        poll.stop();
        for (QAbstractButton* b : box->buttons()) seen.buttons << b->text();
        const QImage shot = box->grab().toImage();
        seen.background = shot.pixelColor(2, 2);
        seen.text = box->palette().color(QPalette::WindowText);
        box->button(QMessageBox::No)->click();
    });
    poll.start();
    const bool yes =
        desktop::qt_prompts().question(nullptr, QStringLiteral("确认"), QStringLiteral("删除这个工作区配置？"));
    EXPECT_FALSE(yes);
    seen.buttons.sort();
    EXPECT_EQ(seen.buttons.join(QLatin1Char('|')).remove(QLatin1Char('&')), QStringLiteral("否(N)|是(Y)"));
    EXPECT_EQ(seen.background.name(), QStringLiteral("#1c1a16"));
    EXPECT_EQ(seen.text.name(), QStringLiteral("#e8e4df"));

    QMenu menu;
    menu.addAction(QStringLiteral("打开窗口"));
    EXPECT_EQ(menu.palette().color(QPalette::Window).name(), QStringLiteral("#1c1a16"));
    EXPECT_EQ(menu.palette().color(QPalette::WindowText).name(), QStringLiteral("#e8e4df"));
    QCoreApplication::removeTranslator(chinese);
    delete chinese;
    QLocale::setDefault(QLocale::system());
}

}  // namespace

namespace {

// Every text a person is meant to read, on the colour it is drawn on.
void expect_readable(QWidget* window) {
    const QImage shot = window->grab().toImage();
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisible() || !widget->isEnabled()) continue;  // disabled states aside
        auto* label = qobject_cast<QLabel*>(widget);
        auto* button = qobject_cast<QPushButton*>(widget);
        if ((label == nullptr || label->text().isEmpty()) && (button == nullptr || button->text().isEmpty())) continue;
        widget->ensurePolished();
        const QColor text = widget->palette().color(widget->foregroundRole());
        // Just inside the widget's box: its own background, or what shows through.
        const QPoint corner = widget->mapTo(window, button != nullptr ? QPoint(3, widget->height() / 2) : QPoint(1, 1));
        const QColor ground = shot.pixelColor(corner);
        EXPECT_GE(contrast(text, ground), 4.5)
            << (label != nullptr ? label->text() : button->text()).toStdString() << ": " << text.name().toStdString()
            << " on " << ground.name().toStdString();
    }
}

TEST_F(Look, every_text_of_both_screens_is_readable) {
    for (const char* settings :
         {R"({"workspaces": []})",
          R"({"workspaces": [{"name": "甲", "server": "ws://a", "workspace": "/x", "token": "t", "access": "ask"}],
              "mcp_servers": [{"name": "m", "url": "http://localhost:9000/mcp"}]})"}) {
        SCOPED_TRACE(settings);
        start(settings);
        expect_readable(app->root);
    }
    app->_connect_workspace(0);
    for (int i = 0; i < 3; ++i) settle();
    ASSERT_NE(app->status_label, nullptr);
    expect_readable(app->root);
    app->_disconnect_and_return();
    settle();
}

}  // namespace
