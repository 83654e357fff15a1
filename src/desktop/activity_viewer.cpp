/*
 * Shows the activity log of one folder as a table with filters, while an ActivityReader on another
 * thread reads and tests the records. reload() starts the thread and the reader; the reader's
 * batches arrive queued in take(), which hands rows and matches to ActivityModel and updates the
 * count. A changed filter goes through apply_filters(), which numbers it and queues it to the
 * reader. reading_ and filter_id_ tell take() which of the arriving batches still belong to what
 * the window shows.
 */
#include "desktop/activity_viewer.h"

#include <algorithm>

#include <QAbstractTableModel>
#include <QComboBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QThread>
#include <QVBoxLayout>

#include "desktop/screen_fit.h"
#include "desktop/theme.h"

namespace desktop {

// The records read so far, in the chunks the reader sent them in, and the
// numbers of those the filter lets through: the table's rows.
class ActivityModel final : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    // A table's cells have no children, so a valid parent has no rows.
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(matches_.size());
    }
    // The 7 goes with the titles and the range check in headerData() and with cases 0 to 6 in
    // text(); a new column changes them all.
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 7; }

    QVariant data(const QModelIndex& index, int role) const override {
        // The tooltip gives the same text as the cell, so a text too long for its column can be
        // read whole.
        if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole)) return {};
        return text(index.row(), index.column());
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        static const char* const titles[] = {"时间", "操作", "路径 / 命令", "状态", "错误", "字节", "毫秒"};
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= 7) return {};
        return QString::fromUtf8(titles[section]);
    }

    QString text(int row, int column) const {
        if (row < 0 || static_cast<std::size_t>(row) >= matches_.size()) return {};
        // A row leads to a record by way of matches_: with matches_ {3, 250}, row 1 shows record
        // 250.
        const ActivityRow& r = record(static_cast<std::size_t>(matches_[static_cast<std::size_t>(row)]));
        switch (column) {
            case 0:
                return r.time;
            case 1:
                return r.label;
            case 2:
                return r.subject;
            case 3:
                // A status that is neither of the two is shown as recorded.
                return r.status == QLatin1String("ok")      ? QStringLiteral("成功")
                       : r.status == QLatin1String("error") ? QStringLiteral("失败")
                                                            : r.status;
            case 4:
                return r.error;
            case 5:
                return r.bytes;
            case 6:
                return r.ms;
            default:
                return {};
        }
    }

    std::size_t total() const { return total_; }
    std::size_t shown() const { return matches_.size(); }

    void clear() {
        beginResetModel();
        chunks_.clear();
        starts_.clear();
        total_ = 0;
        matches_.clear();
        endResetModel();
    }

    // No signal to the view is needed: the table's rows are matches_, so a record appears only
    // once add_matches() names it. A chunk must be added before the matches that point into it.
    void add_rows(std::shared_ptr<const ActivityRows> rows) {
        // Taken before total_ grows: chunks of 200 and 2000 give starts_ {0, 200} and a total of
        // 2200.
        starts_.push_back(total_);
        total_ += rows->size();
        chunks_.push_back(std::move(rows));
    }

    // A new filter's first matches replace the old ones; later ones are added.
    void add_matches(const std::vector<int>& matches, bool restart) {
        // An empty list counts here too: a filter that lets nothing through so far must clear the
        // old rows.
        if (restart) {
            beginResetModel();
            matches_ = matches;
            endResetModel();
            return;
        }
        // With nothing to add, the last row given below would come before the first, which
        // beginInsertRows() does not allow.
        if (matches.empty()) return;
        const int first = static_cast<int>(matches_.size());
        // The last row is inclusive: 50 matches added to 200 are rows 200 to 249.
        beginInsertRows({}, first, first + static_cast<int>(matches.size()) - 1);
        matches_.insert(matches_.end(), matches.begin(), matches.end());
        endInsertRows();
    }

private:
    // Finds the last chunk that starts at or before n, which must be below total_. With starts_
    // {0, 200, 2200}, record 200 gives upper_bound index 2, so chunk 1 and its row 0. This needs
    // starts_ strictly ascending, which holds because the reader sends no empty chunk.
    const ActivityRow& record(std::size_t n) const {
        const auto chunk =
            static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), n) - starts_.begin() - 1);
        return (*chunks_[chunk])[n - starts_[chunk]];
    }

    std::vector<std::shared_ptr<const ActivityRows>> chunks_;
    std::vector<std::size_t> starts_;  // the number of each chunk's first record
    std::size_t total_ = 0;
    std::vector<int> matches_;
};

namespace {

const QString ALL = QStringLiteral("全部");

// The window's dark look; the window's own style sheet reaches in here too
// (the buttons' "back" role).
constexpr char VIEWER_RULES[] = R"(
QDialog#activity_viewer { background: @background; }
QDialog#activity_viewer QLabel { color: @label_text; background: @background; }
QTableView#activity_table {
    background: @surface; color: @text; gridline-color: @border; border: none;
    selection-background-color: @raised; selection-color: @text;
}
QTableView#activity_table QHeaderView::section {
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
      table(new QTableView(this)),
      count_label(new QLabel(this)),
      folder_(std::move(folder)),
      model_(new ActivityModel(this)) {
    setWindowTitle(QStringLiteral("活动记录 - ") + workspace);
    setObjectName(QStringLiteral("activity_viewer"));
    // Closing the dialog deletes it, and the destructor then stops the reader; a pointer kept
    // elsewhere dangles from then on.
    setAttribute(Qt::WA_DeleteOnClose);
    resize_to_fit(this, QSize(860, 520));
    setStyleSheet(with_palette(VIEWER_RULES));
    open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };

    auto* column = new QVBoxLayout(this);
    auto* filters = new QHBoxLayout;
    filters->addWidget(new QLabel(QStringLiteral("操作"), this));
    action_filter->setObjectName(QStringLiteral("action_filter"));
    set_role(action_filter, "filter");
    // An item's data is what the filter compares and its text is what a person reads; the empty
    // data here means no filter on the action.
    action_filter->addItem(ALL, QString());
    // Its actions come as the log is read.
    action_filter->setSizeAdjustPolicy(QComboBox::AdjustToContents);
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
    table->setModel(model_);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(false);
    // Columns 2 and 4, the path or command and the error, share the width the others leave.
    table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(4, QHeaderView::Stretch);
    table->setFont(mono_font(9));
    // Rows are all one line high: the table need not measure them.
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->setWordWrap(false);
    // Tab leaves the table (else it walks every cell); the arrow keys move within it.
    table->setTabKeyNavigation(false);
    // The time column fits a timestamp; measuring the rows would read them all.
    table->setColumnWidth(0,
                          table->fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00T00:00:00.000+00:00")) + 8);
    column->addWidget(table, 1);

    auto* bottom = new QHBoxLayout;
    bottom_ = bottom;
    count_label->setObjectName(QStringLiteral("activity_count"));
    bottom->addWidget(count_label, 1);
    QPushButton* open_folder = make_button(QStringLiteral("📂 打开文件夹"), "back", "16/6", ui_font(10), this);
    open_folder->setObjectName(QStringLiteral("open_folder"));
    // open_url is looked up at the click, so a function put in after construction is the one
    // called.
    QObject::connect(open_folder, &QPushButton::clicked, this,
                     [this] { open_url(QUrl::fromLocalFile(QString::fromStdString(folder_))); });
    bottom->addWidget(open_folder);
    bottom->addSpacing(8);
    QPushButton* refresh = make_button(QStringLiteral("🔄 刷新"), "back", "16/6", ui_font(10), this);
    refresh->setObjectName(QStringLiteral("refresh"));
    QObject::connect(refresh, &QPushButton::clicked, this, [this] { reload(); });
    bottom->addWidget(refresh);
    column->addLayout(bottom);

    // Connected after the fixed items are in: the first item added to an empty combo box changes
    // its current index, which would call apply_filters() during construction.
    QObject::connect(action_filter, &QComboBox::currentIndexChanged, this, [this] { apply_filters(); });
    QObject::connect(status_filter, &QComboBox::currentIndexChanged, this, [this] { apply_filters(); });
    QObject::connect(text_filter, &QLineEdit::textChanged, this, [this] { apply_filters(); });
    // Comes last because it reads the filters and writes to the model and the count label.
    reload();
}

// Index 0 of the row is the count label. The spacing goes in at 1 and the button then takes 1,
// pushing the spacing between itself and the next button. A second call puts its button before the
// first one's, in the Tab order as well.
void ActivityViewer::add_button(QPushButton* button) {
    bottom_->insertSpacing(1, 8);
    bottom_->insertWidget(1, button);
    // It stands first of the buttons, so Tab reaches it first after the table.
    setTabOrder(table, button);
}

ActivityViewer::~ActivityViewer() {
    stop_reader();
}

// Lets go of the current reader, if there is one. Both pointers end up null, so a second call does
// nothing and apply_filters() has no old reader to send to.
void ActivityViewer::stop_reader() {
    if (thread_ == nullptr) return;
    // Not waited for: the reader ends its step, and the thread and the reader
    // delete themselves once the thread has ended.
    reader_->stopped = true;
    // A batch already queued to this thread can still arrive after this; take() drops it by its
    // reading number.
    QObject::disconnect(reader_, nullptr, this, nullptr);
    thread_->quit();
    thread_ = nullptr;
    reader_ = nullptr;
}

// The text is trimmed, so a search of blanks alone is no search.
ActivityFilter ActivityViewer::current_filter() const {
    return {action_filter->currentData().toString(), status_filter->currentData().toString(),
            text_filter->text().trimmed()};
}

// actions_ and the filters stay as they are, so a chosen action survives a refresh. The new reader
// gets the current filter and its number at construction, and filter_id_ need not change.
void ActivityViewer::reload() {
    stop_reader();
    model_->clear();
    // From here on, batches of the earlier reading no longer match and are ignored.
    ++reading_;
    read_all_ = false;
    filtered_ = false;
    thread_ = new QThread;
    thread_->setObjectName(QStringLiteral("activity reader"));
    reader_ = new ActivityReader(reading_, folder_, filter_id_, current_filter());
    // The reader is made without a parent, since an object with one cannot be moved to another
    // thread.
    reader_->moveToThread(thread_);
    // Both objects free themselves at the thread's end, which is why stop_reader() can simply
    // forget them.
    QObject::connect(thread_, &QThread::finished, reader_, &QObject::deleteLater);
    QObject::connect(thread_, &QThread::finished, thread_, &QObject::deleteLater);
    // With this as the context, take() runs on the window's thread although the signal is emitted
    // on the reader's.
    QObject::connect(reader_, &ActivityReader::batch, this, [this](const ActivityBatch& batch) { take(batch); });
    QObject::connect(thread_, &QThread::started, reader_, &ActivityReader::start);
    thread_->start();
    show_count();
}

// Two flags are needed: a filter changed after the log was read through leaves read_all_ true and
// only filtered_ false.
bool ActivityViewer::busy() const {
    return !read_all_ || !filtered_;
}

QString ActivityViewer::cell(int row, int column) const {
    return model_->text(row, column);
}

void ActivityViewer::apply_filters() {
    // Raised before the filter is sent, so matches of the old filter still on their way are
    // refused at once. The old rows stay in the table until the new filter's first batch replaces
    // them.
    ++filter_id_;
    filtered_ = false;
    if (reader_ != nullptr) {
        // The filter is copied into the call, because it runs later on the reader's thread, where
        // this window's widgets must not be touched.
        QMetaObject::invokeMethod(
            reader_, [reader = reader_, id = filter_id_, filter = current_filter()] { reader->set_filter(id, filter); },
            Qt::QueuedConnection);
    }
    show_count();
}

void ActivityViewer::take(const ActivityBatch& batch) {
    if (batch.reading != reading_) return;
    // Rows are taken even from a batch for a replaced filter: each chunk is sent once, and leaving
    // one out would shift the number of every later record. They go in before the matches, which
    // may point into them.
    if (batch.rows) {
        add_actions(*batch.rows);
        model_->add_rows(batch.rows);
    }
    read_all_ = batch.read_all;
    // Matches of a filter since replaced are of no use.
    if (batch.filter == filter_id_) {
        model_->add_matches(batch.matches, batch.restart);
        // A done batch of an older filter says nothing about the current one, so it does not end
        // busy().
        if (batch.done) filtered_ = true;
    }
    show_count();
}

void ActivityViewer::add_actions(const ActivityRows& rows) {
    // An action inserted before the chosen one moves the chosen index, say from 2 to 3. Without
    // the blocker that would start a new filter pass although the choice is the same.
    const QSignalBlocker quiet(action_filter);
    for (const ActivityRow& row : rows) {
        if (actions_.contains(row.action)) continue;
        actions_.insert(row.action);
        // Item 0 is 全部; the rest are kept in order of their names.
        int at = 1;
        while (at < action_filter->count() && action_filter->itemData(at).toString() < row.action) ++at;
        if (at < action_filter->count() && action_filter->itemData(at).toString() == row.action) continue;
        // The place goes by the recorded name, not the label: with "edit" and "write" listed at 1
        // and 2, "read" goes in at 2.
        action_filter->insertItem(at, row.label, row.action);
    }
}

void ActivityViewer::show_count() {
    // The second number counts the records read so far, so it grows until the reading ends: 12
    // matches among 2200 records read show as 12 / 2200.
    QString text = QStringLiteral("显示 %1 / %2 条").arg(model_->shown()).arg(model_->total());
    // While the log is being read the filter's pass cannot be complete either, so only the reading
    // is mentioned.
    if (!read_all_) {
        text += QStringLiteral("（读取中…）");
    } else if (!filtered_) {
        text += QStringLiteral("（筛选中…）");
    }
    count_label->setText(text);
}

}  // namespace desktop
