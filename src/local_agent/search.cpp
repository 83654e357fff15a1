#include "local_agent/search.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_agent/file_system.h"
#include "local_agent/process.h"
#include "local_agent/search_fs.h"
#include "local_agent/text.h"

namespace local_agent {
namespace {

// Source, configuration and documentation files, by lower-case extension.
constexpr std::array<std::string_view, 35> TEXT_EXTENSIONS = {
    ".cs",      ".js",   ".ts",     ".py",    ".json",  ".yaml",   ".yml",   ".xml",  ".csproj",
    ".sln",     ".meta", ".prefab", ".unity", ".asset", ".shader", ".cginc", ".hlsl", ".glsl",
    ".compute", ".txt",  ".md",     ".csv",   ".tsv",   ".cfg",    ".ini",   ".env",  ".html",
    ".css",     ".scss", ".less",   ".sh",    ".bash",  ".ps1",    ".bat",   ".cmd",
};

// Whole names, letter case included.
constexpr std::array<std::string_view, 6> TEXT_FILENAMES = {
    "README", "LICENSE", "Makefile", "Dockerfile", ".gitignore", ".editorconfig",
};

// Version control, package managers, build output and engine caches; letter
// case included, so "Obj" and "obj" are both listed while "build" is searched.
constexpr std::array<std::string_view, 12> PRUNED_DIRS = {
    ".git", "node_modules", "__pycache__", "Library", "Temp", "Obj", "Build", "Logs", ".vs", "bin", "obj", "Packages",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view name) {
    for (std::string_view entry : table) {
        if (entry == name) return true;
    }
    return false;
}

}  // namespace

namespace search_fs {

bool is_pruned_dir(std::string_view name) {
    return contains(PRUNED_DIRS, name);
}

// The extension runs from the last "." to the end, unless only dots come before
// that "." (".env", "..x" have none). Lower-casing ASCII only is enough: the one
// non-ASCII letter whose lower case is ASCII is the Kelvin sign, and no listed
// extension holds a "k".
bool has_text_name(std::string_view name) {
    if (contains(TEXT_FILENAMES, name)) return true;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.find_first_not_of('.') > dot) return false;
    const std::string_view ext = name.substr(dot);
    if (ext.size() > 8) return false;  // longer than any listed extension
    std::string lower(ext);
    for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return contains(TEXT_EXTENSIONS, lower);
}

}  // namespace search_fs

namespace {

// Unicode white space as trimming understands it: the code points whose
// bidirectional class is WS, B or S, or whose category is Zs. That is TAB, LF,
// VT, FF, CR, U+001C..U+001F, SPACE, NEL, NBSP, U+1680, U+2000..U+200A, LS, PS,
// U+202F, U+205F and U+3000. Not U+180E (no longer white space since Unicode
// 6.3), not U+200B and not the byte-order mark U+FEFF.
bool is_white_space(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// The line without leading and trailing white space, cut to its first
// SEARCH_MAX_CONTENT code points. line is well-formed UTF-8.
std::string record_content(std::string_view line) {
    std::size_t begin = 0;
    while (begin < line.size()) {
        std::size_t next = begin;
        if (!is_white_space(text::next_code_point(line, next))) break;
        begin = next;
    }
    std::size_t end = line.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
        std::size_t probe = start;
        if (!is_white_space(text::next_code_point(line, probe))) break;
        end = start;
    }
    return std::string(text::first_code_points(line.substr(begin, end - begin), SEARCH_MAX_CONTENT));
}

// --- The expression --------------------------------------------------------

std::string engine_message(int code) {
    std::array<PCRE2_UCHAR, 256> buffer{};
    const int length = pcre2_get_error_message(code, buffer.data(), buffer.size());
    if (length < 0) return "regular expression error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
}

struct CodeFree {
    void operator()(pcre2_code* p) const { pcre2_code_free(p); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
};
struct MatchContextFree {
    void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
};
struct JitStackFree {
    void operator()(pcre2_jit_stack* p) const { pcre2_jit_stack_free(p); }
};

// Case-insensitive Unicode matching, one character for one (simple case
// folding: "k" finds the Kelvin sign, "STRASSE" does not find "straße").
class Matcher {
public:
    static Result<Matcher> compile(std::string_view pattern) {
        int error_code = 0;
        PCRE2_SIZE error_offset = 0;
        Matcher m;
        m.code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                    PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error_code, &error_offset, nullptr));
        if (!m.code_) return make_error(ErrorKind::invalid_value, engine_message(error_code));
        m.data_.reset(pcre2_match_data_create(1, nullptr));
        m.context_.reset(pcre2_match_context_create(nullptr));
        if (!m.data_ || !m.context_) return make_error(ErrorKind::general, engine_message(PCRE2_ERROR_NOMEMORY));
        // A pattern that starts with (*NO_JIT) compiles "successfully" to no
        // JIT code at all, so ask for the code's size.
        std::size_t jit_size = 0;
        m.jit_ = pcre2_jit_compile(m.code_.get(), PCRE2_JIT_COMPLETE) == 0 &&
                 pcre2_pattern_info(m.code_.get(), PCRE2_INFO_JITSIZE, &jit_size) == 0 && jit_size > 0;
        if (m.jit_) {
            // The default 32 KiB machine stack fails patterns that backtrack
            // deeply on long lines; the heap stack grows as needed up to 4 MiB.
            m.stack_.reset(pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr));
            if (m.stack_) pcre2_jit_stack_assign(m.context_.get(), nullptr, m.stack_.get());
        }
        return m;
    }

    // > 0 (or 0: ovector too small) on a match, PCRE2_ERROR_NOMATCH, or an
    // engine failure such as the match limit. The line must be valid UTF-8,
    // which lets both paths skip the engine's own check.
    int match(std::string_view line) {
        const auto* subject = reinterpret_cast<PCRE2_SPTR>(line.data());
        if (jit_) return pcre2_jit_match(code_.get(), subject, line.size(), 0, 0, data_.get(), context_.get());
        return pcre2_match(code_.get(), subject, line.size(), 0, PCRE2_NO_UTF_CHECK, data_.get(), context_.get());
    }

private:
    Matcher() = default;

    std::unique_ptr<pcre2_code, CodeFree> code_;
    std::unique_ptr<pcre2_match_data, MatchDataFree> data_;
    std::unique_ptr<pcre2_match_context, MatchContextFree> context_;
    std::unique_ptr<pcre2_jit_stack, JitStackFree> stack_;
    bool jit_ = false;
};

// --- Reading a file line by line -------------------------------------------

enum class ScanEnd { done, read_failed, stopped };

// Splits a file into lines of decoded text (invalid sequences as U+FFFD, CR LF
// and lone CR as LF), each passed with its LF. Only the line in progress is
// held, besides one read's worth of bytes; the buffer is reused across files.
// A line longer than MAX_LINE bytes of text is passed as its first MAX_LINE
// bytes (cut before a character, without LF) and the rest of it is skipped, so
// memory stays bounded whatever the file: such a line is matched, and
// reported, on its beginning only.
class LineReader {
public:
    // on_line(line) returns false to stop reading.
    template <class OnLine>
    ScanEnd scan(search_fs::File& file, OnLine&& on_line) {
        std::size_t carry = 0;  // decoded start of a line still open
        std::array<char, 4> held{};
        std::size_t hold = 0;  // raw bytes of a sequence cut by the read
        text::LineEndNormaliser line_ends;
        bool skipping = false;  // the rest of an overlong line
        for (;;) {
            reserve(carry + held.size() + CHUNK);
            std::memcpy(buffer_.data() + carry, held.data(), hold);
            const std::ptrdiff_t got = file.read(buffer_.data() + carry + hold, CHUNK);
            if (got < 0) return ScanEnd::read_failed;
            const bool eof = got == 0;
            std::size_t length = hold + static_cast<std::size_t>(got);
            hold = 0;
            if (!eof) {
                hold = text::incomplete_tail({buffer_.data() + carry, length});
                length -= hold;
                std::memcpy(held.data(), buffer_.data() + carry + length, hold);
            }
            if (!text::is_valid_utf8({buffer_.data() + carry, length})) {
                const std::string decoded = text::decode_utf8_lossy({buffer_.data() + carry, length});
                reserve(carry + decoded.size());
                std::memcpy(buffer_.data() + carry, decoded.data(), decoded.size());
                length = decoded.size();
            }
            length = line_ends.apply(buffer_.data() + carry, length);

            const char* base = buffer_.data();
            const std::size_t end = carry + length;
            std::size_t start = 0;
            std::size_t from = carry;  // the carried part holds no LF
            if (skipping) {
                const void* lf = std::memchr(base + from, '\n', end - from);
                start = lf == nullptr ? end : static_cast<std::size_t>(static_cast<const char*>(lf) - base) + 1;
                from = start;
                skipping = lf == nullptr;
            }
            while (from < end) {
                const void* lf = std::memchr(base + from, '\n', end - from);
                if (lf == nullptr) break;
                const auto next = static_cast<std::size_t>(static_cast<const char*>(lf) - base) + 1;
                if (!on_line(std::string_view(base + start, next - start))) return ScanEnd::stopped;
                start = next;
                from = next;
            }
            carry = end - start;
            if (start > 0 && carry > 0) std::memmove(buffer_.data(), base + start, carry);
            if (carry > MAX_LINE) {
                std::size_t cut = MAX_LINE;
                while (cut > 0 && (static_cast<unsigned char>(buffer_[cut]) & 0xC0) == 0x80) --cut;
                if (!on_line(std::string_view(buffer_.data(), cut))) return ScanEnd::stopped;
                carry = 0;
                skipping = true;
            }
            if (eof) {
                if (carry > 0 && !on_line(std::string_view(buffer_.data(), carry))) return ScanEnd::stopped;
                return ScanEnd::done;
            }
        }
    }

private:
    static constexpr std::size_t CHUNK = 128 * 1024;
    static constexpr std::size_t MAX_LINE = std::size_t{16} << 20;

    void reserve(std::size_t size) {
        if (buffer_.size() < size) buffer_.resize(std::max(size, buffer_.size() * 2));
    }

    std::vector<char> buffer_;
};

// --- The walk ----------------------------------------------------------------

class Walker {
public:
    Walker(Matcher& matcher, FileOpener open_file) : matcher_(matcher), open_file_(std::move(open_file)) {}

    Result<json::Value> run(const std::string& root) {
        struct Frame {
            std::string path;
            std::string relative;  // "" for root, else "a/b/"
            std::vector<std::string> folders;
            std::size_t next = 0;
        };
        std::vector<Frame> stack;
        search_fs::Listing listing;
        if (visit(root, "", true, listing)) stack.push_back(Frame{root, "", std::move(listing.folders)});
        while (!stack.empty() && !done()) {
            Frame& top = stack.back();
            if (top.next == top.folders.size()) {
                stack.pop_back();
                continue;
            }
            const std::string& name = top.folders[top.next++];
            std::string path = search_fs::join(top.path, name);
            std::string relative = top.relative + text::decode_utf8_lossy(name) + "/";
            listing = search_fs::Listing{};
            if (visit(path, relative, false, listing)) {
                stack.push_back(Frame{std::move(path), std::move(relative), std::move(listing.folders)});
            }
        }
        if (failure_) return std::move(*failure_);
        return json::Value(std::move(records_));
    }

private:
    // Between files: a search for a connection that ended goes no further.
    bool done() const {
        return failure_ != nullptr || records_.size() >= SEARCH_MAX_RECORDS || process::stop_requested();
    }

    // Lists one folder completely, then searches its files; false when the
    // folder cannot be listed, so that it and everything below are skipped.
    bool visit(const std::string& path, const std::string& relative, bool is_root, search_fs::Listing& listing) {
        const std::unique_ptr<search_fs::Folder> folder = search_fs::Folder::open(path, is_root);
        if (!folder || !folder->list(listing)) return false;
        for (const std::string& name : listing.files) {
            if (done()) break;
            const std::unique_ptr<search_fs::File> file =
                open_file_ ? open_file_(search_fs::join(path, name)) : folder->open_file(name);
            if (file) {
                search_file(*file, relative, name);
            }
        }
        return true;
    }

    void search_file(search_fs::File& file, const std::string& relative, const std::string& name) {
        std::int64_t line_number = 0;
        std::string file_name;
        // A read that fails part-way keeps the records already taken.
        (void)reader_.scan(file, [&](std::string_view line) {
            ++line_number;
            const int rc = matcher_.match(line);
            if (rc == PCRE2_ERROR_NOMATCH) return true;
            if (rc < 0) {
                failure_ = std::make_unique<Error>(make_error(ErrorKind::general, engine_message(rc)));
                return false;
            }
            if (file_name.empty()) file_name = relative + text::decode_utf8_lossy(name);
            records_.emplace_back(json::Object{
                {"file", json::Value(file_name)},
                {"line", json::Value(line_number)},
                {"content", json::Value(record_content(line))},
            });
            return records_.size() < SEARCH_MAX_RECORDS;
        });
    }

    Matcher& matcher_;
    FileOpener open_file_;
    LineReader reader_;
    json::Array records_;
    std::unique_ptr<Error> failure_;
};

// Worded like the other operations' argument errors.
Error not_text(std::string_view name, const json::Value& value) {
    const char* kind = value.is_null()     ? "null"
                       : value.is_bool()   ? "boolean"
                       : value.is_number() ? "number"
                       : value.is_array()  ? "array"
                                           : "object";
    return make_error(ErrorKind::invalid_argument, "参数 " + std::string(name) + " 必须是文本，收到的是 " + kind);
}

}  // namespace

Result<json::Value> search_tree(const std::string& root, std::string_view pattern, FileOpener open_file) {
    Result<Matcher> matcher = Matcher::compile(pattern);
    if (!matcher) return matcher.error();
    Walker walker(*matcher, std::move(open_file));
    return walker.run(root);
}

Result<json::Value> search_files(const Sandbox& sandbox, const json::Value& pattern, const json::Value& path) {
    std::string_view relative = ".";
    if (path.is_string()) {
        if (!path.as_string().empty()) relative = path.as_string();
    } else if (!path.is_null()) {
        return not_text("path", path);
    }
    if (!pattern.is_string()) return not_text("pattern", pattern);
    Result<std::string> root = sandbox.open_path(relative);
    if (!root) return root.error();
    if (!sandbox.strict) return search_tree(*root, pattern.as_string());
    // Folder links are never entered; a file is read only when it really lies
    // inside the workspace, and is then opened by that real path without
    // following any link (file_system.h), so a link swapped in meanwhile is
    // not followed either.
    return search_tree(*root, pattern.as_string(), [&sandbox](const std::string& file) {
        std::unique_ptr<search_fs::File> opened;
        Result<std::string> real = sandbox.check_real(file, file);
        if (!real) return opened;
        file_system::InputFile input;
        if (input.open(*real, sandbox.beneath())) opened = std::make_unique<search_fs::File>(input.release());
        return opened;
    });
}

}  // namespace local_agent
