#pragma once

// Confines every path the server names to the workspace folder. The rules are
// lexical (path_rules.h) and work on a path flavour, so the Windows rules are
// tested on every platform; the live sandbox uses the platform's flavour.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "local_agent/json.h"
#include "local_agent/path_rules.h"
#include "local_agent/result.h"

namespace local_agent {

class Sandbox {
public:
    // The platform's flavour, relative paths resolved against the process's
    // current folder. Fails (invalid_value) when the folder does not exist.
    // With `strict`, every path is also checked against where it really leads
    // (links resolved) and must stay inside the workspace's own real path.
    static Result<std::shared_ptr<const Sandbox>> create(std::string_view workspace, bool strict = false);
    // For tests of other flavours: the current folder is given, and the
    // existence check (which asks the real file system) can be left out.
    static Result<std::shared_ptr<const Sandbox>> create(std::string_view workspace, PathFlavour flavour,
                                                         std::string current_folder, bool check_exists = true);

    // The workspace folder, absolute and normalised.
    const std::string workspace;
    const PathFlavour flavour;
    // Strict confinement; `real_workspace` is the workspace with links resolved.
    bool strict = false;
    std::string real_workspace;

    // The confined absolute path. Refusals have ErrorKind::refusal; a path
    // holding U+0000 or a lone surrogate is an invalid_argument error.
    Result<std::string> safe_path(std::string_view relative_path) const;
    // The path to hand to the file system for relative_path: safe_path's, or
    // under strict confinement the real path it leads to (with `keep_last`,
    // the real path of its folder and its own last name, so that a link there
    // is itself what is named). Open it with beneath().
    Result<std::string> open_path(std::string_view relative_path, bool keep_last = false) const;
    // What the file system calls take under strict confinement (see file_system.h).
    const std::string* beneath() const { return strict ? &real_workspace : nullptr; }
    // Sorted "name"/"type"/"size" records of a folder.
    Result<json::Array> safe_list(std::string_view relative_path = ".") const;
    // The same records handed to `each` one at a time, in the same order, so
    // a large listing is never held as records. A failure comes before any record.
    Result<void> safe_list_each(std::string_view relative_path,
                                const std::function<void(const json::Value& record)>& each) const;
    // False on a refusal; any other failure passes through.
    Result<bool> is_in_workspace(std::string_view path) const;
    // Strict mode's check of an absolute path the lexical rules admitted:
    // where it really leads (the links of its existing part resolved, a
    // dangling link followed to where it would create), which must lie inside
    // `real_workspace`. Returns that real path; a refusal names it.
    Result<std::string> check_real(std::string_view shown, std::string_view full) const;

    Sandbox(std::string workspace_path, PathFlavour path_flavour);

private:
    // safe_path without strict confinement's check.
    Result<std::string> lexical_path(std::string_view relative_path) const;
    std::string written_form(std::string_view relative_path) const;
};

}  // namespace local_agent
