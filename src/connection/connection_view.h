#pragma once

// What a connection attempt shows. Implemented by the desktop connection screen
// and by the headless agent's console output. Every operation runs on the UI
// thread only; workers reach it through post_ui.

#include <QString>

#include <functional>

namespace connection {

// The state the status line shows; each view picks its own colours for it.
enum class StatusLook { connecting, connected, failed, disconnected };
// The connect button: busy during an attempt, connected while serving, or
// offering to connect (again).
enum class ButtonLook { busy, connected, offer };

class ConnectionView {
public:
    virtual ~ConnectionView() = default;

    virtual void show_status(const QString& text, StatusLook look) = 0;
    // An empty action keeps the button's current action.
    virtual void set_connect_button(const QString& text, ButtonLook look, bool enabled,
                                    std::function<void()> action = {}) = 0;
    virtual void set_disconnect_enabled(bool flag) = 0;
    // Appends the line and a line break.
    virtual void _log(const QString& line) = 0;
};

// The look of an attempt under way: the first one's, as the screen opens,
// and every retry's.
void show_connecting(ConnectionView& view);

}  // namespace connection
