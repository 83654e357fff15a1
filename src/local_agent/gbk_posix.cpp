#include "local_agent/gbk.h"

#include <iconv.h>

#include <cerrno>

namespace local_agent {

std::optional<std::string> decode_gbk_strict(std::string_view bytes) {
    // One descriptor per call: an iconv_t carries shift state and must not be
    // shared between threads, and glibc caches the converter module anyway.
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;

    // A GBK character is one or two bytes and becomes at most three UTF-8
    // bytes, so twice the input always suffices.
    std::string out(bytes.size() * 2 + 4, '\0');
    char* in_ptr = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* out_ptr = out.data();
    std::size_t out_left = out.size();

    const std::size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    iconv_close(cd);
    // EILSEQ: an invalid sequence; EINVAL: the input ends inside a character.
    if (rc == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
    out.resize(out.size() - out_left);
    return out;
}

}  // namespace local_agent
