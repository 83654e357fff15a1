#pragma once

// The question "需要确认" for a workspace whose level is "ask": shown without
// blocking the UI thread (open(), not exec()), modal to the window, and
// answered through the worker's ticket.

#include <memory>

#include <QString>

#include "connection/approval_gate.h"

class QMessageBox;
class QWidget;

namespace desktop {

// The subject as shown, through text::escape_controls like every text a
// server supplies: a command shows whole, on one line, and in its real order.
QString escaped_subject(const QString& text);

// Shows the box over `parent` and returns it (deleted once closed). Closing it
// without a button refuses. A ticket the worker gave up on closes the box.
QMessageBox* show_approval_box(QWidget* parent, const QString& workspace,
                               const std::shared_ptr<connection::ApprovalTicket>& ticket);

}  // namespace desktop
