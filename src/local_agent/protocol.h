#pragma once

// What the agent and its server say to each other: the message records, their
// JSON text, request ids, the challenge proof and the workspace encryption.
// Stateless; every function may run on any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "local_agent/json.h"
#include "local_agent/result.h"

namespace local_agent::protocol {

// Overwrites a secret's bytes (in a way the compiler keeps) and empties it.
void wipe(std::string& secret);

// The salt of derive_key; must equal the server's (a build setting).
std::string_view protocol_salt();

struct RegisterMessage {
    std::string type = "register";
    std::string token;
    std::string workspace;
    std::string hostname;
};

struct ExecMessage {
    std::string type = "exec";
    std::string id;
    std::string action;
    std::string path;
    std::optional<std::string> content;
    std::optional<std::string> pattern;
    std::optional<std::string> command;
    json::Value timeout = json::Value(30);
};

struct ResultMessage {
    std::string type = "result";
    json::Value id = json::Value("");  // echoed as received, whatever its JSON type
    std::string status = "ok";
    std::optional<json::Value> data;
    std::optional<std::string> error;
};

// One member per field in field order; a field that holds nothing (an empty
// optional, or JSON null) is left out, while empty texts, 0 and false stay.
json::Object to_json(const RegisterMessage& m);
json::Object to_json(const ExecMessage& m);
json::Object to_json(const ResultMessage& m);

// As-is form. Fails (invalid_value) on a value JSON cannot represent.
Result<std::string> encode(const RegisterMessage& m);
Result<std::string> encode(const ExecMessage& m);
Result<std::string> encode(const ResultMessage& m);
Result<std::string> encode(const json::Value& v);

// Any JSON value (the caller checks for an object); kind decode on failure.
Result<json::Value> decode(std::string_view raw);

std::string generate_request_id();

using Key = std::array<unsigned char, 32>;
Key derive_key(std::string_view token, std::string_view salt = protocol_salt());

json::Object make_challenge();
// 64 lower-case hex digits; fails naming a missing "nonce" or "ts".
Result<std::string> solve_challenge(std::string_view token, const json::Object& challenge);
// False for a bad, stale or future proof; fails for a missing "nonce" or a
// response that is not ASCII text.
Result<bool> verify_challenge(std::string_view token, const json::Object& challenge, const json::Value& response,
                              double max_age = 60);
// The same against a given clock (seconds since the epoch, with fraction), so
// the age limit can be checked to the half second.
Result<bool> verify_challenge_at(std::string_view token, const json::Object& challenge, const json::Value& response,
                                 double max_age, double now);

Result<std::string> encrypt_workspace(std::string_view token, std::string_view workspace);
Result<std::string> decrypt_workspace(std::string_view token, std::string_view encrypted);

// The agent's answer to a challenge, in the ASCII-only form: type, auth,
// workspace_enc, hostname, the challenge as received and the MCP entries.
Result<std::string> make_hello(std::string_view token, const json::Object& challenge, std::string_view workspace,
                               std::string_view hostname, const json::Array& mcp_servers);

// Exactly {"type": "pong"}.
std::string pong_text();

// The machine's host name as UTF-8 (undecodable bytes become U+FFFD).
std::string host_name();

}  // namespace local_agent::protocol
