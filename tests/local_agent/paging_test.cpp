#include "local_agent/paging.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using local_agent::ErrorKind;
namespace json = local_agent::json;
namespace paging = local_agent::paging;

namespace {

struct ConversionCase {
    std::string label;
    json::Value value;
    // "fail" stands for an empty optional inside a successful result, not for an error; it cannot
    // be mistaken for digits.
    std::string expected;  // digits, or "fail" for a failed conversion
};

TEST(PagingTest, offsets_and_limits_convert_by_the_table) {
    json::Object member;
    member.set("a", json::Value(1));
    // Fractions are cut toward zero, so -2.9 gives -2. 1e30 yields the exact value of the nearest
    // double, hence its uneven digits. Empty text counts as 0 but white space alone fails, and an
    // array holding 0 fails because it is not empty. The ideographic space literal is split before
    // "12", since a hex escape would otherwise take in those digits.
    const std::vector<ConversionCase> cases = {
        {"null", json::Value(), "0"},
        {"false", json::Value(false), "0"},
        {"true", json::Value(true), "1"},
        {"zero", json::Value(0), "0"},
        {"whole", json::Value(12), "12"},
        {"negative", json::Value(-3), "-3"},
        {"huge integer", json::Value::integer_from_digits("-123456789012345678901234567890"),
         "-123456789012345678901234567890"},
        {"2.9", json::Value(2.9), "2"},
        {"-2.9", json::Value(-2.9), "-2"},
        {"0.5", json::Value(0.5), "0"},
        {"1e30", json::Value(1e30), "1000000000000000019884624838656"},
        {"NaN", json::Value(std::nan("")), "fail"},
        {"empty text", json::Value(""), "0"},
        {"text", json::Value("12"), "12"},
        {"plus", json::Value("+12"), "12"},
        {"minus", json::Value("-3"), "-3"},
        {"spaces", json::Value(" 12 "), "12"},
        {"tabs and newlines", json::Value("\t12\r\n"), "12"},
        {"ideographic space",
         json::Value("\xE3\x80\x80"
                     "12\xE3\x80\x80"),
         "12"},
        {"leading zeros", json::Value("007"), "7"},
        {"huge text", json::Value("99999999999999999999"), "99999999999999999999"},
        {"fraction text", json::Value("12.0"), "fail"},
        {"letters", json::Value("abc"), "fail"},
        {"hex", json::Value("0x10"), "fail"},
        {"white space alone", json::Value("   "), "fail"},
        {"inner space", json::Value("1 2"), "fail"},
        {"underscore", json::Value("1_000"), "fail"},
        {"other script digits", json::Value("\xD9\xA1\xD9\xA2"), "fail"},
        {"sign alone", json::Value("-"), "fail"},
        {"empty array", json::Value(json::Array{}), "0"},
        {"array", json::Value(json::Array{json::Value(0)}), "fail"},
        {"empty object", json::Value(json::Object{}), "0"},
        {"object", json::Value(member), "fail"},
    };
    for (const ConversionCase& c : cases) {
        const auto converted = paging::to_whole_number(c.value);
        // Checked first because the next line looks inside the result; even the "fail" rows must
        // pass here.
        ASSERT_TRUE(converted.ok()) << c.label;
        const std::string got = converted->has_value() ? (*converted)->digits() : "fail";
        EXPECT_EQ(got, c.expected) << c.label;
    }
}

TEST(PagingTest, an_infinite_number_fails_the_request) {
    // Both signs must give an error, whereas NaN in the table above gives only an empty optional.
    for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        const auto converted = paging::to_whole_number(json::Value(d));
        ASSERT_FALSE(converted.ok());
        EXPECT_EQ(converted.error().kind, ErrorKind::invalid_value);
    }
}

TEST(PagingTest, integers_beyond_64_bits_stay_exact_in_json) {
    // Twenty nines exceed the largest unsigned 64-bit value, 18446744073709551615, so passing
    // through a machine integer or a double would change the digits.
    const auto big = *local_agent::BigInteger::from_digits("99999999999999999999");
    EXPECT_EQ(paging::to_json(big).integer_digits(), "99999999999999999999");
    EXPECT_EQ(paging::to_json(local_agent::BigInteger(-7)).as_int64(), -7);
}

std::shared_ptr<const paging::LineIndex> index_of(std::size_t starts) {
    auto index = std::make_shared<paging::LineIndex>();
    index->starts.assign(starts, 0);
    index->starts.shrink_to_fit();
    return index;
}

local_agent::file_system::FileIdentity file(std::uint64_t number, std::int64_t changed = 1) {
    return {1, number, 100, 1, changed};
}

TEST(LineIndexCacheTest, keeps_what_fits_and_drops_the_least_recently_used) {
    const std::size_t one = index_of(1000)->bytes();
    paging::LineIndexCache cache(one * 5 / 2);
    cache.store(file(1), index_of(1000));
    cache.store(file(2), index_of(1000));
    EXPECT_NE(cache.find(file(1)), nullptr);  // 2 is now the older
    cache.store(file(3), index_of(1000));
    EXPECT_NE(cache.find(file(1)), nullptr);
    EXPECT_EQ(cache.find(file(2)), nullptr);
    EXPECT_NE(cache.find(file(3)), nullptr);
    EXPECT_LE(cache.bytes(), one * 5 / 2);

    // A new version of a file replaces the old one's index.
    cache.store(file(3, 2), index_of(10));
    EXPECT_EQ(cache.find(file(3)), nullptr);
    EXPECT_NE(cache.find(file(3, 2)), nullptr);
    EXPECT_EQ(cache.size(), 2u);

    // An index larger than the whole cache is not kept.
    cache.store(file(4), index_of(10000));
    EXPECT_EQ(cache.find(file(4)), nullptr);
    EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
