// The JSON writers: ASCII-only, as-is and pretty forms, and the number forms.
// Each form equals python's json.dumps byte for byte:
//   ascii  = json.dumps(v)
//   as_is  = json.dumps(v, ensure_ascii=False)
//   pretty = json.dumps(v, indent=2, ensure_ascii=False), "\n" replaced by the
//            newline argument.
// The as-is and pretty forms go out as UTF-8, which cannot carry a lone
// surrogate: they fail (invalid_value) on one, where the ASCII form writes it
// as its \udXXX escape. Text that is not even WTF-8 fails in every form.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json.h"
#include "json_internal.h"
#include "message_buffer.h"
#include "text.h"

namespace local_agent::json {
namespace {

// as_is and pretty treat string bytes alike and differ in separators and line breaks; ascii
// differs from as_is in how strings are escaped.
enum class Form { ascii, as_is, pretty };

constexpr char HEX[] = "0123456789abcdef";

// 0: copied as is; 1: needs attention (escape, or a non-ASCII sequence).
constexpr std::array<unsigned char, 256> make_table(bool ascii) {
    std::array<unsigned char, 256> t{};
    for (int b = 0; b < 256; ++b) {
        const bool special = b < 0x20 || b == '"' || b == '\\' || b >= 0x80 || (ascii && b == 0x7F);
        t[static_cast<std::size_t>(b)] = special ? 1 : 0;
    }
    return t;
}
constexpr auto ASCII_TABLE = make_table(true);
constexpr auto AS_IS_TABLE = make_table(false);

template <typename Out>
void append_u_escape(Out& out, unsigned unit) {
    const char buf[6] = {'\\',           'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF],
                         HEX[unit & 0xF]};
    out.append(buf, 6);
}

// The index of the first quote, backslash or control at or after i, or n.
std::size_t next_special(const char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    const __m128i controls = _mm_set1_epi8(0x1F);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // Takes whole 16-byte blocks, so no load reads past n. The byte loop below finishes the tail,
    // and does all the work where SSE2 is absent.
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        // The unsigned minimum of a byte and 0x1F equals the byte exactly when it is at most 0x1F.
        // A signed compare would see bytes from 0x80 up as negative and take them for controls.
        const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, controls), v),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first
        // hit: mask 0x28 gives i + 3.
        if (const int mask = _mm_movemask_epi8(hit); mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    while (i < n && static_cast<unsigned char>(s[i]) >= 0x20 && s[i] != '"' && s[i] != '\\') ++i;
    return i;
}

// The escape of a quote, backslash or control (DEL in the ASCII form).
template <typename Out>
void escape_ascii(unsigned char b, Out& out) {
    switch (b) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        default:
            append_u_escape(out, b);
            break;
    }
}

// A size guess for reserve, so it need not be exact: escapes are not counted and scalars other
// than strings get a flat 8.
std::size_t estimate(const Value& v, int depth) {
    // Without this stop, a deeply nested value could exhaust the stack here, before the writer
    // reaches its own depth check.
    if (depth > max_depth) return 0;
    switch (v.kind()) {
        case Value::Kind::string:
            return v.as_string().size() + 2;
        case Value::Kind::array: {
            std::size_t n = 2;
            for (const auto& e : v.as_array()) n += estimate(e, depth + 1) + 2;
            return n;
        }
        case Value::Kind::object: {
            std::size_t n = 2;
            // The 6 covers the key's two quotes, the ": " and the ", ".
            for (const auto& [k, e] : v.as_object()) n += k.size() + 6 + estimate(e, depth + 1);
            return n;
        }
        default:
            return 8;
    }
}

// Writes into a std::string or a MessageBuffer (the connection's frame).
template <typename Out>
class Writer {
public:
    Writer(Form form, std::string_view newline, Out& out, NonFinite non_finite = NonFinite::refuse)
        : form_(form), newline_(newline), non_finite_(non_finite), out_(out) {}

    // Writes the whole value after whatever out_ already holds. On failure the part written so far
    // stays in out_, so the caller must discard it.
    Result<void> run(const Value& v) {
        std::size_t size = estimate(v, 0);
        // A rough allowance of a quarter more for the line breaks and indents.
        if (form_ == Form::pretty) size += size / 4;
        out_.reserve(out_.size() + size + 16);
        if (!value(v, 0)) return error_;
        return {};
    }

private:
    Form form_;
    // A view, as out_ is a reference: both the newline text and the output must outlive the
    // writer.
    std::string_view newline_;
    NonFinite non_finite_;
    Out& out_;
    Error error_;

    // Returns false so that a caller can record the error and stop in one statement; each level
    // then passes the false up to run, which returns error_.
    bool fail(std::string message) {
        error_ = make_error(ErrorKind::invalid_value, std::move(message));
        return false;
    }

    void line_break(int level) {
        out_.append(newline_);
        out_.append(static_cast<std::size_t>(level) * 2, ' ');
    }

    // depth counts the containers around v. Containers are entered with depth + 1, so the
    // outermost one is at depth 1 and max_depth nested levels are accepted.
    bool value(const Value& v, int depth) {
        switch (v.kind()) {
            case Value::Kind::null:
                out_.append("null");
                return true;
            case Value::Kind::boolean:
                out_.append(v.as_bool() ? "true" : "false");
                return true;
            case Value::Kind::integer: {
                if (const auto small = v.as_int64()) {
                    // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so
                    // to_chars cannot run out of room.
                    char buf[24];
                    const auto r = std::to_chars(buf, buf + sizeof buf, *small);
                    out_.append(buf, r.ptr);
                } else {
                    out_.append(v.integer_digits());
                }
                return true;
            }
            case Value::Kind::real: {
                const double d = v.as_double();
                if (!std::isfinite(d)) {
                    // JSON has no form for NaN or the infinities. Any setting but refuse writes
                    // the names python uses, which strict JSON parsers reject.
                    if (non_finite_ == NonFinite::refuse)
                        return fail("Out of range float values are not JSON compliant: " + format_double(d));
                    out_.append(std::isnan(d) ? "NaN" : d < 0 ? "-Infinity" : "Infinity");
                    return true;
                }
                out_.append(format_double(d));
                return true;
            }
            case Value::Kind::string:
                return string(v.as_string());
            case Value::Kind::array:
                return array(v.as_array(), depth + 1);
            case Value::Kind::object:
                return object(v.as_object(), depth + 1);
        }
        return true;
    }

    // Before an array element or object member: the comma, and in the pretty
    // form the line break and indent.
    void separator(bool first, int depth) {
        if (form_ == Form::pretty) {
            // No space follows the comma here, since a line break comes next; the one-line forms
            // use ", ". The first item gets no comma but still needs its line break.
            if (!first) out_.push_back(',');
            line_break(depth);
        } else if (!first) {
            out_.append(", ");
        }
    }

    bool array(const Array& items, int depth) {
        if (depth > max_depth) return fail("Nesting too deep");
        // Decided before any line break, so an empty array stays "[]" in the pretty form as well.
        if (items.empty()) {
            out_.append("[]");
            return true;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& e : items) {
            separator(first, depth);
            first = false;
            if (!value(e, depth)) return false;
        }
        // The closing bracket lines up with the line that opened it, one level out from the items.
        if (form_ == Form::pretty) line_break(depth - 1);
        out_.push_back(']');
        return true;
    }

    bool object(const Object& members, int depth) {
        if (depth > max_depth) return fail("Nesting too deep");
        if (members.empty()) {
            out_.append("{}");
            return true;
        }
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, e] : members) {
            separator(first, depth);
            first = false;
            // Keys take the same path as string values, so a key with bad UTF-8 or, outside the
            // ASCII form, a lone surrogate fails the whole write.
            if (!string(key)) return false;
            out_.append(": ");
            if (!value(e, depth)) return false;
        }
        if (form_ == Form::pretty) line_break(depth - 1);
        out_.push_back('}');
        return true;
    }

    bool string(std::string_view s) {
        const bool ascii = form_ == Form::ascii;
        const auto& table = ascii ? ASCII_TABLE : AS_IS_TABLE;
        out_.push_back('"');
        std::size_t i = 0;
        const std::size_t n = s.size();
        // Each round copies a run of plain bytes, then deals with the one byte or multi-byte
        // sequence that stopped it.
        while (i < n) {
            // Fast path: a run of bytes that need nothing.
            std::size_t run = i;
            while (run < n && table[static_cast<unsigned char>(s[run])] == 0) ++run;
            if (run > i) {
                out_.append(s.data() + i, run - i);
                i = run;
                if (i >= n) break;
            }
            const auto b = static_cast<unsigned char>(s[i]);
            // Below 0x80 the table marks just what escape_ascii handles; the rest must be decoded
            // as a sequence.
            if (b < 0x80) {
                escape_ascii(b, out_);
                ++i;
                continue;
            }
            bool surrogate = false;
            const std::size_t len = utf8_sequence(s, i, surrogate);
            // Must come before len is used: a zero length would leave i where it is and loop
            // forever.
            if (len == 0) return fail("Text is not valid UTF-8");
            if (!ascii) {
                if (surrogate) {
                    std::size_t pos = i;
                    const char32_t cp = text::next_code_point(s, pos);
                    char buf[48];
                    std::snprintf(buf, sizeof buf, "Text holds a lone surrogate (U+%04X)", static_cast<unsigned>(cp));
                    return fail(std::string(buf) + ", which UTF-8 cannot encode");
                }
                out_.append(s.data() + i, len);
            } else {
                // Decoding moves a copy of the index; i itself advances by len below, in both
                // branches.
                std::size_t pos = i;
                const char32_t cp = text::next_code_point(s, pos);
                if (cp >= 0x10000) {
                    const char32_t v = cp - 0x10000;
                    append_u_escape(out_, static_cast<unsigned>(0xD800 + (v >> 10)));
                    append_u_escape(out_, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
                } else {
                    // A lone surrogate also ends up here and is written as its own escape, so the
                    // ASCII form does not fail on it.
                    append_u_escape(out_, static_cast<unsigned>(cp));
                }
            }
            i += len;
        }
        out_.push_back('"');
        return true;
    }
};

Result<std::string> write_text(Form form, const Value& value, std::string_view newline = "",
                               NonFinite non_finite = NonFinite::refuse) {
    std::string out;
    Result<void> written = Writer<std::string>(form, newline, out, non_finite).run(value);
    // The partial text in out is dropped, so callers get either the complete text or the error.
    if (!written) return written.error();
    return out;
}

}  // namespace

Result<std::string> write_ascii(const Value& value) {
    return write_text(Form::ascii, value);
}

Result<std::string> write_as_is(const Value& value) {
    return write_text(Form::as_is, value);
}

Result<std::string> write_ascii(const Value& value, NonFinite non_finite) {
    return write_text(Form::ascii, value, "", non_finite);
}

Result<std::string> write_as_is(const Value& value, NonFinite non_finite) {
    return write_text(Form::as_is, value, "", non_finite);
}

// There is no NonFinite parameter here, so NaN and the infinities make this form fail.
Result<std::string> write_pretty(const Value& value, std::string_view newline) {
    return write_text(Form::pretty, value, newline);
}

// Appends straight to the buffer, with no string in between. Nothing is rolled back on an error,
// so out may then end in an unfinished value.
Result<void> write_ascii_to(const Value& value, MessageBuffer& out, NonFinite non_finite) {
    return Writer<MessageBuffer>(Form::ascii, "", out, non_finite).run(value);
}

Result<void> write_as_is_to(const Value& value, MessageBuffer& out, NonFinite non_finite) {
    return Writer<MessageBuffer>(Form::as_is, "", out, non_finite).run(value);
}

// Writes the inside of a string without its quotes, so text can be added piece by piece between
// quotes the caller writes. Unlike Writer::string it checks nothing and cannot report an error, so
// valid UTF-8 is a precondition.
void append_text_body_as_is(std::string_view text, MessageBuffer& out) {
    // Most bytes need nothing: copy runs, escape the rest one by one. Bytes
    // from 0x80 up are copied as they are: the text is valid UTF-8.
    const char* const begin = text.data();
    const std::size_t n = text.size();
    std::size_t from = 0;
    while (from < n) {
        const std::size_t special = next_special(begin, from, n);
        // The run is empty when two special bytes are adjacent.
        out.append(begin + from, begin + special);
        if (special == n) break;
        escape_ascii(static_cast<unsigned char>(begin[special]), out);
        from = special + 1;
    }
}

// Gives the same text as python's repr of a float. The digits and exponent are taken from
// to_chars, then laid out again by python's rules, which differ on when to use an exponent.
std::string format_double(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // Shortest round-trip digits, in scientific form: "-1.2345e+17".
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::size_t i = 0;
    const bool negative = sci[0] == '-';
    if (negative) ++i;
    std::string digits;
    // Drops the point and stops at the "e": "1.2345e+17" leaves digits "12345", with i at the
    // exponent mark.
    for (; i < sci.size() && sci[i] != 'e'; ++i)
        if (sci[i] != '.') digits.push_back(sci[i]);
    int exponent = 0;
    {
        std::size_t k = i + 1;
        // from_chars accepts a minus sign but not a plus, so the plus must be skipped or the
        // exponent would stay 0.
        if (k < sci.size() && sci[k] == '+') ++k;
        std::from_chars(sci.data() + k, sci.data() + sci.size(), exponent);
    }
    const int ndigits = static_cast<int>(digits.size());
    const int decpt = exponent + 1;  // value = 0.digits * 10^decpt
    std::string out;
    if (negative) out.push_back('-');
    // Plain notation covers 0.0001 (decpt -3) up to below 1e16 (decpt 16 at most). Just outside,
    // 0.00001 becomes 1e-05 and 10000000000000000 becomes 1e+16.
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out.append("0.");
            out.append(static_cast<std::size_t>(-decpt), '0');
            out.append(digits);
        } else if (decpt >= ndigits) {
            // Pads with zeros up to the point: digits "12" with decpt 4 give "1200.0". The ".0"
            // keeps the number a real when it is read back.
            out.append(digits);
            out.append(static_cast<std::size_t>(decpt - ndigits), '0');
            out.append(".0");
        } else {
            // The point falls inside the digits: "125" with decpt 2 gives "12.5".
            out.append(digits, 0, static_cast<std::size_t>(decpt));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(decpt));
        }
        return out;
    }
    out.push_back(digits[0]);
    // A single digit gets no point: 1e+16, not 1.e+16.
    if (ndigits > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits, as in 1.5e-07.
    if (magnitude < 10) out.push_back('0');
    out.append(std::to_string(magnitude));
    return out;
}

bool has_lone_surrogate(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // In UTF-8, 0xED can only be a lead byte, so in well-formed text a hit is the start of a
        // sequence and memchr can skip everything between hits.
        const void* hit = std::memchr(text.data() + i, 0xED, text.size() - i);
        if (hit == nullptr) return false;
        i = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        // After 0xED, a second byte below 0xA0 encodes U+D000 to U+D7FF, which are ordinary
        // characters; from 0xA0 up it is a surrogate. ED 9F BF is U+D7FF, ED A0 80 is U+D800.
        if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0xA0) return true;
        ++i;
    }
    return false;
}

}  // namespace local_agent::json
