#pragma once

// Offset and limit of read_file: conversion of the received JSON values to
// whole numbers, and the page they select, with exact arithmetic at any size.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "local_agent/big_integer.h"
#include "local_agent/file_system.h"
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

// Where every STRIDE-th line of one version of a file starts, and how many
// lines it has: a page is then read from the nearest start before it.
struct LineIndex {
    static constexpr std::uint64_t STRIDE = 64;
    std::uint64_t total = 0;
    std::vector<std::uint64_t> starts;  // byte offset of line k * STRIDE
    std::size_t bytes() const { return sizeof(LineIndex) + starts.capacity() * sizeof(std::uint64_t); }
};

// Line indexes of the files of one workspace, by file identity: a file that
// changed in any way (size, either time, or another file at the path) is not
// found and gets a fresh scan. At most max_bytes of indexes are kept; the
// least recently used go first. Safe to use from several threads.
class LineIndexCache {
public:
    explicit LineIndexCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

    std::shared_ptr<const LineIndex> find(const file_system::FileIdentity& id);
    void store(const file_system::FileIdentity& id, std::shared_ptr<const LineIndex> index);
    std::size_t bytes() const;
    std::size_t size() const;

private:
    struct Key {
        file_system::FileIdentity id;
        bool operator<(const Key& other) const;
    };
    using Order = std::list<Key>;  // most recently used first
    struct Entry {
        std::shared_ptr<const LineIndex> index;
        Order::iterator place;
    };

    const std::size_t max_bytes_;
    mutable std::mutex mutex_;
    std::map<Key, Entry> entries_;
    Order order_;
    std::size_t bytes_ = 0;
};

}  // namespace local_agent::paging
