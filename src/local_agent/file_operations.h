#pragma once

// The operations the server may request inside the workspace. Each returns the
// record that becomes the "data" of a result, or a typed error whose message is
// the exact text the server receives. Arguments arrive as JSON values: a value
// of the wrong type is an invalid_argument error, never a crash.

#include <memory>
#include <string>

#include "local_agent/json.h"
#include "local_agent/result.h"
#include "local_agent/sandbox.h"

namespace local_agent {

// Line separator used when writing text; reading accepts every form.
enum class LineSeparator { lf, crlf };
LineSeparator native_line_separator();

class FileOperations {
public:
    explicit FileOperations(std::shared_ptr<const Sandbox> sandbox, LineSeparator separator = native_line_separator());

    const std::shared_ptr<const Sandbox> sandbox;

    Result<json::Value> read_file(const json::Value& path, const json::Value& offset = json::Value(0),
                                  const json::Value& limit = json::Value(0)) const;
    Result<json::Value> write_file(const json::Value& path, const json::Value& content) const;
    Result<json::Value> list_dir(const json::Value& path = json::Value(".")) const;
    Result<json::Value> delete_file(const json::Value& path, bool force = false) const;
    Result<json::Value> file_info(const json::Value& path) const;
    Result<json::Value> move_file(const json::Value& src, const json::Value& dst) const;
    Result<json::Value> search_files(const json::Value& pattern, const json::Value& path = json::Value(".")) const;
    // Never fails: every failure is reported inside the returned record.
    json::Value run_command(const json::Value& command, const json::Value& timeout = json::Value(30)) const;

private:
    LineSeparator separator_;
};

}  // namespace local_agent
