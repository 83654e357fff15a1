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
    void set(std::string key, Value value);
    bool erase(std::string_view key);

    std::size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }
    auto begin() { return members_.begin(); }
    auto end() { return members_.end(); }
    auto begin() const { return members_.begin(); }
    auto end() const { return members_.end(); }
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
    // and no leading zeros ("0", "-12", "99999999999999999999").
    static Value integer_from_digits(std::string digits);

    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value();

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

// Arrays and objects nest at most this deep, in what the reader accepts and in
// what the writers write (deeper values would risk the stack).
inline constexpr int max_depth = 512;

// Reads one JSON value (RFC 8259) with optional white space around it. Bytes
// are UTF-8, or UTF-16/UTF-32 when a byte-order mark or the zero-byte pattern
// of the first four bytes says so. The error (kind decode) carries the reader's
// message and position.
Result<Value> parse(std::string_view bytes);

// Wire forms: members joined by ", ", key and value by ": ".
// ascii: everything outside space..tilde escaped as \uXXXX (lower-case hex).
// as_is: only quote, backslash and controls below U+0020 escaped.
// Fails (kind invalid_value) on a value JSON cannot represent (NaN, infinity).
Result<std::string> write_ascii(const Value& value);
Result<std::string> write_as_is(const Value& value);
// The settings-file form: two-space indent, as-is text, lines joined by newline.
Result<std::string> write_pretty(const Value& value, std::string_view newline = "\n");

// Number forms shared with other writers (command time-outs in messages).
std::string format_double(double d);

// True when the text holds a lone surrogate (cannot be encoded as UTF-8).
bool has_lone_surrogate(std::string_view text);

}  // namespace local_agent::json
