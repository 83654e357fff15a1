#pragma once

// What the workspace and MCP dialogs share: the dialog frame and its rules, and
// saving a change to the configuration with the error box when it fails.

#include <cstddef>
#include <functional>
#include <string>

#include <QDialog>
#include <QString>

#include "local_agent/result.h"
#include "settings/config_store.h"

class QFont;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QVBoxLayout;
class QPushButton;

namespace desktop {

class AgentApp;

// Saves the configuration after a change made since `before`, the secret
// store's calls off the window's thread. When the change itself or the save
// fails, takes it back in memory and shows the error box over `parent` (the
// main window once `parent` is gone). `then(saved)` follows in either case,
// unless the main window is gone by then. While an earlier save still waits
// for the store, the change is taken back at once with a note that says so.
void save_or_take_back(AgentApp& app, QWidget* parent, const settings::ConfigStore::Checkpoint& before,
                       local_agent::Result<void> changed, std::function<void(bool saved)> then);

// A card's index as a position in the list; a negative one is no position.
std::size_t position(int index);

// The entry's text without surrounding white space.
std::string trimmed(const QLineEdit* entry);

// Both dialogs: modal over the main window, fixed in size, and no key does
// anything of its own (Enter does not save, Escape does not close); only the
// buttons and the window's close control act. Deleted once closed.
class EditorDialog : public QDialog {
public:
    EditorDialog(QWidget* parent, const QString& title);

protected:
    void keyPressEvent(QKeyEvent* event) override;

    // The dialog's size, or taller where the platform's fonts need more room
    // than that, so no part is ever cut off.
    void fix_size(int width, int height);

    // The centred 取消 / 保存 row at the foot of `column`: 取消 closes, 保存
    // calls `save`.
    void add_cancel_and_save(QVBoxLayout* column, std::function<void()> save);
    // Saves as save_or_take_back does, 保存 showing the wait meanwhile; the
    // dialog closes once the change is saved. `saved` runs then, whether or
    // not the dialog is still open.
    void save_change(AgentApp& app, const settings::ConfigStore::Checkpoint& before, local_agent::Result<void> changed,
                     std::function<void()> saved = {});

    static QPushButton* button(const QString& text, const char* role, const char* pad, const QFont& font,
                               QWidget* parent);
    static QLabel* label(const QString& text, const char* role, QWidget* parent);
    static QLineEdit* entry(const char* role, const char* name, const QFont& font, QWidget* parent);

private:
    QPushButton* save_button_ = nullptr;
};

}  // namespace desktop
