/*
 * Tells a busy socket owner that the peer has hung up, by polling a duplicate of its descriptor on
 * a thread of its own together with an eventfd through which the destructor ends that thread; off
 * Linux it does nothing.
 */
#include "connection/peer_hangup.h"

#include <cstdint>
#include <thread>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace connection {

#ifdef Q_OS_LINUX

struct PeerHangupWatch::State {
    int socket = -1;  // a duplicate: the socket's owner may close its own at any time
    int stop = -1;
    std::thread thread;
};

PeerHangupWatch::PeerHangupWatch(qintptr descriptor, std::function<void()> on_hangup)
    : state_(std::make_unique<State>()) {
    if (descriptor < 0) return;
    state_->socket = ::fcntl(static_cast<int>(descriptor), F_DUPFD_CLOEXEC, 3);
    state_->stop = ::eventfd(0, EFD_CLOEXEC);
    // With no thread started, the destructor skips the join and closes only the descriptors that
    // were obtained.
    if (state_->socket < 0 || state_->stop < 0) return;
    state_->thread = std::thread([socket = state_->socket, stop = state_->stop, on_hangup = std::move(on_hangup)] {
        for (;;) {
            // POLLRDHUP only: incoming data is the owner's business.
            pollfd fds[2] = {{socket, POLLRDHUP, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            // poll reports POLLERR and POLLHUP unasked, so a broken connection counts as a hangup
            // too.
            if (fds[0].revents != 0) {
                on_hangup();
                return;
            }
        }
    });
}

PeerHangupWatch::~PeerHangupWatch() {
    if (state_->thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(state_->stop, &one, sizeof one);
        // The join comes before the closes, as the thread still polls both descriptors. Destroying
        // the watch from inside on_hangup would make the thread join itself.
        state_->thread.join();
    }
    if (state_->socket >= 0) ::close(state_->socket);
    if (state_->stop >= 0) ::close(state_->stop);
}

#else

struct PeerHangupWatch::State {};

PeerHangupWatch::PeerHangupWatch(qintptr /*descriptor*/, std::function<void()> /*on_hangup*/)
    : state_(std::make_unique<State>()) {}

PeerHangupWatch::~PeerHangupWatch() = default;

#endif

}  // namespace connection
