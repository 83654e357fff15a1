#pragma once

// Internals shared by the JSON reader and writers; not part of the interface.

#include <string>
#include <utility>
#include <vector>

#include "json.h"

namespace local_agent::json {

struct ObjectAccess {
    // Appends a member whose key the caller knows is not present yet.
    static void append(Object& object, std::string key, Value value) {
        object.members_.emplace_back(std::move(key), std::move(value));
    }
    static std::vector<Object::Member>& members(Object& object) { return object.members_; }
};

}  // namespace local_agent::json
