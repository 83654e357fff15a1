#pragma once

// The question "需要确认" for a workspace whose level is "ask": shown without
// blocking the UI thread (open(), not exec()), modal to the window, and
// answered through the worker's ticket.

#include <functional>
#include <memory>
#include <string_view>

#include <QDialog>
#include <QString>
#include <QStringList>

#include "connection/approval_gate.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace desktop {

// The subject as shown, through text::escape_controls like every text a
// server supplies: a command shows whole, on one line, and in its real order.
QString escaped_subject(const QString& text);
// The same line by line: the text's own line breaks stay line breaks, every
// other control character is shown escaped.
QString escaped_lines(const QString& text);

// An action of the protocol as a person reads it ("写入文件"); an unknown one as written.
QString action_label(std::string_view action);

// What a write changes, line by line: "- " for a line removed, "+ " for a line
// added, "  " for the unchanged lines around a change (at most `context` on
// each side); "…" stands for unchanged lines left out.
QStringList line_changes(const QString& before, const QString& after, int context = 2);

class ApprovalBox final : public QDialog {
public:
    ApprovalBox(QWidget* parent, const QString& workspace, std::shared_ptr<connection::ApprovalTicket> ticket);

    QLabel* const question;        // workspace and action
    QLabel* const subject;         // the path, or what the detail shows
    QPlainTextEdit* const detail;  // the command, the new content or the change; scrolls
    QLabel* const time_left;
    QPushButton* const allow;
    QPushButton* const deny;
    QPushButton* const allow_all;

private:
    void tick();
    std::shared_ptr<connection::ApprovalTicket> ticket_;
    QTimer* timer_;
};

// Shows the box over `parent` and returns it (deleted once closed). Closing it
// without a button refuses. A ticket the worker gave up on closes the box.
// `on_allow_all` runs when "本次连接内都允许" is chosen.
ApprovalBox* show_approval_box(QWidget* parent, const QString& workspace,
                               const std::shared_ptr<connection::ApprovalTicket>& ticket,
                               std::function<void()> on_allow_all = {});

}  // namespace desktop
