#pragma once

// What the UI thread and the workers of connection attempts share. Owned
// jointly (shared_ptr) so a worker still busy with a long request after its
// controller went away touches nothing freed.

#include <QPointer>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "connection/websocket_client.h"
#include "local_agent/message_handler.h"

namespace connection {

using AttemptId = std::uint64_t;

struct ConnectionState {
    std::atomic<bool> connected{false};
    std::atomic<bool> _user_disconnect{false};
    std::atomic<int> _reconnect_count{0};

    // Checks of "is this attempt still current?" and the worker's writes of the
    // fields above are made under this lock, so a worker that lost the race
    // against a disconnect cannot set `connected` again afterwards.
    std::mutex attempt_mutex;
    AttemptId current_attempt = 0;  // 0: none

    // Guards the pointer only; the socket itself is used on its worker's thread.
    std::mutex ws_mutex;
    QPointer<WebSocketClient> ws;

    std::mutex workspace_mutex;
    local_agent::WorkspaceAccess workspace;

    bool is_current(AttemptId attempt) {
        std::lock_guard lock(attempt_mutex);
        return attempt == current_attempt;
    }
    local_agent::WorkspaceAccess take_workspace() {
        std::lock_guard lock(workspace_mutex);
        return workspace;
    }
    void set_workspace(local_agent::WorkspaceAccess access) {
        std::lock_guard lock(workspace_mutex);
        workspace = std::move(access);
    }
};

}  // namespace connection
