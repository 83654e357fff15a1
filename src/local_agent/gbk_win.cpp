/*
 * Converts GBK bytes to UTF-8 by way of UTF-16, asking each conversion for its length before
 * filling a buffer; one invalid sequence refuses the whole input.
 */
#include "local_agent/gbk.h"

#include <windows.h>

#include <climits>

namespace local_agent {

std::optional<std::string> decode_gbk_strict(std::string_view bytes) {
    // Empty input is valid text, but the API reports a zero length as failure, so it is answered
    // here.
    if (bytes.empty()) return std::string();
    // The API takes lengths as int, so longer input is refused before the cast.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    const int in_len = static_cast<int>(bytes.size());

    // MB_ERR_INVALID_CHARS makes code page 936 fail on invalid bytes instead
    // of substituting a default character.
    const int wide_len = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, bytes.data(), in_len, nullptr, 0);
    if (wide_len <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(wide_len), L'\0');
    if (MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, bytes.data(), in_len, wide.data(), wide_len) != wide_len) {
        return std::nullopt;
    }

    const int out_len = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_len, nullptr, 0, nullptr, nullptr);
    if (out_len <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(out_len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_len, out.data(), out_len, nullptr, nullptr);
    return out;
}

}  // namespace local_agent
