#pragma once

// The reference server's console language: one request per line, typed or
// read from a script, and the readable form of the agent's answers.

#include <string>
#include <string_view>
#include <vector>

#include "local_agent/json.h"
#include "local_agent/result.h"

namespace devserver {

namespace json = local_agent::json;

struct ConsoleCommand {
    enum class Kind {
        none,  // blank line or comment
        exec,  // request holds the exec message, id included
        ping,
        raw,  // text is sent as typed; request holds it parsed
        help,
        close,  // the agent's connection ends with a close frame
        quit,
    };
    Kind kind = Kind::none;
    json::Object request;
    std::string text;
};

// Splits a line into words: white space separates, "double quotes" group and
// understand \" \\ \n \t, 'single quotes' group literally.
local_agent::Result<std::vector<std::string>> split_words(std::string_view line);

// One console line. Exec requests get a fresh id from generate_request_id.
local_agent::Result<ConsoleCommand> parse_console_line(std::string_view line);

// The console commands, for --help and the "help" command.
std::string console_help();

// A "result" message as lines for a person: "[id] ok" or "[id] error: text",
// then the data's members, multi-line texts shown line by line.
std::string format_result(const json::Value& result);

}  // namespace devserver
