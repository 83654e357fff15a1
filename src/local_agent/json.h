#pragma once

// The project's own JSON model. The wire must match, byte for byte, what a peer
// built on a common JSON library writes: integers of any size, member order,
// lone surrogate escapes and the exact number forms all survive a round trip.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace local_agent {
class MessageBuffer;
}

namespace local_agent::json {

class Value;
using Array = std::vector<Value>;

// Members keep insertion order. set() on an existing key replaces the value in
// the first key's place, which is also how the reader treats duplicate keys.
class Object {
public:
    using Member = std::pair<std::string, Value>;

    Object() = default;
    Object(std::initializer_list<Member> members);

    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // The member's text; null when it is missing or not a string.
    const std::string* find_text(std::string_view key) const;
    void set(std::string key, Value value);
    bool erase(std::string_view key);

    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;

    // Defined after Value, which must be complete for them.
    std::size_t size() const;
    bool empty() const;
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;
    const std::vector<Member>& members() const { return members_; }

    friend bool operator==(const Object& a, const Object& b);

private:
    friend struct ObjectAccess;  // the reader appends members it has already checked
    std::vector<Member> members_;
};

class Value {
public:
    enum class Kind { null, boolean, integer, real, string, array, object };

    Value();                      // null
    Value(std::nullptr_t);        // NOLINT(google-explicit-constructor)
    Value(bool b);                // NOLINT(google-explicit-constructor)
    Value(int i);                 // NOLINT(google-explicit-constructor)
    Value(long i);                // NOLINT(google-explicit-constructor)
    Value(long long i);           // NOLINT(google-explicit-constructor)
    Value(unsigned i);            // NOLINT(google-explicit-constructor)
    Value(unsigned long i);       // NOLINT(google-explicit-constructor)
    Value(unsigned long long i);  // NOLINT(google-explicit-constructor)
    Value(double d);              // NOLINT(google-explicit-constructor)
    Value(const char* s);         // NOLINT(google-explicit-constructor)
    Value(std::string s);         // NOLINT(google-explicit-constructor)
    Value(std::string_view s);    // NOLINT(google-explicit-constructor)
    Value(Array a);               // NOLINT(google-explicit-constructor)
    Value(Object o);              // NOLINT(google-explicit-constructor)

    // An integer of any size from its decimal digits, an optional leading "-"
    // and no leading zeros ("0", "-12", "99999999999999999999"). Leading
    // zeros and "-0" are normalised ("-0" is 0); anything that is not an
    // optional "-" and at least one digit gives null.
    static Value integer_from_digits(std::string digits);

    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value();

    // Accessors of the wrong kind never crash: as_bool gives false, as_int64
    // empty, integer_digits "", as_double 0.0, the others an empty text,
    // array or object (the non-const ones a scratch container, not part of
    // this value).
    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::null; }
    bool is_bool() const { return kind_ == Kind::boolean; }
    bool is_integer() const { return kind_ == Kind::integer; }
    bool is_real() const { return kind_ == Kind::real; }
    bool is_number() const { return is_integer() || is_real(); }
    bool is_string() const { return kind_ == Kind::string; }
    bool is_array() const { return kind_ == Kind::array; }
    bool is_object() const { return kind_ == Kind::object; }

    bool as_bool() const;
    // The integer if it fits in 64 bits; empty for wider integers and other kinds.
    std::optional<std::int64_t> as_int64() const;
    // Decimal digits of an integer value, any size ("-123").
    std::string integer_digits() const;
    double as_double() const;  // real, or integer converted (nearest double)
    // Text in UTF-8; a lone surrogate from a \uD800-style escape is kept as its
    // three-byte generalised UTF-8 form (WTF-8).
    const std::string& as_string() const;
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;
    Object& as_object();

    // Member lookup on an object; nullptr when this is not an object or the key is absent.
    const Value* get(std::string_view key) const;

    // Same kind and same content. An integer never equals a real (1 and 1.0
    // are written differently), 0.0 and -0.0 differ for the same reason, and
    // NaN equals NaN (a value equals its copy); objects compare in order.
    friend bool operator==(const Value& a, const Value& b);

private:
    Kind kind_ = Kind::null;
    bool bool_ = false;
    std::int64_t int_ = 0;
    double real_ = 0.0;
    std::string text_;  // string, or digits of an integer wider than 64 bits
    std::unique_ptr<Array> array_;
    std::unique_ptr<Object> object_;
};

inline std::size_t Object::size() const {
    return members_.size();
}
inline bool Object::empty() const {
    return members_.empty();
}
inline Object::iterator Object::begin() {
    return members_.begin();
}
inline Object::iterator Object::end() {
    return members_.end();
}
inline Object::const_iterator Object::begin() const {
    return members_.begin();
}
inline Object::const_iterator Object::end() const {
    return members_.end();
}

// Arrays and objects nest at most this deep, in what the reader accepts and in
// what the writers write (deeper values would risk the stack).
inline constexpr int max_depth = 512;

// Reads one JSON value (RFC 8259) with optional white space around it. Bytes
// are UTF-8, or UTF-16/UTF-32 when a byte-order mark or the zero-byte pattern
// of the first four bytes says so (python's json.detect_encoding, which is
// RFC 4627's); a UTF-8 byte-order mark is skipped, as python does for bytes.
// The error (kind decode) carries python's message and position, e.g.
// "Expecting ',' delimiter: line 1 column 7 (char 6)" (char counts code
// points). Decisions:
// - NaN, Infinity and -Infinity are refused (python admits them).
// - A number that overflows a double reads as infinity of its sign (1e400,
//   -1e400), as python reads it; underflow reads as 0.0.
// - Texts: invalid UTF-8 fails ("Invalid UTF-8 byte 0xff"); an encoded lone
//   surrogate, raw or escaped, is kept (WTF-8), like python's surrogatepass;
//   a lead surrogate directly followed by a trail surrogate becomes the one
//   character they encode.
// - Duplicate keys: the last value wins, in the first key's place.
// - Nesting deeper than max_depth fails ("Nesting too deep").
Result<Value> parse(std::string_view bytes);

// Wire forms: members joined by ", ", key and value by ": ", byte for byte
// python's json.dumps(v) (ascii) and json.dumps(v, ensure_ascii=False) (as_is).
// ascii: everything outside space..tilde escaped as \uXXXX (lower-case hex;
// DEL too; above U+FFFF a surrogate pair; a lone surrogate as its own escape).
// as_is: only quote, backslash and controls below U+0020 escaped.
// Fails (kind invalid_value) on a value JSON cannot represent: NaN or infinity
// ("Out of range float values are not JSON compliant: nan") unless non_finite
// is python, which writes them as json.dumps does by default (NaN, Infinity,
// -Infinity: what the peer reads back as the same value), text that is not
// UTF-8 ("Text is not valid UTF-8"), nesting deeper than max_depth. The as-is
// and pretty forms, which go out as UTF-8, also fail on a lone surrogate
// ("Text holds a lone surrogate (U+D800), which UTF-8 cannot encode").
enum class NonFinite { refuse, python };
Result<std::string> write_ascii(const Value& value);
Result<std::string> write_as_is(const Value& value);
Result<std::string> write_ascii(const Value& value, NonFinite non_finite);
Result<std::string> write_as_is(const Value& value, NonFinite non_finite);
// The same forms appended to a message being built for the connection.
Result<void> write_ascii_to(const Value& value, MessageBuffer& out, NonFinite non_finite = NonFinite::refuse);
Result<void> write_as_is_to(const Value& value, MessageBuffer& out, NonFinite non_finite = NonFinite::refuse);
// Appends a text's as-is form without its quotes, for texts handed over in
// pieces. Only for valid UTF-8 without lone surrogates (decoded text): it
// escapes quote, backslash and controls and checks nothing else.
void append_text_body_as_is(std::string_view text, MessageBuffer& out);

// The settings-file form: json.dumps(v, indent=2, ensure_ascii=False), each
// line break written as newline ("\n" or "\r\n"); no break after the end.
Result<std::string> write_pretty(const Value& value, std::string_view newline = "\n");

// A double as python's repr writes it (and so JSON): the shortest digits that
// read back to it, plain when 1e-4 <= |d| < 1e16 ("30.0", "2.5", "0.0001",
// "-0.0"), else "1e+16", "1.5e-05". NaN and infinities give "nan", "inf",
// "-inf" (python's repr; the writers refuse them).
std::string format_double(double d);

// True when the text holds a lone surrogate (cannot be encoded as UTF-8).
bool has_lone_surrogate(std::string_view text);

}  // namespace local_agent::json
