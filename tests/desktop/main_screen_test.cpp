/*
 * Checks the main window as it is really laid out and painted: its texts, positions, colours,
 * scrolling and Tab order, and the messages shown when settings or tokens cannot be read. Most
 * tests hand JSON to start(), which writes it, builds an AgentApp on that path and shows the
 * window; they then look widgets up by role and compare their labels and geometry. Tests that
 * change app->config afterwards must rebuild or refresh before they look again, because widgets
 * are not redrawn by the change alone. The start-problem tests read the recorded prompts instead
 * of widgets.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QEnterEvent>
#include <QFrame>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "desktop/agent_app.h"
#include "local_agent/json.h"
#include "local_agent/version.h"
#include "settings/secret_store.h"
#include "support/test_support.h"
#include "support/window_support.h"

namespace {

namespace json = local_agent::json;
using desktop::AgentApp;
using settings::ConfigStore;
using window_test::button;
using window_test::has_role;
using window_test::label_texts;
using window_test::settle;
using window_test::shown;

// Measured in the window's coordinates, because y() is relative to the parent and could not
// compare widgets that sit in different frames.
int top_in_window(const QWidget* widget) {
    return widget->mapTo(widget->window(), QPoint(0, 0)).y();
}

// The SettingsFolder base is constructed before `path` is computed and destroyed after `app`, so
// the application never outlives the folder it works on.
class MainScreen : public ::testing::Test, protected test_support::SettingsFolder {
protected:
    // Starts the application on a settings file (none when empty) and shows its window.
    void start(std::string_view settings = {}) {
        // Empty settings write nothing, but they do not remove a file left by an earlier start in
        // the same test.
        if (!settings.empty()) write_settings(settings);
        app = std::make_unique<AgentApp>(path);
        app->root->show();
        settle();
    }

    // Looks the cards up anew on each call; pointers from an earlier call dangle once the list has
    // been rebuilt.
    std::vector<QFrame*> cards() const { return shown<QFrame>(app->workspace_frame, "card"); }

    std::string path = ConfigStore::_get_config_path().value();
    std::unique_ptr<AgentApp> app;
};

TEST_F(MainScreen, window_and_empty_lists_show_their_texts) {
    // The case without a file has to come first, since the second round leaves one behind.
    for (const char* settings : {"", R"({"workspaces": [], "mcp_servers": []})"}) {
        SCOPED_TRACE(settings);
        start(settings);
        EXPECT_EQ(app->root->windowTitle(), QStringLiteral("Tarnwick Local Agent"));
        EXPECT_EQ(app->root->size(), QSize(780, 580));
        EXPECT_TRUE(cards().empty());
        // Compares the complete list of labels, so any extra label in the empty frame fails too.
        EXPECT_EQ(label_texts(app->workspace_frame),
                  QStringList{QStringLiteral("还没有工作区配置\n点击下方「新增工作区」开始")});
        EXPECT_EQ(app->mcp_frame->title(), QStringLiteral(" MCP Servers "));
        const std::vector<QLabel*> empty = shown<QLabel>(app->mcp_frame, "mcp_empty");
        ASSERT_EQ(empty.size(), 1U);
        EXPECT_EQ(empty[0]->text(), QStringLiteral("（暂无 MCP Server）"));
        QPushButton* add = button(app->mcp_frame, QStringLiteral("+ 添加 MCP Server"));
        ASSERT_NE(add, nullptr);
        EXPECT_GT(top_in_window(add), top_in_window(empty[0]));
        EXPECT_NE(button(app->root, QStringLiteral("➕ 新增工作区")), nullptr);
        EXPECT_TRUE(app->main_status->isVisible());
        EXPECT_TRUE(app->main_status->text().isEmpty());
        // Without this, the assignment in start() would build the next AgentApp while the old one
        // still exists.
        app.reset();
    }
}

TEST_F(MainScreen, window_carries_the_application_icon_and_an_about_line_with_the_version) {
    start();
    const QIcon icon = app->root->windowIcon();
    // QIcon may return a smaller pixmap than asked for but does not enlarge one, so the size check
    // below fails if the icon has nothing big enough for 256.
    for (int size : {16, 32, 256}) {
        SCOPED_TRACE(size);
        // Null when the resource is missing: the window manager would draw a generic icon.
        const QPixmap pixmap = icon.pixmap(QSize(size, size));
        ASSERT_FALSE(pixmap.isNull());
        EXPECT_EQ(pixmap.size(), QSize(size, size));
    }
    const std::vector<QLabel*> about = shown<QLabel>(app->root, "about");
    ASSERT_EQ(about.size(), 1U);
    EXPECT_EQ(about[0]->text(), QStringLiteral("Tarnwick Local Agent ") + QString::fromLatin1(local_agent::version()));
    EXPECT_GT(top_in_window(about[0]), top_in_window(app->mcp_frame));
}

TEST_F(MainScreen, cards_show_their_lines_with_folder_only_when_set) {
    // A folder that really exists, so the first card must carry no warning line. It is written as
    // a JSON value, quotes and escapes included, which is why the literal around it has no quotes
    // of its own.
    const std::string existing = dir.path().string();
    start(R"({"workspaces": [
        {"name": "甲", "server": "ws://a", "workspace": )" +
          *json::write_as_is(json::Value(existing)) + R"(, "token": "tok"},
        {"name": "乙", "server": "wss://b", "workspace": "", "token": ""},
        {"workspace": "/x"}]})");
    const std::vector<QFrame*> shown_cards = cards();
    ASSERT_EQ(shown_cards.size(), 3U);
    // Only the card with a token shows the dots; an empty or absent token leaves just "🔑 ...".
    const QString mask = QStringLiteral("🔑 ••••••••••••...");
    EXPECT_EQ(label_texts(shown_cards[0]),
              (QStringList{QStringLiteral("甲"), QStringLiteral("🔗 ws://a"),
                           QStringLiteral("📂 ") + QString::fromStdString(existing), mask}));
    // The exact list also proves an absence: an empty folder gives no 📂 line at all. The third
    // entry lacks a name and server, and gets 未命名 and a bare link mark.
    EXPECT_EQ(label_texts(shown_cards[1]),
              (QStringList{QStringLiteral("乙"), QStringLiteral("🔗 wss://b"), QStringLiteral("🔑 ...")}));
    // A folder that does not exist is marked, or every request would fail unexplained.
    EXPECT_EQ(label_texts(shown_cards[2]),
              (QStringList{QStringLiteral("未命名"), QStringLiteral("🔗 "), QStringLiteral("📂 /x"),
                           QStringLiteral("⚠️ 文件夹不存在，请在「✏️ 编辑」中改正路径"),
                           QStringLiteral("🔑 ...")}));
    for (QFrame* card : shown_cards) {
        for (const char* text : {"🔌 连接", "✏️ 编辑", "🗑️ 删除"})
            EXPECT_NE(button(card, QString::fromUtf8(text)), nullptr);
    }
}

TEST_F(MainScreen, every_token_shows_the_same_mask_and_none_of_its_characters) {
    const std::string long_token(64, 'Q');
    // Tokens of 5 and 64 characters on otherwise equal entries: identical labels mean that not
    // even the length shows. No other field contains a Q, so one found in the labels could only
    // come from the token.
    start(R"({"workspaces": [{"name": "a", "server": "ws://s", "workspace": "", "token": "QQQQQ"},
                             {"name": "a", "server": "ws://s", "workspace": "", "token": ")" +
          long_token + R"("}]})");
    const std::vector<QFrame*> shown_cards = cards();
    ASSERT_EQ(shown_cards.size(), 2U);
    EXPECT_EQ(label_texts(shown_cards[0]), label_texts(shown_cards[1]));
    EXPECT_FALSE(label_texts(shown_cards[0]).join(QString()).contains(QLatin1Char('Q')));
}

TEST_F(MainScreen, cards_stack_8_then_4_apart_and_span_the_list_width) {
    start(R"({"workspaces": [{"name": "a", "server": "ws://s"}, {"name": "b", "server": "ws://s"},
                             {"name": "c", "server": "ws://s"}]})");
    const std::vector<QFrame*> shown_cards = cards();
    ASSERT_EQ(shown_cards.size(), 3U);
    EXPECT_EQ(shown_cards[0]->y(), 8);
    // QRect's bottom() is the last row inside the card, hence the extra 1. A card at y 8 and 100
    // high has its bottom at 107, so the next one starts at 116.
    EXPECT_EQ(shown_cards[1]->y(), shown_cards[0]->geometry().bottom() + 1 + 8);
    EXPECT_EQ(shown_cards[2]->y(), shown_cards[1]->geometry().bottom() + 1 + 8);

    for (int width : {780, 1100}) {
        app->root->resize(width, 580);
        settle();
        for (QFrame* card : shown_cards) {
            EXPECT_EQ(card->x(), 8);
            // The 16 is the margin of 8 on the left plus the same on the right.
            EXPECT_EQ(card->width(), app->workspace_frame->width() - 16);
        }
    }
    // The window is still 1100 wide here, so a card must exceed 984. The check against the frame
    // alone would also pass if the frame had stayed narrow.
    EXPECT_GT(shown_cards[0]->width(), 1100 - 60 - 16 - 40);
}

TEST_F(MainScreen, a_lone_card_keeps_its_own_height_at_the_top) {
    start(R"({"workspaces": [{"name": "a", "server": "ws://s"}]})");
    const std::vector<QFrame*> shown_cards = cards();
    ASSERT_EQ(shown_cards.size(), 1U);
    EXPECT_EQ(shown_cards[0]->y(), 8);
    // Equal to its size hint, so the card is not stretched to fill the empty list.
    EXPECT_EQ(shown_cards[0]->height(), shown_cards[0]->sizeHint().height());
    EXPECT_LT(shown_cards[0]->height(), app->workspace_frame->height() / 2);
}

TEST_F(MainScreen, a_long_list_scrolls_while_the_button_and_mcp_section_stay) {
    std::string entries;
    for (int i = 0; i < 20; ++i) {
        entries += (i ? "," : "") + std::string(R"({"name": "w)") + std::to_string(i) + R"(", "server": "ws://s"})";
    }
    start(R"({"workspaces": [)" + entries + "]}");
    // A scroll area puts its widget inside a viewport, so the area is two parents up. The cast
    // gives null if that nesting changes.
    auto* area = qobject_cast<QScrollArea*>(app->workspace_frame->parentWidget()->parentWidget());
    ASSERT_NE(area, nullptr);
    QScrollBar* bar = area->verticalScrollBar();
    EXPECT_TRUE(bar->isVisible());
    // The bar's top right pixel must fall on the area's own, so the bar sits flush with the edge
    // and spans the full height.
    EXPECT_EQ(bar->mapTo(area, QPoint(bar->width() - 1, 0)), QPoint(area->width() - 1, 0));
    EXPECT_EQ(bar->height(), area->height());
    ASSERT_GT(bar->maximum(), 0);

    QPushButton* add = button(app->root, QStringLiteral("➕ 新增工作区"));
    ASSERT_NE(add, nullptr);
    // Both tops are taken before scrolling and compared again afterwards; only the list may move.
    const int add_top = top_in_window(add);
    const int mcp_top = top_in_window(app->mcp_frame);
    EXPECT_GT(add_top, top_in_window(area) + area->height() - 1);

    const QFrame* last = cards().back();
    // Before scrolling the last card's top is out of view; at the maximum its bottom row must be
    // visible, so nothing is cut off at the end.
    EXPECT_FALSE(area->viewport()->rect().contains(last->mapTo(area->viewport(), QPoint(0, 0))));
    bar->setValue(bar->maximum());
    settle();
    EXPECT_TRUE(area->viewport()->rect().contains(last->mapTo(area->viewport(), QPoint(0, last->height() - 1))));
    EXPECT_EQ(top_in_window(add), add_top);
    EXPECT_EQ(top_in_window(app->mcp_frame), mcp_top);
}

TEST_F(MainScreen, mcp_rows_show_name_and_url_with_the_add_button_below) {
    // The second entry has no name and shows "?"; the third has no URL and must still have an
    // empty URL label.
    start(R"({"workspaces": [], "mcp_servers": [
        {"name": "本地", "url": "http://localhost:9000/mcp"},
        {"url": "http://x"},
        {"name": "a-name-much-longer-than-sixteen-characters"}]})");
    const std::vector<QWidget*> rows = shown<QWidget>(app->mcp_frame, "mcp_row");
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(label_texts(rows[0]),
              (QStringList{QStringLiteral("🔌 本地"), QStringLiteral("http://localhost:9000/mcp")}));
    EXPECT_EQ(label_texts(rows[1]), (QStringList{QStringLiteral("🔌 ?"), QStringLiteral("http://x")}));
    EXPECT_EQ(label_texts(rows[2])[1], QString());
    // The long third name must not widen its own column, so the URLs of all rows start in line.
    const int column = shown<QLabel>(rows[0], "mcp_name")[0]->width();
    for (QWidget* row : rows) {
        EXPECT_EQ(shown<QLabel>(row, "mcp_name")[0]->width(), column);
        EXPECT_NE(button(row, QStringLiteral("✕")), nullptr);
    }
    EXPECT_TRUE(shown<QLabel>(app->mcp_frame, "mcp_empty").empty());

    // Redrawn after a change: the new row is last and the add button still below it.
    ConfigStore::append_mcp_server(app->config,
                                   local_agent::json::Object{{"name", "新"}, {"url", "http://localhost:9001/mcp"}});
    app->_refresh_mcp_list();
    settle();
    const std::vector<QWidget*> redrawn = shown<QWidget>(app->mcp_frame, "mcp_row");
    ASSERT_EQ(redrawn.size(), 4U);
    EXPECT_EQ(label_texts(redrawn[3])[0], QStringLiteral("🔌 新"));
    QPushButton* add = button(app->mcp_frame, QStringLiteral("+ 添加 MCP Server"));
    ASSERT_NE(add, nullptr);
    EXPECT_GT(top_in_window(add), top_in_window(redrawn[3]) + redrawn[3]->height() - 1);
}

TEST_F(MainScreen, card_border_turns_accent_under_the_pointer) {
    start(R"({"workspaces": [{"name": "a", "server": "ws://s"}]})");
    QFrame* card = cards().at(0);
    // Samples the leftmost pixel at half height, where the border is straight and clear of the
    // corners. Each call grabs the card again, so it sees the current state.
    const auto border = [card] { return card->grab().toImage().pixelColor(0, card->height() / 2).name(); };
    // On a real display the pointer is where an earlier test left it, which
    // may be over this card: it goes to a corner of the screen the window
    // does not cover.
    const QRect screen = app->root->screen()->geometry();
    // The first corner outside the window wins. If the window covers all four, the pointer stays
    // put and the wait below reports it.
    for (const QPoint corner : {screen.bottomRight(), screen.topLeft(), screen.topRight(), screen.bottomLeft()}) {
        if (!app->root->frameGeometry().contains(corner)) {
            QCursor::setPos(corner);
            break;
        }
    }
    // underMouse() changes only as events are handled, so this waits with the event loop running,
    // for up to 2 seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !card->underMouse(); }, 2000)) << "the pointer stayed on the card";
    EXPECT_EQ(border(), QStringLiteral("#4a4540"));

    // Enter and leave are sent to the card directly, so the hover check does not depend on how
    // fast a display delivers pointer movement.
    const QPointF inside(card->width() / 2.0, card->height() / 2.0);
    QEnterEvent enter(inside, inside, card->mapToGlobal(inside));
    QApplication::sendEvent(card, &enter);
    EXPECT_EQ(border(), QStringLiteral("#d4a853"));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(card, &leave);
    EXPECT_EQ(border(), QStringLiteral("#4a4540"));
}

TEST_F(MainScreen, rebuilding_restores_the_size_and_draws_from_memory) {
    start(R"({"workspaces": [{"name": "a", "server": "ws://s"}]})");
    // A QPointer turns null when its object is destroyed, which later proves that the old card was
    // deleted and not merely hidden.
    QPointer<QFrame> old_card = cards().at(0);
    // Moves away from the default size first; otherwise the check for 780 by 580 would pass
    // without any restoring.
    app->root->resize(1000, 700);
    local_agent::json::Object entry{{"name", "b"}, {"server", "ws://t"}, {"token", ""}, {"workspace", ""}};
    ASSERT_TRUE(app->store.append_workspace(app->config, entry));
    app->_build_main_screen();
    app->_refresh_list();
    settle();

    EXPECT_TRUE(old_card.isNull());
    EXPECT_EQ(app->root->size(), QSize(780, 580));
    const std::vector<QFrame*> shown_cards = cards();
    ASSERT_EQ(shown_cards.size(), 2U);
    EXPECT_EQ(label_texts(shown_cards[1])[0], QStringLiteral("b"));
    // Exactly one section, so the rebuilt screen replaced the old one instead of being added to
    // it.
    EXPECT_EQ(shown<QGroupBox>(app->root, "mcp_section").size(), 1U);
}

}  // namespace

namespace {

// A store whose service cannot be reached, as on a desktop without one.
class UnreachableSecretStore final : public settings::SecretStore {
public:
    // Every operation fails with this text, and the token test looks for the same constant in the
    // prompt to see that the cause reaches the user.
    static constexpr const char* WHY = "The name org.freedesktop.secrets was not provided by any .service files";
    local_agent::Result<std::optional<std::string>> read(const std::string&) override {
        return local_agent::make_error(local_agent::ErrorKind::general, WHY);
    }
    local_agent::Result<void> write(const std::string&, const std::string&) override {
        return local_agent::make_error(local_agent::ErrorKind::general, WHY);
    }
    local_agent::Result<void> remove(const std::string&) override {
        return local_agent::make_error(local_agent::ErrorKind::general, WHY);
    }
};

class StartProblems : public window_test::AppTest {};

TEST_F(StartProblems, a_broken_settings_file_is_named_with_its_kept_copy) {
    // JSON cut off in the middle of the array, so it cannot be parsed.
    start(R"({"workspaces": [)");
    app->report_load_problems();
    ASSERT_EQ(prompts.calls.size(), 1U);
    EXPECT_EQ(prompts.calls[0].kind, desktop::Prompts::Kind::error);
    const QString text = prompts.calls[0].text;
    // The path of the copy is the last line of the message. Without any newline the index is -1,
    // and mid(0) takes the whole text.
    const qsizetype at = text.lastIndexOf(QLatin1Char('\n'));
    const QString kept = text.mid(at + 1);
    EXPECT_TRUE(kept.contains(QStringLiteral("workspaces.json.broken-"))) << text.toStdString();
    // The copy it names is where the first save puts the broken file.
    ConfigStore::append_mcp_server(app->config, json::Object{{"name", "m"}, {"url", "u"}});
    ASSERT_TRUE(app->store.save_config(app->config));
    // The message shows the path with native separators, so they are turned back before reading.
    // The copy must match the broken input byte for byte.
    EXPECT_EQ(test_support::read_bytes(QDir::fromNativeSeparators(kept).toStdString()), R"({"workspaces": [)");

    // A file that loads says nothing.
    prompts.calls.clear();
    // The save above has replaced the broken file with a valid one, so loading again must also
    // clear the earlier problem.
    app->store.load_config();
    app->report_load_problems();
    EXPECT_TRUE(prompts.calls.empty());
}

TEST_F(StartProblems, a_stored_token_that_cannot_be_read_says_so_and_why) {
    // The entry carries no token, so connecting has to ask the secret store for it.
    write_settings(R"({"workspaces": [{"name": "a", "server": "ws://127.0.0.1:1/agent", "workspace": ""}]})");
    // Built by hand instead of through start(), in order to pass in the failing store. The
    // recording prompts are set before connecting, so the message lands in `prompts`.
    app = std::make_unique<desktop::AgentApp>(ConfigStore::_get_config_path().value(),
                                              std::make_unique<UnreachableSecretStore>());
    app->prompts = &prompts;
    app->root->show();
    settle();
    app->_connect_workspace(0);
    ASSERT_EQ(prompts.calls.size(), 1U);
    // A store that fails must not be reported as a token that was never entered, as that would
    // send the user to the wrong remedy.
    EXPECT_NE(prompts.calls[0].text, QStringLiteral("请先填写 Agent Token"));
    EXPECT_TRUE(prompts.calls[0].text.startsWith(QStringLiteral("无法从系统密钥库读取这个工作区已保存的 Agent Token")));
    EXPECT_TRUE(prompts.calls[0].text.contains(QString::fromLatin1(UnreachableSecretStore::WHY)));
    EXPECT_FALSE(app->active_workspace.has_value());
}

}  // namespace

namespace {

// Tab walks the screen from top to bottom: every card's buttons before the
// buttons under the list and the MCP rows, also after the lists are redrawn.
TEST_F(MainScreen, tab_follows_the_screen_from_top_to_bottom) {
    start(R"({"workspaces": [{"name": "甲", "server": "ws://a", "workspace": ""},
                             {"name": "乙", "server": "ws://b", "workspace": ""}],
              "mcp_servers": [{"name": "m1", "url": "http://localhost:1/mcp"},
                              {"name": "m2", "url": "http://localhost:2/mcp"}]})");
    // Redrawing creates new widgets, which could end up late in the Tab chain; the first button is
    // looked up only afterwards, so it belongs to the new list.
    app->_refresh_list();
    app->_refresh_mcp_list();
    settle();
    QApplication::setActiveWindow(app->root);
    QPushButton* first = cards().at(0)->findChildren<QPushButton*>().at(0);
    first->setFocus(Qt::TabFocusReason);
    QStringList order{first->text()};
    // Ten presses after the first button give 11 names: 3 for each of the 2 cards, then the 5
    // buttons below them.
    for (int i = 0; i < 10; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        auto* now = qobject_cast<QPushButton*>(QApplication::focusWidget());
        // A stop that is not a push button is recorded as "?", so an unexpected widget in the
        // chain breaks the comparison.
        order << (now != nullptr ? now->text() : QStringLiteral("?"));
    }
    const QString card = QStringLiteral("🔌 连接|✏️ 编辑|🗑️ 删除|");
    EXPECT_EQ(order.join(QLatin1Char('|')),
              card + card + QStringLiteral("➕ 新增工作区|⚙️ 设置|✕|✕|+ 添加 MCP Server"));
}

}  // namespace
