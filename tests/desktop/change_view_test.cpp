// The change history's view, driven as a person would: the list, what a
// restore would do, restoring one change and a whole connection with their
// confirmations, and its button in the activity viewer.

#include "desktop/change_view.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>

#include "desktop/activity_viewer.h"
#include "desktop/prompts.h"
#include "local_agent/file_operations.h"
#include "local_agent/sandbox.h"
#include "support/test_support.h"
#include "support/window_support.h"

namespace {

namespace fs = std::filesystem;
namespace json = local_agent::json;
using window_test::button;
using window_test::settle;

struct Served {
    test_support::TempDir root;
    fs::path folder = root.path() / "ws";
    std::string history_folder = (root.path() / "history").string();
    std::string workspace;
    std::unique_ptr<local_agent::FileOperations> ops;
    std::shared_ptr<local_agent::ChangeHistory> history;

    Served() {
        fs::create_directories(folder);
        workspace = (*local_agent::Sandbox::create(folder.string()))->workspace;
        connect();
    }
    void connect() {
        history = std::make_shared<local_agent::ChangeHistory>(history_folder, workspace);
        local_agent::FileOperationsOptions options;
        options.separator = local_agent::LineSeparator::lf;
        options.history = history;
        ops =
            std::make_unique<local_agent::FileOperations>(*local_agent::Sandbox::create(workspace), std::move(options));
    }
    void write(const std::string& path, const std::string& text) const {
        ASSERT_TRUE(ops->write_file(json::Value(path), json::Value(text)).ok());
    }
};

QString cell(const desktop::ChangeView& view, int row, int column) {
    return view.table->item(row, column)->text();
}

TEST(ChangeView, lists_each_change_and_shows_the_lines_a_restore_would_change) {
    Served s;
    s.root.write("ws/a.txt", "one\ntwo\nthree\n");
    s.root.write("ws/gone.bin", std::string("\0\1", 2));
    s.write("a.txt", "one\nTWO\nthree\n");
    ASSERT_TRUE(s.ops->delete_file(json::Value("gone.bin")).ok());
    s.write("new.txt", "hello\n");
    desktop::ScriptedPrompts prompts;
    desktop::ChangeView view(QStringLiteral("工作区"), s.history_folder, s.workspace, prompts);
    ASSERT_EQ(view.table->rowCount(), 3);
    EXPECT_EQ(cell(view, 0, 2), QStringLiteral("new.txt"));
    EXPECT_EQ(cell(view, 0, 3), QStringLiteral("新建"));
    EXPECT_EQ(cell(view, 1, 3), QStringLiteral("删除"));
    EXPECT_EQ(cell(view, 1, 4), QStringLiteral("2 B"));
    EXPECT_EQ(cell(view, 2, 3), QStringLiteral("改写"));
    EXPECT_FALSE(cell(view, 2, 1).isEmpty());
    EXPECT_NE(view.note->text().indexOf(QStringLiteral("命令所做的更改不会被记录")), -1);

    view.table->selectRow(2);
    const QString lines = view.changes->toPlainText();
    EXPECT_NE(lines.indexOf(QStringLiteral("− 1 行，＋ 1 行")), -1) << lines.toStdString();
    EXPECT_NE(lines.indexOf(QStringLiteral("- TWO\n+ two")), -1) << lines.toStdString();
    view.table->selectRow(1);
    EXPECT_NE(view.changes->toPlainText().indexOf(QStringLiteral("二进制内容")), -1);
    view.table->selectRow(0);
    EXPECT_NE(view.changes->toPlainText().indexOf(QStringLiteral("还原将删除这个文件")), -1);
}

TEST(ChangeView, a_restore_asks_first_and_then_is_a_change_of_its_own) {
    Served s;
    s.root.write("ws/a.txt", "old\n");
    s.write("a.txt", "new\n");
    desktop::ScriptedPrompts prompts;
    desktop::ChangeView view(QStringLiteral("工作区"), s.history_folder, s.workspace, prompts);
    view.table->selectRow(0);

    view.restore_button->click();  // no answer queued: the question is answered no
    ASSERT_EQ(prompts.calls.size(), 1u);
    EXPECT_NE(prompts.calls[0].text.indexOf(QStringLiteral("a.txt")), -1);
    EXPECT_NE(prompts.calls[0].text.indexOf(QStringLiteral("现在的内容会先保存")), -1);
    EXPECT_EQ(test_support::read_bytes(s.folder / "a.txt"), "new\n");

    prompts.setNextAnswer(true);
    view.restore_button->click();
    EXPECT_EQ(test_support::read_bytes(s.folder / "a.txt"), "old\n");
    ASSERT_EQ(view.table->rowCount(), 2);
    EXPECT_EQ(cell(view, 0, 3), QStringLiteral("改写（还原）"));

    // A file changed by hand since is restored only when the second question says so.
    s.root.write("ws/a.txt", "mine\n");
    view.table->selectRow(1);
    prompts.setNextAnswer(true);
    prompts.setNextAnswer(false);
    view.restore_button->click();
    EXPECT_EQ(test_support::read_bytes(s.folder / "a.txt"), "mine\n");
    EXPECT_EQ(prompts.calls.back().title, QStringLiteral("文件已被修改"));
}

TEST(ChangeView, a_whole_connection_is_undone_and_what_was_not_is_reported) {
    Served s;
    s.root.write("ws/a.txt", "a0");
    s.root.write("ws/e.txt", "e0");
    s.write("a.txt", "a1");
    s.write("e.txt", "e1");
    s.write("c.txt", "c1");
    s.root.write("ws/e.txt", "edited");
    s.connect();
    s.write("later.txt", "other connection");

    desktop::ScriptedPrompts prompts;
    desktop::ChangeView view(QStringLiteral("工作区"), s.history_folder, s.workspace, prompts);
    view.table->selectRow(1);      // the newest change of the first connection
    prompts.setNextAnswer(true);   // undo them all
    prompts.setNextAnswer(false);  // but not the file changed since
    view.restore_connection_button->click();
    EXPECT_EQ(test_support::read_bytes(s.folder / "a.txt"), "a0");
    EXPECT_FALSE(fs::exists(s.folder / "c.txt"));
    EXPECT_EQ(test_support::read_bytes(s.folder / "e.txt"), "edited");
    EXPECT_TRUE(fs::exists(s.folder / "later.txt"));
    ASSERT_FALSE(prompts.calls.empty());
    const auto& report = prompts.calls.back();
    EXPECT_EQ(report.kind, desktop::Prompts::Kind::warning);
    EXPECT_NE(report.text.indexOf(QStringLiteral("已还原 2 项更改")), -1) << report.text.toStdString();
    EXPECT_NE(report.text.indexOf(QStringLiteral("e.txt")), -1);
}

TEST(ChangeView, the_activity_viewer_offers_the_history) {
    Served s;
    s.root.write("ws/a.txt", "old");
    s.write("a.txt", "new");
    desktop::ScriptedPrompts prompts;
    auto* viewer = new desktop::ActivityViewer(QStringLiteral("工作区"), (s.root.path() / "activity").string());
    desktop::offer_change_history(*viewer, QStringLiteral("工作区"), s.history_folder, s.workspace, prompts);
    viewer->show();
    QPushButton* open = button(viewer, QStringLiteral("🕘 更改历史"));
    ASSERT_NE(open, nullptr);
    open->click();
    settle();
    auto* view = dynamic_cast<desktop::ChangeView*>(viewer->findChild<QDialog*>(QStringLiteral("change_view")));
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(view->table->rowCount(), 1);
    viewer->close();
    settle();
}

}  // namespace
