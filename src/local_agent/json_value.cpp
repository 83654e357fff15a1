// The JSON value model: constructors, accessors, objects and equality.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "json.h"
#include "json_internal.h"

namespace local_agent::json {

// ---- Object ----------------------------------------------------------------

Object::Object(std::initializer_list<Member> members) {
    // Members go through set, so a repeated key keeps its first position but takes the last value:
    // {{"a",1},{"b",2},{"a",3}} ends as a=3, b=2.
    members_.reserve(members.size());
    for (const auto& m : members) set(m.first, m.second);
}

// A linear scan in member order. The result points into members_, so adding or erasing a member
// can leave it dangling.
const Value* Object::find(std::string_view key) const {
    for (const auto& m : members_)
        if (m.first == key) return &m.second;
    return nullptr;
}

// Null stands for both a missing key and a member that is not a string; a caller that must tell
// them apart needs find.
const std::string* Object::find_text(std::string_view key) const {
    const Value* value = find(key);
    return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

Value* Object::find(std::string_view key) {
    for (auto& m : members_)
        if (m.first == key) return &m.second;
    return nullptr;
}

void Object::set(std::string key, Value value) {
    // Replacing in place keeps the member's position, which matters because both the writer and
    // equality follow member order.
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    members_.emplace_back(std::move(key), std::move(value));
}

bool Object::erase(std::string_view key) {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (it->first == key) {
            // The erase invalidates the iterator, so the loop must end here; set keeps one member
            // per key, so there is no second match to look for.
            members_.erase(it);
            return true;
        }
    }
    return false;
}

bool operator==(const Object& a, const Object& b) {
    // Order counts: {"a":1,"b":2} and {"b":2,"a":1} compare unequal.
    return a.members_ == b.members_;
}

// ---- Value -----------------------------------------------------------------

Value::Value() = default;
Value::Value(std::nullptr_t) {}
Value::Value(bool b) : kind_(Kind::boolean), bool_(b) {}
Value::Value(int i) : kind_(Kind::integer), int_(i) {}
Value::Value(long i) : kind_(Kind::integer), int_(i) {}
Value::Value(long long i) : kind_(Kind::integer), int_(i) {}
Value::Value(unsigned i) : kind_(Kind::integer), int_(i) {}
Value::Value(unsigned long i) : Value(static_cast<unsigned long long>(i)) {}
Value::Value(unsigned long long i) : kind_(Kind::integer) {
    if (i <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
        int_ = static_cast<std::int64_t>(i);
    } else {
        // Non-empty text_ on an integer marks a number too big for int_: 9223372036854775807 still
        // goes to int_, 9223372036854775808 is kept as digits. The integer accessors test text_ to
        // tell which field holds the number.
        text_ = std::to_string(i);
    }
}
Value::Value(double d) : kind_(Kind::real), real_(d) {}
// A null pointer becomes an empty string, since building a std::string from null is undefined.
Value::Value(const char* s) : kind_(Kind::string), text_(s != nullptr ? s : "") {}
Value::Value(std::string s) : kind_(Kind::string), text_(std::move(s)) {}
Value::Value(std::string_view s) : kind_(Kind::string), text_(s) {}
// Kind::array goes with a non-null array_, as Kind::object does with object_; the accessors
// dereference on the strength of kind_ alone.
Value::Value(Array a) : kind_(Kind::array), array_(std::make_unique<Array>(std::move(a))) {}
Value::Value(Object o) : kind_(Kind::object), object_(std::make_unique<Object>(std::move(o))) {}

Value Value::integer_from_digits(std::string digits) {
    // Accepts an optional "-" and decimal digits; leading zeros and "-0" are
    // normalised so equal integers always compare equal. Anything else is null.
    std::size_t pos = 0;
    const bool negative = !digits.empty() && digits[0] == '-';
    if (negative) pos = 1;
    // Catches empty input and a lone "-", which have no digits.
    if (pos >= digits.size()) return Value();
    for (std::size_t i = pos; i < digits.size(); ++i)
        if (digits[i] < '0' || digits[i] > '9') return Value();
    // Stops before the last digit so that zero keeps one: "000" becomes "0". The erase starts
    // after the sign, so "-007" becomes "-7".
    std::size_t first = pos;
    while (first + 1 < digits.size() && digits[first] == '0') ++first;
    if (first > pos) digits.erase(pos, first - pos);
    if (digits == "-0") digits = "0";

    Value v;
    v.kind_ = Kind::integer;
    std::int64_t small = 0;
    const auto* begin = digits.data();
    const auto* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(begin, end, small);
    // Parsing fails when the number is outside the 64-bit range, and the digits then go to text_.
    // This is the same split as in the unsigned long long constructor, so a number has one
    // representation however it was built, as equality needs.
    if (ec == std::errc() && ptr == end) {
        v.int_ = small;
    } else {
        v.text_ = std::move(digits);
    }
    return v;
}

// A deep copy: children are cloned recursively, so the two values share no nodes.
Value::Value(const Value& other)
    : kind_(other.kind_),
      bool_(other.bool_),
      int_(other.int_),
      real_(other.real_),
      text_(other.text_),
      array_(other.array_ ? std::make_unique<Array>(*other.array_) : nullptr),
      object_(other.object_ ? std::make_unique<Object>(*other.object_) : nullptr) {}

Value::Value(Value&& other) noexcept
    : kind_(other.kind_),
      bool_(other.bool_),
      int_(other.int_),
      real_(other.real_),
      text_(std::move(other.text_)),
      array_(std::move(other.array_)),
      object_(std::move(other.object_)) {
    // The child pointers of other are null now, so its kind must change too, or its accessors
    // would dereference null.
    other.kind_ = Kind::null;
}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        // The copy is complete before anything here changes, so a failed allocation leaves this
        // value as it was, and other may be one of its own children.
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // Keep the old children alive until the move is done: other may be
        // one of them (v = std::move(v.as_array()[0])).
        auto old_array = std::move(array_);
        auto old_object = std::move(object_);
        kind_ = other.kind_;
        bool_ = other.bool_;
        int_ = other.int_;
        real_ = other.real_;
        text_ = std::move(other.text_);
        array_ = std::move(other.array_);
        object_ = std::move(other.object_);
        other.kind_ = Kind::null;
    }
    return *this;
}

Value::~Value() = default;

bool Value::as_bool() const {
    return kind_ == Kind::boolean && bool_;
}

std::optional<std::int64_t> Value::as_int64() const {
    // An integer held as digits gives nullopt too; integer_digits covers both ranges.
    if (kind_ != Kind::integer || !text_.empty()) return std::nullopt;
    return int_;
}

std::string Value::integer_digits() const {
    if (kind_ != Kind::integer) return {};
    if (!text_.empty()) return text_;
    return std::to_string(int_);
}

double Value::as_double() const {
    if (kind_ == Kind::real) return real_;
    if (kind_ != Kind::integer) return 0.0;
    // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
    if (text_.empty()) return static_cast<double>(int_);
    // strtod rounds correctly to nearest; huge values become infinity.
    return std::strtod(text_.c_str(), nullptr);
}

namespace {
// The const accessors return references, so their fallback for a wrong kind must outlive the call.
const std::string& empty_string() {
    static const std::string s;
    return s;
}
const Array& empty_array() {
    static const Array a;
    return a;
}
const Object& empty_object() {
    static const Object o;
    return o;
}
}  // namespace

const std::string& Value::as_string() const {
    return kind_ == Kind::string ? text_ : empty_string();
}

const Array& Value::as_array() const {
    return kind_ == Kind::array ? *array_ : empty_array();
}

Array& Value::as_array() {
    if (kind_ != Kind::array) {
        // Misuse: hand out a per-thread scratch array, emptied on each call,
        // instead of crashing. The value itself is left alone.
        thread_local Array scratch;
        // Wrong-kind calls on one thread share this array, so a reference from an earlier call
        // sees its contents vanish here.
        scratch.clear();
        return scratch;
    }
    return *array_;
}

const Object& Value::as_object() const {
    return kind_ == Kind::object ? *object_ : empty_object();
}

Object& Value::as_object() {
    if (kind_ != Kind::object) {
        thread_local Object scratch;
        scratch = Object();
        return scratch;
    }
    return *object_;
}

const Value* Value::get(std::string_view key) const {
    // A member whose value is JSON null still gives a non-null pointer; nullptr means no such key,
    // or not an object.
    if (kind_ != Kind::object) return nullptr;
    return object_->find(key);
}

bool operator==(const Value& a, const Value& b) {
    // Kinds are never converted: integer 1 and real 1.0 differ.
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Value::Kind::null:
            return true;
        case Value::Kind::boolean:
            return a.bool_ == b.bool_;
        case Value::Kind::integer:
            // Both fields are needed: text_ tells big integers apart, int_ the small ones, whose
            // text_ is empty.
            return a.int_ == b.int_ && a.text_ == b.text_;
        case Value::Kind::real:
            // Same number and same sign (0.0 and -0.0 differ: they are written
            // differently); NaN equals NaN so a value equals its own copy.
            if (std::isnan(a.real_) || std::isnan(b.real_)) return std::isnan(a.real_) && std::isnan(b.real_);
            return a.real_ == b.real_ && std::signbit(a.real_) == std::signbit(b.real_);
        case Value::Kind::string:
            return a.text_ == b.text_;
        case Value::Kind::array:
            return *a.array_ == *b.array_;
        case Value::Kind::object:
            return *a.object_ == *b.object_;
    }
    return false;
}

}  // namespace local_agent::json
