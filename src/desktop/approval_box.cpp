#include "desktop/approval_box.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "desktop/theme.h"
#include "local_agent/actions.h"
#include "local_agent/text.h"

namespace desktop {

namespace {

constexpr char BOX_RULES[] = R"(
QDialog[role="dialog"] { background: @background; }
QLabel[role="question"] { color: @text; background: @background; }
QLabel[role="question_line"] { color: @label_text; background: @background; }
QPlainTextEdit[role="question_detail"] { background: @surface; color: @text; border: 1px solid @border; }
QPlainTextEdit[role="question_detail"]:focus { border: 1px solid @focus; }
QLabel#approval_subject { border: 1px solid @background; }
QLabel#approval_subject:focus { border: 1px solid @focus; }
QPushButton[role="cancel"] { background: @neutral_button; color: @text; }
QPushButton[role="cancel"]:pressed { background: @border; }
QPushButton[role="save"] { background: @primary; color: @on_primary; }
QPushButton[role="save"]:pressed { background: @primary_pressed; }
QPushButton[role="delete"] { background: @danger_pressed; color: @danger; }
QPushButton[role="delete"]:pressed { background: @raised; }
QPushButton:focus { border: 2px solid @focus; }
)";

// Most of the new content a question shows; the rest is summed up.
constexpr int MAX_SHOWN_CHARS = 200'000;
// Beyond this many line pairs the change is shown as all removed, all added.
constexpr long long MAX_COMPARED_PAIRS = 4'000'000;

QStringList lines_of(const QString& text) {
    if (text.isEmpty()) return {};
    QStringList lines = text.split(QLatin1Char('\n'));
    if (lines.back().isEmpty()) lines.removeLast();  // the final line break ends a line, it starts none
    return lines;
}

QString cut(const QString& text) {
    if (text.size() <= MAX_SHOWN_CHARS) return text;
    return text.left(MAX_SHOWN_CHARS) +
           QStringLiteral("\n…（还有 %1 个字符未显示）").arg(text.size() - MAX_SHOWN_CHARS);
}

QString size_text(std::uint64_t bytes) {
    return QStringLiteral("%1 字节").arg(QLocale(QLocale::Chinese, QLocale::China).toString(qulonglong{bytes}));
}

}  // namespace

QString escaped_subject(const QString& text) {
    return QString::fromStdString(local_agent::text::escape_controls(text.toStdString()));
}

QString escaped_lines(const QString& text) {
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines) line = escaped_subject(line);
    return lines.join(QLatin1Char('\n'));
}

QString action_label(std::string_view action) {
    static const std::pair<std::string_view, const char*> names[] = {
        {"read_file", "读取文件"},     {"write_file", "写入文件"},  {"delete_file", "删除文件"},
        {"move_file", "移动文件"},     {"list_dir", "列出目录"},    {"search_files", "搜索文件"},
        {"file_info", "查看文件信息"}, {"run_command", "执行命令"}, {"workspace_info", "查看工作区信息"},
    };
    for (const auto& [name, shown] : names) {
        if (name == action) return QString::fromUtf8(shown);
    }
    return escaped_subject(QString::fromStdString(std::string(action)));
}

QStringList line_changes(const QString& before, const QString& after, int context) {
    const QStringList a = lines_of(before);
    const QStringList b = lines_of(after);
    qsizetype head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    qsizetype tail = 0;
    while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
        ++tail;
    }
    const qsizetype n = a.size() - head - tail;
    const qsizetype m = b.size() - head - tail;
    QStringList out;
    if (n == 0 && m == 0) return out;
    const qsizetype first_context = std::max<qsizetype>(0, head - context);
    if (first_context > 0) out << QStringLiteral("…");
    for (qsizetype i = first_context; i < head; ++i) out << QStringLiteral("  ") + a[i];

    // The changed middle: longest common subsequence when it is small enough.
    std::vector<char> ops;  // '-', '+', '='
    if (n > 0 && m > 0 && static_cast<long long>(n) * m <= MAX_COMPARED_PAIRS) {
        std::vector<std::vector<int>> lcs(static_cast<std::size_t>(n + 1), std::vector<int>(m + 1, 0));
        for (qsizetype i = n - 1; i >= 0; --i) {
            for (qsizetype j = m - 1; j >= 0; --j) {
                lcs[i][j] = a[head + i] == b[head + j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
            }
        }
        qsizetype i = 0;
        qsizetype j = 0;
        while (i < n || j < m) {
            if (i < n && j < m && a[head + i] == b[head + j]) {
                out << QStringLiteral("  ") + a[head + i];
                ++i;
                ++j;
            } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
                out << QStringLiteral("- ") + a[head + i++];
            } else {
                out << QStringLiteral("+ ") + b[head + j++];
            }
        }
    } else {
        for (qsizetype i = 0; i < n; ++i) out << QStringLiteral("- ") + a[head + i];
        for (qsizetype j = 0; j < m; ++j) out << QStringLiteral("+ ") + b[head + j];
    }

    const qsizetype last_context = std::min(tail, static_cast<qsizetype>(context));
    for (qsizetype k = 0; k < last_context; ++k) out << QStringLiteral("  ") + a[a.size() - tail + k];
    if (last_context < tail) out << QStringLiteral("…");
    return out;
}

ApprovalBox::ApprovalBox(QWidget* parent, const QString& workspace, std::shared_ptr<connection::ApprovalTicket> ticket)
    : QDialog(parent),
      question(new QLabel(this)),
      subject(new QLabel(this)),
      detail(new QPlainTextEdit(this)),
      time_left(new QLabel(this)),
      allow(make_button(QStringLiteral("允许"), "save", "16/6", ui_font(10, true), this)),
      deny(make_button(QStringLiteral("拒绝"), "cancel", "16/6", ui_font(10), this)),
      allow_all(make_button(QStringLiteral("本次连接内都允许"), "delete", "10/4", ui_font(9), this)),
      ticket_(std::move(ticket)),
      timer_(new QTimer(this)) {
    setObjectName(QStringLiteral("approval_box"));
    setWindowTitle(QStringLiteral("需要确认"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    set_role(this, "dialog");
    setStyleSheet(with_palette(BOX_RULES));

    const local_agent::ApprovalRequest& request = ticket_->request;
    const std::string& action = request.action.empty() ? ticket_->action : request.action;
    const QString raw_subject = QString::fromStdString(request.action.empty() ? ticket_->subject : request.subject);
    for (QLabel* label : {question, subject, time_left}) {
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setFont(ui_font(10));
        set_role(label, "question_line");
    }
    set_role(question, "question");
    question->setFont(ui_font(11, true));
    question->setText(
        QStringLiteral("工作区「%1」请求执行操作: %2").arg(escaped_subject(workspace), action_label(action)));
    time_left->setObjectName(QStringLiteral("time_left"));
    // The path or command line can be selected and copied from the keyboard too;
    // being a Tab stop, it also keeps the blanket yes two presses from the
    // default when there is no detail to show (a delete, a move).
    subject->setObjectName(QStringLiteral("approval_subject"));
    subject->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    subject->setFocusPolicy(Qt::StrongFocus);  // the flags alone give it click focus only

    detail->setObjectName(QStringLiteral("approval_detail"));
    set_role(detail, "question_detail");
    detail->setReadOnly(true);
    detail->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    detail->setTabChangesFocus(true);
    detail->setLineWrapMode(QPlainTextEdit::NoWrap);
    detail->setFont(mono_font(10));
    detail->setUndoRedoEnabled(false);

    QString detail_text;
    if (action == "run_command") {
        subject->setText(QStringLiteral("命令:"));
        detail_text = escaped_lines(cut(raw_subject));
    } else if (action == "write_file") {
        const QString content = QString::fromStdString(request.content.value_or(std::string()));
        if (request.current) {
            subject->setText(QStringLiteral("路径: %1（现有文件，%2；- 删除的行，+ 新增的行）")
                                 .arg(escaped_subject(raw_subject), size_text(*request.size)));
            const QStringList changes = line_changes(QString::fromStdString(*request.current), cut(content));
            detail_text =
                changes.isEmpty() ? QStringLiteral("（内容不变）") : escaped_lines(changes.join(QLatin1Char('\n')));
        } else if (request.size) {
            subject->setText(QStringLiteral("路径: %1（现有文件，%2，将被以下内容替换）")
                                 .arg(escaped_subject(raw_subject), size_text(*request.size)));
            detail_text = escaped_lines(cut(content));
        } else {
            subject->setText(QStringLiteral("路径: %1（新文件，内容如下）").arg(escaped_subject(raw_subject)));
            detail_text = escaped_lines(cut(content));
        }
    } else if (action == "delete_file") {
        subject->setText(
            request.size
                ? QStringLiteral("将删除文件: %1（%2）").arg(escaped_subject(raw_subject), size_text(*request.size))
                : QStringLiteral("将删除: %1").arg(escaped_subject(raw_subject)));
    } else {
        const local_agent::Action* row = local_agent::find_action(action);
        const std::string_view label = row != nullptr ? local_agent::subject_label(*row) : std::string_view("路径");
        subject->setText(QStringLiteral("%1: %2").arg(
            QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size())), escaped_subject(raw_subject)));
    }
    detail->setPlainText(detail_text);
    detail->setVisible(!detail_text.isEmpty());

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 12);
    column->setSpacing(8);
    column->addWidget(question);
    column->addWidget(subject);
    column->addWidget(detail, 1);
    column->addWidget(time_left);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    // The blanket yes stands apart, at least two Tab presses from the default in either direction.
    buttons->addWidget(allow_all);
    buttons->addStretch(1);
    buttons->addWidget(allow);
    buttons->addWidget(deny);
    column->addLayout(buttons);
    for (QPushButton* button : {allow, deny, allow_all}) button->setAutoDefault(false);
    allow->setObjectName(QStringLiteral("allow"));
    deny->setObjectName(QStringLiteral("deny"));
    allow_all->setObjectName(QStringLiteral("allow_all"));
    deny->setDefault(true);
    setTabOrder(subject, detail);
    setTabOrder(detail, allow_all);
    setTabOrder(allow_all, allow);
    setTabOrder(allow, deny);

    connect(allow, &QPushButton::clicked, this, [this] { done(1); });
    connect(allow_all, &QPushButton::clicked, this, [this] { done(2); });
    connect(deny, &QPushButton::clicked, this, [this] { done(0); });

    // At most four fifths of the screen the window is on; the detail scrolls.
    const QScreen* screen =
        parent != nullptr && parent->screen() != nullptr ? parent->screen() : QGuiApplication::primaryScreen();
    const QRect available = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    // Room kept for the window manager's frame around it.
    const QSize most(available.width() * 4 / 5 - 16, available.height() * 4 / 5 - 40);
    setMaximumSize(most);
    const QFontMetrics metrics(detail->font());
    const int wanted_lines = std::min(detail->blockCount(), 20);
    detail->setMinimumHeight(metrics.lineSpacing() * std::min(wanted_lines, 3) + 12);
    ensurePolished();
    layout()->activate();
    const int natural =
        layout()->sizeHint().height() - detail->sizeHint().height() + metrics.lineSpacing() * wanted_lines + 12;
    resize(std::min(most.width(), 640), std::min(most.height(), std::max(natural, minimumSizeHint().height())));

    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, [this] { tick(); });
    tick();
    timer_->start();
}

void ApprovalBox::tick() {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(
        ticket_->deadline - std::chrono::steady_clock::now() + std::chrono::milliseconds(999));
    time_left->setText(QStringLiteral("剩余 %1 秒，无人回答即不执行").arg(std::max<long long>(0, left.count())));
}

ApprovalBox* show_approval_box(QWidget* parent, const QString& workspace,
                               const std::shared_ptr<connection::ApprovalTicket>& ticket,
                               std::function<void()> on_allow_all, const QString& confinement) {
    auto* box = new ApprovalBox(parent, workspace, ticket);
    if (ticket->action == "run_command" && !confinement.isEmpty()) {
        box->subject->setText(QStringLiteral("命令（命令隔离: %1）:").arg(confinement));
    }
    QObject::connect(box, &QDialog::finished, box, [ticket, on_allow_all = std::move(on_allow_all)](int result) {
        ticket->answer(result == 1   ? connection::ApprovalDecision::allow
                       : result == 2 ? connection::ApprovalDecision::allow_all
                                     : connection::ApprovalDecision::deny);
        if (result == 2 && on_allow_all) on_allow_all();
    });
    ticket->on_withdrawn = [guard = QPointer<ApprovalBox>(box)] {
        if (guard) guard->close();
    };
    box->open();
    box->deny->setFocus();
    return box;
}

}  // namespace desktop
