#pragma once

// The activity log of one workspace, newest first, with filters by action,
// status and text, a count of the lines shown, and a button that opens the
// log's folder in the platform's file manager. Every record can be reached:
// a reader on a thread of its own reads the log and runs the filters, and the
// table shows what it has sent so far.

#include <functional>
#include <string>
#include <vector>

#include <QDialog>
#include <QSet>
#include <QUrl>

#include "desktop/activity_reader.h"

class QComboBox;
class QHBoxLayout;
class QPushButton;
class QLabel;
class QLineEdit;
class QTableView;
class QThread;

namespace desktop {

class ActivityModel;

class ActivityViewer final : public QDialog {
public:
    ActivityViewer(const QString& workspace, std::string folder, QWidget* parent = nullptr);
    ~ActivityViewer() override;
    ActivityViewer(const ActivityViewer&) = delete;
    ActivityViewer& operator=(const ActivityViewer&) = delete;

    // Opens the folder; tests replace it (QDesktopServices by default).
    std::function<void(const QUrl&)> open_url;

    // Reads the log again and shows what the filters let through. Returns at
    // once; the rows come as they are read.
    void reload();
    // Whether the reading or the filters' pass is still under way.
    bool busy() const;
    // The text of a shown cell.
    QString cell(int row, int column) const;
    // A button of another view, placed in the bottom row before the others.
    void add_button(QPushButton* button);

    QComboBox* const action_filter;
    QComboBox* const status_filter;
    QLineEdit* const text_filter;
    QTableView* const table;
    QLabel* const count_label;

private:
    ActivityFilter current_filter() const;
    void apply_filters();
    void take(const ActivityBatch& batch);
    void add_actions(const ActivityRows& rows);
    void show_count();
    void stop_reader();

    const std::string folder_;
    ActivityModel* const model_;
    QHBoxLayout* bottom_ = nullptr;
    QThread* thread_ = nullptr;
    ActivityReader* reader_ = nullptr;
    QSet<QString> actions_;  // those the action filter offers
    int reading_ = 0;
    int filter_id_ = 0;
    bool read_all_ = false;
    bool filtered_ = false;  // the current filter's matches are complete
};

}  // namespace desktop
