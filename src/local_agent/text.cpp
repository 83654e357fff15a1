/*
 * Strict UTF-8 checking, lossy decoding and tail detection all rest on classify, so they agree on
 * what is well-formed. decode serves both whole strings and streams; Utf8Decoder carries an
 * unfinished sequence from one feed to the next, and finish has to follow the last chunk or that
 * tail is lost. Counting and cutting look only at the top two bits of each byte and validate
 * nothing. The line-end rewriter carries one flag between pieces, which therefore must arrive in
 * order. Escaping matches byte patterns first and decodes only sequences already matched.
 */
#include "text.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace local_agent::text {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the sequence a lead byte starts and the range its first
// continuation byte must fall in; need == 0 means the byte cannot start one.
struct Lead {
    // Counts continuation bytes only, so the whole sequence is need + 1 bytes long.
    int need;
    unsigned char lo;
    unsigned char hi;
};

// The narrowed ranges reject ill-formed text at the second byte: after E0 or F0 a lower byte would
// be an overlong form, after ED a byte above 9F would be a surrogate, and after F4 a byte above 8F
// would pass U+10FFFF. C0, C1 and F5 to FF fall through to need 0, as do stray continuation bytes.
Lead classify(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
    if (b == 0xE0) return {2, 0xA0, 0xBF};
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {2, 0x80, 0xBF};
    if (b == 0xED) return {2, 0x80, 0x9F};
    if (b == 0xF0) return {3, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
    if (b == 0xF4) return {3, 0x80, 0x8F};
    return {0, 0, 0};
}

// Decodes bytes into out. When final is false and the input ends inside a
// sequence that could still complete, returns the index where that tail starts.
std::size_t decode(std::string_view s, std::string& out, bool final) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    out.reserve(out.size() + n);
    while (i < n) {
        // Fast path for runs of ASCII.
        std::size_t run = i;
        while (run < n && static_cast<unsigned char>(s[run]) < 0x80) ++run;
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            continue;
        }
        const auto b = static_cast<unsigned char>(s[i]);
        Lead lead = classify(b);
        if (lead.need == 0) {
            out.append(REPLACEMENT);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int got = 0;
        unsigned char lo = lead.lo;
        unsigned char hi = lead.hi;
        while (got < lead.need && j < n) {
            const auto c = static_cast<unsigned char>(s[j]);
            if (c < lo || c > hi) break;
            // Only the first continuation byte has a narrowed range; later ones take the full 80
            // to BF.
            lo = 0x80;
            hi = 0xBF;
            ++j;
            ++got;
        }
        if (got == lead.need) {
            out.append(s.data() + i, j - i);
        } else if (j >= n && !final) {
            // Everything before i is already in out, so the caller must keep the bytes from i on
            // and present them again with more input.
            return i;
        } else {
            out.append(REPLACEMENT);
        }
        // j stops at the byte that broke the sequence, which is then examined afresh. In E4 B8 41,
        // j ends at 2: one U+FFFD stands for E4 B8, and 41 is decoded as "A" on the next round.
        i = j;
    }
    return n;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    decode(bytes, out, true);
    return out;
}

void Utf8Decoder::feed(std::string_view chunk, std::string& out) {
    std::size_t from = 0;
    if (!pending_.empty()) {
        // The pending tail is an incomplete prefix of at most three bytes, so three
        // more bytes always settle it; decode it together with them.
        const std::size_t take = chunk.size() < 3 ? chunk.size() : 3;
        std::string joined = pending_;
        joined.append(chunk.substr(0, take));
        const std::size_t tail = decode(joined, out, false);
        // A tail inside the old pending bytes means the sequence is still open and nothing was
        // written to out, so the joined bytes can be kept whole.
        if (tail < pending_.size()) {
            pending_ = joined.substr(tail);  // chunk was too short to settle it
            return;
        }
        // Converts the tail from an index in joined to one in chunk. With E4 B8 pending and a
        // chunk of AD F0 90, the tail is 3 and from is 1: AD is used up, while F0 90 is read again
        // below and becomes the new pending.
        from = tail - pending_.size();
        pending_.clear();
    }
    const std::string_view rest = chunk.substr(from);
    const std::size_t tail = decode(rest, out, false);
    pending_.assign(rest.substr(tail));
}

void Utf8Decoder::finish(std::string& out) {
    if (!pending_.empty()) {
        // With final set, decode never stops early, so the leftover prefix becomes U+FFFD and the
        // decoder can start on a new stream.
        decode(pending_, out, true);
        pending_.clear();
    }
}

bool is_valid_utf8(std::string_view bytes) {
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
    const char* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Skips ASCII sixteen bytes at a time (sixty-four with SSE2), as
        // search runs this over every byte of mostly-ASCII source trees;
        // memcpy keeps unaligned reads defined.
#if defined(__SSE2__)
        while (n - i >= 64) {
            const auto* at = reinterpret_cast<const __m128i*>(p + i);
            const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                                             _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
            // The block holds a non-ASCII byte somewhere; the narrower loops below find where.
            if (_mm_movemask_epi8(any) != 0) break;
            i += 64;
        }
#endif
        while (n - i >= 16) {
            std::uint64_t a;
            std::uint64_t b;
            std::memcpy(&a, p + i, 8);
            std::memcpy(&b, p + i + 8, 8);
            if (((a | b) & HIGH_BITS) != 0) break;
            i += 16;
        }
        while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
        if (i == n) return true;
        const Lead lead = classify(static_cast<unsigned char>(p[i]));
        const auto need = static_cast<std::size_t>(lead.need);
        // The second test catches a sequence cut off by the end of the input, and keeps the reads
        // of p[i + 1] to p[i + need] in range.
        if (need == 0 || n - i <= need) return false;
        auto c = static_cast<unsigned char>(p[i + 1]);
        if (c < lead.lo || c > lead.hi) return false;
        for (std::size_t k = 2; k <= need; ++k) {
            c = static_cast<unsigned char>(p[i + k]);
            if (c < 0x80 || c > 0xBF) return false;
        }
        i += need + 1;
    }
    return true;
}

// Walks back over at most three continuation bytes to the nearest other byte, since an unfinished
// sequence has at most three bytes. For a text ending in E4 B8, k reaches 2 at E4, which needs 2
// more bytes, so the result is 2; with AD added, k is 3, need is below it, and the result is 0.
std::size_t incomplete_tail(std::string_view bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
        const auto b = static_cast<unsigned char>(bytes[n - k]);
        if ((b & 0xC0) == 0x80) continue;
        const Lead lead = classify(b);
        if (static_cast<std::size_t>(lead.need) < k) return 0;  // complete, or not a lead byte
        for (std::size_t j = 1; j < k; ++j) {
            const auto c = static_cast<unsigned char>(bytes[n - k + j]);
            const unsigned char lo = j == 1 ? lead.lo : 0x80;
            const unsigned char hi = j == 1 ? lead.hi : 0xBF;
            if (c < lo || c > hi) return 0;
        }
        return k;
    }
    return 0;
}

std::size_t count_code_points(std::string_view utf8) {
    std::size_t count = 0;
    for (char ch : utf8) {
        // Bytes of the form 10xxxxxx continue a code point; any other byte starts one.
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string_view first_code_points(std::string_view utf8, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
            // The cut falls just before code point n + 1, so the trailing bytes of code point n
            // stay in. With n of 0 this returns an empty view at the first start byte.
            if (seen == n) return utf8.substr(0, i);
            ++seen;
        }
    }
    return utf8;
}

std::string_view last_code_points(std::string_view utf8, std::size_t n) {
    // The loop tests seen only after raising it, so 0 would never match and the whole text would
    // be returned.
    if (n == 0) return utf8.substr(utf8.size());
    std::size_t seen = 0;
    for (std::size_t i = utf8.size(); i > 0; --i) {
        if ((static_cast<unsigned char>(utf8[i - 1]) & 0xC0) != 0x80) {
            if (++seen == n) return utf8.substr(i - 1);
        }
    }
    return utf8;
}

// The lead byte takes the top bits and each later byte six more: U+20AC gives E2 82 AC. The range
// of cp is not checked, so callers must stay within U+10FFFF.
void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The length comes from the lead byte alone, with no check of the bytes or of the end of s, so pos
// must stand at the start of a complete sequence.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
    const auto b = static_cast<unsigned char>(s[pos]);
    auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + k]) & 0x3F); };
    char32_t cp;
    std::size_t len;
    if (b < 0x80) {
        cp = b;
        len = 1;
    } else if (b < 0xE0) {
        cp = (static_cast<char32_t>(b & 0x1F) << 6) | cont(1);
        len = 2;
    } else if (b < 0xF0) {
        cp = (static_cast<char32_t>(b & 0x0F) << 12) | (cont(1) << 6) | cont(2);
        len = 3;
    } else {
        cp = (static_cast<char32_t>(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
        len = 4;
    }
    pos += len;
    return cp;
}

std::size_t LineEndNormaliser::apply(char* p, std::size_t n) {
    if (n == 0) return 0;
    std::size_t r = 0;
    // The CR that ended the previous piece was already written as LF, so this LF is dropped. The
    // flag has to be read here before the next line replaces it, and an empty piece leaves it
    // untouched.
    if (after_cr_ && p[0] == '\n') r = 1;
    after_cr_ = p[n - 1] == '\r';
    const void* first_cr = std::memchr(p + r, '\r', n - r);
    if (first_cr == nullptr) {
        if (r == 0) return n;
        std::memmove(p, p + r, n - r);
        return n - r;
    }
    const auto cr = static_cast<std::size_t>(static_cast<const char*>(first_cr) - p);
    // The part before the first CR moves in one block. From there w never passes r, so writing in
    // place cannot overwrite unread bytes.
    std::memmove(p, p + r, cr - r);
    std::size_t w = cr - r;
    for (r = cr; r < n; ++r) {
        const char ch = p[r];
        if (ch == '\r') {
            p[w++] = '\n';
            if (r + 1 < n && p[r + 1] == '\n') ++r;
        } else {
            p[w++] = ch;
        }
    }
    return w;
}

namespace {

// The number of bytes at `i` that escape_controls writes as an escape: a C0
// control but TAB, DEL, a C1 control, a line or paragraph separator, or a
// bidirectional embedding, override or isolate; 0 for anything else.
std::size_t escaped_at(std::string_view text, std::size_t i) {
    // Reading past the end yields 0, which matches none of the ranges below, so a truncated
    // sequence at the end counts as nothing to escape.
    const auto at = [&text](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    const unsigned byte = at(i);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return 1;
    if (byte == 0xc2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9f) return 2;                       // U+0080-U+009F
    if (byte == 0xe2 && at(i + 1) == 0x80 && at(i + 2) >= 0xa8 && at(i + 2) <= 0xae) return 3;  // U+2028-U+202E
    if (byte == 0xe2 && at(i + 1) == 0x81 && at(i + 2) >= 0xa6 && at(i + 2) <= 0xa9) return 3;  // U+2066-U+2069
    return 0;
}

}  // namespace

std::string escape_controls(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto hex = [&out](unsigned value, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(HEX[(value >> shift) & 0xf]);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t length = escaped_at(text, i);
        if (byte == '\\') {
            // Doubled only where it would read as the start of an escape, so
            // "C:\Users" stays as it is and every shown text reads back one way.
            const char next = i + 1 < text.size() ? text[i + 1] : '\0';
            // The last case covers a backslash before a character that will itself be escaped:
            // left single, it would join the backslash of that escape.
            const bool ambiguous = next == 'n' || next == 'r' || next == 'x' || next == 'u' || next == '\\' ||
                                   (i + 1 < text.size() && escaped_at(text, i + 1) > 0);
            out += ambiguous ? "\\\\" : "\\";
        } else if (length == 0) {
            out.push_back(static_cast<char>(byte));
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (length == 1) {
            out += "\\x";
            hex(byte, 2);
        } else if (length == 2) {
            out += "\\x";
            // After C2 the second byte equals the code point, so C2 85 is written as \x85 for
            // U+0085.
            hex(static_cast<unsigned char>(text[i + 1]), 2);
            ++i;
        } else {
            std::size_t pos = i;
            const char32_t cp = next_code_point(text, pos);
            out += "\\u";
            hex(static_cast<unsigned>(cp), 4);
            // next_code_point leaves pos after the sequence; the loop's own increment makes up the
            // one taken off.
            i = pos - 1;
        }
    }
    return out;
}

}  // namespace local_agent::text
