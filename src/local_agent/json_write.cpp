// The JSON writers: ASCII-only, as-is and pretty forms, and number forms.

#include "json.h"

namespace local_agent::json {

Result<std::string> write_ascii(const Value&) {
    return make_error(ErrorKind::general, "JSON writer not implemented yet");
}
Result<std::string> write_as_is(const Value&) {
    return make_error(ErrorKind::general, "JSON writer not implemented yet");
}
Result<std::string> write_pretty(const Value&, std::string_view) {
    return make_error(ErrorKind::general, "JSON writer not implemented yet");
}
std::string format_double(double) {
    return {};
}
bool has_lone_surrogate(std::string_view) {
    return false;
}

}  // namespace local_agent::json
