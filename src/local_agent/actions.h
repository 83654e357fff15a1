#pragma once

// The "exec" actions this agent serves, one row each: what the router calls,
// which members it takes and what they default to, how far the action reaches
// and what it acts on. The router, the access levels, the activity record, the
// question before an action and the reference server's console all read this
// table, so adding an action is adding a row, and a row that says nothing
// about its reach is treated as running code.

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "local_agent/json.h"
#include "local_agent/result.h"

namespace local_agent {

class FileOperations;
class Sandbox;

// Text of a message member in log lines: text as it is, other JSON types in
// the as-is form.
std::string member_text(const json::Value& value);

// Missing, null, false, 0, "", [] and {}.
bool is_blank(const json::Value* value);

// How far an action reaches. The first value is what a row gets when it says
// nothing, so an action is harmless only where its row says so.
enum class Reach {
    runs_code,          // may do anything the user can
    changes_workspace,  // writes, deletes or moves in the workspace
    reads_only,         // harmless: looks, changes nothing
};

// What an action acts on: the question names it, the record keeps it.
enum class Subject {
    path,               // the "path" member
    command,            // the "command" member
    source_and_target,  // its first two arguments, shown "source -> target"
};

// How a member that is missing (or blank) is filled before the call.
enum class Fill {
    when_missing,  // the member as received; the fallback when it is missing
    when_blank,    // the member unless it is blank; else the fallback
    flag,          // true unless the member is blank
};

// How the reference server's console reads the argument from a typed word.
enum class Word {
    text,
    quoted_text,  // usually has spaces: an unquoted one splits into more words
    number,
    flag,  // the word itself (e.g. "force") means true
};

struct ActionArgument {
    std::string_view key;
    Fill fill = Fill::when_missing;
    json::Value fallback;
    // For the console: the word shown in its usage and whether it must be typed.
    std::string_view word;
    Word word_kind = Word::text;
    bool required = false;
};

inline constexpr std::size_t MAX_ACTION_ARGUMENTS = 3;

// The members of one request, filled as the row says, in the row's order.
using ActionArguments = std::array<const json::Value*, MAX_ACTION_ARGUMENTS>;

using CommandRunner =
    std::function<json::Value(const FileOperations& ops, const json::Value& command, const json::Value& timeout)>;

// What a handler may use besides its arguments.
struct ActionContext {
    const FileOperations& ops;
    const Sandbox& sandbox;
    const std::string& host_name;
    const CommandRunner& run_command;
};

struct Action {
    std::string_view name;
    Result<json::Value> (*handler)(const ActionContext& context, const ActionArguments& args) = nullptr;
    std::span<const ActionArgument> arguments;
    Reach reach = Reach::runs_code;
    Subject subject = Subject::path;

    bool harmless() const { return reach == Reach::reads_only; }
    bool runs_code() const { return reach == Reach::runs_code; }
    // Running code can change the workspace too.
    bool changes_workspace() const { return reach != Reach::reads_only; }
};

// Every row, in the order of the protocol's description.
std::span<const Action> actions();
// The row of a text action; nullptr for anything this agent does not serve.
const Action* find_action(std::string_view name);

// The request's members for `action`, filled by its rows' rules.
ActionArguments action_arguments(const Action& action, const json::Object& message);

// What the request acts on, as received: a path, a command, or
// "source -> target".
std::string action_subject(const Action& action, const json::Object& message);
// The question's name for it: "路径", "命令" or "源 -> 目标".
std::string_view subject_label(const Action& action);

}  // namespace local_agent
