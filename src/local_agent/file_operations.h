#pragma once

// The operations the server may request inside the workspace. Each returns the
// record that becomes the "data" of a result, or a typed error whose message is
// the exact text the server receives. Arguments arrive as JSON values: a value
// of the wrong type is an invalid_argument error, never a crash.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local_agent/json.h"
#include "local_agent/result.h"
#include "local_agent/sandbox.h"

namespace local_agent {

namespace process {
class Cancellation;
}
namespace paging {
class LineIndexCache;
}
class ChangeHistory;

// Line separator used when writing text; reading accepts every form.
enum class LineSeparator { lf, crlf };
LineSeparator native_line_separator();
inline std::string_view line_break(LineSeparator separator) {
    return separator == LineSeparator::crlf ? "\r\n" : "\n";
}

struct FileOperationsOptions {
    LineSeparator separator = native_line_separator();
    // Bytes read at a time; pages never hold more of the file than this plus the page.
    std::size_t read_chunk_size = std::size_t{1} << 20;
    // The whole-text form refuses a file whose text, as a JSON string, is larger:
    // the answer must fit in one message.
    std::uint64_t max_whole_text_bytes = std::uint64_t{1} << 30;
    // Waits between delete attempts; tests use it to act during the wait.
    std::function<void(std::chrono::milliseconds)> wait;
    // Pages of files from this size on keep a line index (paging.h), once
    // the file has been unchanged this long; the indexes of one object take
    // at most index_cache_bytes.
    std::uint64_t index_min_size = std::uint64_t{1} << 20;
    std::chrono::milliseconds index_settle{2000};
    std::size_t index_cache_bytes = std::size_t{64} << 20;
    // Keeps what write_file and delete_file replace; absent: nothing is kept.
    std::shared_ptr<ChangeHistory> history;
};

class FileOperations {
public:
    explicit FileOperations(std::shared_ptr<const Sandbox> sandbox, LineSeparator separator = native_line_separator());
    FileOperations(std::shared_ptr<const Sandbox> sandbox, FileOperationsOptions options);

    const std::shared_ptr<const Sandbox> sandbox;

    // The whole text (a JSON string) when offset and limit are both 0, else a page record.
    Result<json::Value> read_file(const json::Value& path, const json::Value& offset = json::Value(0),
                                  const json::Value& limit = json::Value(0)) const;
    // Pieces of a whole text, in order, as they are decoded.
    using TextPieces = std::function<void(std::string_view piece)>;
    // read_file with a whole text handed to `pieces` as it is decoded instead
    // of built and returned (the result is then empty), so the text can go
    // straight into an answer; a page record is returned as read_file returns
    // it. A failure may come after some pieces.
    Result<std::optional<json::Value>> read_file_streamed(const json::Value& path, const json::Value& offset,
                                                          const json::Value& limit, const TextPieces& pieces) const;
    Result<json::Value> write_file(const json::Value& path, const json::Value& content) const;
    Result<json::Value> list_dir(const json::Value& path = json::Value(".")) const;
    // list_dir's records handed to `each` one at a time, for an answer that
    // is written as they come; a failure comes before any record.
    Result<void> list_dir_streamed(const json::Value& path,
                                   const std::function<void(const json::Value& record)>& each) const;
    Result<json::Value> delete_file(const json::Value& path, bool force = false) const;
    Result<json::Value> file_info(const json::Value& path) const;
    Result<json::Value> move_file(const json::Value& src, const json::Value& dst) const;
    Result<json::Value> search_files(const json::Value& pattern, const json::Value& path = json::Value(".")) const;
    // Never fails: every failure is reported inside the returned record. With
    // cancel, the command is ended when cancel is.
    json::Value run_command(const json::Value& command, const json::Value& timeout = json::Value(30),
                            process::Cancellation* cancel = nullptr) const;

    // The line indexes of this workspace's files (tests look at it).
    const paging::LineIndexCache& line_index() const { return *line_index_; }

private:
    FileOperationsOptions options_;
    std::shared_ptr<paging::LineIndexCache> line_index_;
};

}  // namespace local_agent
