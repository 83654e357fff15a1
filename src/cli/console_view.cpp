#include "cli/console_view.h"

#include <cstdio>

namespace cli {

void write_line(const QString& text) {
    QByteArray bytes = text.toUtf8();
    bytes.append('\n');
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

void ConsoleView::show_status(const QString& text, connection::StatusLook /*look*/) {
    write_line(QStringLiteral("[status] ") + text);
}

// There are no buttons: the program itself acts where a user would press one.
void ConsoleView::set_connect_button(const QString& /*text*/, connection::ButtonLook /*look*/, bool /*enabled*/,
                                     std::function<void()> /*action*/) {}

void ConsoleView::set_disconnect_enabled(bool /*flag*/) {}

void ConsoleView::_log(const QString& line) {
    write_line(line);
}

}  // namespace cli
