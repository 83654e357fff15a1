#include "devserver/console_runner.h"

#include "devserver/console.h"

namespace devserver {

ConsoleRunner::ConsoleRunner(DevServer& server, Output output, QObject* parent)
    : QObject(parent), server_(server), output_(std::move(output)) {
    connect(&server_, &DevServer::result_received, this, &ConsoleRunner::on_result);
    connect(&server_, &DevServer::pong_received, this, &ConsoleRunner::on_pong);
    connect(&server_, &DevServer::agent_disconnected, this, &ConsoleRunner::on_agent_disconnected);
    // Starts a script that was given before any agent had registered. The test of awaiting_ keeps
    // a further registration from sending the next line while an answer is still due.
    connect(&server_, &DevServer::agent_registered, this, [this] {
        if (scripted_ && awaiting_ == Awaiting::nothing) next_script_line();
    });
}

void ConsoleRunner::handle_line(const std::string& line) {
    carry_out(line);
}

void ConsoleRunner::run_script(std::vector<std::string> lines) {
    scripted_ = true;
    script_.assign(lines.begin(), lines.end());
    // Without an agent the lines stay queued until agent_registered arrives.
    if (server_.has_agent()) next_script_line();
}

bool ConsoleRunner::carry_out(const std::string& line) {
    auto command = parse_console_line(line);
    if (!command) {
        output_("error: " + command.error().message + "\n");
        return false;
    }
    using Kind = ConsoleCommand::Kind;
    switch (command->kind) {
        case Kind::none:
            return false;
        case Kind::help:
            output_(console_help());
            return false;
        case Kind::close:
            if (auto closed = server_.close_agent(); !closed) output_("error: " + closed.error().message + "\n");
            return false;
        case Kind::quit:
            scripted_ = false;
            script_.clear();
            Q_EMIT quit_requested(0);
            return false;
        case Kind::ping: {
            auto sent = server_.send_ping();
            if (!sent) {
                output_("error: " + sent.error().message + "\n");
                return false;
            }
            awaiting_ = Awaiting::pong;
            return true;
        }
        case Kind::exec: {
            auto id = server_.send_exec(command->request);
            if (!id) {
                output_("error: " + id.error().message + "\n");
                return false;
            }
            awaiting_ = Awaiting::result;
            awaited_id_ = *id;
            return true;
        }
        case Kind::raw: {
            auto sent = server_.send_text(command->text);
            if (!sent) {
                output_("error: " + sent.error().message + "\n");
                return false;
            }
            const json::Value* type = command->request.find("type");
            const std::string kind = type != nullptr && type->is_string() ? type->as_string() : std::string();
            if (kind == "ping") {
                awaiting_ = Awaiting::pong;
                return true;
            }
            if (kind == "exec") {
                awaiting_ = Awaiting::result;
                const json::Value* id = command->request.find("id");
                awaited_id_ =
                    id != nullptr && id->is_string() ? std::optional<std::string>(id->as_string()) : std::nullopt;
                return true;
            }
            return false;
        }
    }
    return false;
}

// Lines that need no answer, such as comments, help and lines that failed, are worked off in one
// call. The first line that needs one ends the call, and its answer calls this again. A failed
// line does not stop the script, which still ends with exit code 0.
void ConsoleRunner::next_script_line() {
    awaiting_ = Awaiting::nothing;
    while (!script_.empty()) {
        const std::string line = script_.front();
        script_.pop_front();
        output_("> " + line + "\n");
        if (carry_out(line)) return;
        if (!scripted_) return;  // "quit" in the script
    }
    if (!scripted_) return;
    scripted_ = false;
    Q_EMIT quit_requested(0);
}

void ConsoleRunner::on_result(const json::Value& result) {
    output_(format_result(result));
    if (awaiting_ != Awaiting::result) return;
    const json::Value* id = result.get("id");
    // A result with another id has been printed but does not end the wait. Without an awaited id,
    // the first result to arrive does.
    if (awaited_id_ && !(id != nullptr && id->is_string() && id->as_string() == *awaited_id_)) return;
    awaiting_ = Awaiting::nothing;
    if (scripted_) next_script_line();
}

void ConsoleRunner::on_pong() {
    output_("pong\n");
    if (awaiting_ != Awaiting::pong) return;
    awaiting_ = Awaiting::nothing;
    if (scripted_) next_script_line();
}

void ConsoleRunner::on_agent_disconnected() {
    awaiting_ = Awaiting::nothing;
    if (!scripted_ || server_.has_agent()) return;
    // Cleared before the signal, so an agent that registers later does not resume the remaining
    // lines.
    scripted_ = false;
    output_("error: the agent left before the script finished\n");
    Q_EMIT quit_requested(1);
}

}  // namespace devserver
