#pragma once

// Configurations that the save loop of the configuration-store child writes
// one after the other, so a test can tell a whole file from a torn one.

#include <string>

#include "local_agent/json.h"

namespace test_support {

inline constexpr int CONFIG_VERSION_COUNT = 5;

// Version k: the same three workspaces (so saving stores no token again), k
// MCP entries and a long note of k+1 blocks, Chinese text included, so writing
// the file takes most of a save and every version has a different length.
inline local_agent::json::Object config_version(int k) {
    namespace json = local_agent::json;
    json::Array workspaces;
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        workspaces.push_back(json::Object{{"name", "工作区 " + n},
                                          {"server", "ws://localhost:8652/agent"},
                                          {"token", "tok-" + n},
                                          {"workspace", "/srv/项目/" + n}});
    }
    json::Array mcp;
    for (int i = 0; i < k; ++i) mcp.push_back(json::Object{{"name", "m" + std::to_string(i)}, {"url", "http://x/"}});
    std::string note;
    for (int i = 0; i <= k; ++i) {
        for (int j = 0; j < 20000; ++j) note += "版本" + std::to_string(k) + " ";
    }
    return json::Object{
        {"workspaces", std::move(workspaces)}, {"mcp_servers", std::move(mcp)}, {"note", std::move(note)}};
}

}  // namespace test_support
