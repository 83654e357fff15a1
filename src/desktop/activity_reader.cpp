/*
 * Reads the activity log of one folder and tests its records against the current filter, in short
 * steps on the event loop of the reader's thread. start() opens the log and queues step(); a step
 * tests records already held or reads one more batch and tests that, emits what it found and
 * queues the next. set_filter() runs between steps on the same thread, so the counters need no
 * lock. Rows stay in chunks_, so a new filter goes over them again without reading the log anew.
 */
#include "desktop/activity_reader.h"

#include <QElapsedTimer>
#include <QMetaObject>

#include "desktop/approval_box.h"
#include "local_agent/message_handler.h"
#include "local_agent/text.h"

namespace desktop {

namespace json = local_agent::json;

namespace {

// A record's member as shown: most of it is what a server sent.
QString text_of(const json::Object& record, std::string_view key) {
    const json::Value* value = record.find(key);
    if (value == nullptr) return QString();
    return QString::fromStdString(local_agent::text::escape_controls(local_agent::member_text(*value)));
}

// The member, and the mark of a cut with the whole length when it was cut.
QString cut_marked(const json::Object& record, std::string_view key) {
    QString text = text_of(record, key);
    const json::Value* cuts = record.find("cut");
    const json::Value* whole = cuts != nullptr ? cuts->get(key) : nullptr;
    // as_object() is reached only after get() has found the key in the same value.
    if (whole != nullptr) text += QStringLiteral(" …（已截断，全长 %1 字节）").arg(text_of(cuts->as_object(), key));
    return text;
}

// The first batch is small, so the newest records show at once; later ones
// are larger, so fewer batches cross to the window.
constexpr std::size_t FIRST_BATCH = 200;
constexpr std::size_t BATCH = 2000;
// Longest a step runs before the reader looks for a newer filter.
constexpr std::int64_t STEP_MS = 8;

}  // namespace

ActivityRow activity_row(const json::Object& record) {
    ActivityRow row;
    row.time = text_of(record, "time");
    row.action = text_of(record, "action");
    row.label = action_label(row.action.toStdString());
    const QString command = cut_marked(record, "command");
    row.subject = command.isEmpty() ? cut_marked(record, "path") : command;
    row.status = text_of(record, "status");
    row.error = cut_marked(record, "error");
    row.bytes = text_of(record, "bytes");
    row.ms = text_of(record, "ms");
    return row;
}

bool ActivityFilter::passes(const ActivityRow& row) const {
    if (!action.isEmpty() && row.action != action) return false;
    if (!status.isEmpty() && row.status != status) return false;
    return needle.isEmpty() || row.subject.contains(needle, Qt::CaseInsensitive) ||
           row.error.contains(needle, Qt::CaseInsensitive) || row.action.contains(needle, Qt::CaseInsensitive) ||
           row.label.contains(needle, Qt::CaseInsensitive);
}

ActivityReader::ActivityReader(int reading, std::string folder, int filter_id, ActivityFilter filter)
    : reading_(reading), folder_(std::move(folder)), filter_id_(filter_id), filter_(std::move(filter)) {}

void ActivityReader::start() {
    // The folder is listed here, off the window's thread.
    log_.emplace(folder_);
    schedule();
}

void ActivityReader::set_filter(int filter_id, ActivityFilter filter) {
    // Back to record 0 with total_ and chunks_ kept: with 5000 records read, the next steps test
    // those 5000 again before any further reading.
    filter_id_ = filter_id;
    filter_ = std::move(filter);
    scanned_ = 0;
    restart_ = true;
    // The new filter needs its own final batch, even when its last step finds no match.
    done_sent_ = false;
    schedule();
}

void ActivityReader::schedule() {
    // At most one step waits at a time, so a filter set between steps does not start a second
    // chain of them.
    if (scheduled_ || stopped) return;
    scheduled_ = true;
    QMetaObject::invokeMethod(this, &ActivityReader::step, Qt::QueuedConnection);
}

void ActivityReader::scan(std::vector<int>& matches, std::int64_t budget_ms) {
    QElapsedTimer clock;
    clock.start();
    // The chunk holding record scanned_.
    std::size_t chunk = 0;
    // The number of the chunk's first record. With chunks of 200 and 2000 and scanned_ at 700, the
    // first chunk is skipped, first is 200 and testing resumes at index 500 of the second.
    std::size_t first = 0;
    while (chunk < chunks_.size() && first + chunks_[chunk]->size() <= scanned_) first += chunks_[chunk++]->size();
    for (; chunk < chunks_.size(); first += chunks_[chunk++]->size()) {
        const ActivityRows& rows = *chunks_[chunk];
        for (std::size_t i = scanned_ - first; i < rows.size(); ++i) {
            if (filter_.passes(rows[i])) matches.push_back(static_cast<int>(first + i));
            ++scanned_;
            // The clock is read once in 256 records; scanned_ already names the next record, so
            // the next call resumes there.
            if ((scanned_ & 255) == 0 && clock.elapsed() >= budget_ms) return;
        }
    }
}

void ActivityReader::step() {
    scheduled_ = false;
    if (stopped || !log_) return;
    ActivityBatch out;
    out.reading = reading_;
    out.filter = filter_id_;
    // Held records go before new ones, which keeps the match numbers ascending.
    if (scanned_ < total_) {
        scan(out.matches, STEP_MS);
    } else if (!log_->done()) {
        std::vector<json::Object> records = log_->next(total_ == 0 ? FIRST_BATCH : BATCH);
        if (!records.empty()) {
            auto rows = std::make_shared<ActivityRows>();
            rows->reserve(records.size());
            for (const json::Object& record : records) rows->push_back(activity_row(record));
            total_ += rows->size();
            // Stored before scan(), which finds the new rows through chunks_.
            chunks_.push_back(rows);
            out.rows = std::move(rows);
            scan(out.matches, STEP_MS);
        }
    }
    out.restart = restart_;
    out.read_all = log_->done();
    out.done = out.read_all && scanned_ == total_;
    // A step that found nothing is not reported, and the end is told once per filter.
    const bool tell = out.rows || !out.matches.empty() || out.restart || (out.done && !done_sent_);
    restart_ = false;
    if (out.done) done_sent_ = true;
    if (tell) Q_EMIT batch(out);
    if (!out.done) schedule();
}

}  // namespace desktop
