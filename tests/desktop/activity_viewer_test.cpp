// The activity viewer over logs larger than a screen, or a day's file: every
// record reachable, the filters against a plain reading of the same log, and
// the window free while the reader works.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include "desktop/activity_viewer.h"
#include "local_agent/activity_log.h"
#include "support/connection_support.h"
#include "support/test_support.h"
#include "support/window_support.h"

namespace {

namespace fs = std::filesystem;
namespace json = local_agent::json;
using connection_test::wait_until;
using local_agent::ActivityLog;
using local_agent::ActivityRecord;

const char* const ACTIONS[] = {"read_file", "write_file", "delete_file", "run_command", "list_dir"};

// `count` records, one a minute, oldest first, in day files of `per_day`
// records each (the days go back from today). Record i has the path
// "dir/file-i.txt" (or the command "make target-i"), fails when i % 7 == 3.
void write_log(const fs::path& folder, std::size_t count, std::size_t per_day) {
    fs::create_directories(folder);
    const auto days = static_cast<int>((count + per_day - 1) / per_day);
    const auto start = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
    std::ofstream out;
    std::string day;
    for (std::size_t i = 0; i < count; ++i) {
        ActivityRecord r;
        r.id = json::Value(static_cast<long long>(i));
        r.action = ACTIONS[i % 5];
        r.path = "dir/file-" + std::to_string(i) + ".txt";
        r.command = "make target-" + std::to_string(i);
        r.ok = i % 7 != 3;
        if (!r.ok) r.error = "Permission denied (#" + std::to_string(i) + ")";
        r.answer_bytes = i;
        r.duration_ms = static_cast<std::int64_t>(i % 100);
        const auto when = start + std::chrono::hours(24) * static_cast<int>(i / per_day) + std::chrono::seconds(i);
        const std::string line = ActivityLog::format_line(r, when);
        const std::string date = ActivityLog::local_timestamp(when).substr(0, 10);
        if (date != day) {
            out.close();
            out.open(folder / (date + ".jsonl"), std::ios::binary | std::ios::app);
            day = date;
        }
        out << line << '\n';
    }
}

bool settled(const desktop::ActivityViewer& viewer) {
    return wait_until([&] { return !viewer.busy(); }, 60000);
}

TEST(ActivityViewer, reaches_every_record_newest_first_past_ten_thousand) {
    test_support::TempDir dir;
    write_log(dir.path(), 12345, 5000);
    desktop::ActivityViewer viewer(QStringLiteral("w"), dir.str());
    viewer.show();
    ASSERT_TRUE(settled(viewer));
    EXPECT_EQ(viewer.count_label->text(), QStringLiteral("显示 12345 / 12345 条"));
    ASSERT_EQ(viewer.table->model()->rowCount(), 12345);
    EXPECT_EQ(viewer.cell(0, 2), QStringLiteral("dir/file-12344.txt"));
    // Across the day files' seams and down to the oldest.
    for (const int row : {2344, 2345, 7344, 7345, 12344}) {
        const std::size_t i = 12344 - static_cast<std::size_t>(row);
        const QString expected =
            i % 5 == 3 ? QStringLiteral("make target-%1").arg(i) : QStringLiteral("dir/file-%1.txt").arg(i);
        EXPECT_EQ(viewer.cell(row, 2), expected) << row;
        EXPECT_EQ(viewer.cell(row, 5), QString::number(i)) << row;
    }
    // The last row is there to be scrolled to, not only counted.
    viewer.table->scrollToBottom();
    window_test::settle();
    const QModelIndex last = viewer.table->indexAt(QPoint(1, viewer.table->viewport()->height() - 2));
    EXPECT_GE(last.row(), 12300);
    EXPECT_EQ(viewer.table->model()->data(viewer.table->model()->index(12344, 2)).toString(),
              QStringLiteral("dir/file-0.txt"));
}

const std::map<std::string, std::string> LABELS = {{"read_file", "读取文件"},
                                                   {"write_file", "写入文件"},
                                                   {"delete_file", "删除文件"},
                                                   {"run_command", "执行命令"},
                                                   {"list_dir", "列出目录"}};

// What the viewer shows for a filter, worked out from the records as
// ActivityLog::read gives them, without the viewer's code.
std::vector<std::string> plain_scan(const std::string& folder, const std::string& action, const std::string& status,
                                    const std::string& needle_lower) {
    std::vector<std::string> ids;
    for (const json::Object& record : ActivityLog::read(folder, std::numeric_limits<std::size_t>::max())) {
        const std::string& a = *record.find_text("action");
        if (!action.empty() && a != action) continue;
        if (!status.empty() && *record.find_text("status") != status) continue;
        // A command's record is found by its command, any other by its path.
        const std::string* command = record.find_text("command");
        std::string haystack = a + '\n' + (command != nullptr ? *command : *record.find_text("path"));
        if (const std::string* error = record.find_text("error")) haystack += '\n' + *error;
        for (char& c : haystack) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        haystack += '\n' + LABELS.at(a);
        if (!needle_lower.empty() && haystack.find(needle_lower) == std::string::npos) continue;
        ids.push_back(*record.find_text("time"));
    }
    return ids;
}

TEST(ActivityViewer, filters_to_what_a_plain_scan_of_the_log_finds) {
    test_support::TempDir dir;
    write_log(dir.path(), 6000, 2500);
    desktop::ActivityViewer viewer(QStringLiteral("w"), dir.str());
    viewer.show();
    ASSERT_TRUE(settled(viewer));
    const struct {
        const char* action;  // the recorded name; "" for 全部
        int status;          // 0 全部, 1 成功, 2 失败
        const char* typed;   // typed key by key
        const char* needle;  // as plain_scan looks for it
    } cases[] = {
        {"", 0, "", ""},
        {"", 2, "", ""},
        {"write_file", 0, "", ""},
        {"run_command", 1, "", ""},
        {"", 0, "FILE-12", "file-12"},
        {"", 0, "  target-59 ", "target-59"},
        {"", 2, "denied (#1", "denied (#1"},
        {"", 0, "写入", "写入"},
        {"delete_file", 2, "DIR/", "dir/"},
        {"", 0, "no such text", "no such text"},
    };
    for (const auto& c : cases) {
        const int action = c.action[0] == '\0' ? 0 : viewer.action_filter->findData(QString::fromUtf8(c.action));
        ASSERT_GE(action, 0) << c.action;
        viewer.text_filter->clear();
        viewer.action_filter->setCurrentIndex(action);
        viewer.status_filter->setCurrentIndex(c.status);
        // Each character starts a new pass; only the last one's rows may be left.
        for (const QChar ch : QString::fromUtf8(c.typed)) viewer.text_filter->insert(QString(ch));
        ASSERT_TRUE(settled(viewer));
        const std::vector<std::string> expected = plain_scan(dir.str(), c.action,
                                                             c.status == 0   ? ""
                                                             : c.status == 1 ? "ok"
                                                                             : "error",
                                                             c.needle);
        std::vector<std::string> shown;
        for (int row = 0; row < viewer.table->model()->rowCount(); ++row) {
            shown.push_back(viewer.cell(row, 0).toStdString());
        }
        EXPECT_EQ(shown, expected) << c.action << " " << c.status << " " << c.typed;
        EXPECT_EQ(viewer.count_label->text(), QStringLiteral("显示 %1 / 6000 条").arg(expected.size()));
    }
}

TEST(ActivityViewer, the_window_keeps_serving_while_a_large_log_is_read) {
    test_support::TempDir dir;
    write_log(dir.path(), 60000, 60000);
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(1);
    QPointer<desktop::ActivityViewer> viewer = new desktop::ActivityViewer(QStringLiteral("w"), dir.str());
    viewer->show();
    // The newest rows show while the rest is still being read, and the
    // timer keeps firing meanwhile.
    ASSERT_TRUE(wait_until([&] { return viewer->table->model()->rowCount() > 0; }));
    const int ticks_at_first_rows = ticks;
    EXPECT_EQ(viewer->cell(0, 2), QStringLiteral("dir/file-59999.txt"));
    EXPECT_TRUE(viewer->busy());
    EXPECT_TRUE(viewer->count_label->text().endsWith(QStringLiteral("（读取中…）")))
        << viewer->count_label->text().toStdString();
    ASSERT_TRUE(settled(*viewer));
    EXPECT_GT(ticks, ticks_at_first_rows);
    EXPECT_EQ(viewer->table->model()->rowCount(), 60000);

    // Closed while a reading is under way: its late batches go nowhere.
    viewer->reload();
    ASSERT_TRUE(viewer->busy());
    viewer->close();
    window_test::settle();
    EXPECT_TRUE(viewer.isNull());
    connection_test::spin(200);
}

TEST(ActivityViewer, a_fifo_in_a_day_files_place_does_not_hold_up_the_reading) {
    test_support::TempDir dir;
    write_log(dir.path(), 10, 10);
    // One more day, a FIFO where its file would be.
    ASSERT_EQ(::mkfifo((dir.path() / "2099-01-01.jsonl").c_str(), 0600), 0);
    desktop::ActivityViewer viewer(QStringLiteral("w"), dir.str());
    ASSERT_TRUE(settled(viewer));
    EXPECT_EQ(viewer.table->model()->rowCount(), 10);
}

}  // namespace
