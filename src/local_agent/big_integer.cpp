#include "local_agent/big_integer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace local_agent {
namespace {

using Limbs = std::vector<std::uint32_t>;
__extension__ using U128 = unsigned __int128;

int compare_magnitude(const Limbs& a, const Limbs& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

Limbs add_magnitude(const Limbs& a, const Limbs& b, std::uint32_t base) {
    Limbs out;
    out.reserve(std::max(a.size(), b.size()) + 1);
    std::uint32_t carry = 0;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        std::uint32_t sum = carry;
        if (i < a.size()) sum += a[i];
        if (i < b.size()) sum += b[i];
        carry = sum >= base ? 1 : 0;
        out.push_back(sum - carry * base);
    }
    if (carry != 0) out.push_back(carry);
    return out;
}

// a - b for |a| >= |b|.
Limbs subtract_magnitude(const Limbs& a, const Limbs& b, std::uint32_t base) {
    Limbs out;
    out.reserve(a.size());
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::int64_t diff = static_cast<std::int64_t>(a[i]) - borrow - (i < b.size() ? b[i] : 0);
        borrow = diff < 0 ? 1 : 0;
        out.push_back(static_cast<std::uint32_t>(diff + borrow * base));
    }
    return out;
}

}  // namespace

BigInteger::BigInteger(std::int64_t value) {
    negative_ = value < 0;
    // Through unsigned arithmetic so INT64_MIN negates without overflow.
    std::uint64_t magnitude = negative_ ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    while (magnitude != 0) {
        limbs_.push_back(static_cast<std::uint32_t>(magnitude % BASE));
        magnitude /= BASE;
    }
}

std::optional<BigInteger> BigInteger::from_digits(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    BigInteger out;
    for (std::size_t end = text.size(); end > 0;) {
        const std::size_t begin = end >= 9 ? end - 9 : 0;
        std::uint32_t limb = 0;
        for (std::size_t i = begin; i < end; ++i) limb = limb * 10 + static_cast<std::uint32_t>(text[i] - '0');
        out.limbs_.push_back(limb);
        end = begin;
    }
    out.negative_ = negative;
    out.trim();
    return out;
}

BigInteger BigInteger::from_double(double value) {
    const double whole = std::trunc(value);
    if (std::fabs(whole) < 0x1p62) return BigInteger(static_cast<std::int64_t>(whole));
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(whole), &exponent);  // whole = fraction * 2^exponent
    const auto mantissa = static_cast<std::int64_t>(std::ldexp(fraction, 53));
    BigInteger out(mantissa);
    for (int shift = exponent - 53; shift > 0;) {
        const int step = std::min(shift, 30);
        out.multiply_add(std::uint32_t{1} << step, 0);
        shift -= step;
    }
    out.negative_ = whole < 0;
    return out;
}

void BigInteger::multiply_add(std::uint32_t factor, std::uint32_t addend) {
    std::uint64_t carry = addend;
    for (std::uint32_t& limb : limbs_) {
        const std::uint64_t product = static_cast<std::uint64_t>(limb) * factor + carry;
        limb = static_cast<std::uint32_t>(product % BASE);
        carry = product / BASE;
    }
    while (carry != 0) {
        limbs_.push_back(static_cast<std::uint32_t>(carry % BASE));
        carry /= BASE;
    }
    trim();
}

void BigInteger::trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
    if (limbs_.empty()) negative_ = false;
}

std::string BigInteger::digits() const {
    if (limbs_.empty()) return "0";
    std::string out = negative_ ? "-" : "";
    out += std::to_string(limbs_.back());
    for (std::size_t i = limbs_.size() - 1; i-- > 0;) {
        const std::string part = std::to_string(limbs_[i]);
        out.append(9 - part.size(), '0');
        out += part;
    }
    return out;
}

std::optional<std::int64_t> BigInteger::to_int64() const {
    if (limbs_.size() > 3) return std::nullopt;
    U128 magnitude = 0;
    for (std::size_t i = limbs_.size(); i-- > 0;) magnitude = magnitude * BASE + limbs_[i];
    const auto limit = static_cast<U128>(std::numeric_limits<std::int64_t>::max());
    if (!negative_ && magnitude <= limit) return static_cast<std::int64_t>(magnitude);
    if (negative_ && magnitude <= limit + 1)
        return static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(magnitude));
    return std::nullopt;
}

std::uint64_t BigInteger::saturated_uint64() const {
    if (negative_) return 0;
    if (limbs_.size() > 3) return std::numeric_limits<std::uint64_t>::max();
    U128 magnitude = 0;
    for (std::size_t i = limbs_.size(); i-- > 0;) magnitude = magnitude * BASE + limbs_[i];
    return magnitude > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                 : static_cast<std::uint64_t>(magnitude);
}

BigInteger BigInteger::operator-() const {
    BigInteger out = *this;
    if (!out.limbs_.empty()) out.negative_ = !out.negative_;
    return out;
}

BigInteger operator+(const BigInteger& a, const BigInteger& b) {
    BigInteger out;
    if (a.negative_ == b.negative_) {
        out.limbs_ = add_magnitude(a.limbs_, b.limbs_, BigInteger::BASE);
        out.negative_ = a.negative_;
    } else if (compare_magnitude(a.limbs_, b.limbs_) >= 0) {
        out.limbs_ = subtract_magnitude(a.limbs_, b.limbs_, BigInteger::BASE);
        out.negative_ = a.negative_;
    } else {
        out.limbs_ = subtract_magnitude(b.limbs_, a.limbs_, BigInteger::BASE);
        out.negative_ = b.negative_;
    }
    out.trim();
    return out;
}

BigInteger operator-(const BigInteger& a, const BigInteger& b) {
    return a + -b;
}

std::strong_ordering operator<=>(const BigInteger& a, const BigInteger& b) {
    if (a.negative_ != b.negative_) return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
    const int magnitude = compare_magnitude(a.limbs_, b.limbs_);
    const int sign = a.negative_ ? -magnitude : magnitude;
    return sign < 0   ? std::strong_ordering::less
           : sign > 0 ? std::strong_ordering::greater
                      : std::strong_ordering::equal;
}

}  // namespace local_agent
