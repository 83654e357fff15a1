#pragma once

// The activity viewer's reading and filtering, on a thread of the viewer's
// own: the log may be large, and neither the reading nor a filter's pass over
// every record may hold up the window. The reader sends what it has in
// batches: the records read since the last batch (shared, never changed once
// sent, so both threads read them without a lock) and the numbers of the
// records that pass the viewer's filter of the moment.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "local_agent/activity_log.h"

namespace desktop {

// One record as the viewer shows it; every text a server sent is escaped.
struct ActivityRow {
    QString time;
    QString action;   // the action's name as recorded
    QString label;    // how a person reads it
    QString subject;  // the command, else the path, with the mark of a cut
    QString status;   // "ok", "error", or what else the line said
    QString error;
    QString bytes;
    QString ms;
};
using ActivityRows = std::vector<ActivityRow>;

ActivityRow activity_row(const local_agent::json::Object& record);

// What the viewer's filters let through: the action by its recorded name,
// the status, and a text found in the path or command, the error or the
// action's name either way (upper and lower case alike).
struct ActivityFilter {
    QString action;
    QString status;
    QString needle;
    bool passes(const ActivityRow& row) const;
};

struct ActivityBatch {
    int reading = 0;                           // which reading of the log it belongs to
    std::shared_ptr<const ActivityRows> rows;  // read since the last batch, newest first; may be null
    int filter = 0;                            // the filter the matches are for
    bool restart = false;                      // the first matches of that filter
    std::vector<int> matches;                  // numbers of records that pass, in reading order
    bool read_all = false;                     // every record has been read
    bool done = false;                         // ... and tested against that filter
};

class ActivityReader final : public QObject {
    Q_OBJECT
public:
    ActivityReader(int reading, std::string folder, int filter_id, ActivityFilter filter);

    // Called on the reader's thread (queued from the viewer).
    void start();
    void set_filter(int filter_id, ActivityFilter filter);

    // Set from the viewer's thread when the viewer goes: no more work is started.
    std::atomic<bool> stopped{false};

Q_SIGNALS:
    void batch(const desktop::ActivityBatch& batch);

private:
    void step();
    void schedule();
    // Tests records from scanned_ on, until all are tested or `budget_ms` has passed.
    void scan(std::vector<int>& matches, std::int64_t budget_ms);

    const int reading_;
    const std::string folder_;
    std::optional<local_agent::ActivityLogReader> log_;
    std::vector<std::shared_ptr<const ActivityRows>> chunks_;
    std::size_t total_ = 0;
    int filter_id_;
    ActivityFilter filter_;
    std::size_t scanned_ = 0;  // records tested against filter_
    bool restart_ = true;
    bool done_sent_ = false;
    bool scheduled_ = false;
};

}  // namespace desktop
