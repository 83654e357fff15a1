#include "local_agent/actions.h"

#include <algorithm>
#include <vector>

#include "local_agent/file_operations.h"
#include "local_agent/sandbox.h"

namespace local_agent {

std::string member_text(const json::Value& value) {
    if (value.is_string()) return value.as_string();
    auto written = json::write_as_is(value);
    return written ? std::move(written.value()) : std::string();
}

bool is_blank(const json::Value* value) {
    if (value == nullptr) return true;
    switch (value->kind()) {
        case json::Value::Kind::null:
            return true;
        case json::Value::Kind::boolean:
            return !value->as_bool();
        case json::Value::Kind::integer:
            return value->integer_digits() == "0";
        case json::Value::Kind::real:
            return value->as_double() == 0.0;
        case json::Value::Kind::string:
            return value->as_string().empty();
        case json::Value::Kind::array:
            return value->as_array().empty();
        case json::Value::Kind::object:
            return value->as_object().empty();
    }
    return false;
}

namespace {

const json::Value TRUE_VALUE(true);
const json::Value FALSE_VALUE(false);

const ActionArgument READ_FILE_ARGS[] = {
    {"path", Fill::when_missing, json::Value(""), "PATH", Word::text, true},
    {"offset", Fill::when_blank, json::Value(0), "OFFSET", Word::number, false},
    {"limit", Fill::when_blank, json::Value(0), "LIMIT", Word::number, false},
};
const ActionArgument WRITE_FILE_ARGS[] = {
    {"path", Fill::when_missing, json::Value(""), "PATH", Word::text, true},
    {"content", Fill::when_missing, json::Value(""), "CONTENT", Word::text, true},
};
const ActionArgument LIST_DIR_ARGS[] = {
    {"path", Fill::when_blank, json::Value("."), "PATH", Word::text, false},
};
const ActionArgument SEARCH_FILES_ARGS[] = {
    {"pattern", Fill::when_missing, json::Value(""), "PATTERN", Word::text, true},
    {"path", Fill::when_blank, json::Value("."), "PATH", Word::text, false},
};
const ActionArgument DELETE_FILE_ARGS[] = {
    {"path", Fill::when_missing, json::Value(""), "PATH", Word::text, true},
    {"force", Fill::flag, json::Value(), "force", Word::flag, false},
};
const ActionArgument RUN_COMMAND_ARGS[] = {
    {"command", Fill::when_missing, json::Value(""), "\"COMMAND\"", Word::quoted_text, true},
    {"timeout", Fill::when_missing, json::Value(30), "TIMEOUT", Word::number, false},
};
const ActionArgument FILE_INFO_ARGS[] = {
    {"path", Fill::when_missing, json::Value(""), "PATH", Word::text, true},
};

const Action ACTIONS[] = {
    {"read_file", [](const ActionContext& c, const ActionArguments& a) { return c.ops.read_file(*a[0], *a[1], *a[2]); },
     READ_FILE_ARGS, Reach::reads_only, Subject::path},
    {"write_file", [](const ActionContext& c, const ActionArguments& a) { return c.ops.write_file(*a[0], *a[1]); },
     WRITE_FILE_ARGS, Reach::changes_workspace, Subject::path},
    {"list_dir", [](const ActionContext& c, const ActionArguments& a) { return c.ops.list_dir(*a[0]); }, LIST_DIR_ARGS,
     Reach::reads_only, Subject::path},
    {"search_files", [](const ActionContext& c, const ActionArguments& a) { return c.ops.search_files(*a[0], *a[1]); },
     SEARCH_FILES_ARGS, Reach::reads_only, Subject::path},
    {"delete_file",
     [](const ActionContext& c, const ActionArguments& a) { return c.ops.delete_file(*a[0], a[1]->as_bool()); },
     DELETE_FILE_ARGS, Reach::changes_workspace, Subject::path},
    {"run_command",
     [](const ActionContext& c, const ActionArguments& a) -> Result<json::Value> {
         return c.run_command(c.ops, *a[0], *a[1]);
     },
     RUN_COMMAND_ARGS, Reach::runs_code, Subject::command},
    {"file_info", [](const ActionContext& c, const ActionArguments& a) { return c.ops.file_info(*a[0]); },
     FILE_INFO_ARGS, Reach::reads_only, Subject::path},
    {"workspace_info",
     [](const ActionContext& c, const ActionArguments&) -> Result<json::Value> {
         return json::Value(json::Object{{"workspace", c.sandbox.workspace}, {"hostname", c.host_name}});
     },
     {},
     Reach::reads_only,
     Subject::path},
};

}  // namespace

std::span<const Action> actions() {
    return ACTIONS;
}

const Action* find_action(std::string_view name) {
    const auto found =
        std::find_if(std::begin(ACTIONS), std::end(ACTIONS), [name](const Action& a) { return a.name == name; });
    return found != std::end(ACTIONS) ? &*found : nullptr;
}

ActionArguments action_arguments(const Action& action, const json::Object& message) {
    ActionArguments args{};
    for (std::size_t i = 0; i < action.arguments.size() && i < args.size(); ++i) {
        const ActionArgument& argument = action.arguments[i];
        const json::Value* value = message.find(argument.key);
        switch (argument.fill) {
            case Fill::when_missing:
                args[i] = value != nullptr ? value : &argument.fallback;
                break;
            case Fill::when_blank:
                args[i] = is_blank(value) ? &argument.fallback : value;
                break;
            case Fill::flag:
                args[i] = is_blank(value) ? &FALSE_VALUE : &TRUE_VALUE;
                break;
        }
    }
    return args;
}

std::string action_subject(const Action& action, const json::Object& message) {
    const auto text = [&message](std::string_view key) {
        const json::Value* value = message.find(key);
        return value != nullptr ? member_text(*value) : std::string();
    };
    switch (action.subject) {
        case Subject::path:
            return text("path");
        case Subject::command:
            return text("command");
        case Subject::source_and_target: {
            const std::string_view source = action.arguments.size() > 0 ? action.arguments[0].key : "";
            const std::string_view target = action.arguments.size() > 1 ? action.arguments[1].key : "";
            return text(source) + " -> " + text(target);
        }
    }
    return text("path");
}

std::string_view subject_label(const Action& action) {
    switch (action.subject) {
        case Subject::path:
            return "路径";
        case Subject::command:
            return "命令";
        case Subject::source_and_target:
            return "源 -> 目标";
    }
    return "路径";
}

}  // namespace local_agent
