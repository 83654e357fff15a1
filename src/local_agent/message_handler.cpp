#include "local_agent/message_handler.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

#include "local_agent/protocol.h"
#include "local_agent/text.h"

namespace local_agent {

namespace {

// Returns a reference to either the member or the fallback, so the fallback must outlive its use;
// callers pass function-local statics. Only a missing key selects it: a member that is present but
// null is returned as null.
const json::Value& member_or(const json::Object& object, std::string_view key, const json::Value& fallback) {
    const json::Value* found = object.find(key);
    return found != nullptr ? *found : fallback;
}

// {"type": "result", "id": .., "status": "ok", "data": ..} or the same with
// "error" in the as-is form. Built here rather than from a ResultMessage, whose
// encoding leaves null fields out: the id goes back exactly as it came, null
// included. The as-is form cannot carry a lone surrogate (a request may bring
// one in with a \ud800-style escape, in its id for instance); the ASCII-only
// form carries the same value, so the request is still answered. An id read
// as infinity (1e400) goes back as python writes it, Infinity.
Result<MessageBuffer> encode_answer(const json::Value& id, bool ok, json::Value payload) {
    const json::Value answer(json::Object{
        {"type", "result"}, {"id", id}, {"status", ok ? "ok" : "error"}, {ok ? "data" : "error", std::move(payload)}});
    MessageBuffer out;
    if (json::write_as_is_to(answer, out, json::NonFinite::python)) return out;
    // Drops whatever the failed attempt wrote, so that the ASCII form starts from an empty
    // payload.
    out.clear();
    Result<void> ascii = json::write_ascii_to(answer, out, json::NonFinite::python);
    if (!ascii) return ascii.error();
    return out;
}

// Largest existing file whose text a write's question shows beside the new content.
constexpr std::uint64_t QUESTION_MAX_CURRENT = 256 * 1024;

// What the question about a change shows: the new content of a write, the
// file's text before it, the size of what a delete removes.
ApprovalRequest question_for(const WorkspaceAccess& access, const json::Object& message, const std::string& action,
                             std::string subject) {
    ApprovalRequest request{action, std::move(subject), std::nullopt, std::nullopt, std::nullopt};
    if (action != "write_file" && action != "delete_file") return request;
    const json::Value* content = message.find("content");
    if (action == "write_file" && content != nullptr && content->is_string()) request.content = content->as_string();
    const json::Value* path = message.find("path");
    if (path == nullptr) return request;
    Result<json::Value> info = access.ops->file_info(*path);
    if (!info || !info->is_object()) return request;
    const json::Object& facts = info->as_object();
    const json::Value* type = facts.find("type");
    const json::Value* size = facts.find("size");
    if (type == nullptr || !type->is_string() || type->as_string() != "file" || size == nullptr) return request;
    const std::int64_t bytes = size->as_int64().value_or(-1);
    if (bytes < 0) return request;
    request.size = static_cast<std::uint64_t>(bytes);
    if (action == "write_file" && *request.size <= QUESTION_MAX_CURRENT) {
        Result<json::Value> read = access.ops->read_file(*path);
        // A file with NUL bytes is no text to compare line by line.
        if (read && read->is_string() && read->as_string().find('\0') == std::string::npos) {
            request.current = read->as_string();
        }
    }
    return request;
}

}  // namespace

void keep_changes(WorkspaceAccess& access, std::shared_ptr<ChangeHistory> history) {
    if (!access.sandbox || !history) return;
    FileOperationsOptions options;
    options.history = history;
    // The commands stay confined as they were.
    if (access.ops) options.commands = access.ops->commands();
    access.ops = std::make_shared<const FileOperations>(access.sandbox, std::move(options));
    access.history = std::move(history);
}

MessageHandler::MessageHandler(Access access, std::string host_name, Send send, Log log)
    : access_(std::move(access)), host_name_(std::move(host_name)), send_(std::move(send)), log_(std::move(log)) {
    // cancel_ is read when a command starts, not here, so a cancellation set after construction
    // still reaches the runner.
    run_command_ = [this](const local_agent::FileOperations& ops, const json::Value& command,
                          const json::Value& timeout) { return ops.run_command(command, timeout, cancel_.get()); };
}

Result<MessageHandler::End> MessageHandler::_handle_message(std::string_view raw) {
    // Loops deep inside the operations and the question to the user obey the
    // connection's end through this.
    const process::StopScope scope(cancel_.get());
    if (stopped()) return End::connection_closed;
    auto decoded = protocol::decode(raw);
    if (!decoded) return decoded.error();
    if (!decoded->is_object()) {
        return local_agent::make_error(ErrorKind::decode, "message is not a JSON object");
    }
    const json::Object& message = decoded->as_object();
    const json::Value* type = message.find("type");
    if (type == nullptr || !type->is_string()) return End::done;

    if (type->as_string() == "ping") {
        if (!send_(protocol::pong_text())) return End::connection_closed;
        return End::done;
    }
    if (type->as_string() != "exec") return End::done;

    static const json::Value unknown("?");
    static const json::Value empty_text("");
    const json::Value& id = member_or(message, "id", unknown);
    const std::string action = member_text(member_or(message, "action", unknown));
    const std::string path = member_text(member_or(message, "path", empty_text));
    log_("📨 " + text::escape_controls(action) + ": " + text::escape_controls(path));

    // The worker's own reference: the controller may drop the workspace while
    // this request runs.
    const WorkspaceAccess access = access_();
    const auto started = std::chrono::steady_clock::now();
    // Only text actions can match a row; a number 1 is no "read_file".
    const json::Value* action_value = message.find("action");
    const Action* row = action_value != nullptr && action_value->is_string() ? find_action(action) : nullptr;
    const std::string subject = row != nullptr ? action_subject(*row, message) : path;
    Answered answered;
    Answered* report = access.activity ? &answered : nullptr;
    const Result<End> end = [&]() -> Result<End> {
        if (!access.ops) return _answer(id, local_agent::make_error(ErrorKind::general, "未设置工作空间"), report);
        Result<json::Value> outcome = local_agent::make_error(ErrorKind::general, "");
        try {
            if (row != nullptr && access.policy) {
                const Result<void> allowed =
                    access.policy->asks(*row)
                        ? access.policy->check(*row, question_for(access, message, action, subject))
                        : access.policy->check(*row, subject);
                if (!allowed) return _answer(id, allowed.error(), report);
                // The question may have been open while the connection ended.
                if (stopped()) return End::connection_closed;
            }
            if (send_message_ && row != nullptr && row->name == "read_file") {
                return _answer_read(access, *row, message, id, report);
            }
            if (send_message_ && row != nullptr && row->name == "list_dir") {
                return _answer_list(access, *action_arguments(*row, message)[0], id, report);
            }
            outcome = _route(access, row, message, action);
        } catch (const std::exception& e) {
            outcome = local_agent::make_error(ErrorKind::general, e.what());
        }
        return _answer(id, std::move(outcome), report);
    }();
    const std::string change = access.history ? ChangeHistory::take_recorded() : std::string();
    if (access.history) {
        if (std::optional<std::string> warning = access.history->take_warning()) log_(*warning);
    }
    if (!access.activity) return end;

    ActivityRecord record;
    record.id = id;
    record.action = action;
    record.path = path;
    if (row != nullptr && row->subject == Subject::command) record.command = subject;
    record.ok = answered.ok;
    record.error = std::move(answered.error);
    record.answer_bytes = answered.bytes;
    record.change = change;
    record.duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    access.activity->append(record);
    return end;
}

Result<json::Value> MessageHandler::_route(const WorkspaceAccess& access, const Action* action,
                                           const json::Object& message, const std::string& name) {
    if (action == nullptr) return local_agent::make_error(ErrorKind::invalid_value, "未知操作: " + name);
    const auto& sandbox = access.sandbox ? access.sandbox : access.ops->sandbox;
    const ActionContext context{*access.ops, *sandbox, host_name_, run_command_};
    return action->handler(context, action_arguments(*action, message));
}

Result<void> MessageHandler::_send(MessageBuffer&& message) {
    if (send_message_) return send_message_(std::move(message));
    // The text sender takes a string, so here the payload is copied once more.
    return send_(std::string(message.view()));
}

Result<MessageHandler::End> MessageHandler::_answer_read(const WorkspaceAccess& access, const Action& action,
                                                         const json::Object& message, const json::Value& id,
                                                         Answered* answered) {
    const ActionArguments args = action_arguments(action, message);
    // The answer up to the text's opening quote, then the text as it is
    // decoded: the file's text is held once, already in its wire form.
    MessageBuffer out;
    out.append(R"({"type": "result", "id": )");
    if (!json::write_as_is_to(id, out, json::NonFinite::python)) {
        // An id UTF-8 cannot carry: the whole answer takes the ASCII form.
        return _answer(id, access.ops->read_file(*args[0], *args[1], *args[2]), answered);
    }
    out.append(R"(, "status": "ok", "data": ")");
    Result<std::optional<json::Value>> read = local_agent::make_error(ErrorKind::general, "");
    try {
        read = access.ops->read_file_streamed(
            *args[0], *args[1], *args[2], [&out](std::string_view piece) { json::append_text_body_as_is(piece, out); });
    } catch (const std::exception& e) {
        read = local_agent::make_error(ErrorKind::general, e.what());
    }
    if (!read) return _answer(id, read.error(), answered);
    if (read->has_value()) return _answer(id, std::move(**read), answered);
    out.append("\"}");
    return _send_streamed(std::move(out), id, answered);
}

Result<MessageHandler::End> MessageHandler::_answer_list(const WorkspaceAccess& access, const json::Value& path,
                                                         const json::Value& id, Answered* answered) {
    // The answer up to the array's opening bracket, then each record as the
    // listing gives it: a large folder is held as its entries and its answer,
    // never as records.
    MessageBuffer out;
    out.append(R"({"type": "result", "id": )");
    if (!json::write_as_is_to(id, out, json::NonFinite::python)) {
        // An id UTF-8 cannot carry: the whole answer takes the ASCII form.
        return _answer(id, access.ops->list_dir(path), answered);
    }
    out.append(R"(, "status": "ok", "data": [)");
    bool first = true;
    bool written = true;
    Result<void> listed = local_agent::make_error(ErrorKind::general, "");
    try {
        listed = access.ops->list_dir_streamed(path, [&](const json::Value& record) {
            if (!first) out.append(", ");
            first = false;
            // Names are decoded text, which the as-is form always carries.
            written = written && json::write_as_is_to(record, out, json::NonFinite::python).ok();
        });
    } catch (const std::exception& e) {
        listed = local_agent::make_error(ErrorKind::general, e.what());
    }
    if (!listed) return _answer(id, listed.error(), answered);
    if (!written) return _answer(id, local_agent::make_error(ErrorKind::general, "列出目录失败"), answered);
    out.append("]}");
    return _send_streamed(std::move(out), id, answered);
}

Result<MessageHandler::End> MessageHandler::_send_streamed(MessageBuffer&& out, const json::Value& id,
                                                           Answered* answered) {
    // As for any answer: a connection that ended takes none.
    if (stopped()) return End::connection_closed;
    const std::uint64_t bytes = out.size();
    auto sent = _send(std::move(out));
    if (!sent) return _answer(id, sent.error(), answered);
    if (answered != nullptr) {
        answered->ok = true;
        answered->bytes = bytes;
    }
    log_("   ✅ 完成");
    return End::done;
}

Result<MessageHandler::End> MessageHandler::_answer(const json::Value& id, Result<json::Value> outcome,
                                                    Answered* answered) {
    // The connection this was asked on has ended: nobody waits for the answer,
    // and a new connection must not receive it.
    if (stopped()) return End::connection_closed;
    std::string failure;
    std::string shown;
    if (outcome) {
        auto text = encode_answer(id, true, std::move(outcome.value()));
        if (text) {
            const std::uint64_t bytes = text->size();
            auto sent = _send(std::move(*text));
            if (sent) {
                if (answered != nullptr) {
                    answered->ok = true;
                    answered->bytes = bytes;
                }
                log_("   ✅ 完成");
                return End::done;
            }
            failure = sent.error().message;
        } else {
            failure = text.error().message;
        }
    } else {
        failure = outcome.error().message;
        shown = outcome.error().shown;
    }

    auto text = encode_answer(id, false, json::Value(failure));
    if (!text) return text.error();
    if (answered != nullptr) {
        answered->error = failure;
        answered->bytes = text->size();
    }
    if (!_send(std::move(*text))) return End::connection_closed;
    log_("   ❌ " + (shown.empty() ? text::escape_controls(failure) : shown));
    return End::done;
}

}  // namespace local_agent
