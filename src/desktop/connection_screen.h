#pragma once

// The screen shown while a workspace is connected: its name, the status line,
// the connect button (later the retry), the log, and the back and disconnect
// buttons. The connection code changes it only through ConnectionView.

#include <functional>

#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "connection/connection_view.h"
#include "desktop/elided_label.h"

class QLabel;
class QPushButton;

namespace desktop {

// The log: read-only to the user, who can still select and copy its text.
// A QPlainTextEdit, which lays out only the lines it shows: a resize costs
// the same with a full log as with an empty one.
//
// It keeps the newest MAX_LINES lines (the activity log keeps the whole
// record), and lines are added in batches: those that arrive in one turn of
// the event loop go in with one insertion, so a flood of requests costs one
// layout per turn, not one per line.
class LogView final : public QPlainTextEdit {
public:
    static constexpr int MAX_LINES = 5000;

    explicit LogView(QWidget* parent = nullptr);
    // Six lines high by nature; the layout gives it whatever height is left.
    QSize sizeHint() const override;

    // Queues `line` (a line break follows it) for the next batch.
    void append_line(const QString& line);
    // Adds the queued lines now and shows the newest.
    void flush();

private:
    QStringList pending_;
    bool flush_posted_ = false;
};

class ConnectionScreen final : public QWidget, public connection::ConnectionView {
public:
    // `back` and `disconnect` are the actions of the two buttons of the
    // bottom row; the connect button has none until one is set.
    ConnectionScreen(const QString& name, std::function<void()> back, std::function<void()> disconnect,
                     QWidget* parent = nullptr);

    void show_status(const QString& text, connection::StatusLook look) override;
    void set_connect_button(const QString& text, connection::ButtonLook look, bool enabled,
                            std::function<void()> action = {}) override;
    void set_disconnect_enabled(bool flag) override;
    void _log(const QString& line) override;

    ElidedLabel* const status_label;
    QPushButton* const connect_btn;
    LogView* const log_text;
    QPushButton* const back_btn;
    QPushButton* const disconnect_btn;
    // Shown while "本次连接内都允许" holds: nothing is asked until the disconnect.
    QLabel* allow_all_note = nullptr;
    void show_allow_all(bool on);
    // Shown when the workspace folder does not exist: every request fails.
    QLabel* folder_note = nullptr;
    void show_folder_missing(const QString& folder);
    // "📜 活动记录"; hidden until set_activity_action gives it something to do.
    QPushButton* activity_btn = nullptr;
    void set_activity_action(std::function<void()> action);

private:
    std::function<void()> connect_action_;
};

// What the connection code talks to: the connection screen while one is
// shown, nothing at all otherwise (a worker's update that arrives after the
// user went back to the list changes nothing).
class ShownScreenView final : public connection::ConnectionView {
public:
    QPointer<ConnectionScreen> screen;
    // Told every status, shown or not: the tray follows the connection
    // while the window is hidden.
    std::function<void(const QString& text, connection::StatusLook look)> on_status;

    void show_status(const QString& text, connection::StatusLook look) override;
    void set_connect_button(const QString& text, connection::ButtonLook look, bool enabled,
                            std::function<void()> action = {}) override;
    void set_disconnect_enabled(bool flag) override;
    void _log(const QString& line) override;
};

}  // namespace desktop
