// The JSON reader (RFC 8259) with the encoding detection of RFC 4627.
//
// Messages and positions follow python's json module (the peer's reader):
// "Expecting value: line 1 column 1 (char 0)", where char counts code points
// of the decoded text. Decisions where python and RFC 8259 part ways:
// - NaN, Infinity and -Infinity are not JSON: "Expecting value".
// - A number too large for a double (1e400) becomes infinity of its sign,
//   as in python, so a request holding one gets the answer the peer would
//   give it. Writing such a value back needs the writers' python form.
// - Raw bytes are decoded like python's bytes path (UTF-8 with surrogates
//   passed through): an encoded lone surrogate is kept as WTF-8; any other
//   ill-formed UTF-8 inside a text is a failure.
// - A lead surrogate directly followed by a trail surrogate in a text, from
//   escapes or raw bytes, becomes the one character they encode (WTF-8 keeps
//   no such pair), so a value written and read back is unchanged.

#include <charconv>
#include <cstdio>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "json.h"
#include "json_internal.h"
#include "text.h"

namespace local_agent::json {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// JSON's four white-space characters; std::isspace would also admit vertical tab and form feed.
bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Gives -1 for anything but a hex digit, which the caller must test before shifting the result
// into a code point.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "line L column C (char N)" of a byte offset in the decoded (WTF-8) text.
std::string position_text(std::string_view doc, std::size_t offset) {
    // The loop below indexes doc up to offset, so an offset past the end is clamped to mean the
    // end of the text.
    if (offset > doc.size()) offset = doc.size();
    std::size_t line = 1;
    std::size_t chars = 0;
    std::size_t chars_at_line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        const auto b = static_cast<unsigned char>(doc[i]);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte
        ++chars;
        if (b == '\n') {
            ++line;
            chars_at_line_start = chars;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(chars - chars_at_line_start + 1) + " (char " +
           std::to_string(chars) + ")";
}

// ---- Encoding detection and transcoding -------------------------------------

enum class Encoding { utf8, utf8_bom, utf16le, utf16be, utf32le, utf32be };

// python's json.detect_encoding (RFC 4627 with byte-order marks first).
Encoding detect(std::string_view b, std::size_t& skip) {
    // substr clips at the end of b, so input shorter than a mark simply fails to match.
    auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
    using namespace std::string_view_literals;
    skip = 0;
    if (starts("\x00\x00\xFE\xFF"sv)) {
        skip = 4;
        return Encoding::utf32be;
    }
    // Must come before the UTF-16 little-endian test: that mark, FF FE, is also the start of this
    // one.
    if (starts("\xFF\xFE\x00\x00"sv)) {
        skip = 4;
        return Encoding::utf32le;
    }
    if (starts("\xFE\xFF"sv)) {
        skip = 2;
        return Encoding::utf16be;
    }
    if (starts("\xFF\xFE"sv)) {
        skip = 2;
        return Encoding::utf16le;
    }
    if (starts("\xEF\xBB\xBF"sv)) {
        skip = 3;
        return Encoding::utf8_bom;
    }
    // Without a mark, the zero bytes around the leading ASCII characters show the width and order:
    // 7B 00 22 00 is UTF-16 little-endian, 7B 00 00 00 UTF-32 little-endian, 00 7B 00 22 UTF-16
    // big-endian.
    if (b.size() >= 4) {
        if (b[0] == 0) return b[1] != 0 ? Encoding::utf16be : Encoding::utf32be;
        if (b[1] == 0) return (b[2] != 0 || b[3] != 0) ? Encoding::utf16le : Encoding::utf32le;
    } else if (b.size() == 2) {
        // Two bytes can hold a one-character UTF-16 document such as the digit 7. Other lengths
        // below four are taken as UTF-8.
        if (b[0] == 0) return Encoding::utf16be;
        if (b[1] == 0) return Encoding::utf16le;
    }
    return Encoding::utf8;
}

// UTF-16 or UTF-32 to WTF-8 (lone surrogates pass through, as python's
// surrogatepass does).
Result<std::string> transcode(std::string_view b, Encoding enc) {
    std::string out;
    out.reserve(b.size());
    // Going through unsigned char keeps bytes from 0x80 up from sign-extending, which would spoil
    // the shifts and ORs that build a unit.
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(b[i])); };
    if (enc == Encoding::utf16le || enc == Encoding::utf16be) {
        const bool le = enc == Encoding::utf16le;
        const std::size_t n = b.size() / 2;
        const auto unit = [&](std::size_t k) {
            return le ? (byte(2 * k) | (byte(2 * k + 1) << 8)) : ((byte(2 * k) << 8) | byte(2 * k + 1));
        };
        for (std::size_t k = 0; k < n; ++k) {
            char32_t u = unit(k);
            if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
                const char32_t v = unit(k + 1);
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    // For the units D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    // The extra step of k then consumes the trail unit, which would otherwise be
                    // appended a second time.
                    u = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
                    ++k;
                }
            }
            text::append_code_point(out, u);
        }
        // An odd byte left over is an error even though the whole units were converted. The offset
        // counts from after any byte-order mark, because parse() has cut that off.
        if (b.size() % 2 != 0)
            return make_error(ErrorKind::decode,
                              "Invalid UTF-16 data: truncated at byte " + std::to_string(b.size() - 1));
    } else {
        const bool le = enc == Encoding::utf32le;
        const std::size_t n = b.size() / 4;
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = 4 * k;
            const char32_t u = le ? (byte(i) | (byte(i + 1) << 8) | (byte(i + 2) << 16) | (byte(i + 3) << 24))
                                  : ((byte(i) << 24) | (byte(i + 1) << 16) | (byte(i + 2) << 8) | byte(i + 3));
            if (u > 0x10FFFF)
                return make_error(ErrorKind::decode,
                                  "Invalid UTF-32 data: code point out of range at byte " + std::to_string(i));
            text::append_code_point(out, u);
        }
        // Checked after the loop, so an out-of-range code point earlier in the data is reported
        // first. With 10 bytes, two units are whole and the message names byte 8, where the cut
        // unit starts.
        if (b.size() % 4 != 0)
            return make_error(ErrorKind::decode,
                              "Invalid UTF-32 data: truncated at byte " + std::to_string(b.size() - b.size() % 4));
    }
    return out;
}

// ---- The parser ---------------------------------------------------------------

class Parser {
public:
    // Keeps a view and no copy, so the text must outlive the parser; parse() holds a transcoded
    // string in a local while run() works on it.
    explicit Parser(std::string_view doc) : s_(doc) {}

    // Reads one value at depth 0 and then demands the end of the text: "1 2" fails with "Extra
    // data" at char 2. The cursor is not reset, so a parser serves for one run.
    Result<Value> run() {
        skip_ws();
        Value v;
        if (!parse_value(v, 0)) return take_error();
        skip_ws();
        if (p_ != s_.size()) {
            fail("Extra data", p_);
            return take_error();
        }
        return v;
    }

private:
    std::string_view s_;
    // Byte offset of the next unread character. A parse method that succeeds leaves it just past
    // what it consumed; white space around a value is skipped by the callers.
    std::size_t p_ = 0;
    std::string message_;
    // A byte offset, turned into line, column and character in take_error(), so the counting scan
    // over the text is paid for on failure alone.
    std::size_t error_pos_ = 0;

    // Returns false so that a parse method can record the error and give up in one statement.
    // Callers return at once on false, which keeps the innermost error from being overwritten.
    bool fail(const char* message, std::size_t pos) {
        message_ = message;
        error_pos_ = pos;
        return false;
    }
    bool fail(std::string message, std::size_t pos) {
        message_ = std::move(message);
        error_pos_ = pos;
        return false;
    }
    Error take_error() { return make_error(ErrorKind::decode, message_ + ": " + position_text(s_, error_pos_)); }

    void skip_ws() {
        while (p_ < s_.size() && is_ws(s_[p_])) ++p_;
    }

    // The cursor moves only on a match, so a failed word is reported at its first character. What
    // follows is not examined: "nullx" reads as null, and the caller then trips over the x at char
    // 4.
    bool literal(std::string_view word) {
        if (s_.substr(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // Chooses the parser from the first character. Callers must have skipped white space, and
    // depth is the number of arrays and objects already open around this value. On failure out is
    // not assigned.
    bool parse_value(Value& out, int depth) {
        if (p_ >= s_.size()) return fail("Expecting value", p_);
        const char c = s_[p_];
        switch (c) {
            case '"': {
                std::string text;
                if (!parse_string(text)) return false;
                out = Value(std::move(text));
                return true;
            }
            case '{':
                return parse_object(out, depth + 1);
            case '[':
                return parse_array(out, depth + 1);
            case 'n':
                if (literal("null")) {
                    out = Value();
                    return true;
                }
                break;
            case 't':
                if (literal("true")) {
                    out = Value(true);
                    return true;
                }
                break;
            case 'f':
                if (literal("false")) {
                    out = Value(false);
                    return true;
                }
                break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
                break;
        }
        return fail("Expecting value", p_);
    }

    // python's NUMBER_RE: (-?(?:0|[1-9]\d*))(\.\d+)?([eE][-+]?\d+)? — an
    // incomplete fraction or exponent is left for the caller to trip over.
    bool parse_number(Value& out) {
        const std::size_t start = p_;
        std::size_t i = p_;
        const std::size_t n = s_.size();
        const auto digit = [&](std::size_t k) { return k < n && s_[k] >= '0' && s_[k] <= '9'; };
        if (s_[i] == '-') ++i;
        // A minus sign needs a digit after it, so "-" and "-Infinity" both fail at the sign.
        if (!digit(i)) return fail("Expecting value", start);
        // A leading zero ends the integer part by itself: "01" reads as 0, and the 1 left behind
        // gives "Extra data" at char 1.
        if (s_[i] == '0') {
            ++i;
        } else {
            while (digit(i)) ++i;
        }
        const std::size_t int_end = i;
        // The spelling decides the kind, not the value: 100 is an integer, while 100.0 and 1e2 are
        // reals.
        bool real = false;
        if (i < n && s_[i] == '.' && digit(i + 1)) {
            i += 2;
            while (digit(i)) ++i;
            real = true;
        }
        if (i < n && (s_[i] == 'e' || s_[i] == 'E')) {
            // Looks ahead with k and moves i only once a digit is found, so "1e+" reads as the
            // integer 1 and leaves "e+" unread.
            std::size_t k = i + 1;
            if (k < n && (s_[k] == '+' || s_[k] == '-')) ++k;
            if (digit(k)) {
                while (digit(k)) ++k;
                i = k;
                real = true;
            }
        }
        p_ = i;
        const char* first = s_.data() + start;
        if (!real) {
            const std::size_t len = int_end - start;
            // At most 18 characters, sign included, stay below 10^18 in size and fit in 64 bits
            // (about 9.2 * 10^18), so the conversion cannot overflow and its result needs no
            // check. Longer integers go through their digits.
            if (len <= 18) {
                std::int64_t v = 0;
                std::from_chars(first, s_.data() + int_end, v);
                out = Value(static_cast<long long>(v));
            } else {
                out = Value::integer_from_digits(std::string(first, len));
            }
            return true;
        }
        double d = 0.0;
        const auto [ptr, ec] = std::from_chars(first, s_.data() + i, d);
        // from_chars reports overflow and underflow with the same code and leaves d unchanged, so
        // the size of the number has to be worked out from its digits.
        if (ec == std::errc::result_out_of_range) {
            // Underflow reads as zero of the sign, overflow as infinity of the
            // sign (as strtod and python do).
            const bool negative = s_[start] == '-';
            if (decimal_magnitude(start, int_end, i) > 0) {
                d = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            } else {
                d = negative ? -0.0 : 0.0;
            }
        } else if (ec != std::errc() || ptr != s_.data() + i) {
            return fail("Expecting value", start);
        }
        out = Value(d);
        return true;
    }

    // Rough decimal exponent of a number whose from_chars failed with
    // out-of-range: positive for overflow, negative for underflow.
    long long decimal_magnitude(std::size_t start, std::size_t int_end, std::size_t end) const {
        // Position of the first non-zero digit relative to the decimal point.
        long long lead = 0;
        bool found = false;
        std::size_t k = start;
        if (s_[k] == '-') ++k;
        long long int_digits = static_cast<long long>(int_end - k);
        // In the integer part, lead counts the digits from the first non-zero one to the decimal
        // point: 250 gives 3, so 250e400 comes to 403, an overflow.
        for (std::size_t j = k; j < int_end; ++j) {
            if (s_[j] != '0') {
                lead = int_digits - static_cast<long long>(j - k);
                found = true;
                break;
            }
        }
        std::size_t j = int_end;
        if (j < end && s_[j] == '.') {
            ++j;
            long long place = 0;
            for (; j < end && s_[j] >= '0' && s_[j] <= '9'; ++j) {
                --place;
                if (!found && s_[j] != '0') {
                    // In the fraction, lead is minus the number of zeros between the point and the
                    // first non-zero digit: 0.005 is found at place -3 and gives -2, so 0.005e-400
                    // comes to -402, an underflow.
                    lead = place + 1;
                    found = true;
                }
            }
        }
        long long exponent = 0;
        if (j < end && (s_[j] == 'e' || s_[j] == 'E')) {
            ++j;
            bool negative = false;
            if (s_[j] == '+' || s_[j] == '-') negative = s_[j++] == '-';
            for (; j < end; ++j) {
                // Digits are ignored once the exponent reaches 10^9, so it stays below 10^10 and
                // an exponent of any written length cannot overflow long long.
                if (exponent < 1'000'000'000) exponent = exponent * 10 + (s_[j] - '0');
            }
            if (negative) exponent = -exponent;
        }
        return lead + exponent;
    }

    // Appends a code point to a text; a trail surrogate right after a lead
    // surrogate that this text ended with joins it into one character.
    static void emit(std::string& out, char32_t cp, std::size_t& lead_end) {
        if (cp >= 0xDC00 && cp <= 0xDFFF && lead_end == out.size() && out.size() >= 3) {
            std::size_t pos = out.size() - 3;
            const char32_t lead = text::next_code_point(out, pos);
            out.resize(out.size() - 3);
            text::append_code_point(out, 0x10000 + ((lead - 0xD800) << 10) + (cp - 0xDC00));
            return;
        }
        text::append_code_point(out, cp);
        if (cp >= 0xD800 && cp <= 0xDBFF) lead_end = out.size();
    }

    // Entered with the cursor on the opening quote, and moves it past the closing one only on
    // success. Decoded text is appended to out, which the callers pass in empty.
    bool parse_string(std::string& out) {
        const std::size_t begin = p_;  // the opening quote
        std::size_t i = p_ + 1;
        const std::size_t n = s_.size();
        std::size_t lead_end = npos;
        // Plain bytes are copied in whole runs rather than one at a time. flush() does not advance
        // run, so each use that carries on must set run past the bytes it has handled.
        std::size_t run = i;  // start of the plain bytes not yet copied
        const auto flush = [&](std::size_t upto) {
            if (upto > run) out.append(s_.data() + run, upto - run);
        };
        while (true) {
            // Plain bytes: everything but the quote, the backslash, controls
            // and non-ASCII bytes (which need checking).
            while (i < n) {
                const auto b = static_cast<unsigned char>(s_[i]);
                if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
                ++i;
            }
            // Reported at the opening quote, because the end of the document says nothing about
            // which text was left open.
            if (i >= n) return fail("Unterminated string starting at", begin);
            const auto b = static_cast<unsigned char>(s_[i]);
            if (b == '"') {
                flush(i);
                p_ = i + 1;
                return true;
            }
            if (b >= 0x80) {
                bool surrogate = false;
                const std::size_t len = utf8_sequence(s_, i, surrogate);
                // Also reached when the document ends inside a sequence. The byte named is the
                // first of the sequence, even when a later one is wrong.
                if (len == 0) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(b));
                    return fail(std::string("Invalid UTF-8 byte ") + hex, i);
                }
                // Other valid sequences simply stay in the current run. A surrogate has to go
                // through emit(), which may join it to the one before.
                if (surrogate) {
                    // Must precede emit(): pending bytes copied now push the size past lead_end,
                    // so two surrogates with text between them are not joined.
                    flush(i);
                    std::size_t pos = i;
                    emit(out, text::next_code_point(s_, pos), lead_end);
                    run = i + len;
                }
                i += len;
                continue;
            }
            // Raw line breaks and tabs inside a text fail here; DEL (0x7F) is admitted.
            if (b < 0x20) return fail("Invalid control character at", i);
            // Backslash.
            flush(i);
            const std::size_t backslash = i;
            if (i + 1 >= n) return fail("Unterminated string starting at", begin);
            const char e = s_[i + 1];
            char32_t cp = 0;
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    // python wants one more character after the four digits.
                    const std::size_t digits = backslash + 2;
                    // A document that stops right after the four digits therefore fails as a bad
                    // escape and not as an unterminated string. The position given is that of the
                    // "u".
                    if (digits + 4 >= n) return fail("Invalid \\uXXXX escape", backslash + 1);
                    for (std::size_t k = 0; k < 4; ++k) {
                        const int h = hex_value(s_[digits + k]);
                        if (h < 0) return fail("Invalid \\uXXXX escape", backslash + 1);
                        cp = (cp << 4) | static_cast<char32_t>(h);
                    }
                    emit(out, cp, lead_end);
                    i = digits + 4;
                    run = i;
                    // Skips the shared advance below, which is right for two-character escapes but
                    // not for these six characters.
                    continue;
                }
                default:
                    return fail("Invalid \\escape", backslash);
            }
            i = backslash + 2;
            run = i;
        }
    }

    bool parse_array(Value& out, int depth) {
        // depth includes this array, so 512 nested brackets are accepted and the 513th fails at
        // its own position. The check comes before any descent, which bounds the recursion.
        if (depth > max_depth) return fail("Nesting too deep", p_);
        ++p_;  // '['
        Array items;
        skip_ws();
        if (p_ < s_.size() && s_[p_] == ']') {
            ++p_;
            out = Value(std::move(items));
            return true;
        }
        while (true) {
            // The element is added as null and parsed in place. The reference stays good because
            // nested values fill their own containers and never touch items.
            items.emplace_back();
            if (!parse_value(items.back(), depth)) return false;
            skip_ws();
            if (p_ < s_.size() && s_[p_] == ']') {
                ++p_;
                break;
            }
            if (p_ >= s_.size() || s_[p_] != ',') return fail("Expecting ',' delimiter", p_);
            ++p_;
            // The loop now requires another value, since an empty array was dealt with before it:
            // "[1,]" fails with "Expecting value" at char 3.
            skip_ws();
        }
        out = Value(std::move(items));
        return true;
    }

    bool parse_object(Value& out, int depth) {
        if (depth > max_depth) return fail("Nesting too deep", p_);
        ++p_;  // '{'
        Object object;
        // A reference into object, so everything done to the members, merging included, must
        // happen before object is moved into out.
        auto& members = ObjectAccess::members(object);
        skip_ws();
        if (p_ < s_.size() && s_[p_] == '}') {
            ++p_;
            out = Value(std::move(object));
            return true;
        }
        while (true) {
            // Also catches a comma before the closing brace: {"a":1,} fails here at char 7.
            if (p_ >= s_.size() || s_[p_] != '"') return fail("Expecting property name enclosed in double quotes", p_);
            std::string key;
            if (!parse_string(key)) return false;
            skip_ws();
            if (p_ >= s_.size() || s_[p_] != ':') return fail("Expecting ':' delimiter", p_);
            ++p_;
            skip_ws();
            // Appended without looking for an earlier equal key; repeats are settled once, after
            // the closing brace, instead of by a search for each member.
            members.emplace_back(std::move(key), Value());
            if (!parse_value(members.back().second, depth)) return false;
            skip_ws();
            if (p_ < s_.size() && s_[p_] == '}') {
                ++p_;
                break;
            }
            if (p_ >= s_.size() || s_[p_] != ',') return fail("Expecting ',' delimiter", p_);
            ++p_;
            skip_ws();
        }
        merge_duplicates(members);
        out = Value(std::move(object));
        return true;
    }

    // A repeated key: the last value wins, in the first key's place.
    static void merge_duplicates(std::vector<Object::Member>& members) {
        const std::size_t n = members.size();
        if (n < 2) return;
        bool duplicates = false;
        // Up to 8 members take at most 28 comparisons and need no allocation; larger objects use a
        // hash set, so the work does not grow with the square of the size.
        if (n <= 8) {
            for (std::size_t a = 1; a < n && !duplicates; ++a)
                for (std::size_t b = 0; b < a; ++b)
                    if (members[a].first == members[b].first) {
                        duplicates = true;
                        break;
                    }
        } else {
            std::unordered_set<std::string_view> seen;
            seen.reserve(n);
            for (const auto& m : members) {
                if (!seen.insert(m.first).second) {
                    duplicates = true;
                    break;
                }
            }
        }
        if (!duplicates) return;
        std::vector<Object::Member> merged;
        std::vector<std::size_t> first_of;  // member holding each merged slot's key
        merged.reserve(n);
        first_of.reserve(n);
        {
            // The map's keys are views into the strings in members, so those strings must not move
            // while it exists; the inner scope ends it before they do.
            std::unordered_map<std::string_view, std::size_t> slot_of;
            slot_of.reserve(n);
            for (std::size_t j = 0; j < n; ++j) {
                // merged.size() is the slot a new key would take. For keys a, b, a with values 1,
                // 2, 3, a gets slot 0 and b slot 1, then the second a finds slot 0 and its value
                // becomes 3, giving a: 3, b: 2.
                const auto [it, inserted] = slot_of.emplace(members[j].first, merged.size());
                if (inserted) {
                    // The value moves now, but the key stays an empty placeholder, because the map
                    // still refers to the original string.
                    merged.emplace_back(std::string(), std::move(members[j].second));
                    first_of.push_back(j);
                } else {
                    merged[it->second].second = std::move(members[j].second);
                }
            }
        }
        // Keys move only now, when nothing looks them up any more.
        for (std::size_t k = 0; k < merged.size(); ++k) merged[k].first = std::move(members[first_of[k]].first);
        members = std::move(merged);
    }
};

}  // namespace

Result<Value> parse(std::string_view bytes) {
    std::size_t skip = 0;
    const Encoding enc = detect(bytes, skip);
    // UTF-8 input is parsed in place and not validated beforehand: ill-formed bytes inside a text
    // are caught by parse_string(), and outside one any non-ASCII byte is an unexpected character.
    // Positions count from after a byte-order mark.
    if (enc == Encoding::utf8 || enc == Encoding::utf8_bom) return Parser(bytes.substr(skip)).run();
    auto decoded = transcode(bytes.substr(skip), enc);
    if (!decoded) return decoded.error();
    // Positions in errors refer to the transcoded text, but since they count code points they hold
    // for the original characters as well.
    return Parser(*decoded).run();
}

}  // namespace local_agent::json
