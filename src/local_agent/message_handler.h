#pragma once

// Handling of one incoming message of a registered connection: "exec" requests
// are routed to the workspace operations and answered with one "result",
// "ping" is answered with "pong", anything else is ignored. Free of Qt and of
// sockets, so the routing can be tested and fuzzed on its own; the agent loop
// supplies the socket through `send`.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "local_agent/access_policy.h"
#include "local_agent/actions.h"
#include "local_agent/activity_log.h"
#include "local_agent/change_history.h"
#include "local_agent/file_operations.h"
#include "local_agent/json.h"
#include "local_agent/message_buffer.h"
#include "local_agent/process.h"
#include "local_agent/result.h"
#include "local_agent/sandbox.h"

namespace local_agent {

// The workspace as a request sees it: both absent when no folder is in use.
struct WorkspaceAccess {
    std::shared_ptr<const local_agent::Sandbox> sandbox;
    std::shared_ptr<const local_agent::FileOperations> ops;
    // Absent: full access.
    std::shared_ptr<const local_agent::AccessPolicy> policy;
    // Absent: nothing is recorded.
    std::shared_ptr<local_agent::ActivityLog> activity;
    // Absent: nothing the server replaces is kept. Set with keep_changes().
    std::shared_ptr<local_agent::ChangeHistory> history;
};

// The workspace's writes and deletes keep what they replace in `history`.
void keep_changes(WorkspaceAccess& access, std::shared_ptr<local_agent::ChangeHistory> history);

class MessageHandler {
public:
    // Sends one text message; an error means the connection is closed.
    using Send = std::function<local_agent::Result<void>(const std::string& text)>;
    // A line ready to show: the peer's parts in it are already escaped.
    using Log = std::function<void(const std::string& line)>;
    // Called per request, so whoever owns the workspace may drop it at any time.
    using Access = std::function<WorkspaceAccess()>;
    using RunCommand = local_agent::CommandRunner;

    // Sends one message built in place; an error means the connection is closed.
    using SendMessage = std::function<local_agent::Result<void>(MessageBuffer&& message)>;

    MessageHandler(Access access, std::string host_name, Send send, Log log);
    // The default command runner refers to this object.
    MessageHandler(const MessageHandler&) = delete;
    MessageHandler& operator=(const MessageHandler&) = delete;

    // Results then go out through `send_message`, built where the connection
    // sends them from, a whole read_file streams the file's text into its
    // answer and list_dir its records; without it they go through `send` as text.
    void set_send_message(SendMessage send_message) { send_message_ = std::move(send_message); }

    // Replaces the command runner (the fuzz target records instead of running).
    void set_run_command(RunCommand run_command) { run_command_ = std::move(run_command); }
    // The connection's end: commands run through the default runner are ended
    // with it, and once it is cancelled nothing more is answered.
    void set_cancellation(std::shared_ptr<process::Cancellation> cancel) { cancel_ = std::move(cancel); }

    enum class End {
        done,               // answered, or nothing to answer
        connection_closed,  // even the error answer could not be sent
    };

    // A message that is not a JSON object fails; nothing is answered then.
    [[nodiscard]] local_agent::Result<End> _handle_message(std::string_view raw);

private:
    // The row's handler with the request's members; an action without a row is unknown.
    local_agent::Result<local_agent::json::Value> _route(const WorkspaceAccess& access, const Action* action,
                                                         const local_agent::json::Object& message,
                                                         const std::string& name);
    // What became of an answer, for the activity log.
    struct Answered {
        bool ok = false;
        std::string error;
        std::uint64_t bytes = 0;
    };
    local_agent::Result<End> _answer(const local_agent::json::Value& id,
                                     local_agent::Result<local_agent::json::Value> outcome,
                                     Answered* answered = nullptr);
    // A read_file answered with its text streamed into the result.
    local_agent::Result<End> _answer_read(const WorkspaceAccess& access, const Action& action,
                                          const local_agent::json::Object& message, const local_agent::json::Value& id,
                                          Answered* answered);
    // A list_dir answered with its records written as the listing gives them.
    local_agent::Result<End> _answer_list(const WorkspaceAccess& access, const local_agent::json::Value& path,
                                          const local_agent::json::Value& id, Answered* answered);
    // Sends an answer built in place by one of the two above and records it.
    local_agent::Result<End> _send_streamed(MessageBuffer&& out, const local_agent::json::Value& id,
                                            Answered* answered);
    local_agent::Result<void> _send(MessageBuffer&& message);
    bool stopped() const { return cancel_ && cancel_->cancelled(); }

    Access access_;
    std::string host_name_;
    Send send_;
    SendMessage send_message_;
    Log log_;
    RunCommand run_command_;
    std::shared_ptr<process::Cancellation> cancel_;
};

}  // namespace local_agent
