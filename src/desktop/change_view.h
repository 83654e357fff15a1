#pragma once

// The changes the server's writes and deletes made in one workspace, newest
// first, each restorable: the time, the connection, the path, the kind and
// the size; for text, the lines a restore would remove and bring back against
// the content on disk now; "还原" for one change and "还原本次连接的全部更改"
// for every change of the selected change's connection, each after a
// confirmation that says what will happen. Changes made by commands are not
// captured, and the view says so.

#include <memory>
#include <string>
#include <vector>

#include <QDialog>

#include "local_agent/change_history.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace desktop {

class ActivityViewer;
class Prompts;

class ChangeView final : public QDialog {
public:
    ChangeView(const QString& workspace, std::string history_folder, std::string workspace_folder, Prompts& prompts,
               QWidget* parent = nullptr);

    // Reads the history again.
    void reload();

    QTableWidget* const table;
    QPlainTextEdit* const changes;  // what a restore of the selected change would do
    QPushButton* const restore_button;
    QPushButton* const restore_connection_button;
    QLabel* const note;

private:
    void show_selected();
    void restore_selected();
    void restore_connection();
    const local_agent::ChangeRecord* selected() const;

    Prompts& prompts_;
    // Restores are changes of this view's own session.
    local_agent::ChangeHistory history_;
    std::vector<local_agent::ChangeRecord> records_;
};

// Adds "🕘 更改历史" to the activity viewer, opening a ChangeView.
void offer_change_history(ActivityViewer& viewer, const QString& workspace, std::string history_folder,
                          std::string workspace_folder, Prompts& prompts);

}  // namespace desktop
