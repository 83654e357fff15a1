/*
 * Lists the recorded changes of one workspace and restores one of them, or all those of one
 * connection, after asking. reload() fills records_ and the table from the history, row for row,
 * and selected() turns the current row back into a record. Each selection change runs
 * show_selected(), which sets the buttons and previews the restore as a diff against the file on
 * disk. Both restore paths first try without overwriting files changed since, ask about those, try
 * again for them if the user agrees, and end in reload(), so the table shows the history as it
 * then stands.
 */
#include "desktop/change_view.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "desktop/activity_viewer.h"
#include "desktop/prompts.h"
#include "desktop/screen_fit.h"
#include "desktop/theme.h"
#include "local_agent/file_system.h"
#include "local_agent/sandbox.h"
#include "local_agent/text.h"

namespace desktop {

namespace {

using local_agent::ChangeRecord;
using local_agent::RestoreOutcome;

// with_palette() is given this text to fill in the @ names. The selectors match the object names
// set in the constructor, so renaming change_view, change_table or change_lines in one place alone
// loses the styling.
constexpr char VIEW_RULES[] = R"(
QDialog#change_view { background: @background; }
QDialog#change_view QLabel { color: @label_text; background: @background; }
QTableWidget#change_table, QPlainTextEdit#change_lines {
    background: @surface; color: @text; gridline-color: @border; border: none;
    selection-background-color: @raised; selection-color: @text;
}
QTableWidget#change_table QHeaderView::section {
    background: @raised; color: @label_text; border: none; border-right: 1px solid @border; padding: 4px;
}
)";

// Bounds the text put into the preview, not the diff itself: with 450 diff lines, 400 are shown
// and a last line says that 50 more follow.
constexpr std::size_t MAX_SHOWN_LINES = 400;

// Server-named text, escaped before a person sees it.
QString shown(const std::string& text) {
    return QString::fromStdString(local_agent::text::escape_controls(text));
}

QString size_text(std::uint64_t bytes) {
    if (bytes < 1024) return QStringLiteral("%1 B").arg(bytes);
    if (bytes < (1u << 20)) return QStringLiteral("%1 KB").arg(static_cast<double>(bytes) / 1024.0, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(static_cast<double>(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
}

// Any kind other than delete and create is shown as a rewrite. A record with restore_of set was
// itself made by a restore and gets a suffix saying so.
QString kind_text(const ChangeRecord& r) {
    QString kind = r.kind == local_agent::CHANGE_DELETE   ? QStringLiteral("删除")
                   : r.kind == local_agent::CHANGE_CREATE ? QStringLiteral("新建")
                                                          : QStringLiteral("改写");
    if (!r.restore_of.empty()) kind += QStringLiteral("（还原）");
    return kind;
}

// A session id begins with its UTC start, to the second.
QString connection_text(const std::string& session) {
    // The first 15 characters are eight date digits, a hyphen and six time digits. substr() from 0
    // accepts a shorter id, which then fails to parse and is shown escaped as it is.
    QDateTime start =
        QDateTime::fromString(QString::fromStdString(session.substr(0, 15)), QStringLiteral("yyyyMMdd-HHmmss"));
    if (!start.isValid()) return shown(session);
    // fromString() reads the digits as local time. setTimeSpec() relabels them as UTC without
    // moving the clock, and only toLocalTime() converts: "20261231-220501" shows as "12-31
    // 23:05:01" one hour east of UTC. Without the relabelling the UTC digits would be shown
    // unconverted.
    start.setTimeSpec(Qt::UTC);
    return start.toLocalTime().toString(QStringLiteral("MM-dd HH:mm:ss"));
}

QString time_text(const ChangeRecord& r) {
    // "2026-12-31T23:05:01.123+01:00": the date and time, without the fraction.
    return QString::fromStdString(r.time.substr(0, 19)).replace(QLatin1Char('T'), QLatin1Char(' '));
}

QString not_kept_text(const ChangeRecord& r) {
    if (r.not_kept == local_agent::NOT_KEPT_TOO_LARGE) {
        // The limit comes from a default-constructed HistoryLimits, so the message follows a
        // change of that default. Shifting by 20 turns bytes into MiB: 16777216 gives 16.
        return QStringLiteral("这项更改之前的内容没有保存：文件超过单个文件的上限（%1 MiB）。")
            .arg(local_agent::HistoryLimits{}.max_file_bytes >> 20);
    }
    return QStringLiteral("这项更改之前的内容没能保存，无法还原。");
}

// The file as it is now, reached as a restore would reach it; nullopt when there is none.
std::optional<std::string> current_content(const std::string& workspace, const std::string& path) {
    // Failing to create the sandbox, to resolve the path in it or to open the file all give
    // nullopt. An empty file gives an empty string instead, and show_selected() relies on that
    // difference to say whether a file is there.
    auto sandbox = local_agent::Sandbox::create(workspace, true);
    if (!sandbox) return std::nullopt;
    auto real = (*sandbox)->open_path(path);
    if (!real) return std::nullopt;
    local_agent::file_system::InputFile in;
    if (!in.open(*real, (*sandbox)->beneath())) return std::nullopt;
    std::string content;
    std::string buffer(std::size_t{1} << 16, '\0');
    for (;;) {
        auto got = in.read(buffer.data(), buffer.size());
        if (!got || *got == 0) break;
        content.append(buffer.data(), *got);
    }
    return content;
}

}  // namespace

// `prompts` is kept by reference and must outlive the dialog. The two folder strings are moved
// into history_, whose folder and workspace members the other methods read from then on.
ChangeView::ChangeView(const QString& workspace, std::string history_folder, std::string workspace_folder,
                       Prompts& prompts, QWidget* parent)
    : QDialog(parent),
      table(new QTableWidget(this)),
      changes(new QPlainTextEdit(this)),
      restore_button(make_button(QStringLiteral("↩️ 还原"), "back", "16/6", ui_font(10), this)),
      restore_connection_button(
          make_button(QStringLiteral("⏪ 还原本次连接的全部更改"), "back", "16/6", ui_font(10), this)),
      note(new QLabel(this)),
      prompts_(prompts),
      history_(std::move(history_folder), std::move(workspace_folder)) {
    setWindowTitle(QStringLiteral("更改历史 - ") + workspace);
    setObjectName(QStringLiteral("change_view"));
    // Closing the dialog deletes it, so it must be created with new, and nobody may keep a plain
    // pointer to it past the close.
    setAttribute(Qt::WA_DeleteOnClose);
    resize_to_fit(this, QSize(900, 600));
    setStyleSheet(with_palette(VIEW_RULES));

    auto* column = new QVBoxLayout(this);
    table->setObjectName(QStringLiteral("change_table"));
    table->setColumnCount(5);
    table->setHorizontalHeaderLabels({QStringLiteral("时间"), QStringLiteral("连接"), QStringLiteral("路径"),
                                      QStringLiteral("类型"), QStringLiteral("大小")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->verticalHeader()->hide();
    // The path column takes the width left over by the others; reload() fits the time and
    // connection columns to their contents.
    table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    table->setFont(mono_font(9));
    column->addWidget(table, 3);

    changes->setObjectName(QStringLiteral("change_lines"));
    changes->setReadOnly(true);
    changes->setFont(mono_font(9));
    column->addWidget(changes, 2);

    note->setObjectName(QStringLiteral("change_note"));
    note->setWordWrap(true);
    note->setText(
        QStringLiteral("ℹ️ "
                       "这里只有服务器的写入和删除：服务器运行的命令所做的更改不会被记录，无法在这里还原。"));
    column->addWidget(note);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    restore_button->setObjectName(QStringLiteral("restore"));
    restore_connection_button->setObjectName(QStringLiteral("restore_connection"));
    bottom->addWidget(restore_connection_button);
    bottom->addSpacing(8);
    bottom->addWidget(restore_button);
    column->addLayout(bottom);

    QObject::connect(table, &QTableWidget::itemSelectionChanged, this, [this] { show_selected(); });
    QObject::connect(restore_button, &QPushButton::clicked, this, [this] { restore_selected(); });
    QObject::connect(restore_connection_button, &QPushButton::clicked, this, [this] { restore_connection(); });
    reload();
}

// The selection is remembered by id, not by row, because new records shift the rows. The id is
// copied before records_ is replaced, as selected() returns a pointer into that vector.
void ChangeView::reload() {
    const std::string chosen = selected() != nullptr ? selected()->id : std::string();
    records_ = local_agent::ChangeHistory::list(history_.folder);
    // Emptying the table and selecting a row would each fire itemSelectionChanged and run
    // show_selected() on a half-built table. The signals stay blocked until the end, and
    // show_selected() is called once by hand.
    const QSignalBlocker quiet(table);
    table->setRowCount(0);
    // Falls back to the first row when the remembered id is gone or nothing was selected; -1 means
    // that there is no row to select.
    int again = records_.empty() ? -1 : 0;
    for (std::size_t i = 0; i < records_.size(); ++i) {
        const ChangeRecord& r = records_[i];
        const int row = static_cast<int>(i);
        table->insertRow(row);
        // A creation has no earlier content to measure, so the size after it is shown.
        QString size = r.kind == local_agent::CHANGE_CREATE ? size_text(r.after_size) : size_text(r.size);
        if (!r.kept) size += QStringLiteral("（未保存）");
        const QStringList cells{time_text(r), connection_text(r.connection), shown(r.path), kind_text(r), size};
        for (int c = 0; c < cells.size(); ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            item->setToolTip(cells[c]);
            table->setItem(row, c, item);
        }
        if (r.id == chosen) again = row;
    }
    table->resizeColumnToContents(0);
    table->resizeColumnToContents(1);
    if (again >= 0) table->selectRow(again);
    show_selected();
}

// Row i of the table is records_[i], so the table must not be sorted on its own. The pointer is
// valid only until the next reload(); it is null when no row is current, as with an empty history.
const ChangeRecord* ChangeView::selected() const {
    const int row = table->currentRow();
    if (row < 0 || static_cast<std::size_t>(row) >= records_.size()) return nullptr;
    return &records_[static_cast<std::size_t>(row)];
}

void ChangeView::show_selected() {
    const ChangeRecord* r = selected();
    restore_button->setEnabled(r != nullptr && r->kept);
    // Stays enabled for a change whose content was not kept, since other changes of the same
    // connection may still be restorable.
    restore_connection_button->setEnabled(r != nullptr);
    if (r == nullptr) {
        changes->setPlainText(QStringLiteral("还没有记录任何更改。"));
        return;
    }
    if (!r->kept) {
        changes->setPlainText(not_kept_text(*r));
        return;
    }
    const std::optional<std::string> now = current_content(history_.workspace, r->path);
    std::string before;
    // Before a creation there was no file, so `before` stays empty and the diff shows every line
    // of the present file as removed, which is what deleting it means.
    if (r->kind != local_agent::CHANGE_CREATE) {
        auto kept = history_.read_kept(*r);
        if (!kept) {
            changes->setPlainText(QString::fromStdString(kept.error().message));
            return;
        }
        before = std::move(*kept);
    }
    QString text = r->kind == local_agent::CHANGE_CREATE
                       ? QStringLiteral("还原将删除这个文件（这项更改新建了它）。\n")
                       : QStringLiteral("还原将写回这项更改之前的内容（%1）。\n").arg(size_text(before.size()));
    if (!now) text += QStringLiteral("磁盘上现在没有这个文件。\n");
    // The diff runs from the disk to the earlier content, so its signs tell what a restore would
    // do. With "a\nb\n" on disk and "a\n" before the change, it counts one line removed and none
    // added. A missing file counts as empty, so every line is then added.
    const local_agent::LineDiff diff = local_agent::diff_lines(now.value_or(std::string()), before);
    if (!diff.text) {
        text += QStringLiteral("二进制内容，不逐行比较。");
    } else {
        text += QStringLiteral("与磁盘上现在的内容相比：− %1 行，＋ %2 行\n").arg(diff.removed).arg(diff.added);
        if (!diff.exact) text += QStringLiteral("改动太多，不逐行显示。");
        for (std::size_t i = 0; i < diff.lines.size() && i < MAX_SHOWN_LINES; ++i) {
            text += QChar::fromLatin1(diff.lines[i].first) + QStringLiteral(" ") + shown(diff.lines[i].second) +
                    QLatin1Char('\n');
        }
        if (diff.lines.size() > MAX_SHOWN_LINES) {
            text += QStringLiteral("……还有 %1 行").arg(diff.lines.size() - MAX_SHOWN_LINES);
        }
    }
    changes->setPlainText(text);
}

void ChangeView::restore_selected() {
    const ChangeRecord* chosen = selected();
    if (chosen == nullptr) return;
    // A copy, because `chosen` points into records_, which a reload() would replace, while the
    // record is needed across several message boxes.
    const ChangeRecord r = *chosen;
    const QString path = shown(r.path);
    // The two-argument arg() fills both places in one pass, so a path that itself contains "%2" is
    // not taken for a placeholder.
    const QString what = r.kind == local_agent::CHANGE_CREATE
                             ? QStringLiteral("这项更改新建了 %1；还原将删除它。").arg(path)
                             : QStringLiteral("将把 %1 还原为这项更改（%2）之前的内容。").arg(path, time_text(r));
    if (!prompts_.question(this, QStringLiteral("还原"),
                           what + QStringLiteral("\n现在的内容会先保存为一项新的更改，之后仍可还原。"))) {
        return;
    }
    // The first attempt does not force anything. Only a changed_since outcome leads to the second
    // question, and only a yes to that to the call with true. A no leaves the outcome at
    // changed_since, for which no further message appears.
    RestoreOutcome outcome = history_.restore(r.id);
    if (outcome.status == RestoreOutcome::Status::changed_since &&
        prompts_.question(
            this, QStringLiteral("文件已被修改"),
            QStringLiteral("%1 在这项更改之后又被修改过（可能是你或其他程序）。\n仍然还原，覆盖现在的内容？")
                .arg(path))) {
        outcome = history_.restore(r.id, true);
    }
    if (outcome.status == RestoreOutcome::Status::failed) {
        prompts_.error(this, QStringLiteral("无法还原"), shown(outcome.message));
    } else if (outcome.status == RestoreOutcome::Status::restored) {
        prompts_.information(this, QStringLiteral("还原"), QStringLiteral("已还原 %1。").arg(path));
    }
    reload();
}

void ChangeView::restore_connection() {
    const ChangeRecord* chosen = selected();
    if (chosen == nullptr) return;
    const std::string session = chosen->connection;
    std::size_t count = 0;
    // Counts every listed record of the connection, kept or not; which of them are restored is
    // left to the history, so the final report may give another number.
    for (const ChangeRecord& r : records_) count += r.connection == session ? 1 : 0;
    if (!prompts_.question(this, QStringLiteral("还原本次连接的全部更改"),
                           QStringLiteral("将按从新到旧的顺序还原连接 %1 的更改（%2 项，已还原的除外）。\n"
                                          "每个文件现在的内容都会先保存为一项新的更改，之后仍可还原。")
                               .arg(connection_text(session))
                               .arg(count))) {
        return;
    }
    // The first pass names no ids, so files changed since come back as changed_since. Their ids
    // are collected for a single question instead of one per file.
    auto outcomes = history_.restore_connection(session);
    std::vector<std::string> changed;
    QString changed_list;
    for (const auto& [record, outcome] : outcomes) {
        if (outcome.status != RestoreOutcome::Status::changed_since) continue;
        changed.push_back(record.id);
        changed_list += QStringLiteral("\n  ") + shown(record.path);
    }
    if (!changed.empty() &&
        prompts_.question(this, QStringLiteral("文件已被修改"),
                          QStringLiteral("以下文件在更改之后又被修改过（可能是你或其他程序）：%1\n仍然还原这些文件？")
                              .arg(changed_list))) {
        // The second pass covers only the collected ids, and its outcomes replace the earlier ones
        // of the same id. Each record is thus reported once: two restored at first and one after
        // the question make three restored and no problem.
        for (auto& [record, outcome] : history_.restore_connection(session, changed)) {
            for (auto& earlier : outcomes) {
                if (earlier.first.id == record.id) earlier.second = outcome;
            }
        }
    }
    // Everything that did not end as restored is listed with its reason, and one such entry is
    // enough to turn the report into a warning.
    std::size_t restored = 0;
    QString problems;
    for (const auto& [record, outcome] : outcomes) {
        if (outcome.status == RestoreOutcome::Status::restored) {
            ++restored;
        } else {
            problems +=
                QStringLiteral("\n  ") + shown(record.path) + QStringLiteral(": ") +
                (outcome.status == RestoreOutcome::Status::changed_since ? QStringLiteral("之后又被修改过，未还原")
                                                                         : shown(outcome.message));
        }
    }
    QString report = QStringLiteral("已还原 %1 项更改。").arg(restored);
    if (!problems.isEmpty()) {
        report += QStringLiteral("\n未能还原：") + problems;
        prompts_.warning(this, QStringLiteral("还原本次连接的全部更改"), report);
    } else {
        prompts_.information(this, QStringLiteral("还原本次连接的全部更改"), report);
    }
    reload();
}

void offer_change_history(ActivityViewer& viewer, const QString& workspace, std::string history_folder,
                          std::string workspace_folder, Prompts& prompts) {
    QPushButton* open = make_button(QStringLiteral("🕘 更改历史"), "back", "16/6", ui_font(10), &viewer);
    open->setObjectName(QStringLiteral("change_history"));
    // The lambda keeps its own strings and copies them into each new view, so the button works any
    // number of times. `viewer` and `prompts` are held by reference: the connection ends with the
    // viewer, but `prompts` must live as long as the viewer and the views opened from it.
    QObject::connect(open, &QPushButton::clicked, &viewer,
                     [&viewer, &prompts, workspace, history_folder = std::move(history_folder),
                      workspace_folder = std::move(workspace_folder)] {
                         (new ChangeView(workspace, history_folder, workspace_folder, prompts, &viewer))->show();
                     });
    viewer.add_button(open);
}

}  // namespace desktop
