#pragma once

// Internals shared by the JSON reader and writers; not part of the interface.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"

namespace local_agent::json {

struct ObjectAccess {
    static std::vector<Object::Member>& members(Object& object) { return object.members_; }
};

// Length of the well-formed UTF-8 sequence starting at s[i], the generalised
// three-byte form of a surrogate admitted (WTF-8), or 0 when there is none.
// surrogate tells whether it encodes U+D800..U+DFFF.
inline std::size_t utf8_sequence(std::string_view s, std::size_t i, bool& surrogate) {
    surrogate = false;
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if (b >= 0xE1 && b <= 0xEF) {
        need = 2;
    } else if (b == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
        need = 3;
    } else if (b == 0xF4) {
        need = 3;
        hi = 0x8F;
    } else {
        return 0;
    }
    if (i + need >= s.size()) return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if (c < lo || c > hi) return 0;
        lo = 0x80;
        hi = 0xBF;
    }
    surrogate = b == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0;
    return need + 1;
}

}  // namespace local_agent::json
