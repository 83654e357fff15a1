#include "desktop/activity_viewer.h"

#include <set>

#include <QComboBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "desktop/approval_box.h"
#include "desktop/screen_fit.h"
#include "desktop/theme.h"
#include "local_agent/activity_log.h"
#include "local_agent/message_handler.h"
#include "local_agent/text.h"

namespace desktop {

namespace json = local_agent::json;

namespace {

// A record's member as shown: most of it is what a server sent.
QString text_of(const json::Object& record, std::string_view key) {
    const json::Value* value = record.find(key);
    if (value == nullptr) return QString();
    return QString::fromStdString(local_agent::text::escape_controls(local_agent::member_text(*value)));
}

// The member, and the mark of a cut with the whole length when it was cut.
QString cut_marked(const json::Object& record, std::string_view key) {
    QString text = text_of(record, key);
    const json::Value* cuts = record.find("cut");
    const json::Value* whole = cuts != nullptr ? cuts->get(key) : nullptr;
    if (whole != nullptr) text += QStringLiteral(" …（已截断，全长 %1 字节）").arg(text_of(cuts->as_object(), key));
    return text;
}

const QString ALL = QStringLiteral("全部");

// The window's dark look; the window's own style sheet reaches in here too
// (the buttons' "back" role).
constexpr char VIEWER_RULES[] = R"(
QDialog#activity_viewer { background: @background; }
QDialog#activity_viewer QLabel { color: @label_text; background: @background; }
QTableWidget#activity_table {
    background: @surface; color: @text; gridline-color: @border; border: none;
    selection-background-color: @raised; selection-color: @text;
}
QTableWidget#activity_table QHeaderView::section {
    background: @raised; color: @label_text; border: none; border-right: 1px solid @border; padding: 4px;
}
QComboBox[role="filter"], QLineEdit[role="filter"] { background: @surface; color: @text; border: none; padding: 4px 6px; }
QComboBox[role="filter"]:focus, QLineEdit[role="filter"]:focus { border: 1px solid @focus; }
QComboBox[role="filter"]::drop-down { border: none; width: 20px; }
QComboBox[role="filter"]::down-arrow { image: url(:/theme/arrow-down.png); }
QComboBox[role="filter"] QAbstractItemView {
    background: @surface; color: @text; border: 1px solid @border;
    selection-background-color: @raised; selection-color: @text; outline: none;
}
)";

}  // namespace

ActivityViewer::ActivityViewer(const QString& workspace, std::string folder, QWidget* parent)
    : QDialog(parent),
      action_filter(new QComboBox(this)),
      status_filter(new QComboBox(this)),
      text_filter(new QLineEdit(this)),
      table(new QTableWidget(this)),
      count_label(new QLabel(this)),
      folder_(std::move(folder)) {
    setWindowTitle(QStringLiteral("活动记录 - ") + workspace);
    setObjectName(QStringLiteral("activity_viewer"));
    setAttribute(Qt::WA_DeleteOnClose);
    resize_to_fit(this, QSize(860, 520));
    setStyleSheet(with_palette(VIEWER_RULES));
    open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };

    auto* column = new QVBoxLayout(this);
    auto* filters = new QHBoxLayout;
    filters->addWidget(new QLabel(QStringLiteral("操作"), this));
    action_filter->setObjectName(QStringLiteral("action_filter"));
    set_role(action_filter, "filter");
    filters->addWidget(action_filter);
    filters->addWidget(new QLabel(QStringLiteral("状态"), this));
    status_filter->setObjectName(QStringLiteral("status_filter"));
    set_role(status_filter, "filter");
    status_filter->addItem(ALL, QString());
    status_filter->addItem(QStringLiteral("成功"), QStringLiteral("ok"));
    status_filter->addItem(QStringLiteral("失败"), QStringLiteral("error"));
    filters->addWidget(status_filter);
    text_filter->setObjectName(QStringLiteral("text_filter"));
    set_role(text_filter, "filter");
    text_filter->setPlaceholderText(QStringLiteral("搜索路径、命令或错误"));
    filters->addWidget(text_filter, 1);
    column->addLayout(filters);

    table->setObjectName(QStringLiteral("activity_table"));
    table->setColumnCount(7);
    table->setHorizontalHeaderLabels({QStringLiteral("时间"), QStringLiteral("操作"), QStringLiteral("路径 / 命令"),
                                      QStringLiteral("状态"), QStringLiteral("错误"), QStringLiteral("字节"),
                                      QStringLiteral("毫秒")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(false);
    table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(4, QHeaderView::Stretch);
    table->setFont(mono_font(9));
    column->addWidget(table, 1);

    auto* bottom = new QHBoxLayout;
    bottom_ = bottom;
    count_label->setObjectName(QStringLiteral("activity_count"));
    bottom->addWidget(count_label, 1);
    QPushButton* open_folder = make_button(QStringLiteral("📂 打开文件夹"), "back", "16/6", ui_font(10), this);
    open_folder->setObjectName(QStringLiteral("open_folder"));
    QObject::connect(open_folder, &QPushButton::clicked, this,
                     [this] { open_url(QUrl::fromLocalFile(QString::fromStdString(folder_))); });
    bottom->addWidget(open_folder);
    bottom->addSpacing(8);
    QPushButton* refresh = make_button(QStringLiteral("🔄 刷新"), "back", "16/6", ui_font(10), this);
    refresh->setObjectName(QStringLiteral("refresh"));
    QObject::connect(refresh, &QPushButton::clicked, this, [this] { reload(); });
    bottom->addWidget(refresh);
    column->addLayout(bottom);

    QObject::connect(action_filter, &QComboBox::currentIndexChanged, this, [this] { apply_filters(); });
    QObject::connect(status_filter, &QComboBox::currentIndexChanged, this, [this] { apply_filters(); });
    QObject::connect(text_filter, &QLineEdit::textChanged, this, [this] { apply_filters(); });
    reload();
}

void ActivityViewer::add_button(QPushButton* button) {
    bottom_->insertSpacing(1, 8);
    bottom_->insertWidget(1, button);
}

void ActivityViewer::reload() {
    records_ = local_agent::ActivityLog::read(folder_);
    const QString chosen = action_filter->currentData().toString();
    std::set<QString> actions;
    for (const json::Object& record : records_) actions.insert(text_of(record, "action"));
    {
        const QSignalBlocker quiet(action_filter);
        action_filter->clear();
        action_filter->addItem(ALL, QString());
        for (const QString& action : actions) action_filter->addItem(action_label(action.toStdString()), action);
        const int again = action_filter->findData(chosen);
        action_filter->setCurrentIndex(again >= 0 ? again : 0);
    }
    apply_filters();
}

void ActivityViewer::apply_filters() {
    const QString action = action_filter->currentData().toString();
    const QString status = status_filter->currentData().toString();
    const QString needle = text_filter->text().trimmed();
    table->setRowCount(0);
    int shown = 0;
    for (const json::Object& record : records_) {
        const QString record_action = text_of(record, "action");
        if (!action.isEmpty() && record_action != action) continue;
        if (!status.isEmpty() && text_of(record, "status") != status) continue;
        const QString command = cut_marked(record, "command");
        const QString subject = command.isEmpty() ? cut_marked(record, "path") : command;
        const QString error = cut_marked(record, "error");
        if (!needle.isEmpty() && !subject.contains(needle, Qt::CaseInsensitive) &&
            !error.contains(needle, Qt::CaseInsensitive) && !record_action.contains(needle, Qt::CaseInsensitive) &&
            !action_label(record_action.toStdString()).contains(needle, Qt::CaseInsensitive)) {
            continue;
        }
        table->insertRow(shown);
        const QString outcome = text_of(record, "status");
        const QStringList cells = {text_of(record, "time"),
                                   action_label(record_action.toStdString()),
                                   subject,
                                   outcome == QLatin1String("ok")      ? QStringLiteral("成功")
                                   : outcome == QLatin1String("error") ? QStringLiteral("失败")
                                                                       : outcome,
                                   error,
                                   text_of(record, "bytes"),
                                   text_of(record, "ms")};
        for (int c = 0; c < cells.size(); ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            item->setToolTip(cells[c]);
            table->setItem(shown, c, item);
        }
        ++shown;
    }
    count_label->setText(QStringLiteral("显示 %1 / %2 条").arg(shown).arg(records_.size()));
    table->resizeColumnToContents(0);
}

}  // namespace desktop
