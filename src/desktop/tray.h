#pragma once

// The tray icon: its colour tells the connection's state at a glance, its
// tooltip says which workspace and how, and its menu opens the window,
// connects or disconnects a workspace, and quits.

#include <array>
#include <functional>
#include <memory>

#include <QIcon>
#include <QRect>
#include <QString>

#include "connection/connection_view.h"

class QMenu;
class QSystemTrayIcon;

namespace desktop {

class AgentApp;

class Tray {
public:
    enum class State { idle, connecting, serving, failed };

    explicit Tray(AgentApp& app);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // The connection screen's status line changed: its look tells the state.
    void show_connection_status(const QString& workspace, const QString& text, connection::StatusLook look);
    // No workspace is connected any more.
    void show_idle();

    State state() const { return state_; }
    QString tooltip() const;
    // Rebuilt from the workspace list each time it opens.
    QMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* icon() const { return icon_.get(); }
    // The first time the window hides into the tray, says so there.
    void notify_hidden();
    int notices_shown() const { return notices_; }  // 0 or 1
    void rebuild_menu();

    // The program's mark with a badge in the state's colour.
    static QIcon icon_for(State state);
    // Where the badge sits on a square icon of `size` pixels.
    static QRect badge_rect(int size);
    // The widest a workspace's menu entry is drawn; longer names are cut.
    static constexpr int MENU_TEXT_WIDTH = 280;
    static State state_for(connection::StatusLook look);

private:
    void apply();
    // `action`, counted in acting_ while it runs.
    std::function<void()> acting(std::function<void()> action);
    // One icon per state, painted the first time it is needed.
    const QIcon& cached_icon(State state);

    AgentApp& app_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    State state_ = State::idle;
    QString workspace_;
    QString status_;
    int notices_ = 0;
    std::array<QIcon, 4> icons_;
    int acting_ = 0;  // menu entries whose action is running
};

}  // namespace desktop
