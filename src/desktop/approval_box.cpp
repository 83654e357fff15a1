#include "desktop/approval_box.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "local_agent/actions.h"
#include "local_agent/text.h"

namespace desktop {

QString escaped_subject(const QString& text) {
    return QString::fromStdString(local_agent::text::escape_controls(text.toStdString()));
}

QMessageBox* show_approval_box(QWidget* parent, const QString& workspace,
                               const std::shared_ptr<connection::ApprovalTicket>& ticket) {
    const QString action = QString::fromStdString(ticket->action);
    const QString subject = escaped_subject(QString::fromStdString(ticket->subject));
    const local_agent::Action* row = local_agent::find_action(ticket->action);
    const std::string_view label = row != nullptr ? local_agent::subject_label(*row) : std::string_view("路径");
    const QString what = QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size()));
    auto* box = new QMessageBox(
        QMessageBox::Question, QStringLiteral("需要确认"),
        QStringLiteral("工作区「%1」请求执行操作: %2\n%3: %4").arg(escaped_subject(workspace), action, what, subject),
        QMessageBox::NoButton, parent);
    box->setObjectName(QStringLiteral("approval_box"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QPushButton* allow = box->addButton(QStringLiteral("允许"), QMessageBox::AcceptRole);
    allow->setObjectName(QStringLiteral("allow"));
    QPushButton* deny = box->addButton(QStringLiteral("拒绝"), QMessageBox::RejectRole);
    deny->setObjectName(QStringLiteral("deny"));
    QPushButton* allow_all = box->addButton(QStringLiteral("本次连接内都允许"), QMessageBox::YesRole);
    allow_all->setObjectName(QStringLiteral("allow_all"));
    box->setDefaultButton(deny);
    box->setEscapeButton(deny);

    QObject::connect(box, &QMessageBox::finished, box, [box, ticket, allow, allow_all] {
        const QAbstractButton* clicked = box->clickedButton();
        ticket->answer(clicked == allow       ? connection::ApprovalDecision::allow
                       : clicked == allow_all ? connection::ApprovalDecision::allow_all
                                              : connection::ApprovalDecision::deny);
    });
    ticket->on_withdrawn = [guard = QPointer<QMessageBox>(box)] {
        if (guard) guard->close();
    };
    box->open();
    return box;
}

}  // namespace desktop
