#pragma once

// Message boxes and the folder chooser. Screens and dialogs ask through a
// Prompts object instead of calling the Qt statics themselves, so tests can
// answer them without a person (ScriptedPrompts) while the program shows the
// real boxes (QtPrompts).

#include <deque>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include <QString>

class QWidget;

namespace desktop {

class Prompts {
public:
    enum class Kind { information, warning, error, question, folder, file };

    virtual ~Prompts() = default;

    // Each box is modal to `parent`'s window and returns once dismissed.
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
    // A yes/no question; true for yes. Closing the box counts as no.
    virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
    // The platform's folder chooser, opened at `start` (may be empty); the
    // chosen folder, or nullopt when the user cancelled.
    virtual std::optional<QString> choose_folder(QWidget* parent, const QString& title, const QString& start) = 0;
    // The platform's chooser of an existing file, the same way.
    virtual std::optional<QString> choose_file(QWidget* parent, const QString& title, const QString& start) = 0;
};

// The real boxes: QMessageBox and QFileDialog with the platform's native dialog.
class QtPrompts final : public Prompts {
public:
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    bool question(QWidget* parent, const QString& title, const QString& text) override;
    std::optional<QString> choose_folder(QWidget* parent, const QString& title, const QString& start) override;
    std::optional<QString> choose_file(QWidget* parent, const QString& title, const QString& start) override;
};

// The program's one QtPrompts.
Prompts& qt_prompts();

// For tests: records every call and answers from a queue. Questions and the
// folder chooser take the next queued answer of their own kind; with none
// queued a question is answered no and the chooser is cancelled, the answers
// that change nothing.
class ScriptedPrompts final : public Prompts {
public:
    struct Call {
        Kind kind;
        QString title;
        QString text;  // the message; for the folder chooser, the start folder
        QWidget* parent;
    };

    void setNextAnswer(bool yes) { answers_.emplace_back(yes); }
    // A folder (or, for the file chooser, a file), or nullopt for a cancelled chooser.
    void setNextFolder(std::optional<QString> folder) { answers_.emplace_back(std::move(folder)); }
    // Runs inside every call, after it is recorded and before it returns: what a
    // person could see or do while the box is open.
    std::function<void(const Call&)> on_call;

    std::vector<Call> calls;
    // Answers queued and not yet taken.
    std::size_t pending() const { return answers_.size(); }

    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    bool question(QWidget* parent, const QString& title, const QString& text) override;
    std::optional<QString> choose_folder(QWidget* parent, const QString& title, const QString& start) override;
    std::optional<QString> choose_file(QWidget* parent, const QString& title, const QString& start) override;

private:
    using Answer = std::variant<bool, std::optional<QString>>;
    void record(Kind kind, QWidget* parent, const QString& title, const QString& text);
    // The first queued answer holding an `A`, taken out of the queue.
    template <class A>
    std::optional<A> take();

    std::deque<Answer> answers_;
};

}  // namespace desktop
