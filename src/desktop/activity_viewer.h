#pragma once

// The activity log of one workspace, newest first, with filters by action,
// status and text, a count of the lines shown, and a button that opens the
// log's folder in the platform's file manager.

#include <functional>
#include <string>
#include <vector>

#include <QDialog>
#include <QUrl>

#include "local_agent/json.h"

class QComboBox;
class QHBoxLayout;
class QPushButton;
class QLabel;
class QLineEdit;
class QTableWidget;

namespace desktop {

class ActivityViewer final : public QDialog {
public:
    ActivityViewer(const QString& workspace, std::string folder, QWidget* parent = nullptr);

    // Opens the folder; tests replace it (QDesktopServices by default).
    std::function<void(const QUrl&)> open_url;

    // Reads the log again and shows what the filters let through.
    void reload();
    // A button of another view, placed in the bottom row before the others.
    void add_button(QPushButton* button);

    QComboBox* const action_filter;
    QComboBox* const status_filter;
    QLineEdit* const text_filter;
    QTableWidget* const table;
    QLabel* const count_label;

private:
    void apply_filters();

    const std::string folder_;
    QHBoxLayout* bottom_ = nullptr;
    std::vector<local_agent::json::Object> records_;
};

}  // namespace desktop
