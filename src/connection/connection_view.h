#pragma once

// What a connection attempt shows. Implemented by the desktop connection screen
// and by the headless agent's console output. Every operation runs on the UI
// thread only; workers reach it through post_ui.

#include <QString>

#include <functional>

namespace connection {

class ConnectionView {
public:
    virtual ~ConnectionView() = default;

    // colour: "#rrggbb" text colour of the status line.
    virtual void show_status(const QString& text, const QString& colour) = 0;
    // An empty action keeps the button's current action.
    virtual void set_connect_button(const QString& text, const QString& background, bool enabled,
                                    std::function<void()> action = {}) = 0;
    virtual void set_disconnect_enabled(bool flag) = 0;
    // Appends the line and a line break.
    virtual void _log(const QString& line) = 0;
};

}  // namespace connection
