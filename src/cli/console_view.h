#pragma once

// The headless agent's screen: log lines and status changes as lines of UTF-8
// on standard output, each flushed at once so a pipe reader sees it live.

#include "connection/connection_view.h"

namespace cli {

class ConsoleView : public connection::ConnectionView {
public:
    void show_status(const QString& text, connection::StatusLook look) override;
    void set_connect_button(const QString& text, connection::ButtonLook look, bool enabled,
                            std::function<void()> action) override;
    void set_disconnect_enabled(bool flag) override;
    void _log(const QString& line) override;
};

// Writes the text and one line feed to standard output and flushes.
void write_line(const QString& text);

}  // namespace cli
