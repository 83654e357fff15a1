/*
 * Checks BigInteger's parsing, arithmetic, ordering and conversions by comparing decimal text.
 * Sums, differences and comparisons are run on pseudo-random pairs and matched against the same
 * operations on a 128-bit integer, with two small helpers carrying values from one form to the
 * other. Parsing, conversion from double and clamping to 64 bits use fixed values chosen at their
 * limits.
 */
#include "local_agent/big_integer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

using local_agent::BigInteger;

namespace {

// __int128 is not standard C++; __extension__ keeps pedantic builds from warning about it.
__extension__ using I128 = __int128;

// Peels digits off without negating the value first, because the most negative 128-bit number has
// no positive counterpart. In C++ the remainder takes the sign of the dividend, so -123 yields -3,
// -2, -1 and each digit is flipped on its own. Zero is handled apart, as the loop would return an
// empty string.
std::string digits_of(I128 v) {
    if (v == 0) return "0";
    const bool negative = v < 0;
    std::string out;
    while (v != 0) {
        const int d = static_cast<int>(v % 10);
        out.insert(out.begin(), static_cast<char>('0' + (d < 0 ? -d : d)));
        v /= 10;
    }
    return negative ? "-" + out : out;
}

BigInteger big(I128 v) {
    // Dereferencing is fine here because digits_of yields only an optional minus and at least one
    // digit.
    return *BigInteger::from_digits(digits_of(v));
}

// The arithmetic is checked against the compiler's 128-bit integers on values
// that cross limb boundaries in every direction.
TEST(BigIntegerTest, arithmetic_and_order_agree_with_128_bit_integers) {
    // A fixed seed makes a failing pair come up again on the next run.
    std::mt19937_64 rng(7);
    const std::vector<I128> edges = {0,
                                     1,
                                     -1,
                                     999999999,
                                     1000000000,
                                     -1000000000,
                                     999999999999999999LL,
                                     std::numeric_limits<std::int64_t>::max(),
                                     std::numeric_limits<std::int64_t>::min()};
    auto random_value = [&]() -> I128 {
        switch (rng() % 4) {
            case 0:
                return edges[rng() % edges.size()];
            case 1:
                return static_cast<std::int64_t>(rng()) % 2000000000;
            default:
                // The shift is at most 59 bits, so the magnitude stays within about 2^122. Adding
                // or subtracting two such values cannot overflow the 128-bit reference. This
                // branch takes two of the four draws.
                return (static_cast<I128>(static_cast<std::int64_t>(rng())) << (rng() % 60)) +
                       static_cast<I128>(rng() % 1000);
        }
    };
    for (int i = 0; i < 20000; ++i) {
        const I128 a = random_value();
        const I128 b = random_value();
        ASSERT_EQ((big(a) + big(b)).digits(), digits_of(a + b)) << digits_of(a) << " + " << digits_of(b);
        ASSERT_EQ((big(a) - big(b)).digits(), digits_of(a - b)) << digits_of(a) << " - " << digits_of(b);
        ASSERT_EQ(big(a) < big(b), a < b) << digits_of(a) << " < " << digits_of(b);
        ASSERT_EQ(big(a) == big(b), a == b);
        const bool fits =
            a >= std::numeric_limits<std::int64_t>::min() && a <= std::numeric_limits<std::int64_t>::max();
        ASSERT_EQ(big(a).to_int64().has_value(), fits) << digits_of(a);
        if (fits) {
            ASSERT_EQ(*big(a).to_int64(), static_cast<std::int64_t>(a));
        }
    }
}

TEST(BigIntegerTest, digits_are_read_with_a_sign_and_nothing_else) {
    EXPECT_EQ(BigInteger::from_digits("+007")->digits(), "7");
    // Zero has a single form without a sign, so it prints the same however it was written.
    EXPECT_EQ(BigInteger::from_digits("-0")->digits(), "0");
    EXPECT_EQ(BigInteger::from_digits("-123456789012345678901234567890")->digits(), "-123456789012345678901234567890");
    for (const char* bad : {"", "+", "-", "1_000", "12.0", " 1", "0x10", "--1"}) {
        EXPECT_FALSE(BigInteger::from_digits(bad).has_value()) << bad;
    }
}

TEST(BigIntegerTest, from_double_is_the_exact_truncated_value) {
    // 1e30 has no exact double; these digits are the value the nearest double really holds.
    EXPECT_EQ(BigInteger::from_double(1e30).digits(), "1000000000000000019884624838656");
    EXPECT_EQ(BigInteger::from_double(-1e30).digits(), "-1000000000000000019884624838656");
    EXPECT_EQ(BigInteger::from_double(std::ldexp(1.0, 100)).digits(), "1267650600228229401496703205376");
    EXPECT_EQ(BigInteger::from_double(std::ldexp(1.0, 63)).digits(), "9223372036854775808");
    EXPECT_EQ(BigInteger::from_double(std::ldexp(1.0, 62)).digits(), "4611686018427387904");
    EXPECT_EQ(BigInteger::from_double(2.9).digits(), "2");
    EXPECT_EQ(BigInteger::from_double(-2.9).digits(), "-2");
    // Truncation toward zero must also drop the sign, giving "0" and not "-0".
    EXPECT_EQ(BigInteger::from_double(-0.5).digits(), "0");
    const std::string max = BigInteger::from_double(std::numeric_limits<double>::max()).digits();
    // The largest double is about 1.797e308, which has 309 digits before the point.
    EXPECT_EQ(max.size(), 309u);
    EXPECT_EQ(max.substr(0, 17), "17976931348623157");
}

TEST(BigIntegerTest, saturated_uint64_clamps_at_both_ends) {
    EXPECT_EQ(BigInteger(-5).saturated_uint64(), 0u);
    // The largest 64-bit value ends in 615. One below it must come back unchanged, while 616, the
    // first that doesn't fit, is clamped.
    EXPECT_EQ(BigInteger::from_digits("18446744073709551614")->saturated_uint64(),
              std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(BigInteger::from_digits("18446744073709551616")->saturated_uint64(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(BigInteger::from_digits("99999999999999999999999")->saturated_uint64(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(BigInteger(42).saturated_uint64(), 42u);
}

}  // namespace
