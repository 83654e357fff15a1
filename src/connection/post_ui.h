#pragma once

// Posting work onto the UI thread (the thread of the QCoreApplication).
//
// post_ui may be called from any thread. The action runs on the UI thread once
// the delay has passed (0: as soon as the event loop gets to it). Actions posted
// with the same delay run in the order they were posted, whichever threads
// posted them. cancel_ui withdraws a pending action; an id that has already run
// or was cancelled is ignored, so callers may cancel unconditionally.

#include <cstdint>
#include <functional>

class QObject;

namespace connection {

using UiTimerId = std::uint64_t;

UiTimerId post_ui(int delay_ms, std::function<void()> action);
// The same, tied to `context`, an object of the UI thread: once it is gone the
// action does nothing.
UiTimerId post_ui(int delay_ms, const QObject* context, std::function<void()> action);
void cancel_ui(UiTimerId id);

}  // namespace connection
