/*
 * Puts messages and questions to the user in two ways: through Qt's own dialogs, or without a
 * window from answers prepared beforehand. The scripted way first stores each request in calls and
 * tells on_call, and only then looks in answers_ for a reply. The callback therefore runs before
 * the answer is chosen. With no fitting answer left, a question counts as declined and a folder
 * choice as cancelled.
 */
#include "agent_gui/widgets/prompts.h"

#include <QFileDialog>
#include <QMessageBox>

namespace agent_gui {

void QtPrompts::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void QtPrompts::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void QtPrompts::error(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

bool QtPrompts::question(QWidget* parent, const QString& title, const QString& text) {
    // No is the default button, so pressing Enter does not confirm by accident.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

std::optional<QString> QtPrompts::choose_folder(QWidget* parent, const QString& title, const QString& start) {
    const QString folder = QFileDialog::getExistingDirectory(parent, title, start);
    // Qt returns an empty string when the dialog is cancelled.
    if (folder.isEmpty()) return std::nullopt;
    return folder;
}

// One shared object, made on first use; callers hold a reference and must not delete it.
Prompts& qt_prompts() {
    static QtPrompts prompts;
    return prompts;
}

void ScriptedPrompts::record(Kind kind, QWidget* parent, const QString& title, const QString& text) {
    calls.push_back(Call{kind, title, text, parent});
    if (on_call) on_call(calls.back());
}

// Takes the first answer of type A and leaves the others in order: from folder, true, false, a
// bool request gets true and leaves folder, false. The value is copied before erase destroys the
// element.
template <class A>
std::optional<A> ScriptedPrompts::take() {
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
        if (const A* answer = std::get_if<A>(&*it)) {
            A value = *answer;
            answers_.erase(it);
            return value;
        }
    }
    return std::nullopt;
}

void ScriptedPrompts::information(QWidget* parent, const QString& title, const QString& text) {
    record(Kind::information, parent, title, text);
}

void ScriptedPrompts::warning(QWidget* parent, const QString& title, const QString& text) {
    record(Kind::warning, parent, title, text);
}

void ScriptedPrompts::error(QWidget* parent, const QString& title, const QString& text) {
    record(Kind::error, parent, title, text);
}

bool ScriptedPrompts::question(QWidget* parent, const QString& title, const QString& text) {
    record(Kind::question, parent, title, text);
    return take<bool>().value_or(false);
}

std::optional<QString> ScriptedPrompts::choose_folder(QWidget* parent, const QString& title, const QString& start) {
    record(Kind::folder, parent, title, start);
    // The outer optional is empty when no folder answer is left, the inner one when a cancel was
    // scripted; both come out as nullopt.
    return take<std::optional<QString>>().value_or(std::nullopt);
}

}  // namespace agent_gui
