// libFuzzer target for the JSON reader: arbitrary bytes must never crash it,
// and whatever it accepts must survive writing and reading again unchanged,
// in every form that can carry it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local_agent/json.h"

namespace {

using namespace local_agent::json;

bool any_lone_surrogate(const Value& v) {
    if (v.is_string()) return has_lone_surrogate(v.as_string());
    for (const auto& e : v.as_array())
        if (any_lone_surrogate(e)) return true;
    for (const auto& [k, e] : v.as_object())
        if (has_lone_surrogate(k) || any_lone_surrogate(e)) return true;
    return false;
}

// A number too large for a double reads as infinity, which JSON cannot write.
bool any_non_finite(const Value& v) {
    if (v.is_real()) return !std::isfinite(v.as_double());
    for (const auto& e : v.as_array())
        if (any_non_finite(e)) return true;
    for (const auto& [k, e] : v.as_object())
        if (any_non_finite(e)) return true;
    return false;
}

void round_trip(const Value& v, const local_agent::Result<std::string>& text) {
    if (!text.ok()) std::abort();
    const auto back = parse(*text);
    if (!back.ok() || !(*back == v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed.ok()) {
        if (parsed.error().kind != local_agent::ErrorKind::decode || parsed.error().message.empty()) std::abort();
        return 0;
    }
    const Value& v = *parsed;
    if (any_non_finite(v)) {
        // Every writer refuses it, and says why.
        for (const auto& written : {write_ascii(v), write_as_is(v), write_pretty(v)}) {
            if (written.ok() || written.error().kind != local_agent::ErrorKind::invalid_value) std::abort();
        }
        return 0;
    }
    round_trip(v, write_ascii(v));
    if (any_lone_surrogate(v)) {
        // UTF-8 cannot carry them: the as-is forms refuse, the ASCII form escapes.
        if (write_as_is(v).ok() || write_pretty(v).ok()) std::abort();
    } else {
        round_trip(v, write_as_is(v));
        round_trip(v, write_pretty(v));
        round_trip(v, write_pretty(v, "\r\n"));
    }
    return 0;
}
