#include "local_agent/command.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include "local_agent/gbk.h"
#include "local_agent/process.h"
#include "local_agent/text.h"

namespace local_agent {
namespace {

// Longer limits than the largest 32-bit millisecond count mean no limit, as a
// wait with a larger limit cannot be expressed on every platform.
constexpr double MAX_LIMIT_SECONDS = 2147483647.0 / 1000.0;

json::Value record(std::string out, std::string err, std::int64_t exit_code) {
    return json::Object{
        {"stdout", json::Value(std::move(out))},
        {"stderr", json::Value(std::move(err))},
        {"exit_code", json::Value(static_cast<long long>(exit_code))},
    };
}

json::Value failure(std::string text) {
    return record(std::string(), std::move(text), -1);
}

// The kind of a value as the command's own messages name it.
const char* kind_phrase(const json::Value& v) {
    switch (v.kind()) {
        case json::Value::Kind::null:
            return "null";
        case json::Value::Kind::boolean:
            return "a boolean";
        case json::Value::Kind::integer:
            return "an integer";
        case json::Value::Kind::real:
            return "a number";
        case json::Value::Kind::string:
            return "text";
        case json::Value::Kind::array:
            return "an array";
        case json::Value::Kind::object:
            return "an object";
    }
    return "unknown";
}

// The limit as the server wrote it: integers by their digits (any size), other
// numbers in the shortest form that reads back, a whole value keeping ".0".
std::string limit_text(const json::Value& timeout) {
    return timeout.is_integer() ? timeout.integer_digits() : json::format_double(timeout.as_double());
}

}  // namespace

std::string decode_output(std::string_view raw) {
    if (raw.empty()) return std::string();
    if (text::is_valid_utf8(raw)) return std::string(raw);
    if (auto gbk = decode_gbk_strict(raw)) return std::move(*gbk);
    return text::decode_utf8_lossy(raw);
}

json::Value run_command(const std::string& workspace, const json::Value& command, const json::Value& timeout,
                        process::Cancellation* cancel, const process::ChildConfinement* confinement) {
    if (!command.is_string()) {
        return failure(std::string("the command must be text, not ") + kind_phrase(command));
    }
    // Booleans are not numbers here, although some JSON libraries treat them so.
    if (!timeout.is_null() && !timeout.is_number()) {
        return failure(std::string("the time limit must be a number of seconds or null, not ") + kind_phrase(timeout));
    }

    std::optional<std::chrono::nanoseconds> limit;
    if (timeout.is_number()) {
        const double seconds = timeout.as_double();
        // A limit that has already passed ends the command before it could do
        // anything, so it is not started at all.
        if (seconds <= 0) return failure("命令超时 (" + limit_text(timeout) + "s)");
        if (seconds <= MAX_LIMIT_SECONDS) {
            limit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
        }
    }

    process::ShellOutcome outcome = process::run_shell(command.as_string(), workspace, limit, cancel, confinement);
    switch (outcome.end) {
        case process::ShellOutcome::End::timed_out:
            return failure("命令超时 (" + limit_text(timeout) + "s)");
        case process::ShellOutcome::End::cancelled:
            return failure("the connection ended");
        case process::ShellOutcome::End::failed:
            return failure(std::move(outcome.error));
        case process::ShellOutcome::End::exited:
            break;
    }
    // Decoded as the whole stream would be, then cut, so a cut never splits a character.
    return record(outcome.out.text(), outcome.err.text(), outcome.exit_code);
}

}  // namespace local_agent
