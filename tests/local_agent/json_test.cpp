// Tables of cases for the JSON module: value model, reader (valid, invalid,
// encodings, numbers, escapes, duplicate keys), writers and number forms.
// Expected reader messages are python's json module's own (checked by hand
// against python 3.11; json_python_test.cpp compares with python live).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "local_agent/json.h"
#include "local_agent/message_buffer.h"

using local_agent::ErrorKind;
using namespace local_agent::json;
using namespace std::string_literals;

namespace {

// Returns a marker text on failure, so the caller's comparison fails readably and the missing
// result is not dereferenced. EXPECT is used because ASSERT cannot stand in a function that
// returns a value.
std::string ascii(const Value& v) {
    auto r = write_ascii(v);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : std::string("<error>");
}

Value parsed(std::string_view text) {
    auto r = parse(text);
    EXPECT_TRUE(r.ok()) << "input: " << text << " error: " << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : Value("<error>");
}

// ---- Value model --------------------------------------------------------------

TEST(JsonValue, kinds_and_accessors) {
    EXPECT_TRUE(Value().is_null());
    EXPECT_TRUE(Value(nullptr).is_null());
    EXPECT_TRUE(Value(true).as_bool());
    EXPECT_EQ(*Value(-5).as_int64(), -5);
    // as_int64 gives an optional result, and the star takes the number out. An unsigned source
    // such as 7u gives the same integer as a signed one.
    EXPECT_EQ(*Value(7u).as_int64(), 7);
    EXPECT_EQ(*Value(std::numeric_limits<long long>::min()).as_int64(), std::numeric_limits<long long>::min());
    EXPECT_TRUE(Value(2.5).is_real());
    EXPECT_EQ(Value(2.5).as_double(), 2.5);
    // as_double accepts integers too and converts them.
    EXPECT_EQ(Value(3).as_double(), 3.0);
    EXPECT_EQ(Value("abc").as_string(), "abc");
    EXPECT_EQ(Value(std::string_view("x")).as_string(), "x");
    EXPECT_TRUE(Value(Array{}).is_array());
    EXPECT_TRUE(Value(Object{}).is_object());
    // Wrong-kind access never crashes.
    EXPECT_EQ(Value(1).as_string(), "");
    // A wrong kind gives an empty container, so code can loop over as_array() or as_object()
    // without first asking for the kind.
    EXPECT_TRUE(Value("x").as_array().empty());
    EXPECT_TRUE(Value("x").as_object().empty());
    EXPECT_EQ(Value("x").get("a"), nullptr);
    // Nothing is converted between kinds: the text "1" is not an integer, and neither is the real
    // 1.0 although it is a whole number.
    EXPECT_FALSE(Value("1").as_int64());
    EXPECT_FALSE(Value(1.0).as_int64());
    EXPECT_EQ(Value(1.5).integer_digits(), "");
}

TEST(JsonValue, integers_of_any_size) {
    const Value u64max(18446744073709551615ull);
    EXPECT_TRUE(u64max.is_integer());
    // 2^64 - 1 is still an integer but is too large for a signed 64-bit result, so as_int64 comes
    // back empty instead of wrapping round to -1.
    EXPECT_FALSE(u64max.as_int64());
    EXPECT_EQ(u64max.integer_digits(), "18446744073709551615");
    EXPECT_EQ(u64max, Value::integer_from_digits("18446744073709551615"));
    // Doubles just below 2^64 are 2048 apart, so 2^64 - 1 rounds up to 2^64, one more than the
    // digits say.
    EXPECT_EQ(u64max.as_double(), 18446744073709551616.0);

    // These lines stand in pairs on the two sides of each end of the signed range: the last value
    // that fits, then the first that does not.
    EXPECT_EQ(*Value::integer_from_digits("9223372036854775807").as_int64(), std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(Value::integer_from_digits("9223372036854775808").as_int64());
    EXPECT_EQ(*Value::integer_from_digits("-9223372036854775808").as_int64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(Value::integer_from_digits("-9223372036854775809").as_int64());
    // A number outside the 64-bit range keeps its exact digits, sign included.
    EXPECT_EQ(Value::integer_from_digits("-9223372036854775809").integer_digits(), "-9223372036854775809");

    // Normalised: leading zeros and "-0".
    EXPECT_EQ(Value::integer_from_digits("-0"), Value(0));
    EXPECT_EQ(Value::integer_from_digits("007"), Value(7));
    // Zeros are stripped from numbers too large for 64 bits as well. Otherwise two spellings of
    // one number would compare unequal.
    EXPECT_EQ(Value::integer_from_digits("-000099999999999999999999").integer_digits(), "-99999999999999999999");
    // Malformed digits give null.
    EXPECT_TRUE(Value::integer_from_digits("").is_null());
    // The text must be an optional minus followed by at least one digit and nothing else. A sign
    // alone, a fraction and a leading plus are all refused.
    EXPECT_TRUE(Value::integer_from_digits("-").is_null());
    EXPECT_TRUE(Value::integer_from_digits("1.5").is_null());
    EXPECT_TRUE(Value::integer_from_digits("+1").is_null());

    // 10^400 lies beyond the largest double, about 1.8 * 10^308, and converts to infinity.
    EXPECT_EQ(Value::integer_from_digits("1" + std::string(400, '0')).as_double(),
              std::numeric_limits<double>::infinity());
    // These digits are the exact value of the double 1e30, so the conversion must hit it without
    // any rounding error.
    EXPECT_EQ(Value::integer_from_digits("1000000000000000019884624838656").as_double(), 1e30);
}

TEST(JsonValue, equality) {
    // The C++ type a number was built from does not matter, int or long long, as long as the value
    // is an integer.
    EXPECT_EQ(Value(1), Value(1LL));
    EXPECT_NE(Value(1), Value(1.0));  // kinds differ, as their texts do
    // Unlike the == of doubles, this comparison tells the two zeros apart and, on the next line,
    // takes NaN as equal to itself. A round trip can therefore be checked with one comparison,
    // even for these values.
    EXPECT_NE(Value(0.0), Value(-0.0));
    EXPECT_EQ(Value(std::nan("")), Value(std::nan("")));
    EXPECT_NE(Value("a"), Value("b"));
    EXPECT_NE(Value(Array{1, 2}), Value(Array{2, 1}));
    EXPECT_NE((Value(Object{{"a", 1}, {"b", 2}})), (Value(Object{{"b", 2}, {"a", 1}})));  // order counts
    EXPECT_EQ(Value(nullptr), Value());
}

TEST(JsonObject, keeps_order_and_replaces_in_place) {
    // The repeated "b" gives two members, not three: it stays in the first place and takes the
    // later value 3.
    Object o{{"b", 1}, {"a", 2}, {"b", 3}};
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o.members()[0].first, "b");
    EXPECT_EQ(o.members()[0].second, Value(3));
    o.set("c", "x");
    o.set("a", true);
    // set() on the existing "a" keeps its place, here even with a value of another kind, while the
    // new "c" goes to the end.
    EXPECT_EQ(ascii(Value(o)), R"({"b": 3, "a": true, "c": "x"})");
    EXPECT_TRUE(o.contains("a"));
    EXPECT_TRUE(o.erase("a"));
    // The second call finds nothing and reports false, so erase tells whether a member was really
    // removed.
    EXPECT_FALSE(o.erase("a"));
    EXPECT_EQ(o.find("a"), nullptr);
    // find returns a pointer into the object, null when the key is absent. It must be checked
    // before the next statement writes through it.
    ASSERT_NE(o.find("c"), nullptr);
    *o.find("c") = 5;
    EXPECT_EQ(ascii(Value(o)), R"({"b": 3, "c": 5})");
}

TEST(JsonValue, copies_are_deep_and_moves_are_safe) {
    Value a(Object{{"list", Array{1, "two", Object{{"x", nullptr}}}}});
    Value b = a;
    // The change goes through two levels of b, so storage shared at either level would show up in
    // a, whose list must still have three items.
    b.as_object().find("list")->as_array().push_back(4);
    EXPECT_EQ(a.get("list")->as_array().size(), 3u);
    EXPECT_EQ(b.get("list")->as_array().size(), 4u);
    b = a;
    EXPECT_EQ(a, b);
    Value nested(Array{Value(Array{Value("inner")})});
    // The source lives inside the destination. The assignment has to take the child's content
    // before it releases the old array, or it would read freed memory.
    nested = std::move(nested.as_array()[0]);  // a child moved into its parent
    EXPECT_EQ(ascii(nested), R"(["inner"])");
    Value c = std::move(a);
    // A moved-from value is null and not merely unspecified, so code may go on using it as an
    // empty value.
    EXPECT_TRUE(a.is_null());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c, b);
}

// ---- Reader: valid input ----------------------------------------------------

struct ReadCase {
    // The name becomes part of the gtest test name, so it must be unique in its table and hold
    // just letters, digits and underscores. The input is a std::string so that it can carry any
    // byte.
    const char* name;
    std::string in;
    Value expected;
};

class ReadValid : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadValid, gives_the_value) {
    const auto r = parse(GetParam().in);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, GetParam().expected) << ascii(*r);
}

// These are surrogates written as if they were ordinary three-byte characters, the way the value
// model stores a lone one. Strict UTF-8 does not allow such bytes.
const std::string LONE_D800 = "\xED\xA0\x80";
// D83D and DE00 are the two halves of the emoji below: 0x10000 + (0x3D << 10) + 0x200 is 0x1F600.
// The cases use them apart, reversed and joined.
const std::string LONE_D83D = "\xED\xA0\xBD";
const std::string LONE_DE00 = "\xED\xB8\x80";
const std::string EMOJI = "\xF0\x9F\x98\x80";  // U+1F600
const std::string ZHONG = "\xE4\xB8\xAD";      // U+4E2D

// A fraction or an exponent makes a number real, so 1E2 is 100.0 and not 100, and "-0" becomes the
// integer 0 while "-0.0" keeps its sign. Underflow gives a zero of the right sign. A lead
// surrogate followed by a trail joins into one character whether the halves are raw bytes, escapes
// or one of each; in any other order they stay separate. One byte order mark at the start is
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadValid,
    ::testing::Values(
        ReadCase{"null", "null", Value()}, ReadCase{"true", "true", Value(true)},
        ReadCase{"false", " \t\r\nfalse \n", Value(false)}, ReadCase{"zero", "0", Value(0)},
        ReadCase{"minus_zero_int", "-0", Value(0)}, ReadCase{"negative", "-12", Value(-12)},
        ReadCase{"real", "1.5", Value(1.5)}, ReadCase{"exp_is_real", "1E2", Value(100.0)},
        ReadCase{"exp_signed", "1.5e+3", Value(1500.0)}, ReadCase{"exp_negative", "25e-1", Value(2.5)},
        ReadCase{"minus_zero_real", "-0.0", Value(-0.0)}, ReadCase{"real_zero", "0.0", Value(0.0)},
        ReadCase{"underflow", "1e-400", Value(0.0)}, ReadCase{"underflow_negative", "-1e-400", Value(-0.0)},
        // Overflow reads as python reads it: infinity of the sign.
        ReadCase{"overflow", "1e400", Value(std::numeric_limits<double>::infinity())},
        ReadCase{"overflow_negative", "-1E+400", Value(-std::numeric_limits<double>::infinity())},
        ReadCase{"overflow_long",
                 "-1797693134862315907729305190789024733617976978942306572734300811577326758055009631"
                 "32708477322407536021120113879871393357658789768814416622492847430639474124377767893"
                 "42486548527630221960124609411945308295208500576883815068234246288147391311054082723"
                 "7163350510684586298239947245938479716304835356329624224137216.0",
                 Value(-std::numeric_limits<double>::infinity())},
        ReadCase{"subnormal", "5e-324", Value(5e-324)},
        ReadCase{"max_double", "1.7976931348623157e308", Value(1.7976931348623157e308)},
        ReadCase{"int64_max", "9223372036854775807", Value(9223372036854775807LL)},
        ReadCase{"int64_min", "-9223372036854775808", Value(std::numeric_limits<long long>::min())},
        ReadCase{"beyond_int64", "9223372036854775808", Value::integer_from_digits("9223372036854775808")},
        ReadCase{"big", "99999999999999999999", Value::integer_from_digits("99999999999999999999")},
        ReadCase{"big_negative", "-123456789012345678901234567890",
                 Value::integer_from_digits("-123456789012345678901234567890")},
        ReadCase{"string", R"("abc")", Value("abc")}, ReadCase{"empty_string", R"("")", Value("")},
        ReadCase{"short_escapes", R"("\"\\\/\b\f\n\r\t")", Value("\"\\/\b\f\n\r\t")},
        ReadCase{"u_escape", R"("\u00e9\u4E2D")", Value("\xC3\xA9" + ZHONG)},
        ReadCase{"u_nul", R"("a\u0000b")", Value("a\0b"s)}, ReadCase{"pair_escape", R"("\ud83d\ude00")", Value(EMOJI)},
        ReadCase{"pair_escape_upper", R"("\uD83D\uDE00")", Value(EMOJI)},
        ReadCase{"lone_lead", R"("\ud800")", Value(LONE_D800)},
        ReadCase{"lone_lead_then_text", R"("\uD83Dx")", Value(LONE_D83D + "x")},
        ReadCase{"reversed_pair", R"("\ude00\ud83d")", Value(LONE_DE00 + LONE_D83D)},
        ReadCase{"lead_then_plain_escape", R"("\ud83d\u0041")", Value(LONE_D83D + "A")},
        ReadCase{"raw_utf8", "\"" + ZHONG + EMOJI + "\"", Value(ZHONG + EMOJI)},
        ReadCase{"raw_lone_surrogate", "\"" + LONE_D800 + "\"", Value(LONE_D800)},
        ReadCase{"raw_surrogate_pair_joins", "\"" + LONE_D83D + LONE_DE00 + "\"", Value(EMOJI)},
        ReadCase{"escape_lead_raw_trail_joins", "\"\\ud83d" + LONE_DE00 + "\"", Value(EMOJI)},
        ReadCase{"del_raw", "\"\x7F\"", Value("\x7F")},
        ReadCase{"array", "[1, \"a\", [], {}, null]", Value(Array{1, "a", Array{}, Object{}, nullptr})},
        ReadCase{"array_spaces", "[ 1 ,\n2 ]", Value(Array{1, 2})},
        ReadCase{"object_order", R"({"b":1,"a":2})", Value(Object{{"b", 1}, {"a", 2}})},
        ReadCase{"duplicate_key", R"({"a":1,"b":2,"a":3})", Value(Object{{"a", 3}, {"b", 2}})},
        ReadCase{"empty_key", R"({"":1})", Value(Object{{"", 1}})},
        ReadCase{"utf8_bom", "\xEF\xBB\xBF{}", Value(Object{})}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The repeats arrive after a hundred distinct keys, so finding an earlier member must still work
// in an object of this size.
TEST(JsonRead, duplicate_keys_in_a_large_object) {
    std::string text = "{";
    for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    // The loop leaves a trailing comma, so these members simply follow on. "k5" comes three times
    // in all, and the last text, "again", must win in place 5.
    text += "\"k5\": \"five\", \"k99\": \"last\", \"k5\": \"again\"}";
    const Value v = parsed(text);
    const auto& members = v.as_object().members();
    // The text holds 103 members, of which three repeat a key, so 100 remain.
    ASSERT_EQ(members.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(members[i].first, "k" + std::to_string(i));
    EXPECT_EQ(members[5].second, Value("again"));
    EXPECT_EQ(members[99].second, Value("last"));
    // The neighbour of a replaced member must be untouched.
    EXPECT_EQ(members[6].second, Value(6));
}

TEST(JsonRead, nesting_limit) {
    // Exactly max_depth open arrays are still accepted. The next input has one more and must fail.
    const std::string ok = std::string(max_depth, '[') + std::string(max_depth, ']');
    EXPECT_TRUE(parse(ok).ok());
    const std::string deep = std::string(max_depth + 1, '[') + std::string(max_depth + 1, ']');
    const auto r = parse(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::decode);
    // The fault is reported at the first bracket beyond the limit. Offset 512 is the 513th
    // bracket, so this text holds as long as max_depth is 512 and must change with it.
    EXPECT_EQ(r.error().message, "Nesting too deep: line 1 column 513 (char 512)");
    // Far deeper input fails the same way, without exhausting the stack.
    EXPECT_FALSE(parse(std::string(1'000'000, '[')).ok());
    // This one fails for another reason: the second brace stands where a key must be. Real nesting
    // of objects is tested by the text built below.
    EXPECT_FALSE(parse(std::string(1'000'000, '{')).ok());
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    EXPECT_FALSE(parse(objects).ok());
}

// ---- Reader: invalid input --------------------------------------------------

struct BadCase {
    // As in ReadCase, the name goes into the test name and the input may hold NUL bytes. The
    // message is compared whole, position included.
    const char* name;
    std::string in;
    std::string message;
};

class ReadInvalid : public ::testing::TestWithParam<BadCase> {};

TEST_P(ReadInvalid, fails_with_message_and_position) {
    const auto r = parse(GetParam().in);
    ASSERT_FALSE(r.ok()) << ascii(*r);
    EXPECT_EQ(r.error().kind, ErrorKind::decode);
    EXPECT_EQ(r.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadInvalid,
    ::testing::Values(
        BadCase{"empty", "", "Expecting value: line 1 column 1 (char 0)"},
        BadCase{"blank", "  ", "Expecting value: line 1 column 3 (char 2)"},
        BadCase{"trailing_comma_array", "[1,]", "Expecting value: line 1 column 4 (char 3)"},
        BadCase{"trailing_comma_object", R"({"a":1,})",
                "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
        BadCase{"leading_zero", "01", "Extra data: line 1 column 2 (char 1)"},
        BadCase{"negative_leading_zero", "-01", "Extra data: line 1 column 3 (char 2)"},
        BadCase{"bare_point", "1.", "Extra data: line 1 column 2 (char 1)"},
        BadCase{"point_first", ".5", "Expecting value: line 1 column 1 (char 0)"},
        BadCase{"bare_exponent", "1e+", "Extra data: line 1 column 2 (char 1)"},
        BadCase{"minus_only", "-", "Expecting value: line 1 column 1 (char 0)"},
        BadCase{"plus", "+1", "Expecting value: line 1 column 1 (char 0)"},
        BadCase{"nan", "NaN", "Expecting value: line 1 column 1 (char 0)"},
        BadCase{"infinity", "Infinity", "Expecting value: line 1 column 1 (char 0)"},
        BadCase{"minus_infinity", "-Infinity", "Expecting value: line 1 column 1 (char 0)"},
        BadCase{"partial_literal", "tru", "Expecting value: line 1 column 1 (char 0)"},
        BadCase{"literal_extra", "truex", "Extra data: line 1 column 5 (char 4)"},
        BadCase{"extra_value", "[1] x", "Extra data: line 1 column 5 (char 4)"},
        BadCase{"two_values", "[]]", "Extra data: line 1 column 3 (char 2)"},
        BadCase{"open_array", "[", "Expecting value: line 1 column 2 (char 1)"},
        BadCase{"unclosed_array", "[1", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
        BadCase{"missing_comma", "[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
        BadCase{"array_point", "[1.]", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
        BadCase{"open_object", "{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        BadCase{"number_key", "{1:2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        BadCase{"missing_colon", R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
        BadCase{"key_only", R"({"a")", "Expecting ':' delimiter: line 1 column 5 (char 4)"},
        BadCase{"missing_value", R"({"a":})", "Expecting value: line 1 column 6 (char 5)"},
        BadCase{"unclosed_object", R"({"a":1)", "Expecting ',' delimiter: line 1 column 7 (char 6)"},
        BadCase{"object_missing_comma", R"({"a":1 "b"})", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
        BadCase{"unterminated", R"("abc)", "Unterminated string starting at: line 1 column 1 (char 0)"},
        BadCase{"unterminated_backslash", R"("abc\)", "Unterminated string starting at: line 1 column 1 (char 0)"},
        BadCase{"raw_newline", "\"a\nb\"", "Invalid control character at: line 1 column 3 (char 2)"},
        BadCase{"raw_tab", "\"\t\"", "Invalid control character at: line 1 column 2 (char 1)"},
        BadCase{"raw_nul", "\"\0\""s, "Invalid control character at: line 1 column 2 (char 1)"},
        BadCase{"bad_escape", R"("\x")", "Invalid \\escape: line 1 column 2 (char 1)"},
        BadCase{"short_u", R"("\u12")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        BadCase{"bad_hex", R"("\u00g1")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        BadCase{"u_at_end", R"("\u0041)", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        BadCase{"bad_second_of_pair", R"("\ud83d\ude0x")", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
        BadCase{"position_lines", "\n\n  [1,\n x]", "Expecting value: line 4 column 2 (char 9)"},
        BadCase{"position_counts_code_points", "[\"" + ZHONG + EMOJI + "\" x]",
                "Expecting ',' delimiter: line 1 column 7 (char 6)"},
        BadCase{"double_bom",
                "\xEF\xBB\xBF\xEF\xBB\xBF"
                "1",
                "Expecting value: line 1 column 1 (char 0)"},
        BadCase{"invalid_utf8", "\"\xFF\"", "Invalid UTF-8 byte 0xff: line 1 column 2 (char 1)"},
        BadCase{"overlong_utf8", "\"\xC0\xAF\"", "Invalid UTF-8 byte 0xc0: line 1 column 2 (char 1)"},
        BadCase{"cut_utf8", "\"\xE4\xB8\"", "Invalid UTF-8 byte 0xe4: line 1 column 2 (char 1)"},
        BadCase{"above_max_utf8", "\"\xF4\x90\x80\x80\"", "Invalid UTF-8 byte 0xf4: line 1 column 2 (char 1)"},
        BadCase{"utf8_at_end", "\"\xE4", "Invalid UTF-8 byte 0xe4: line 1 column 2 (char 1)"},
        BadCase{"non_ascii_outside", "\xE4\xB8\xAD", "Expecting value: line 1 column 1 (char 0)"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// ---- Reader: encodings ------------------------------------------------------

std::string utf16(std::u16string_view s, bool le) {
    std::string out;
    for (char16_t u : s) {
        const char hi = static_cast<char>(u >> 8);
        const char lo = static_cast<char>(u & 0xFF);
        // The braces build a string from the two bytes, so a zero byte is kept: the digit 7
        // becomes 37 00 in little-endian order and 00 37 in big-endian.
        out += le ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
}

std::string utf32(std::u32string_view s, bool le) {
    std::string out;
    for (char32_t u : s) {
        char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                     static_cast<char>(u)};
        // The length 4 is needed because b has no terminator and most characters have zero bytes
        // at the front, where a plain C string would stop.
        out += le ? std::string{b[3], b[2], b[1], b[0]} : std::string(b, 4);
    }
    return out;
}

TEST(JsonRead, utf16_and_utf32_with_and_without_bom) {
    const Value expected(Object{{"a", "\xE4\xB8\xAD\xF0\x9F\x98\x80"}});
    // The emoji takes two code units here but one in the UTF-32 text, so the UTF-16 path must join
    // the pair to reach the same value.
    const std::u16string t16 = u"{\"a\": \"\u4E2D\U0001F600\"}";
    const std::u32string t32 = U"{\"a\": \"\u4E2D\U0001F600\"}";
    for (bool le : {true, false}) {
        SCOPED_TRACE(le ? "LE" : "BE");
        // Without a byte order mark the reader has to tell the encoding from the bytes themselves.
        // Here every second byte of the opening ASCII characters is zero, and the order shows in
        // which one.
        EXPECT_EQ(parsed(utf16(t16, le)), expected);
        EXPECT_EQ(parsed(utf16(u"\uFEFF" + t16, le)), expected);
        EXPECT_EQ(parsed(utf32(t32, le)), expected);
        // The mark has to be removed after it has served, or it would stand before the brace as a
        // character that is not JSON.
        EXPECT_EQ(parsed(utf32(U"\uFEFF" + t32, le)), expected);
        // Two bytes: a single digit in UTF-16.
        EXPECT_EQ(parsed(utf16(u"7", le)), Value(7));
        // Lone surrogate code units are kept (WTF-8).
        EXPECT_EQ(parsed(utf16(u"\"\xD800\"", le)), Value(LONE_D800));
        EXPECT_EQ(parsed(utf32(U"\"\xD800\"", le)), Value(LONE_D800));
    }
    // A BOM the detection did not consume stays a character: not JSON.
    EXPECT_FALSE(parse(utf16(u"1\uFEFF", true)).ok());
}

TEST(JsonRead, broken_utf16_and_utf32) {
    // The four characters take eight bytes, so the added byte is half a code unit that starts at
    // byte 8.
    auto r = parse(utf16(u"\"ab\"", true) + "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::decode);
    EXPECT_EQ(r.error().message, "Invalid UTF-16 data: truncated at byte 8");
    // The four bytes form 0x110000, one more than the last code point. The length is given because
    // the text starts with a NUL. The opening quote fills bytes 0 to 3, hence byte 4 in the
    // message.
    r = parse(utf32(U"\"", false) + std::string("\x00\x11\x00\x00", 4) + utf32(U"\"", false));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Invalid UTF-32 data: code point out of range at byte 4");
    // The s suffix keeps the NUL, which a plain literal would lose. Three characters take twelve
    // bytes, and the odd byte starts at 12.
    r = parse(utf32(U"[1]", true) + "\x00"s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Invalid UTF-32 data: truncated at byte 12");
    // Positions in a transcoded text count its characters.
    r = parse(utf16(u"[\u4E2D]", true));
    ASSERT_FALSE(r.ok());
    // The Chinese character is at byte 2 of the UTF-16 data but is reported as char 1.
    EXPECT_EQ(r.error().message, "Expecting value: line 1 column 2 (char 1)");
}

// ---- Writers ----------------------------------------------------------------

struct WriteCase {
    // The three texts are the expected output of the three writers for one value. The CRLF form is
    // derived from the pretty one in the test.
    const char* name;
    Value value;
    std::string ascii;
    std::string as_is;
    std::string pretty;
};

class Write : public ::testing::TestWithParam<WriteCase> {};

TEST_P(Write, all_three_forms) {
    const auto& c = GetParam();
    auto a = write_ascii(c.value);
    auto b = write_as_is(c.value);
    auto p = write_pretty(c.value);
    auto crlf = write_pretty(c.value, "\r\n");
    // All four results are checked together first, because reading a failed one below would not be
    // valid.
    ASSERT_TRUE(a.ok() && b.ok() && p.ok() && crlf.ok());
    EXPECT_EQ(*a, c.ascii);
    EXPECT_EQ(*b, c.as_is);
    EXPECT_EQ(*p, c.pretty);
    std::string expected_crlf;
    // Newlines inside strings are escaped, so those left in the expected text are line ends of the
    // layout, and each of them becomes CRLF.
    for (char ch : c.pretty) expected_crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(*crlf, expected_crlf);
    // Every form reads back to the value.
    EXPECT_EQ(parsed(*a), c.value);
    EXPECT_EQ(parsed(*b), c.value);
    EXPECT_EQ(parsed(*p), c.value);
    EXPECT_EQ(parsed(*crlf), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Write,
    ::testing::Values(
        WriteCase{"null", Value(), "null", "null", "null"},
        WriteCase{"bools", Value(Array{true, false}), "[true, false]", "[true, false]", "[\n  true,\n  false\n]"},
        WriteCase{"ints", Value(Array{0, -7, Value::integer_from_digits("-99999999999999999999")}),
                  "[0, -7, -99999999999999999999]", "[0, -7, -99999999999999999999]",
                  "[\n  0,\n  -7,\n  -99999999999999999999\n]"},
        WriteCase{"reals", Value(Array{30.0, 2.5, -0.0, 1e16, 1.5e-5}), "[30.0, 2.5, -0.0, 1e+16, 1.5e-05]",
                  "[30.0, 2.5, -0.0, 1e+16, 1.5e-05]", "[\n  30.0,\n  2.5,\n  -0.0,\n  1e+16,\n  1.5e-05\n]"},
        WriteCase{"empty_containers", Value(Object{{"a", Array{}}, {"b", Object{}}}), R"({"a": [], "b": {}})",
                  R"({"a": [], "b": {}})", "{\n  \"a\": [],\n  \"b\": {}\n}"},
        WriteCase{"nested", Value(Object{{"w", Array{Object{{"name", "x"}, {"n", 1}}}}, {"m", Array{}}}),
                  R"({"w": [{"name": "x", "n": 1}], "m": []})", R"({"w": [{"name": "x", "n": 1}], "m": []})",
                  "{\n  \"w\": [\n    {\n      \"name\": \"x\",\n      \"n\": 1\n    }\n  ],\n  \"m\": []\n}"},
        WriteCase{"short_escapes", Value("\"\\/\b\f\n\r\t"), R"("\"\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")",
                  R"("\"\\/\b\f\n\r\t")"},
        WriteCase{"controls", Value("\x01\x1f\x7f"s + "\0"s), R"("\u0001\u001f\u007f\u0000")",
                  "\"\\u0001\\u001f\x7f\\u0000\"", "\"\\u0001\\u001f\x7f\\u0000\""},
        WriteCase{"chinese_and_emoji", Value(Object{{ZHONG, ZHONG + EMOJI + "\xC3\xA9"}}),
                  R"({"\u4e2d": "\u4e2d\ud83d\ude00\u00e9"})", "{\"" + ZHONG + "\": \"" + ZHONG + EMOJI + "\xC3\xA9\"}",
                  "{\n  \"" + ZHONG + "\": \"" + ZHONG + EMOJI + "\xC3\xA9\"\n}"},
        WriteCase{"line_separators", Value("\xE2\x80\xA8\xEF\xBB\xBF"), R"("\u2028\ufeff")",
                  "\"\xE2\x80\xA8\xEF\xBB\xBF\"", "\"\xE2\x80\xA8\xEF\xBB\xBF\""},
        WriteCase{"windows_path", Value(Object{{"workspace", "C:\\Users\\\xE5\xBC\xA0"}}),
                  R"({"workspace": "C:\\Users\\\u5f20"})", "{\"workspace\": \"C:\\\\Users\\\\\xE5\xBC\xA0\"}",
                  "{\n  \"workspace\": \"C:\\\\Users\\\\\xE5\xBC\xA0\"\n}"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(JsonWrite, lone_surrogates) {
    // The second text has the trail before the lead. They do not form a pair in that order, so
    // both must survive as lone surrogates.
    const Value v(Array{"a" + LONE_D800 + "b", LONE_DE00 + LONE_D83D});
    EXPECT_EQ(ascii(v), R"(["a\ud800b", "\ude00\ud83d"])");
    EXPECT_EQ(parsed(ascii(v)), v);
    for (auto r : {write_as_is(v), write_pretty(v)}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ErrorKind::invalid_value);
        // Four surrogates are present, and the message names the first in reading order, U+D800.
        EXPECT_EQ(r.error().message, "Text holds a lone surrogate (U+D800), which UTF-8 cannot encode");
    }
    EXPECT_TRUE(has_lone_surrogate(LONE_D800));
    EXPECT_TRUE(has_lone_surrogate("abc" + LONE_DE00));
    // U+D7FF begins with the same byte 0xED as every surrogate, so the check must also look at the
    // second byte: 0x9F here, 0xA0 or more for a surrogate.
    EXPECT_FALSE(has_lone_surrogate("abc\xED\x9F\xBF" + EMOJI));  // U+D7FF
    EXPECT_FALSE(has_lone_surrogate(""));
    // A lone 0xED at the end is not a surrogate, and the check must not look for a second byte
    // past the end.
    EXPECT_FALSE(has_lone_surrogate("\xED"));
}

TEST(JsonWrite, refuses_what_json_cannot_carry) {
    for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        // The number sits in an array, at the top and in an object, so the refusal has to come
        // through from inside containers as well.
        for (auto r : {write_ascii(Value(Array{d})), write_as_is(Value(d)), write_pretty(Value(Object{{"t", d}}))}) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, ErrorKind::invalid_value);
            // The test looks for this sentence within the message, so the writer may add further
            // detail around it.
            EXPECT_NE(r.error().message.find("Out of range float values are not JSON compliant"), std::string::npos);
        }
    }
    // python's default form writes them as its reader takes them back.
    const Value non_finite(
        Array{std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()});
    // These words must be asked for with NonFinite::python. Our own reader refuses them, so this
    // output is not meant to come back through parse().
    EXPECT_EQ(*write_ascii(non_finite, NonFinite::python), "[NaN, Infinity, -Infinity]");
    EXPECT_EQ(*write_as_is(non_finite, NonFinite::python), "[NaN, Infinity, -Infinity]");
    // Covers a byte that can never occur, a character cut short and an overlong form. The last one
    // is in a key, so keys must be checked as well as values.
    for (auto r :
         {write_ascii(Value("\xFF")), write_as_is(Value("\xE4\xB8")), write_pretty(Value(Object{{"\xC0\xAF", 1}}))}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ErrorKind::invalid_value);
        EXPECT_EQ(r.error().message, "Text is not valid UTF-8");
    }
    // One array wrapped max_depth times gives max_depth + 1 levels, one too many. The writer thus
    // has the same limit as the reader, and what it writes can be read back.
    Value deep = Array{};
    for (int i = 0; i < max_depth; ++i) deep = Array{std::move(deep)};
    auto r = write_ascii(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Nesting too deep");
    // The inner array has exactly max_depth levels and is accepted, which puts the limit at the
    // right level.
    EXPECT_TRUE(write_ascii(deep.as_array()[0]).ok());
}

TEST(JsonWrite, text_body_in_pieces_equals_the_whole_text_written) {
    // Specials at every position of a 16-byte block and across blocks.
    std::vector<std::string> texts{
        "", "plain", "a\"b\\c\nd\re\tf\bg\fh", std::string("nul\0x", 5), "\x01\x1f\x7f", "你好🐱 \"quoted\" text"};
    // Forty bytes make two blocks of 16 and a rest of 8, so the special character passes through
    // every place in a full block and in a shorter tail.
    for (std::size_t at = 0; at < 40; ++at) {
        for (const char special : {'"', '\\', '\n', '\x1f', '\x01'}) {
            std::string text(40, 'x');
            text[at] = special;
            texts.push_back(text);
        }
    }
    // The three-byte character starts at offset 33, just after a block begins, and a run of 17
    // newlines follows, each of which doubles in length when written.
    texts.push_back(std::string(33, 'y') + "中" + std::string(17, '\n'));
    for (const std::string& text : texts) {
        // The one-step writer gives the reference, with its quotes. The pieces below carry no
        // quotes, so the test adds them itself.
        const std::string whole = *write_as_is(Value(text));
        // The first and last cuts make one piece empty, which must add nothing. In these texts no
        // cut falls inside a multi-byte character.
        for (std::size_t cut : {std::size_t{0}, text.size() / 2, text.size()}) {
            local_agent::MessageBuffer out;
            out.push_back('"');
            append_text_body_as_is(std::string_view(text).substr(0, cut), out);
            append_text_body_as_is(std::string_view(text).substr(cut), out);
            out.push_back('"');
            EXPECT_EQ(out.view(), whole) << text;
        }
    }
}

TEST(JsonWrite, into_a_message_buffer_as_into_a_string) {
    const Value value(Object{{"k", "v\u00e9\n"}, {"n", Array{1, 2.5, nullptr, true}}});
    // In this loop the variable hides the ascii() helper, so the body calls write_ascii directly.
    for (const bool ascii : {false, true}) {
        local_agent::MessageBuffer out;
        // Text already in the buffer shows that the writers append and do not clear or overwrite
        // what is there.
        out.append("prefix ");
        ASSERT_TRUE(ascii ? write_ascii_to(value, out) : write_as_is_to(value, out));
        EXPECT_EQ(out.view(), "prefix " + (ascii ? *write_ascii(value) : *write_as_is(value)));
    }
}

TEST(JsonWrite, big_integers_round_trip) {
    // Besides small numbers, the list has the last value that fits 64 signed bits, the first ones
    // beyond it on both sides, 2^64 and the exact digits of 1e30.
    for (std::string digits : {"0", "-1", "9223372036854775807", "9223372036854775808", "-9223372036854775809",
                               "18446744073709551616", "1000000000000000019884624838656"}) {
        const Value v = Value::integer_from_digits(digits);
        EXPECT_EQ(ascii(v), digits);
        EXPECT_EQ(parsed(digits), v);
    }
    // Five thousand digits are far beyond any number type, so the text comes back unchanged only
    // if the digits themselves are kept. The random integers of the differential tests stop at 60
    // digits.
    const std::string huge = "-" + std::string(5000, '7');
    EXPECT_EQ(ascii(parsed(huge)), huge);
}

// No time is measured. The text is about 430 KB, with characters to escape on each line, so work
// that grows with the square of the length would show just as a very slow test.
TEST(JsonWrite, large_text_is_linear) {
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + " \xE4\xB8\xAD\xE6\x96\x87\t\"q\"\n";
    const Value v(Object{{"data", big}});
    const auto a = write_ascii(v);
    const auto b = write_as_is(v);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(parsed(*a), v);
    EXPECT_EQ(parsed(*b), v);
}

// ---- Number forms -----------------------------------------------------------

struct DoubleCase {
    // The text is what format_double must return, which for NaN and the infinities is not JSON.
    double d;
    const char* text;
};

class FormatDouble : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(FormatDouble, matches_python_repr) {
    EXPECT_EQ(format_double(GetParam().d), GetParam().text);
    // "nan", "inf" and "-inf" cannot be read as JSON, so the way back is tested for finite numbers
    // alone. There the value must match exactly, the sign of zero included.
    if (std::isfinite(GetParam().d)) {
        EXPECT_EQ(parsed(GetParam().text), Value(GetParam().d));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatDouble,
    ::testing::Values(DoubleCase{30.0, "30.0"}, DoubleCase{2.5, "2.5"}, DoubleCase{0.0001, "0.0001"},
                      DoubleCase{0.00001, "1e-05"}, DoubleCase{1.5e-5, "1.5e-05"}, DoubleCase{1e16, "1e+16"},
                      DoubleCase{9999999999999998.0, "9999999999999998.0"}, DoubleCase{1e15, "1000000000000000.0"},
                      DoubleCase{123456789012345678.0, "1.2345678901234568e+17"}, DoubleCase{0.0, "0.0"},
                      DoubleCase{-0.0, "-0.0"}, DoubleCase{-2.5, "-2.5"}, DoubleCase{0.1, "0.1"},
                      DoubleCase{0.1 + 0.2, "0.30000000000000004"}, DoubleCase{1e22, "1e+22"},
                      DoubleCase{1e100, "1e+100"}, DoubleCase{5e-324, "5e-324"},
                      DoubleCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                      DoubleCase{2.2250738585072014e-308, "2.2250738585072014e-308"},
                      DoubleCase{0.00012345, "0.00012345"}, DoubleCase{-1.5e-7, "-1.5e-07"},
                      DoubleCase{std::nan(""), "nan"}, DoubleCase{std::numeric_limits<double>::infinity(), "inf"},
                      DoubleCase{-std::numeric_limits<double>::infinity(), "-inf"}));

}  // namespace
