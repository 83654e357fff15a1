#pragma once

// A small signed integer of any size: just what exact offset and limit
// arithmetic needs (parse, print, add, subtract, compare, exact double value).

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace local_agent {

class BigInteger {
public:
    BigInteger() = default;
    BigInteger(std::int64_t value);  // NOLINT(google-explicit-constructor)

    // An optional sign followed by one or more ASCII digits, nothing else.
    static std::optional<BigInteger> from_digits(std::string_view text);
    // The exact integer value of a finite double truncated toward zero.
    static BigInteger from_double(double value);

    std::string digits() const;
    std::optional<std::int64_t> to_int64() const;
    // 0 for negative values, UINT64_MAX for values beyond it.
    std::uint64_t saturated_uint64() const;

    bool is_zero() const { return limbs_.empty(); }
    bool is_negative() const { return negative_; }

    friend BigInteger operator+(const BigInteger& a, const BigInteger& b);
    friend BigInteger operator-(const BigInteger& a, const BigInteger& b);
    BigInteger operator-() const;
    friend bool operator==(const BigInteger& a, const BigInteger& b) = default;
    friend std::strong_ordering operator<=>(const BigInteger& a, const BigInteger& b);

private:
    static constexpr std::uint32_t BASE = 1000000000;  // decimal limbs make printing trivial

    void trim();
    void multiply_add(std::uint32_t factor, std::uint32_t addend);

    bool negative_ = false;
    std::vector<std::uint32_t> limbs_;  // least significant first; empty for zero
};

}  // namespace local_agent
