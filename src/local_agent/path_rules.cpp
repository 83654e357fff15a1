#include "local_agent/path_rules.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <vector>

namespace local_agent {

PathFlavour native_flavour() {
#ifdef _WIN32
    return PathFlavour::windows;
#else
    return PathFlavour::posix;
#endif
}

namespace path_rules {
namespace {

// Tested in this order against the start of a normalised Windows path.
constexpr std::array<std::string_view, 3> FORBIDDEN_PATTERNS = {
    R"(^[A-Za-z]:\\Windows)",
    R"(^[A-Za-z]:\\Program\s*Files)",
    R"(^[A-Za-z]:\\ProgramData)",
};

// First segments refused on POSIX: the system's own folders.
constexpr std::array<std::string_view, 12> POSIX_FORBIDDEN_SEGMENTS = {
    "bin", "boot", "dev", "etc", "lib", "lib32", "lib64", "proc", "sbin", "sys", "usr", "System",
};

bool is_win_sep(char c) {
    return c == '\\' || c == '/';
}

std::size_t first_code_point_length(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = static_cast<unsigned char>(s[0]);
    std::size_t n = 1;
    if (b >= 0xF0 && b <= 0xF7) {
        n = 4;
    } else if (b >= 0xE0) {
        n = 3;
    } else if (b >= 0xC0) {
        n = 2;
    }
    return std::min(n, s.size());
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// A Windows path (separators already turned into "\") as drive, root and the
// rest: "C:" "\" "x", "\\server\share" "\" "x", "" "\" "x", "D:" "" "x".
struct WinParts {
    std::string_view drive;
    std::string_view root;
    std::string_view rest;
};

WinParts split_windows(std::string_view p) {
    if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
        // Network or device path: the server-and-share part is the drive.
        std::size_t start = 2;
        if (p.size() >= 8 && ascii_iequal(p.substr(0, 8), "\\\\?\\UNC\\")) start = 8;
        const std::size_t server_end = p.find('\\', start);
        if (server_end == std::string_view::npos) return {p, {}, {}};
        const std::size_t share_end = p.find('\\', server_end + 1);
        if (share_end == std::string_view::npos) return {p, {}, {}};
        return {p.substr(0, share_end), p.substr(share_end, 1), p.substr(share_end + 1)};
    }
    if (!p.empty() && p[0] == '\\') return {{}, p.substr(0, 1), p.substr(1)};
    const std::size_t letter = first_code_point_length(p);
    if (p.size() > letter && p[letter] == ':') {
        if (p.size() > letter + 1 && p[letter + 1] == '\\') {
            return {p.substr(0, letter + 1), p.substr(letter + 1, 1), p.substr(letter + 2)};
        }
        return {p.substr(0, letter + 1), {}, p.substr(letter + 1)};
    }
    return {{}, {}, p};
}

std::string with_backslashes(std::string_view path) {
    std::string s(path);
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

// Resolves "." and ".." over the separator-delimited segments of rest and
// appends the result to prefix (drive and root as written).
std::string resolve_segments(std::string prefix, bool rooted, std::string_view rest, char sep) {
    std::vector<std::string_view> segments;
    std::size_t pos = 0;
    while (pos <= rest.size()) {
        std::size_t next = rest.find(sep, pos);
        if (next == std::string_view::npos) next = rest.size();
        const std::string_view segment = rest.substr(pos, next - pos);
        pos = next + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (!segments.empty() && segments.back() != "..") {
                segments.pop_back();
            } else if (!rooted) {
                segments.push_back(segment);
            }
            continue;
        }
        segments.push_back(segment);
    }
    std::string out = std::move(prefix);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) out += sep;
        out.append(segments[i]);
    }
    // A fresh string rather than assigning "." into `out`: GCC 12 at -O3 warns
    // falsely (-Wrestrict) about that assignment.
    if (out.empty()) return std::string(".");
    return out;
}

struct CompiledPattern {
    pcre2_code* code = nullptr;
    ~CompiledPattern() { pcre2_code_free(code); }
};

const std::array<CompiledPattern, FORBIDDEN_PATTERNS.size()>& forbidden_patterns() {
    static const auto patterns = [] {
        std::array<CompiledPattern, FORBIDDEN_PATTERNS.size()> compiled;
        for (std::size_t i = 0; i < FORBIDDEN_PATTERNS.size(); ++i) {
            int error = 0;
            PCRE2_SIZE offset = 0;
            // Invalid UTF-8 must not make a refusal check fail, so it is matched as is.
            compiled[i].code = pcre2_compile(
                reinterpret_cast<PCRE2_SPTR>(FORBIDDEN_PATTERNS[i].data()), FORBIDDEN_PATTERNS[i].size(),
                PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
        }
        return compiled;
    }();
    return patterns;
}

}  // namespace

char separator(PathFlavour flavour) {
    return flavour == PathFlavour::windows ? '\\' : '/';
}

bool is_absolute(std::string_view path, PathFlavour flavour) {
    if (flavour == PathFlavour::posix) return !path.empty() && path[0] == '/';
    if (path.size() >= 2 && is_win_sep(path[0]) && is_win_sep(path[1])) return true;
    const std::size_t letter = first_code_point_length(path);
    return path.size() > letter + 1 && path[letter] == ':' && is_win_sep(path[letter + 1]);
}

std::string normalise(std::string_view path, PathFlavour flavour) {
    if (flavour == PathFlavour::posix) {
        const std::size_t first = path.find_first_not_of('/');
        const bool rooted = !path.empty() && path[0] == '/';
        const std::string_view rest = first == std::string_view::npos ? std::string_view{} : path.substr(first);
        return resolve_segments(rooted ? "/" : "", rooted, rest, '/');
    }
    const std::string s = with_backslashes(path);
    const WinParts parts = split_windows(s);
    std::string prefix(parts.drive);
    prefix.append(parts.root);
    return resolve_segments(std::move(prefix), !parts.root.empty(), parts.rest, '\\');
}

std::string join(std::string_view base, std::string_view relative, PathFlavour flavour) {
    if (is_absolute(relative, flavour)) return normalise(relative, flavour);
    const char sep = separator(flavour);
    if (flavour == PathFlavour::windows) {
        const std::string rel = with_backslashes(relative);
        const WinParts r = split_windows(rel);
        const std::string b = with_backslashes(base);
        const WinParts bp = split_windows(b);
        if (!r.root.empty()) {
            // Rooted without a drive: the base's drive (or share) and this path.
            return normalise(std::string(bp.drive) + rel, flavour);
        }
        // Drive letters are case-insensitive: "c:x" names the same drive as "C:\ws".
        if (!r.drive.empty() && !ascii_iequal(r.drive, bp.drive)) return normalise(rel, flavour);
        std::string out = b;
        if (!out.empty() && out.back() != sep) out += sep;
        out.append(r.rest);
        return normalise(out, flavour);
    }
    std::string out(base);
    if (!out.empty() && out.back() != sep) out += sep;
    out.append(relative);
    return normalise(out, flavour);
}

std::string make_absolute(std::string_view path, std::string_view current_folder, PathFlavour flavour) {
    if (is_absolute(path, flavour)) return normalise(path, flavour);
    if (flavour == PathFlavour::windows) {
        const std::string p = with_backslashes(path);
        const WinParts parts = split_windows(p);
        const std::string cwd = with_backslashes(current_folder);
        if (!parts.drive.empty() && parts.root.empty() && !ascii_iequal(parts.drive, split_windows(cwd).drive)) {
            return normalise(std::string(parts.drive) + "\\" + std::string(parts.rest), flavour);
        }
    }
    return join(current_folder, path, flavour);
}

bool is_root(std::string_view normalised, PathFlavour flavour) {
    if (flavour == PathFlavour::posix) return normalised == "/";
    const WinParts parts = split_windows(normalised);
    return !parts.root.empty() && parts.rest.empty();
}

bool is_within(std::string_view full, std::string_view workspace, PathFlavour flavour) {
    if (full == workspace) return true;
    std::string prefix(workspace);
    if (!is_root(workspace, flavour)) prefix += separator(flavour);
    return full.starts_with(prefix);
}

bool is_forbidden(std::string_view full, PathFlavour flavour) {
    if (flavour == PathFlavour::posix) {
        if (full.empty() || full[0] != '/') return false;
        const std::string_view rest = full.substr(1);
        const std::string_view first = rest.substr(0, rest.find('/'));
        return std::find(POSIX_FORBIDDEN_SEGMENTS.begin(), POSIX_FORBIDDEN_SEGMENTS.end(), first) !=
               POSIX_FORBIDDEN_SEGMENTS.end();
    }
    for (const CompiledPattern& pattern : forbidden_patterns()) {
        if (pattern.code == nullptr) return true;  // cannot happen with fixed patterns; refuse rather than admit
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
            pcre2_match_data_create_from_pattern(pattern.code, nullptr), &pcre2_match_data_free);
        const int rc = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(full.data()), full.size(), 0, 0,
                                   data.get(), nullptr);
        if (rc >= 0) return true;
    }
    return false;
}

bool has_win32_alias(std::string_view full, PathFlavour flavour) {
    if (flavour != PathFlavour::windows) return false;
    const std::string path = with_backslashes(full);
    const WinParts parts = split_windows(path);
    std::size_t pos = 0;
    bool first = !parts.root.empty();
    while (pos <= parts.rest.size()) {
        std::size_t next = parts.rest.find('\\', pos);
        if (next == std::string_view::npos) next = parts.rest.size();
        const std::string_view segment = parts.rest.substr(pos, next - pos);
        pos = next + 1;
        if (segment.empty()) continue;
        if (segment != "." && segment != ".." && segment.find_first_not_of(". ") == std::string_view::npos) {
            return true;
        }
        // Short names are made of a stem, "~" and a tail of letters or digits;
        // only a root's entries can alias a refused folder.
        if (first) {
            const std::size_t tilde = segment.find('~');
            if (tilde != std::string_view::npos && tilde + 1 < segment.size() &&
                std::isalnum(static_cast<unsigned char>(segment[tilde + 1])) != 0) {
                return true;
            }
        }
        first = false;
    }
    return false;
}

}  // namespace path_rules
}  // namespace local_agent
