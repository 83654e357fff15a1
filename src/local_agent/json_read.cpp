// The JSON reader (RFC 8259) with encoding detection.

#include "json.h"

namespace local_agent::json {

Result<Value> parse(std::string_view) {
    return make_error(ErrorKind::decode, "JSON reader not implemented yet");
}

}  // namespace local_agent::json
