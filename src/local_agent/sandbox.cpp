#include "local_agent/sandbox.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "local_agent/file_system.h"
#include "local_agent/text.h"

namespace local_agent {
namespace {

// The refusal of a path that leads outside: two lines of the agent's own, so
// only the paths in it are escaped where a person sees it.
Error out_of_bounds(std::string_view path, const std::string& resolved, const std::string& root) {
    const auto text = [](std::string_view a, std::string_view b, std::string_view c) {
        return "路径越界！禁止访问: " + std::string(a) + " -> " + std::string(b) +
               "\n工作空间仅限于: " + std::string(c);
    };
    Error error = make_error(ErrorKind::refusal, text(path, resolved, root));
    error.shown = text(text::escape_controls(path), text::escape_controls(resolved), text::escape_controls(root));
    return error;
}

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

namespace fs = std::filesystem;

// Going through char8_t makes fs::path read the bytes as UTF-8; built from plain char they would
// be taken in the platform's narrow encoding. utf8_text is the way back.
fs::path utf8_path(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

constexpr int MAX_LINKS = 40;

// Where `rest` (components below the real folder `start`) really leads: each
// existing component examined without following it, links replaced by their
// targets, ".." taken from the real parent. The first missing component ends
// the walk; what follows it is appended as written.
Result<fs::path> resolve_below(fs::path start, std::vector<fs::path> rest) {
    fs::path current = std::move(start);
    int links = 0;
    std::reverse(rest.begin(), rest.end());  // a stack: next component at the back
    while (!rest.empty()) {
        const fs::path part = std::move(rest.back());
        rest.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // The parent of a root path is the root itself, so surplus ".." components stay there.
            current = current.parent_path();
            continue;
        }
        fs::path next = current / part;
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(next, ec);
        if (!fs::exists(st)) {
            current = std::move(next);
            // The stack holds the next component at its back, so walking it in reverse appends the
            // remainder in its written order.
            for (auto it = rest.rbegin(); it != rest.rend(); ++it) current /= *it;
            return current.lexically_normal();
        }
        if (!fs::is_symlink(st)) {
            current = std::move(next);
            continue;
        }
        // Counted over the whole walk, not per component: 40 links pass and the 41st fails. This
        // is also what ends a cycle such as a -> b -> a.
        if (++links > MAX_LINKS) return make_error(ErrorKind::io, "链接层数过多: " + utf8_text(next));
        const fs::path target = fs::read_symlink(next, ec);
        if (ec) return make_error(ErrorKind::io, "无法读取链接: " + utf8_text(next) + " - " + ec.message());
        std::vector<fs::path> parts;
        // An absolute target restarts the walk at its root, so links among its own folders are
        // resolved too. For a relative target, `current` is still the folder holding the link,
        // because `next` was never assigned to it.
        if (target.is_absolute()) {
            current = target.root_path();
            for (const fs::path& p : target.relative_path()) parts.push_back(p);
        } else {
            for (const fs::path& p : target) parts.push_back(p);
        }
        // Pushed last component first, so the target is walked before whatever followed the link.
        // With /w/l -> ../x/y and "z" left over, the stack pops "..", "x", "y", "z" and the walk
        // goes on from /w to /, /x, /x/y and /x/y/z.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) rest.push_back(*it);
    }
    return current;
}

}  // namespace

Sandbox::Sandbox(std::string workspace_path, PathFlavour path_flavour)
    : workspace(std::move(workspace_path)), flavour(path_flavour) {}

Result<std::shared_ptr<const Sandbox>> Sandbox::create(std::string_view workspace, bool strict) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return make_error(ErrorKind::io, "无法确定当前目录: " + ec.message());
    // UTF-8 whatever the platform's narrow encoding is.
    const std::u8string folder = cwd.u8string();
    auto sandbox = create(workspace, native_flavour(), std::string(folder.begin(), folder.end()));
    // Passes on either the error or, without strict, the purely lexical sandbox.
    if (!sandbox || !strict) return sandbox;
    // canonical fails on a missing path; the overload called above has already checked that the
    // folder exists, its check_exists being left at true.
    const fs::path real = fs::canonical(utf8_path((*sandbox)->workspace), ec);
    if (ec) return make_error(ErrorKind::io, "无法解析工作空间: " + (*sandbox)->workspace + " - " + ec.message());
    // The first sandbox is only reachable as const, so a second one is built with the same
    // workspace and flavour, completed, and then shared as const.
    auto strict_sandbox = std::make_shared<Sandbox>((*sandbox)->workspace, (*sandbox)->flavour);
    strict_sandbox->strict = true;
    strict_sandbox->real_workspace = utf8_text(real);
    return std::shared_ptr<const Sandbox>(std::move(strict_sandbox));
}

Result<std::shared_ptr<const Sandbox>> Sandbox::create(std::string_view workspace, PathFlavour flavour,
                                                       std::string current_folder, bool check_exists) {
    if (Result<void> checked = check_path_text(workspace); !checked) return checked.error();
    std::string absolute = path_rules::make_absolute(workspace, current_folder, flavour);
    if (check_exists) {
        // A failed status call and a path that is not a folder end in the same invalid_value
        // error.
        const Result<file_system::Status> st = file_system::status(absolute);
        if (!st || !st->is_dir) return make_error(ErrorKind::invalid_value, "工作空间不存在: " + absolute);
    }
    return std::make_shared<const Sandbox>(std::move(absolute), flavour);
}

Result<std::string> Sandbox::lexical_path(std::string_view relative_path) const {
    if (Result<void> checked = check_path_text(relative_path); !checked) return checked.error();
    std::string full = path_rules::is_absolute(relative_path, flavour)
                           ? path_rules::normalise(relative_path, flavour)
                           : path_rules::join(workspace, relative_path, flavour);
    if (!path_rules::is_within(full, workspace, flavour)) {
        return out_of_bounds(relative_path, full, workspace);
    }
    // A name Win32 rewrites is refused like a system folder: what it opens is
    // not what was checked.
    if (path_rules::is_forbidden(full, flavour) || path_rules::has_win32_alias(full, flavour)) {
        return make_error(ErrorKind::refusal, "命中禁止模式: " + full);
    }
    return full;
}

Result<std::string> Sandbox::safe_path(std::string_view relative_path) const {
    Result<std::string> full = lexical_path(relative_path);
    if (!full || !strict) return full;
    // Only the verdict of the real check is used; the caller still gets the lexical path, which
    // may pass through links. open_path returns the resolved one.
    if (Result<std::string> real = check_real(relative_path, written_form(relative_path)); !real) return real.error();
    return full;
}

// With workspace /w and link -> /srv/d, "link/../x" is /w/x lexically, but this returns
// /w/link/../x, which the walk resolves to /srv/x.
std::string Sandbox::written_form(std::string_view relative_path) const {
    // The lexical form has already folded "link/.." away; the real walk takes
    // the text as written.
    return path_rules::is_absolute(relative_path, flavour)
               ? std::string(relative_path)
               : workspace + path_rules::separator(flavour) + std::string(relative_path);
}

Result<std::string> Sandbox::open_path(std::string_view relative_path, bool keep_last) const {
    Result<std::string> full = lexical_path(relative_path);
    if (!full || !strict) return full;
    const std::string written = written_form(relative_path);
    if (keep_last) {
        // On the other flavour a backslash is an ordinary character of a file name, so only "/"
        // separates there.
        const std::size_t cut = written.find_last_of(flavour == PathFlavour::windows ? "\\/" : "/");
        const std::string name = cut == std::string::npos ? std::string() : written.substr(cut + 1);
        // A trailing separator, "." or ".." leaves no entry name to keep, so such paths fall
        // through and are resolved whole.
        if (!name.empty() && name != "." && name != "..") {
            // Only the folder is resolved and checked; the last name is put back unresolved. For
            // /w/a/l that is /w/a plus "l".
            Result<std::string> folder = check_real(relative_path, written.substr(0, cut));
            if (!folder) return folder.error();
            // check_real leaves a bare "/" as it is, and adding another separator would give
            // "//name".
            const bool ends_in_separator = !folder->empty() && (folder->back() == '/' || folder->back() == '\\');
            return *folder + (ends_in_separator ? "" : std::string(1, path_rules::separator(flavour))) + name;
        }
    }
    return check_real(relative_path, written);
}

Result<std::string> Sandbox::check_real(std::string_view shown, std::string_view full) const {
    const fs::path path = utf8_path(full);
    fs::path start;
    std::vector<fs::path> rest;
    // Below the workspace the walk starts from its real path: one look per
    // component of the request's own part.
    const std::string_view prefix = workspace;
    if (full.size() > prefix.size() && full.substr(0, prefix.size()) == prefix &&
        (full[prefix.size()] == '/' || full[prefix.size()] == path_rules::separator(flavour))) {
        start = utf8_path(real_workspace);
        for (const fs::path& p : utf8_path(full.substr(prefix.size() + 1))) rest.push_back(p);
    } else if (full == prefix) {
        // The system folders are refused where a path really leads, too: a
        // workspace that is a link to one is no way in.
        if (path_rules::is_forbidden(real_workspace, flavour)) {
            return make_error(ErrorKind::refusal, "命中禁止模式: " + real_workspace);
        }
        return real_workspace;
    } else {
        start = path.root_path();
        for (const fs::path& p : path.relative_path()) rest.push_back(p);
    }
    Result<fs::path> real = resolve_below(std::move(start), std::move(rest));
    if (!real) return real.error();
    std::string real_text = utf8_text(real->lexically_normal());
    if (real_text.size() > 1 && (real_text.back() == '/' || real_text.back() == '\\')) real_text.pop_back();
    if (!path_rules::is_within(real_text, real_workspace, flavour)) {
        return out_of_bounds(shown, real_text, workspace);
    }
    if (path_rules::is_forbidden(real_text, flavour))
        return make_error(ErrorKind::refusal, "命中禁止模式: " + real_text);
    return real_text;
}

Result<json::Array> Sandbox::safe_list(std::string_view relative_path) const {
    json::Array records;
    Result<void> listed =
        safe_list_each(relative_path, [&records](const json::Value& record) { records.push_back(record); });
    if (!listed) return listed.error();
    return records;
}

Result<void> Sandbox::safe_list_each(std::string_view relative_path,
                                     const std::function<void(const json::Value& record)>& each) const {
    Result<std::string> target = open_path(relative_path);
    if (!target) return target.error();
    Result<std::vector<file_system::Entry>> entries = file_system::list_folder(*target, beneath());
    if (!entries) return make_error(ErrorKind::io, "列出目录失败: " + *target + " - " + entries.error().message);

    // Names that are not UTF-8 are shown with U+FFFD; the raw name then only
    // breaks ties between names that differ in undecodable bytes alone. The
    // entries move into one block of names and small fixed records before
    // they are sorted, so a large folder is held about once beside its answer.
    struct Listed {
        std::uint64_t size;
        std::uint32_t at;          // shown name in `names`, then the raw one if it differs
        std::uint16_t shown_size;  // bytes; a name has at most 255 units, 765 bytes shown
        std::uint16_t raw_size;    // 0 for valid names
        bool is_dir;
    };
    std::vector<Listed> listed;
    std::string names;
    {
        std::vector<file_system::Entry> all = std::move(*entries);
        std::size_t bytes = 0;
        for (const file_system::Entry& e : all) bytes += e.name.size();
        if (bytes > std::numeric_limits<std::uint32_t>::max() / 4) {
            return make_error(ErrorKind::io, "列出目录失败: " + *target + " - too many entries");
        }
        names.reserve(bytes);
        listed.reserve(all.size());
        for (file_system::Entry& e : all) {
            Listed l{e.size, static_cast<std::uint32_t>(names.size()), 0, 0, e.is_dir};
            if (text::is_valid_utf8(e.name)) {
                names += e.name;
                l.shown_size = static_cast<std::uint16_t>(e.name.size());
            } else {
                const std::string shown = text::decode_utf8_lossy(e.name);
                names += shown;
                names += e.name;
                l.shown_size = static_cast<std::uint16_t>(shown.size());
                l.raw_size = static_cast<std::uint16_t>(e.name.size());
            }
            listed.push_back(l);
            std::string().swap(e.name);
        }
    }
    const auto shown = [&names](const Listed& l) { return std::string_view(names).substr(l.at, l.shown_size); };
    const auto raw = [&names](const Listed& l) {
        return std::string_view(names).substr(l.at + l.shown_size, l.raw_size);
    };
    // Byte order of UTF-8 is code point order.
    std::sort(listed.begin(), listed.end(), [&](const Listed& a, const Listed& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        if (const int c = shown(a).compare(shown(b)); c != 0) return c < 0;
        return raw(a) < raw(b);
    });

    for (const Listed& l : listed) {
        json::Object record;
        record.set("name", json::Value(std::string(shown(l))));
        record.set("type", json::Value(l.is_dir ? "dir" : "file"));
        record.set("size", json::Value(static_cast<unsigned long long>(l.size)));
        each(json::Value(std::move(record)));
    }
    return {};
}

// A refusal also covers forbidden names, so the answer can be false for a path that lies below the
// workspace. Malformed text, or under strict mode an unreadable link, gives an error instead of
// false.
Result<bool> Sandbox::is_in_workspace(std::string_view path) const {
    Result<std::string> full = safe_path(path);
    if (full) return true;
    if (full.error().kind == ErrorKind::refusal) return false;
    return full.error();
}

}  // namespace local_agent
