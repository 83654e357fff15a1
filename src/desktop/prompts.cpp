#include "desktop/prompts.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QWindow>

#include "desktop/screen_fit.h"

namespace desktop {

namespace {

// The boxes take the program's dark palette (apply_dark_look) but not the
// window's style sheet, which they would as its children. Without a parent they are still modal, tied to the
// parent's window (in front of it, one task with it) and, if `centre`, centred
// over it (a native folder chooser places itself).
int run_tied(QDialog& box, QWidget* parent, bool centre) {
    QWidget* owner = parent != nullptr ? parent->window() : nullptr;
    // Over a window, modal to it alone: the tray icon, a window of its own,
    // still opens its menu (whose entries then bring the box forward).
    box.setWindowModality(owner != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
    if (owner != nullptr) {
        box.winId();  // the native window, so it can name its owner
        if (box.windowHandle() != nullptr && owner->windowHandle() != nullptr) {
            box.windowHandle()->setTransientParent(owner->windowHandle());
        }
        if (centre) {
            box.show();  // sizes the box, so it can be centred
            box.move(owner->frameGeometry().center() - box.rect().center());
            keep_on_screen(&box);  // a window near the edge would push it out
        }
    }
    return box.exec();
}

QMessageBox::StandardButton ask(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text,
                                QMessageBox::StandardButtons buttons, QMessageBox::StandardButton preset) {
    QMessageBox box(icon, title, text, buttons);
    box.setDefaultButton(preset);
    run_tied(box, parent, true);
    // Closing the box without a button counts as its escape button: No for a question, OK where
    // that is the only one.
    return box.standardButton(box.clickedButton());
}

}  // namespace

void QtPrompts::information(QWidget* parent, const QString& title, const QString& text) {
    ask(QMessageBox::Information, parent, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void QtPrompts::warning(QWidget* parent, const QString& title, const QString& text) {
    ask(QMessageBox::Warning, parent, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void QtPrompts::error(QWidget* parent, const QString& title, const QString& text) {
    ask(QMessageBox::Critical, parent, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

// No is the preset answer: Enter alone never confirms a question that deletes.
bool QtPrompts::question(QWidget* parent, const QString& title, const QString& text) {
    return ask(QMessageBox::Question, parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

std::optional<QString> QtPrompts::choose_folder(QWidget* parent, const QString& title, const QString& start) {
    QFileDialog chooser(nullptr, title, start);
    // Qt's own chooser: in the program's language and look, not the system's.
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    chooser.setFileMode(QFileDialog::Directory);
    chooser.setOption(QFileDialog::ShowDirsOnly);
    if (run_tied(chooser, parent, false) != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return std::nullopt;
    return chooser.selectedFiles().constFirst();
}

std::optional<QString> QtPrompts::choose_file(QWidget* parent, const QString& title, const QString& start) {
    QFileDialog chooser(nullptr, title, start);
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    chooser.setFileMode(QFileDialog::ExistingFile);
    if (run_tied(chooser, parent, false) != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return std::nullopt;
    return chooser.selectedFiles().constFirst();
}

// Created at the first call and kept until the program ends; callers must not delete it.
Prompts& qt_prompts() {
    static QtPrompts prompts;
    return prompts;
}

// The call is stored first, so on_call finds it in `calls`. The methods with a result record
// before they take an answer, so on_call can still supply one.
void ScriptedPrompts::record(Kind kind, QWidget* parent, const QString& title, const QString& text) {
    calls.push_back(Call{kind, title, text, parent});
    if (on_call) on_call(calls.back());
}

// Answers of other types keep their place. From the answers true, a path, false, a folder request
// takes the path, and two questions then get true and false.
template <class A>
std::optional<A> ScriptedPrompts::take() {
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
        if (const A* answer = std::get_if<A>(&*it)) {
            // Copied before the erase, which destroys the element that `answer` points to.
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
    // Without a prepared answer the question counts as declined, like the preset No of the real
    // box.
    return take<bool>().value_or(false);
}

std::optional<QString> ScriptedPrompts::choose_folder(QWidget* parent, const QString& title, const QString& start) {
    record(Kind::folder, parent, title, start);
    // The outer optional tells whether an answer was found, the inner one is the answer, with
    // nullopt for a cancelled chooser. Both cases reach the caller as nullopt.
    return take<std::optional<QString>>().value_or(std::nullopt);
}

// Takes from the same answers as choose_folder, since both have the same type, so their order
// across the two methods matters.
std::optional<QString> ScriptedPrompts::choose_file(QWidget* parent, const QString& title, const QString& start) {
    record(Kind::file, parent, title, start);
    return take<std::optional<QString>>().value_or(std::nullopt);
}

}  // namespace desktop
