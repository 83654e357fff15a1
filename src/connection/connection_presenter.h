#pragma once

// The one place that knows how a connection looks: it turns an event and the
// controller's choices into log lines, the status line and the buttons of a
// ConnectionView. Runs on the UI thread.

#include <functional>

#include "connection/connection_events.h"
#include "connection/connection_view.h"

namespace connection {

// The automatic reconnections of one series, and their two delays.
inline constexpr int MAX_AUTO_RECONNECTS = 10;
inline constexpr int RECONNECT_ANNOUNCE_MS = 2000;  // failure → announcement
inline constexpr int RECONNECT_START_MS = 5000;     // announcement → next attempt

// Who reads the lines: the window's next steps name its buttons and fields,
// the headless agent's its options.
enum class Surface { window, console };

// `retry`: the connect button's action after a failure.
void present(const Event& event, Surface surface, ConnectionView& view, const std::function<void()>& retry);

}  // namespace connection
