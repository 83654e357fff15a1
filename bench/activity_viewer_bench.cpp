// The activity viewer over a log of 10,000 and of 100,000 records: how long
// until the newest rows show and until every record is read, how long the
// window's thread is held at most meanwhile, and the same for each key typed
// into the text filter. The baseline, measured in the same run, is the way
// the viewer worked before: the whole log read on the window's thread (at
// most 10,000 records) and the table built again for every key. Prints
// figures, no framework.
//   bench/run_activity_viewer_bench.sh [build-dir]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>

#include "desktop/activity_reader.h"
#include "desktop/activity_viewer.h"
#include "local_agent/activity_log.h"

namespace {

namespace fs = std::filesystem;
namespace json = local_agent::json;
using local_agent::ActivityLog;

// Writes `count` records in time order, spread evenly over the 48 hours (172,800 s) that end now,
// one file per local date. With 10,000 records, number 5,000 gets the offset 5000 * 172800 / 10000
// = 86,400 s, a day after the start.
void write_log(const fs::path& folder, std::size_t count) {
    fs::create_directories(folder);
    const char* const actions[] = {"read_file", "write_file", "delete_file", "run_command", "list_dir"};
    const auto start = std::chrono::system_clock::now() - std::chrono::hours(48);
    std::ofstream out;
    std::string day;
    for (std::size_t i = 0; i < count; ++i) {
        local_agent::ActivityRecord r;
        r.id = json::Value(static_cast<long long>(i));
        r.action = actions[i % 5];
        r.path = "src/module-" + std::to_string(i % 97) + "/file-" + std::to_string(i) + ".cpp";
        r.command = "cmake --build build --target part-" + std::to_string(i);
        r.ok = i % 7 != 3;
        if (!r.ok) r.error = "Permission denied: src/module-" + std::to_string(i % 97);
        r.answer_bytes = i * 13;
        r.duration_ms = static_cast<std::int64_t>(i % 100);
        const auto when = start + std::chrono::seconds(static_cast<long long>(i * 172800 / count));
        const std::string date = ActivityLog::local_timestamp(when).substr(0, 10);
        // Dates only move forward here, so a change of date means the previous file is finished.
        // For the first record close() is called on a stream that was never opened and sets its
        // failbit; a successful open() clears it again.
        if (date != day) {
            out.close();
            out.open(folder / (date + ".jsonl"), std::ios::binary | std::ios::app);
            day = date;
        }
        out << ActivityLog::format_line(r, when) << '\n';
    }
}

double ms_since(const QElapsedTimer& clock) {
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// The longest the window's thread went without serving a 1 ms timer.
class StallMeter {
public:
    // The slot can run only when the thread is back in its event loop, so the time between two
    // timeouts shows how long something else kept the thread.
    StallMeter() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            longest_ = std::max(longest_, ms_since(since_));
            since_.restart();
        });
    }
    void start() {
        longest_ = 0;
        since_.start();
        timer_.start(1);
    }
    // Counts the stretch since the last timeout too: a hold that lasts right up to this call has
    // had no tick to record it.
    double stop() {
        timer_.stop();
        return std::max(longest_, ms_since(since_));
    }

private:
    QTimer timer_;
    QElapsedTimer since_;
    double longest_ = 0;
};

// Spins on this thread's event loop, a few milliseconds at a time, until done() holds. There is no
// time limit, so the condition has to be one that is sure to come true.
template <class Done>
void pump_until(Done done) {
    while (!done()) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The viewer as it was: read on the window's thread, the table filled item by item.
struct OldViewer {
    QTableWidget table;
    std::vector<desktop::ActivityRow> rows;

    // Timed as a whole: reading the log, converting its records and filling the table, with no
    // return to the event loop until the end of fill().
    double open(const std::string& folder) {
        QElapsedTimer clock;
        clock.start();
        rows.clear();
        for (const json::Object& record : ActivityLog::read(folder)) rows.push_back(desktop::activity_row(record));
        std::set<QString> actions;
        for (const auto& row : rows) actions.insert(row.action);
        fill(QString());
        return ms_since(clock);
    }
    double filter(const QString& needle) {
        QElapsedTimer clock;
        clock.start();
        fill(needle);
        return ms_since(clock);
    }
    // Empties the table and builds it again from `rows`. `shown` counts the rows that passed, so
    // it is also the index of the next one: if rows 0 and 3 pass, they land in table rows 0 and 1.
    void fill(const QString& needle) {
        table.setRowCount(0);
        table.setColumnCount(7);
        const desktop::ActivityFilter filter{QString(), QString(), needle};
        int shown = 0;
        for (const auto& row : rows) {
            if (!filter.passes(row)) continue;
            table.insertRow(shown);
            const QStringList cells = {row.time, row.label, row.subject, row.status, row.error, row.bytes, row.ms};
            for (int c = 0; c < cells.size(); ++c) {
                auto* item = new QTableWidgetItem(cells[c]);
                item->setToolTip(cells[c]);
                table.setItem(shown, c, item);
            }
            ++shown;
        }
        table.resizeColumnToContents(0);
        // Lets the pending repaint happen inside the measured time.
        QApplication::processEvents();
    }
};

void run(std::size_t count) {
    QTemporaryDir dir;
    const std::string folder = (fs::path(dir.path().toStdString()) / "log").string();
    write_log(folder, count);
    StallMeter stall;

    OldViewer old;
    old.table.resize(860, 440);
    old.table.show();
    const double old_open = old.open(folder);

    stall.start();
    QElapsedTimer clock;
    clock.start();
    auto* viewer = new desktop::ActivityViewer(QStringLiteral("bench"), folder);
    viewer->show();
    const double constructed = ms_since(clock);
    pump_until([&] { return viewer->table->model()->rowCount() > 0; });
    const double first_rows = ms_since(clock);
    pump_until([&] { return !viewer->busy(); });
    const double all_read = ms_since(clock);
    const double open_stall = stall.stop();
    std::printf("%zu records: old viewer opened in %.1f ms (%zu rows reachable, on the window's thread)\n", count,
                old_open, old.rows.size());
    std::printf(
        "  new: constructed and shown %.1f ms, newest rows %.1f ms, all %d read %.1f ms;"
        " window's thread held at most %.1f ms (%.0fx shorter than the old open)\n",
        constructed, first_rows, viewer->table->model()->rowCount(), all_read, open_stall,
        old_open / std::max(open_stall, 0.001));

    const QString typed = QStringLiteral("file-12");
    double old_worst = 0;
    double ui_worst = 0;
    double result_worst = 0;
    double stall_worst = 0;
    // Both viewers go through the same prefixes: the old one gets the whole prefix, the new one
    // the single character that completes it. For i = 3 that is "fil" and "l". The figures kept
    // are the worst over the seven keys.
    for (int i = 1; i <= typed.size(); ++i) {
        old_worst = std::max(old_worst, old.filter(typed.left(i)));
        stall.start();
        QElapsedTimer key;
        key.start();
        viewer->text_filter->insert(typed.mid(i - 1, 1));
        // insert() emits textChanged before it returns, so this is the time of the slots connected
        // to it directly; the rest of the work is waited for below.
        ui_worst = std::max(ui_worst, ms_since(key));
        pump_until([&] { return !viewer->busy(); });
        result_worst = std::max(result_worst, ms_since(key));
        stall_worst = std::max(stall_worst, stall.stop());
    }
    std::printf(
        "  typing \"%s\" key by key: old %.1f ms worst per key; new: the key's own handling %.2f ms,"
        " whole result %.1f ms, window's thread held at most %.1f ms (%.0fx shorter than old)\n",
        typed.toStdString().c_str(), old_worst, ui_worst, result_worst, stall_worst,
        old_worst / std::max(stall_worst, 0.001));
    viewer->close();  // deletes itself
    // A deferred delete is not sure to be delivered by processEvents() outside a running loop, so
    // it is sent explicitly, and the viewer goes before `dir` removes the log it was opened on.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
    // Has to be set before QApplication is constructed, since that is when Qt picks its platform
    // plugin; offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    for (const std::size_t count : {std::size_t{10000}, std::size_t{100000}}) run(count);
    return 0;
}
