#pragma once

// Notices the peer closing a TCP connection while the thread that owns the
// socket is busy (a request runs synchronously and may take minutes), so the
// commands of a connection the server has left can be ended at once.

#include <QtGlobal>

#include <functional>
#include <memory>

namespace connection {

class PeerHangupWatch {
public:
    // Watches the socket descriptor on a thread of its own and calls
    // on_hangup there, once, when the peer has closed its side. Does nothing
    // where the platform offers no way to tell.
    PeerHangupWatch(qintptr descriptor, std::function<void()> on_hangup);
    // Stops watching and waits for the watching thread (it ends at once).
    ~PeerHangupWatch();
    PeerHangupWatch(const PeerHangupWatch&) = delete;
    PeerHangupWatch& operator=(const PeerHangupWatch&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace connection
