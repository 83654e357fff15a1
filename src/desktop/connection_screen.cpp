/*
 * Builds the screen of one connection and carries updates from the connection code to its widgets.
 * Those updates come in through the ConnectionView methods, either on the screen itself or through
 * ShownScreenView, which passes them on only while a screen exists. The connect button has one
 * fixed click handler that runs whatever action was set last. Log lines go from _log() into the
 * queue of LogView, which inserts them in one batch when the event loop next runs, drops the
 * oldest beyond its limit and keeps the user's selection in place.
 */
#include "desktop/connection_screen.h"

#include <algorithm>
#include <utility>

#include <QColor>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include "desktop/elided_label.h"
#include "desktop/theme.h"

namespace desktop {

namespace {

// Plain text is forced because a QLabel otherwise guesses the format, and a folder name that looks
// like markup would be rendered instead of shown.
QLabel* make_label(const QString& text, const char* role, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    set_role(label, role);
    label->setFont(font);
    return label;
}

// The switch has no default, so a compiler can warn when a new look is not handled; the return
// after it covers values outside the enumeration.
const char* status_colour(connection::StatusLook look) {
    switch (look) {
        case connection::StatusLook::connecting:
            return palette::CONNECTING;
        case connection::StatusLook::connected:
            return palette::CONNECTED;
        case connection::StatusLook::failed:
            return palette::DANGER;
        case connection::StatusLook::disconnected:
            return palette::SECONDARY_TEXT;
    }
    return palette::SECONDARY_TEXT;
}

const char* button_colour(connection::ButtonLook look) {
    switch (look) {
        case connection::ButtonLook::busy:
            return palette::BORDER;
        case connection::ButtonLook::connected:
            return palette::CONNECTED_BUTTON;
        case connection::ButtonLook::offer:
            return palette::PRIMARY;
    }
    return palette::PRIMARY;
}

}  // namespace

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {
    set_role(this, "log");
    setFont(mono_font(9));
    setReadOnly(true);
    // Read-only, yet the user may select the text with mouse or keyboard and copy it.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // An undo history of the log would only grow.
    setUndoRedoEnabled(false);
    // A line break ends every line, so the last block is the empty one after
    // it: MAX_LINES lines and that one.
    document()->setMaximumBlockCount(MAX_LINES + 1);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Text without spaces, such as a long path, may break anywhere. With the horizontal scroll bar
    // switched off, its end could not be reached otherwise.
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // A bar that is always there keeps the text width constant, so lines do not wrap anew when the
    // log first overflows.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// Adds the frame and the document margin on both sides to the text height: with a line spacing of
// 15, a frame of 1 and a margin of 4, the height is 6 * 15 + 2 * (1 + 4) = 100. The width is left
// to the base class.
QSize LogView::sizeHint() const {
    const int lines = QFontMetrics(font()).lineSpacing() * 6;
    const int margins = 2 * (frameWidth() + qRound(document()->documentMargin()));
    return {QPlainTextEdit::sizeHint().width(), lines + margins};
}

ConnectionScreen::ConnectionScreen(const QString& name, std::function<void()> back, std::function<void()> disconnect,
                                   QWidget* parent)
    : QWidget(parent),
      status_label(new ElidedLabel(QString(), Qt::ElideRight, this)),
      connect_btn(make_button(QString(), "state_button", "24/8", ui_font(11), this)),
      log_text(new LogView(this)),
      back_btn(make_button(QStringLiteral("⬅ 返回列表"), "back", "16/6", ui_font(10), this)),
      disconnect_btn(make_button(QStringLiteral("🔌 断开"), "disconnect", "16/6", ui_font(10), this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    column->addSpacing(16);
    column->addWidget(make_label(QStringLiteral("🐱 Tarnwick Local Agent"), "heading", ui_font(14, true), this), 0,
                      Qt::AlignHCenter);
    column->addSpacing(2);
    // Long names and statuses are shortened, never widening the window; the
    // margins keep a shortened one off the window's edges.
    auto* name_label = new ElidedLabel(name, Qt::ElideRight, this);
    set_role(name_label, "workspace_name");
    name_label->setFont(ui_font(10));
    name_label->setAlignment(Qt::AlignCenter);
    name_label->setContentsMargins(30, 0, 30, 0);
    column->addWidget(name_label);
    column->addSpacing(4);

    column->addSpacing(8);
    set_role(status_label, "connection_status");
    status_label->setFont(ui_font(11));
    status_label->setAlignment(Qt::AlignCenter);
    status_label->setContentsMargins(30, 0, 30, 0);
    column->addWidget(status_label);
    allow_all_note =
        make_label(QStringLiteral("⚠️ 本次连接内都允许：修改和命令不再询问，断开后恢复"),
                   "allow_all_note", ui_font(9), this);
    allow_all_note->setObjectName(QStringLiteral("allow_all_note"));
    allow_all_note->setAlignment(Qt::AlignCenter);
    // A hidden widget takes no room in the layout, so the notes leave no gap until they are shown.
    allow_all_note->hide();
    column->addWidget(allow_all_note, 0, Qt::AlignHCenter);
    folder_note = make_label(QString(), "folder_note", ui_font(9), this);
    folder_note->setObjectName(QStringLiteral("folder_note"));
    folder_note->setAlignment(Qt::AlignCenter);
    folder_note->setWordWrap(true);
    folder_note->setContentsMargins(30, 0, 30, 0);
    folder_note->hide();
    // Added without an alignment, unlike the note above, so that it gets the full width of the
    // column to wrap its text in.
    column->addWidget(folder_note);
    column->addSpacing(8);

    column->addWidget(connect_btn, 0, Qt::AlignHCenter);

    column->addSpacing(12);
    auto* log_part = new QVBoxLayout;
    log_part->setContentsMargins(30, 0, 30, 0);
    log_part->setSpacing(0);
    log_part->addWidget(make_label(QStringLiteral("日志"), "log_title", ui_font(9), this), 0, Qt::AlignLeft);
    log_part->addSpacing(2);
    log_part->addWidget(log_text, 1);
    // The only stretch in the column, so the log takes all the height that is left when the window
    // grows.
    column->addLayout(log_part, 1);
    column->addSpacing(8);

    column->addSpacing(4);
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    row->addStretch(1);
    activity_btn = make_button(QStringLiteral("📜 活动记录"), "back", "16/6", ui_font(10), this);
    activity_btn->setObjectName(QStringLiteral("activity"));
    activity_btn->hide();
    // Made after the row's other buttons, it still comes first in the row for Tab.
    setTabOrder(log_text, activity_btn);
    setTabOrder(activity_btn, back_btn);
    setTabOrder(back_btn, disconnect_btn);
    row->addWidget(activity_btn);
    row->addSpacing(8);
    row->addWidget(back_btn);
    row->addSpacing(8);
    row->addWidget(disconnect_btn);
    row->addStretch(1);
    column->addLayout(row);
    column->addSpacing(12);

    // Both actions are called without a check, so the caller must pass callable ones; an empty
    // std::function would throw on the click.
    QObject::connect(back_btn, &QPushButton::clicked, this, [back = std::move(back)] { back(); });
    QObject::connect(disconnect_btn, &QPushButton::clicked, this,
                     [disconnect = std::move(disconnect)] { disconnect(); });
    // Connected once, here; set_connect_button() only swaps the stored action, so handlers never
    // pile up. With no action set, a click does nothing.
    QObject::connect(connect_btn, &QPushButton::clicked, this, [this] {
        // A copy: the action may well give the button its next one.
        if (std::function<void()> action = connect_action_) action();
    });

    // Has to come after all widgets exist, since it drives the screen through its ConnectionView
    // methods. The disconnect button is disabled after it, so that this setting has the last word.
    connection::show_connecting(*this);
    set_disconnect_enabled(false);
}

// Call it once per screen: every call adds another connection, and a click would then run each
// action given so far.
void ConnectionScreen::set_activity_action(std::function<void()> action) {
    QObject::connect(activity_btn, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
    activity_btn->show();
}

// Nothing in this class hides the note again; once shown, it stays with the screen.
void ConnectionScreen::show_folder_missing(const QString& folder) {
    folder_note->setText(
        QStringLiteral(
            "⚠️ 工作空间文件夹不存在: %1\n每个请求都会失败。请返回列表，在「✏️ "
            "编辑」中改正路径，或创建这个文件夹。")
            .arg(folder));
    folder_note->show();
}

void ConnectionScreen::show_allow_all(bool on) {
    allow_all_note->setVisible(on);
}

void ConnectionScreen::show_status(const QString& text, connection::StatusLook look) {
    status_label->set_text(text);
    status_label->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(status_colour(look))));
}

void ConnectionScreen::set_connect_button(const QString& text, connection::ButtonLook look, bool enabled,
                                          std::function<void()> action) {
    connect_btn->setText(text);
    // The colour must be one that both a style sheet and QColor can read, because the pressed look
    // is computed from it: lighter(130) makes it 30 percent brighter.
    const QString background = QLatin1String(button_colour(look));
    // Its own rules outrank the window's, so the pressed look is given here too.
    connect_btn->setStyleSheet(QStringLiteral("QPushButton { background: %1; } QPushButton:pressed { background: %2; }")
                                   .arg(background, QColor(background).lighter(130).name()));
    connect_btn->setEnabled(enabled);
    // An empty action keeps the previous one, so a caller can change the text, look or enabled
    // state without giving the action again.
    if (action) connect_action_ = std::move(action);
}

void ConnectionScreen::set_disconnect_enabled(bool flag) {
    disconnect_btn->setEnabled(flag);
}

// Call it on the GUI thread. The queue is cut to the newest MAX_LINES only once it exceeds twice
// that: the 10001st waiting line cuts it to 5000. Waiting that long spares a removal at the front
// for every further line of a flood.
void LogView::append_line(const QString& line) {
    pending_ << line;
    // Lines beyond the limit would only be removed again.
    if (pending_.size() > 2 * MAX_LINES) pending_.erase(pending_.begin(), pending_.end() - MAX_LINES);
    // One timer serves the whole batch. Its zero delay means that it fires once control is back in
    // the event loop, after the lines of this turn have been queued.
    if (flush_posted_) return;
    flush_posted_ = true;
    QTimer::singleShot(0, this, [this] { flush(); });
}

void LogView::flush() {
    // Cleared first, so that lines arriving later post a new timer. After a direct call to flush()
    // the timer already posted still fires; it then finds either new lines or an empty queue, and
    // returns on the latter.
    flush_posted_ = false;
    if (pending_.isEmpty()) return;
    QString text;
    for (const QString& line : pending_) text += line + QLatin1Char('\n');
    pending_.clear();
    // The user's selection stays as it was, even one that reaches the end,
    // which the inserted text would otherwise join.
    QTextCursor user = textCursor();
    // Both ends are noted as plain numbers, because the insertion and the removal at the top may
    // move the widget's own cursor.
    const int anchor = user.anchor();
    const int position = user.position();
    const int before = document()->characterCount();
    // A separate cursor does the insertion; through the user's cursor the new text would replace
    // what is selected.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    // Lines dropped from the top move the selection up by what they held.
    const int dropped = std::max(0, before + static_cast<int>(text.size()) - document()->characterCount());
    // With 1000 characters before, 60 inserted and 1020 after, 40 were dropped: an anchor at 100
    // moves to 60, and one at 30 stops at 0 because its text is gone.
    user = textCursor();
    const int new_anchor = std::max(0, anchor - dropped);
    const int new_position = std::max(0, position - dropped);
    if (user.anchor() != new_anchor || user.position() != new_position) {
        // Anchor first, then position with KeepAnchor: this order also preserves a selection made
        // backwards, whose position lies before its anchor.
        user.setPosition(new_anchor);
        user.setPosition(new_position, QTextCursor::KeepAnchor);
        setTextCursor(user);
    }
    // Every batch scrolls to the newest line, even when the user had scrolled up.
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->maximum());
}

void ConnectionScreen::_log(const QString& line) {
    log_text->append_line(line);
}

void ShownScreenView::show_status(const QString& text, connection::StatusLook look) {
    if (screen) screen->show_status(text, look);
    if (screen && on_status) on_status(text, look);
}

// `screen` is a QPointer, which turns null by itself when the screen is deleted. An action that
// arrives after that is dropped with the call, not kept for the next screen.
void ShownScreenView::set_connect_button(const QString& text, connection::ButtonLook look, bool enabled,
                                         std::function<void()> action) {
    if (screen) screen->set_connect_button(text, look, enabled, std::move(action));
}

void ShownScreenView::set_disconnect_enabled(bool flag) {
    if (screen) screen->set_disconnect_enabled(flag);
}

void ShownScreenView::_log(const QString& line) {
    if (screen) screen->_log(line);
}

}  // namespace desktop
