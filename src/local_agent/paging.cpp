#include "local_agent/paging.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>

#include "local_agent/text.h"

namespace local_agent::paging {
namespace {

// White space a decimal text may carry around it: the Unicode White_Space
// characters plus the information separators U+001C..U+001F.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view strip_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!is_white_space(text::next_code_point(s, next))) break;
        begin = next;
    }
    std::size_t end = begin;
    // Walks forward, as characters differ in length, and moves end past each one that is not white
    // space. " 1 2 " gives begin 1 and end 4, so inner space stays; a text of white space alone
    // gives an empty view.
    for (std::size_t pos = begin; pos < s.size();) {
        if (!is_white_space(text::next_code_point(s, pos))) end = pos;
    }
    return s.substr(begin, end - begin);
}

BigInteger max_with_zero(const BigInteger& v) {
    return v.is_negative() ? BigInteger() : v;
}

}  // namespace

// An empty optional means the value is no whole number, an error that it is infinite. Null, false
// and empty texts, arrays and objects count as 0.
Result<std::optional<BigInteger>> to_whole_number(const json::Value& value) {
    using Kind = json::Value::Kind;
    switch (value.kind()) {
        case Kind::null:
            return std::optional<BigInteger>(BigInteger());
        case Kind::boolean:
            return std::optional<BigInteger>(BigInteger(value.as_bool() ? 1 : 0));
        case Kind::integer:
            if (const auto small = value.as_int64()) return std::optional<BigInteger>(BigInteger(*small));
            return BigInteger::from_digits(value.integer_digits());
        case Kind::real: {
            const double d = value.as_double();
            if (std::isnan(d)) return std::optional<BigInteger>();
            if (std::isinf(d)) return make_error(ErrorKind::invalid_value, "无法将无穷大转换为整数");
            return std::optional<BigInteger>(BigInteger::from_double(d));
        }
        case Kind::string:
            if (value.as_string().empty()) return std::optional<BigInteger>(BigInteger());
            return BigInteger::from_digits(strip_white_space(value.as_string()));
        case Kind::array:
            if (value.as_array().empty()) return std::optional<BigInteger>(BigInteger());
            return std::optional<BigInteger>();
        case Kind::object:
            if (value.as_object().empty()) return std::optional<BigInteger>(BigInteger());
            return std::optional<BigInteger>();
    }
    return std::optional<BigInteger>();
}

json::Value to_json(const BigInteger& value) {
    if (const auto small = value.to_int64()) return json::Value(static_cast<long long>(*small));
    // Beyond 64 bits the digits themselves are passed on, so no precision is lost.
    return json::Value::integer_from_digits(value.digits());
}

Request make_request(const BigInteger& offset, const BigInteger& limit) {
    const BigInteger one(1);
    // Offsets count lines from 1: 3 gives start 2, while 1, 0 and negative offsets all give 0.
    return Request{offset >= one ? offset - one : BigInteger(), limit};
}

Window window_before_reading(const Request& request) {
    Window window;
    window.first = request.start.saturated_uint64();
    // Limit 0 means no limit, so last keeps its default.
    if (request.limit.is_zero()) return window;
    const BigInteger end = request.start + request.limit;
    if (!request.limit.is_negative()) {
        window.last = end.saturated_uint64();
    } else if (!end.is_negative()) {
        window.first = window.last = 0;  // the end lies at or before the start: nothing to keep
    } else {
        // The end counts back from the last line: start 0 with limit -2 stops two lines before the
        // end, which only the total can place.
        window.needs_total = true;
    }
    return window;
}

Page page_for_total(const Request& request, std::uint64_t total_lines) {
    const BigInteger total(static_cast<std::int64_t>(total_lines));
    const BigInteger count = request.limit.is_zero() ? max_with_zero(total - request.start) : request.limit;
    BigInteger end = request.start + count;
    // A negative sum is an end counted from the back: with 10 lines, start 0 and limit -2 give 8,
    // and limit -20 gives 0.
    if (end.is_negative()) end = max_with_zero(total + end);
    if (end > total) end = total;
    Page page;
    // Not capped like end, so a start beyond the last line gives a begin greater than end.
    page.begin = request.start.saturated_uint64();
    page.end = end.saturated_uint64();
    // Uses the sum before it was wrapped or capped: start 2 and limit 3 of 10 lines give 5 < 10,
    // so more follows.
    page.has_more = request.start + count < total;
    return page;
}

bool LineIndexCache::Key::operator<(const Key& other) const {
    const auto tie = [](const file_system::FileIdentity& i) {
        return std::tie(i.device, i.file, i.size, i.modified_ns, i.changed_ns);
    };
    return tie(id) < tie(other.id);
}

std::shared_ptr<const LineIndex> LineIndexCache::find(const file_system::FileIdentity& id) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(Key{id});
    if (it == entries_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.place);
    return it->second.index;
}

void LineIndexCache::store(const file_system::FileIdentity& id, std::shared_ptr<const LineIndex> index) {
    const std::size_t size = index->bytes();
    if (size > max_bytes_) return;
    std::lock_guard lock(mutex_);
    // Older versions of the same file will never be asked for again.
    for (auto it = entries_.lower_bound(Key{{id.device, id.file, 0, std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::min()}});
         it != entries_.end() && it->first.id.device == id.device && it->first.id.file == id.file;) {
        bytes_ -= it->second.index->bytes();
        order_.erase(it->second.place);
        it = entries_.erase(it);
    }
    while (!order_.empty() && bytes_ + size > max_bytes_) {
        const auto oldest = entries_.find(order_.back());
        bytes_ -= oldest->second.index->bytes();
        entries_.erase(oldest);
        order_.pop_back();
    }
    order_.push_front(Key{id});
    entries_.emplace(Key{id}, Entry{std::move(index), order_.begin()});
    bytes_ += size;
}

std::size_t LineIndexCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t LineIndexCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace local_agent::paging
