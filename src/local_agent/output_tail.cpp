#include "local_agent/output_tail.h"

#include <algorithm>
#include <cstring>

#include "local_agent/command.h"
#include "local_agent/gbk.h"
#include "local_agent/text.h"

namespace local_agent {
namespace {

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// A GBK lead byte: it and the byte after it are one character.
bool is_gbk_lead(unsigned char b) {
    return b >= 0x81 && b <= 0xFE;
}

// Bytes from i on that are below 0x80.
std::size_t ascii_run(std::string_view s, std::size_t i) {
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
    while (s.size() - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if ((word & HIGH_BITS) != 0) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

// Where the next GBK character starts after the characters from i up to end
// (end itself, or end + 1 when the last one begun is cut at end).
std::size_t gbk_walk(std::string_view s, std::size_t i, std::size_t end) {
    while (i < end) {
        i = ascii_run(s.substr(0, end), i);
        if (i >= end) break;
        i += is_gbk_lead(static_cast<unsigned char>(s[i])) ? 2 : 1;
    }
    return i;
}

}  // namespace

OutputTail::OutputTail(std::size_t keep_code_points) : keep_(keep_code_points), capacity_(4 * keep_code_points + 4) {}

void OutputTail::clear() {
    *this = OutputTail(keep_);
}

void OutputTail::append(std::string_view bytes) {
    if (bytes.empty()) return;
    total_ += bytes.size();
    if (utf8_valid_) check_utf8(bytes);
    if (gbk_valid_) check_gbk(bytes);
    buffer_.append(bytes);
    if (buffer_.size() >= 2 * capacity_) drop_front();
}

void OutputTail::check_utf8(std::string_view bytes) {
    if (!utf8_pending_.empty()) {
        // Complete the sequence begun at the end of the previous bytes.
        const auto lead = static_cast<unsigned char>(utf8_pending_[0]);
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        const std::size_t take = std::min(length - utf8_pending_.size(), bytes.size());
        utf8_pending_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (utf8_pending_.size() < length) {
            utf8_valid_ = text::incomplete_tail(utf8_pending_) == utf8_pending_.size();
            return;
        }
        utf8_valid_ = text::is_valid_utf8(utf8_pending_);
        utf8_pending_.clear();
        if (!utf8_valid_) return;
    }
    const std::size_t tail = text::incomplete_tail(bytes);
    utf8_valid_ = text::is_valid_utf8(bytes.substr(0, bytes.size() - tail));
    if (utf8_valid_) utf8_pending_.assign(bytes.substr(bytes.size() - tail));
}

void OutputTail::check_gbk(std::string_view bytes) {
    std::size_t from = 0;
    if (!gbk_pending_.empty()) {
        gbk_pending_ += bytes[0];
        gbk_valid_ = decode_gbk_strict(gbk_pending_).has_value();
        gbk_pending_.clear();
        if (!gbk_valid_) return;
        from = 1;
    }
    // Whole characters go to the platform's strict decoder; pure ASCII needs none.
    const std::size_t next = gbk_walk(bytes, from, bytes.size());
    const std::size_t whole_end = next > bytes.size() ? bytes.size() - 1 : bytes.size();
    const std::string_view whole = bytes.substr(from, whole_end - from);
    if (ascii_run(whole, 0) < whole.size()) gbk_valid_ = decode_gbk_strict(whole).has_value();
    if (gbk_valid_ && whole_end < bytes.size()) gbk_pending_.assign(bytes.substr(whole_end));
}

void OutputTail::drop_front() {
    const std::size_t cut = buffer_.size() - capacity_;
    if (gbk_valid_) gbk_skip_ = gbk_walk(buffer_, gbk_skip_, cut) - cut;
    buffer_.erase(0, cut);
}

std::string OutputTail::text() const {
    if (total_ == buffer_.size()) {
        // Nothing dropped: the whole stream, as always.
        return std::string(text::last_code_points(decode_output(buffer_), keep_));
    }
    const std::string_view held = buffer_;
    std::string decoded;
    if (utf8_valid_ && utf8_pending_.empty()) {
        // Valid UTF-8: characters start at every byte but continuation bytes.
        std::size_t start = 0;
        while (start < held.size() && is_continuation(static_cast<unsigned char>(held[start]))) ++start;
        decoded.assign(held.substr(start));
    } else if (gbk_valid_ && gbk_pending_.empty()) {
        decoded = decode_gbk_strict(held.substr(gbk_skip_)).value_or(std::string());
    } else {
        // With replacements: a byte that is no continuation byte always starts
        // a character or an invalid sequence, and so does a continuation byte
        // after three others (no sequence is longer than four bytes). One of
        // the first four bytes is such a start.
        std::size_t start = 0;
        while (start < 3 && is_continuation(static_cast<unsigned char>(held[start]))) ++start;
        decoded = text::decode_utf8_lossy(held.substr(start));
    }
    return std::string(text::last_code_points(decoded, keep_));
}

}  // namespace local_agent
