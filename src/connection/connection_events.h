#pragma once

// What happens to a connection, as plain values: a worker reports what its
// attempt did, the controller what it decides next. Only the presenter turns
// them into lines, a status and buttons, so every look is written once.
// Texts that come from the server or the network are escaped before they are
// put in an event.

#include <QDateTime>
#include <QString>

#include <variant>

namespace connection::event {

// A step of the attempt ("目标: ...", "✅ TCP 通", ...), already worded.
struct Progress {
    QString line;
};
// The line of one request served.
struct Served {
    QString line;
};
struct Registered {
    QString agent_id;
    QString workspace;  // as configured; may be empty
};
// The server answered the hello with "error".
struct Refused {
    QString error;
};

enum class Reason {
    timed_out,    // the open, the challenge or the reply did not come in time
    unreachable,  // TCP test, name, socket or TLS failure before the open
    certificate,  // the server's certificate was not trusted
    closed,       // the connection closed after the open
    unhandled,    // anything else; `tail` holds the report's end
};
struct Failed {
    Reason reason = Reason::unhandled;
    QString text;
    QString tail;
    // The server is this machine and refused the connection: nothing listens.
    bool local_refusal = false;
};
// The attempt's socket has closed after a refused registration.
struct RefusalClosed {};

// The controller's own steps.
struct Retrying {};  // an attempt starts again: the connecting look
struct Announced {   // an automatic reconnection of the series is ahead
    int n = 0;
};
struct Waiting {  // a reconnection beyond the series, with its time
    int n = 0;
    qint64 delay_ms = 0;
    QDateTime at;
};
struct GaveUp {};
struct Disconnected {};

}  // namespace connection::event

namespace connection {

using Event =
    std::variant<event::Progress, event::Served, event::Registered, event::Refused, event::Failed, event::RefusalClosed,
                 event::Retrying, event::Announced, event::Waiting, event::GaveUp, event::Disconnected>;

}  // namespace connection
