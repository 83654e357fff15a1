#pragma once

// Offset and limit of read_file: conversion of the received JSON values to
// whole numbers, and the page they select, with exact arithmetic at any size.

#include <cstdint>
#include <limits>
#include <optional>

#include "local_agent/big_integer.h"
#include "local_agent/json.h"
#include "local_agent/result.h"

namespace local_agent::paging {

// The whole number a received offset or limit stands for. Empty when the
// value cannot be converted (text that is not a decimal whole number, a
// non-empty array or object, NaN); an infinite number is an error.
Result<std::optional<BigInteger>> to_whole_number(const json::Value& value);

// An integer of any size as a JSON number.
json::Value to_json(const BigInteger& value);

// A page request: start index (0-based) and limit (0 = to the end, negative =
// the end counts back from the number of lines).
struct Request {
    BigInteger start;
    BigInteger limit;
};

Request make_request(const BigInteger& offset, const BigInteger& limit);

// Lines with indexes in [first, last) are worth keeping while the file is read
// once; needs_total means the page's end depends on the number of lines, so
// the lines must be counted before the page can be cut.
struct Window {
    std::uint64_t first = 0;
    std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    bool needs_total = false;
};

Window window_before_reading(const Request& request);

// The page once the number of lines is known.
struct Page {
    std::uint64_t begin = 0;  // first line index of the page
    std::uint64_t end = 0;    // one past the last; end <= begin means empty
    bool has_more = false;
};

Page page_for_total(const Request& request, std::uint64_t total);

}  // namespace local_agent::paging
