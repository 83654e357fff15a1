#include "local_agent/sandbox.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "local_agent/file_system.h"
#include "local_agent/text.h"

namespace local_agent {
namespace {

// A C library would cut the path at U+0000 and act on a different file; a lone
// surrogate cannot be encoded as a file name at all.
Result<void> check_path_text(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        return make_error(ErrorKind::invalid_argument, "路径不能包含空字符 (U+0000)");
    }
    if (json::has_lone_surrogate(path)) {
        return make_error(ErrorKind::invalid_argument, "路径含有孤立代理项，无法编码为 UTF-8");
    }
    return {};
}

}  // namespace

Sandbox::Sandbox(std::string workspace_path, PathFlavour path_flavour)
    : workspace(std::move(workspace_path)), flavour(path_flavour) {}

Result<std::shared_ptr<const Sandbox>> Sandbox::create(std::string_view workspace) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return make_error(ErrorKind::io, "无法确定当前目录: " + ec.message());
    // UTF-8 whatever the platform's narrow encoding is.
    const std::u8string folder = cwd.u8string();
    return create(workspace, native_flavour(), std::string(folder.begin(), folder.end()));
}

Result<std::shared_ptr<const Sandbox>> Sandbox::create(std::string_view workspace, PathFlavour flavour,
                                                       std::string current_folder, bool check_exists) {
    if (Result<void> checked = check_path_text(workspace); !checked) return checked.error();
    std::string absolute = path_rules::make_absolute(workspace, current_folder, flavour);
    if (check_exists) {
        const Result<file_system::Status> st = file_system::status(absolute);
        if (!st || !st->is_dir) return make_error(ErrorKind::invalid_value, "工作空间不存在: " + absolute);
    }
    return std::make_shared<const Sandbox>(std::move(absolute), flavour);
}

Result<std::string> Sandbox::safe_path(std::string_view relative_path) const {
    if (Result<void> checked = check_path_text(relative_path); !checked) return checked.error();
    std::string full = path_rules::is_absolute(relative_path, flavour)
                           ? path_rules::normalise(relative_path, flavour)
                           : path_rules::join(workspace, relative_path, flavour);
    if (!path_rules::is_within(full, workspace, flavour)) {
        return make_error(ErrorKind::refusal, "路径越界！禁止访问: " + std::string(relative_path) + " -> " + full +
                                                  "\n工作空间仅限于: " + workspace);
    }
    // A name Win32 rewrites is refused like a system folder: what it opens is
    // not what was checked.
    if (path_rules::is_forbidden(full, flavour) || path_rules::has_win32_alias(full, flavour)) {
        return make_error(ErrorKind::refusal, "命中禁止模式: " + full);
    }
    return full;
}

Result<json::Array> Sandbox::safe_list(std::string_view relative_path) const {
    Result<std::string> target = safe_path(relative_path);
    if (!target) return target.error();
    Result<std::vector<file_system::Entry>> entries = file_system::list_folder(*target);
    if (!entries) return make_error(ErrorKind::io, "列出目录失败: " + *target + " - " + entries.error().message);

    // Names that are not UTF-8 are shown with U+FFFD; the raw name then only
    // breaks ties between names that differ in undecodable bytes alone.
    struct Named {
        std::string shown;
        std::string raw;  // empty for valid names
        bool is_dir;
        std::uint64_t size;
    };
    std::vector<Named> named;
    named.reserve(entries->size());
    for (file_system::Entry& e : *entries) {
        if (text::is_valid_utf8(e.name)) {
            named.push_back({std::move(e.name), {}, e.is_dir, e.size});
        } else {
            std::string shown = text::decode_utf8_lossy(e.name);
            named.push_back({std::move(shown), std::move(e.name), e.is_dir, e.size});
        }
    }
    // Byte order of UTF-8 is code point order.
    std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        if (const int c = a.shown.compare(b.shown); c != 0) return c < 0;
        return a.raw < b.raw;
    });

    json::Array records;
    records.reserve(named.size());
    for (Named& n : named) {
        json::Object record;
        record.set("name", json::Value(std::move(n.shown)));
        record.set("type", json::Value(n.is_dir ? "dir" : "file"));
        record.set("size", json::Value(static_cast<unsigned long long>(n.size)));
        records.emplace_back(std::move(record));
    }
    return records;
}

Result<bool> Sandbox::is_in_workspace(std::string_view path) const {
    Result<std::string> full = safe_path(path);
    if (full) return true;
    if (full.error().kind == ErrorKind::refusal) return false;
    return full.error();
}

}  // namespace local_agent
