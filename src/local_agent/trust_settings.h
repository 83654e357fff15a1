#pragma once

// The trust members of a saved workspace ("access", "confine", ...), read so
// that a value this version does not know can only narrow what the server may
// do: unknown, misspelt or of the wrong type gives the narrowest choice, and
// says which member was not understood. A member that is missing keeps the
// behaviour of a workspace configured without it.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "local_agent/access_policy.h"
#include "local_agent/json.h"

namespace local_agent {

struct TrustMember {
    json::Value value;      // the choice in force
    bool unusable = false;  // present but not one of the known values: `value` is the narrowest
    std::string problem;    // for an unusable member, the text that names it
};

// `known` are the accepted values (compared exactly, type included);
// `missing` is what an absent member means, `narrowest` what any other value gets.
TrustMember read_trust_member(const json::Object& entry, std::string_view key, std::initializer_list<json::Value> known,
                              const json::Value& missing, const json::Value& narrowest);

// The trust of one workspace entry.
struct WorkspaceTrust {
    AccessLevel level = AccessLevel::full;
    bool strict = false;
    // One text per member that was not understood, in member order.
    std::vector<std::string> problems;
};

WorkspaceTrust read_workspace_trust(const json::Object& entry);

}  // namespace local_agent
