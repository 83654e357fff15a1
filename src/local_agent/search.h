#pragma once

// Content search: the lines of the workspace's text files that a regular
// expression matches, as "file"/"line"/"content" records in walk order.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "local_agent/json.h"
#include "local_agent/result.h"
#include "local_agent/sandbox.h"
#include "local_agent/search_fs.h"

namespace local_agent {

// At most this many records come back; the walk stops once it holds them.
inline constexpr std::size_t SEARCH_MAX_RECORDS = 100;
// "content" keeps this many code points of the trimmed line.
inline constexpr std::size_t SEARCH_MAX_CONTENT = 200;

// pattern must be text (invalid_argument otherwise); path is text, or null or
// empty for the workspace itself. The path goes through the sandbox first, then
// the pattern is compiled, so a bad pattern fails before any file is touched.
Result<json::Value> search_files(const Sandbox& sandbox, const json::Value& pattern, const json::Value& path);

// A whole search ends with an error once it has run this long.
inline constexpr std::chrono::milliseconds SEARCH_TIME_BUDGET{30'000};

// Opens a file (its full path) for the walk; nullptr skips the file.
using FileOpener = std::function<std::unique_ptr<search_fs::File>(const std::string&)>;

// What a search met besides its records.
struct SearchStats {
    // Lines the expression engine gave up on (match, heap or stack limit):
    // they count as not matching.
    std::uint64_t lines_over_limit = 0;
    // The pattern was matched against runs of lines at once.
    bool matched_runs = false;
};

struct SearchOptions {
    // Opens each file in place of the walk's own open, when given.
    FileOpener open_file;
    std::chrono::milliseconds budget = SEARCH_TIME_BUDGET;
    // Threads reading files; 0 picks a default, 1 reads on the calling thread.
    // The answer is the same whatever the number.
    unsigned threads = 0;
    // Matches every line alone, never a run of lines at once: the reference
    // the faster path is checked against. The answer is the same either way.
    bool line_by_line = false;
    SearchStats* stats = nullptr;
};

// The search below a folder that is already confined. A root that is missing
// or not a folder gives an empty array; only the pattern or the time budget
// can fail the call.
Result<json::Value> search_tree(const std::string& root, std::string_view pattern, SearchOptions options);
Result<json::Value> search_tree(const std::string& root, std::string_view pattern, FileOpener open_file = {});

}  // namespace local_agent
