#pragma once

// What a command's record keeps of one of its output streams: the newest
// bytes, in a buffer of fixed size, and just enough about the bytes that went
// before to decode the kept ones exactly as the whole stream would have been
// decoded. Memory does not grow with the output.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace local_agent {

// Code points a command's record keeps of standard output and standard error.
constexpr std::size_t STDOUT_KEEP = 5000;
constexpr std::size_t STDERR_KEEP = 2000;

class OutputTail {
public:
    explicit OutputTail(std::size_t keep_code_points);

    void append(std::string_view bytes);
    void clear();

    // The last keep_code_points code points of decode_output(all bytes
    // appended), without the bytes that are gone.
    std::string text() const;

    std::uint64_t total_bytes() const { return total_; }
    // Bytes held now; never more than twice the buffer's size.
    std::size_t held_bytes() const { return buffer_.size(); }

private:
    void check_utf8(std::string_view bytes);
    void check_gbk(std::string_view bytes);
    void drop_front();

    std::size_t keep_;
    // Each kept code point comes from at most four bytes, and the first whole
    // character (or invalid sequence) starts within the first four bytes.
    std::size_t capacity_;
    std::string buffer_;  // the newest bytes, at least capacity_ of them once any were dropped
    std::uint64_t total_ = 0;

    // The whole stream so far is valid UTF-8 / GBK, but for a sequence begun
    // at its end and not yet complete (pending).
    bool utf8_valid_ = true;
    std::string utf8_pending_;
    bool gbk_valid_ = true;
    std::string gbk_pending_;
    // Bytes at the front of buffer_ that end a GBK character begun before it (0 or 1).
    std::size_t gbk_skip_ = 0;
};

}  // namespace local_agent
