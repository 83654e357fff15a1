#pragma once

// Strict GBK decoding behind a platform seam: glibc iconv on POSIX, code
// page 936 with invalid-character errors on Windows. Lenient decoders map
// invalid bytes to private-use characters and so cannot tell GBK from noise.

#include <optional>
#include <string>
#include <string_view>

namespace local_agent {

// UTF-8 text of bytes that are entirely valid GBK; empty when any byte
// sequence is invalid or cut short.
std::optional<std::string> decode_gbk_strict(std::string_view bytes);

}  // namespace local_agent
