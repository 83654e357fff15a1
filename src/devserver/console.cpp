#include "devserver/console.h"

#include <algorithm>
#include <charconv>

#include "local_agent/actions.h"
#include "local_agent/protocol.h"

namespace devserver {

using local_agent::ErrorKind;
using local_agent::make_error;
using local_agent::Result;

namespace {

// Four fixed characters, whatever the locale. Unlike std::isspace, this is also well defined for
// the bytes of UTF-8 text, which can be negative as char.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

Result<json::Value> whole_number(const std::string& word, const char* what) {
    long long n = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
    // The number has to fill the whole word: 12 passes, 12x stops at the x and fails, and an empty
    // word or one too large for long long fails through ec. A minus sign is accepted, a leading
    // plus is not.
    if (ec != std::errc() || end != word.data() + word.size())
        return make_error(ErrorKind::invalid_argument, std::string(what) + " must be a whole number: " + word);
    return json::Value(n);
}

// "read_file PATH [OFFSET [LIMIT]]": the words that must be typed, then the
// optional ones, each inside the one before.
std::string synopsis(const local_agent::Action& action) {
    std::string out(action.name);
    std::size_t open = 0;
    for (const local_agent::ActionArgument& argument : action.arguments) {
        // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict
        // for `" " + std::string(...)`.
        out += argument.required ? " " : " [";
        out += argument.word;
        if (!argument.required) ++open;
    }
    out.append(open, ']');
    return out;
}

Result<json::Object> exec_request(const local_agent::Action& action, const std::vector<std::string>& args) {
    const auto& arguments = action.arguments;
    const auto required = static_cast<std::size_t>(std::count_if(
        arguments.begin(), arguments.end(), [](const local_agent::ActionArgument& a) { return a.required; }));
    if (args.size() < required || args.size() > arguments.size())
        return make_error(ErrorKind::invalid_argument, "usage: " + synopsis(action));
    json::Object request{
        {"type", "exec"}, {"id", local_agent::protocol::generate_request_id()}, {"action", std::string(action.name)}};
    // The path comes first, as the agent's own log line shows it; an action
    // without one sends an empty path.
    const auto path = std::find_if(arguments.begin(), arguments.end(),
                                   [](const local_agent::ActionArgument& a) { return a.key == "path"; });
    if (path == arguments.end()) {
        request.set("path", "");
    } else {
        // An untyped path is sent as the agent would fill it in.
        const auto at = static_cast<std::size_t>(path - arguments.begin());
        request.set("path", at < args.size() ? json::Value(args[at]) : path->fallback);
    }
    for (std::size_t i = 0; i < arguments.size() && i < args.size(); ++i) {
        const local_agent::ActionArgument& argument = arguments[i];
        const std::string key(argument.key);
        if (argument.key == "path") continue;
        switch (argument.word_kind) {
            case local_agent::Word::text:
            case local_agent::Word::quoted_text:
                request.set(key, args[i]);
                break;
            case local_agent::Word::number: {
                auto number = whole_number(args[i], std::string(argument.word).c_str());
                if (number) {
                    request.set(key, *number);
                    break;
                }
                // Most likely unquoted text before it, such as: run_command git status
                if (i > 0 && arguments[i - 1].word_kind == local_agent::Word::quoted_text)
                    return make_error(ErrorKind::invalid_argument,
                                      "usage: " + synopsis(action) + " (quote a command that has spaces)");
                return number.error();
            }
            case local_agent::Word::flag:
                if (args[i] != argument.word)
                    return make_error(ErrorKind::invalid_argument, "usage: " + synopsis(action));
                request.set(key, true);
                break;
        }
    }
    return request;
}

// Writing a value can fail; the fallback text lets the rest of the answer still be printed.
std::string compact(const json::Value& value) {
    auto text = json::write_as_is(value);
    return text ? *text : std::string("<unprintable>");
}

// Strings come out bare, without JSON quotes, and other values as JSON. A missing member shows as
// a question mark, so an answer without an id still gets its heading line.
std::string text_of(const json::Value* value) {
    if (value == nullptr) return "?";
    if (value->is_string()) return value->as_string();
    return compact(*value);
}

// Puts indent before each line of text and drops a carriage return at a line's end, so text with
// Windows line breaks prints like any other.
void append_block(std::string& out, const std::string& text, const char* indent) {
    std::size_t start = 0;
    // The bound includes text.size() so that a last line without a line break, even an empty text,
    // is still seen. For "a\n" the second round starts at 2 with an empty piece, which the break
    // drops; an empty text has start 0 and gives one line holding just the indent.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (end == text.size() && line.empty() && start != 0) break;  // text ending in a line break
        out += indent;
        out += line;
        out += '\n';
        start = end + 1;
    }
}

// A string becomes an indented block only if it contains a line break. An empty array takes the
// last branch and prints as JSON on the key's own line, not as a count without items.
void append_member(std::string& out, const std::string& key, const json::Value& value) {
    if (value.is_string() && value.as_string().find('\n') != std::string::npos) {
        out += "  " + key + ":\n";
        append_block(out, value.as_string(), "    | ");
    } else if (value.is_array() && !value.as_array().empty()) {
        out += "  " + key + ": (" + std::to_string(value.as_array().size()) + ")\n";
        for (const json::Value& item : value.as_array()) out += "    - " + text_of(&item) + "\n";
    } else {
        out += "  " + key + ": " + text_of(&value) + "\n";
    }
}

}  // namespace

// Quotes may open in the middle of a word, and the pieces join: a"b c"d is the single word ab cd.
// A quote left open fails the whole line, and no words are returned.
Result<std::vector<std::string>> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && is_space(line[i])) ++i;
        if (i >= line.size()) break;
        std::string word;
        while (i < line.size() && !is_space(line[i])) {
            const char c = line[i++];
            if (c == '\'') {
                // Everything up to the next single quote is copied as it stands, backslashes
                // included, so a single-quoted part cannot itself contain a single quote.
                const std::size_t close = line.find('\'', i);
                if (close == std::string_view::npos)
                    return make_error(ErrorKind::invalid_argument, "unterminated ' quote");
                word.append(line.substr(i, close - i));
                i = close + 1;
            } else if (c == '"') {
                bool closed = false;
                while (i < line.size()) {
                    const char d = line[i++];
                    if (d == '"') {
                        closed = true;
                        break;
                    }
                    // A backslash at the very end of the line has nothing to escape and is kept as
                    // a character; the quote is then still open, so the line fails below.
                    if (d == '\\' && i < line.size()) {
                        const char e = line[i++];
                        if (e == 'n') {
                            word.push_back('\n');
                        } else if (e == 't') {
                            word.push_back('\t');
                        } else if (e == '"' || e == '\\') {
                            word.push_back(e);
                        } else {
                            // An unknown escape keeps its backslash: "C:\dir" stays C:\dir,
                            // whereas the \n in "C:\new" becomes a line break.
                            word.push_back('\\');
                            word.push_back(e);
                        }
                    } else {
                        word.push_back(d);
                    }
                }
                if (!closed) return make_error(ErrorKind::invalid_argument, "unterminated \" quote");
            } else {
                // Outside quotes a backslash is an ordinary character, so an unquoted C:\new stays
                // whole.
                word.push_back(c);
            }
        }
        // Pushed even when empty, so a pair of quotes with nothing between them passes an empty
        // argument, for example as the content of write_file.
        words.push_back(std::move(word));
    }
    return words;
}

Result<ConsoleCommand> parse_console_line(std::string_view line) {
    std::size_t first = 0;
    while (first < line.size() && is_space(line[first])) ++first;
    ConsoleCommand command;
    if (first == line.size() || line[first] == '#') return command;

    if (line[first] == '{') {
        auto value = local_agent::protocol::decode(line);
        if (!value) return make_error(ErrorKind::invalid_argument, "not a JSON object: " + value.error().message);
        if (!value->is_object()) return make_error(ErrorKind::invalid_argument, "not a JSON object");
        command.kind = ConsoleCommand::Kind::raw;
        command.request = value->as_object();
        command.text = std::string(line.substr(first));
        while (!command.text.empty() && is_space(command.text.back())) command.text.pop_back();
        return command;
    }

    auto words = split_words(line);
    if (!words) return words.error();
    const std::string name = words->front();
    const std::vector<std::string> args(words->begin() + 1, words->end());
    if (name == "ping" || name == "help" || name == "close" || name == "quit" || name == "exit") {
        if (!args.empty()) return make_error(ErrorKind::invalid_argument, "usage: " + name);
        command.kind = name == "ping"    ? ConsoleCommand::Kind::ping
                       : name == "help"  ? ConsoleCommand::Kind::help
                       : name == "close" ? ConsoleCommand::Kind::close
                                         : ConsoleCommand::Kind::quit;
        if (command.kind == ConsoleCommand::Kind::ping) command.request = json::Object{{"type", "ping"}};
        return command;
    }
    if (const local_agent::Action* action = local_agent::find_action(name)) {
        auto request = exec_request(*action, args);
        if (!request) return request.error();
        command.kind = ConsoleCommand::Kind::exec;
        command.request = std::move(*request);
        return command;
    }
    return make_error(ErrorKind::invalid_argument, "unknown command: " + name + " (type help)");
}

std::string console_help() {
    std::string out =
        "Console commands (one per line; \"double quotes\" group words and understand \\n \\t \\\" \\\\,\n"
        "'single quotes' group words literally; lines starting with # are ignored):\n";
    for (const local_agent::Action& action : local_agent::actions()) out += "  " + synopsis(action) + "\n";
    out +=
        "  ping\n"
        "  {\"type\": \"exec\", ...}         any JSON object, sent exactly as typed\n"
        "  help\n"
        "  close                        ends the agent's connection with a close frame\n"
        "  quit\n"
        "Examples:\n"
        "  read_file src/main.cpp 1 40\n"
        "  search_files TODO\n"
        "  write_file notes.txt \"first line\\nsecond line\"\n"
        "  run_command \"git status\" 10\n";
    return out;
}

// For id r1, status error and error "no such file" the first line is "[r1] error: no such file".
// The error text is added whenever the member is present, whatever the status says.
std::string format_result(const json::Value& result) {
    if (!result.is_object()) return compact(result) + "\n";
    const std::string id = text_of(result.get("id"));
    const std::string status = text_of(result.get("status"));
    std::string out = "[" + id + "] " + status;
    if (const json::Value* error = result.get("error")) out += ": " + text_of(error);
    out += "\n";
    const json::Value* data = result.get("data");
    if (data == nullptr) return out;
    if (data->is_object()) {
        for (const auto& [key, value] : data->as_object()) append_member(out, key, value);
    } else {
        // Data that is not an object is laid out as if it were a single member named data, so a
        // long text still gets the block form.
        append_member(out, "data", *data);
    }
    return out;
}

}  // namespace devserver
