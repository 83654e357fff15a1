#include "local_agent/search.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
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

// LF bytes in text: the lines a search passes over are only counted, and one
// call per line would cost more than the counting.
std::size_t count_line_feeds(std::string_view text) {
    const char* p = text.data();
    std::size_t n = text.size();
    std::size_t count = 0;
#if defined(__SSE2__)
    // Per-byte tallies of 16 lanes, summed before a lane could pass 255.
    const __m128i lf = _mm_set1_epi8('\n');
    while (n >= 16) {
        __m128i tallies = _mm_setzero_si128();
        const std::size_t blocks = std::min<std::size_t>(n / 16, 255);
        for (std::size_t b = 0; b < blocks; ++b, p += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            tallies = _mm_sub_epi8(tallies, _mm_cmpeq_epi8(bytes, lf));  // a match is -1
        }
        const __m128i sums = _mm_sad_epu8(tallies, _mm_setzero_si128());
        count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
        n -= blocks * 16;
    }
#endif
    for (; n > 0; --n, ++p) count += *p == '\n' ? 1 : 0;
    return count;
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

// The engine's own default heap limit is some 20 GB; a hostile expression
// on one long line would take it. Per thread that matches.
constexpr std::uint32_t HEAP_LIMIT_KIB = 16 * 1024;
// Steps the engine may take on one line. Its match limit counts per start
// position, so each line gets this divided by its length: a line costs at
// most about this many steps whatever its length.
constexpr std::uint64_t LINE_STEPS = 20'000'000;
constexpr std::uint64_t MAX_STEPS_PER_START = 10'000'000;

// Whether every match of the pattern lies inside one line and depends on
// nothing outside it, so that matching a run of lines at once finds exactly
// the lines a match of each alone would. Decided on the text, and
// conservatively: anything that can match LF (\\s, \\W, [^x], \\n, \\p{..}
// beyond a few letter classes, raw control characters), anything anchored to
// the subject (^, $, \\A, \\G, ...), lookaround, options and verbs, back
// references and POSIX classes send the pattern line by line. "." stays, as
// the newline is LF (checked at compile).
bool sees_only_its_line(std::string_view pattern) {
    constexpr std::array<std::string_view, 12> LETTER_PROPERTIES = {
        "L", "Lu", "Ll", "Lt", "Lo", "N", "Nd", "Han", "Latin", "Greek", "Cyrillic", "Hangul",
    };
    bool in_class = false;
    bool class_start = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const auto c = static_cast<unsigned char>(pattern[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c >= 0x80) continue;  // part of a literal character
        const bool first_in_class = class_start;
        class_start = false;
        if (c == '\\') {
            if (++i == pattern.size()) return false;
            const auto e = static_cast<unsigned char>(pattern[i]);
            if (e < 0x20 || e == 0x7F) return false;
            if (e >= 0x80 ||
                std::strchr("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", e) == nullptr) {
                continue;  // an escaped literal
            }
            if (e == 'p') {
                const std::size_t close = pattern.find('}', i);
                if (i + 1 >= pattern.size() || pattern[i + 1] != '{' || close == std::string_view::npos) return false;
                if (!contains(LETTER_PROPERTIES, pattern.substr(i + 2, close - i - 2))) return false;
                i = close;
                continue;
            }
            if (e == 'N' && i + 1 < pattern.size() && pattern[i + 1] == '{') return false;
            if (std::strchr("dwSVhNbB", e) == nullptr) return false;
            continue;
        }
        if (in_class) {
            if (first_in_class && c == '^') return false;
            if (c == '[') return false;
            if (c == ']' && !first_in_class) in_class = false;
            continue;
        }
        if (c == '[') {
            in_class = true;
            class_start = true;
        } else if (c == '^' || c == '$') {
            return false;
        } else if (c == '(' && i + 1 < pattern.size() && (pattern[i + 1] == '?' || pattern[i + 1] == '*')) {
            if (pattern.substr(i, 3) != "(?:") return false;
            i += 2;
        }
    }
    return !in_class;
}

// A compiled expression; read-only once built, so threads share it.
// Case-insensitive Unicode matching, one character for one (simple case
// folding: "k" finds the Kelvin sign, "STRASSE" does not find "straße").
class Pattern {
public:
    static Result<std::unique_ptr<Pattern>> compile(std::string_view pattern) {
        int error_code = 0;
        PCRE2_SIZE error_offset = 0;
        auto p = std::unique_ptr<Pattern>(new Pattern);
        p->code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error_code, &error_offset, nullptr));
        if (!p->code_) return make_error(ErrorKind::invalid_value, engine_message(error_code));
        // A pattern that starts with (*NO_JIT) compiles "successfully" to no
        // JIT code at all, so ask for the code's size.
        std::size_t jit_size = 0;
        p->jit_ = pcre2_jit_compile(p->code_.get(), PCRE2_JIT_COMPLETE) == 0 &&
                  pcre2_pattern_info(p->code_.get(), PCRE2_INFO_JITSIZE, &jit_size) == 0 && jit_size > 0;
        std::uint32_t newline = 0;
        p->whole_runs_ = pcre2_pattern_info(p->code_.get(), PCRE2_INFO_NEWLINE, &newline) == 0 &&
                         newline == PCRE2_NEWLINE_LF && sees_only_its_line(pattern);
        return p;
    }

    const pcre2_code* code() const { return code_.get(); }
    bool jit() const { return jit_; }
    // A run of lines may be matched at once (sees_only_its_line).
    bool whole_runs() const { return whole_runs_; }
    void match_line_by_line() { whole_runs_ = false; }

private:
    Pattern() = default;

    std::unique_ptr<pcre2_code, CodeFree> code_;
    bool jit_ = false;
    bool whole_runs_ = false;
};

enum class LineMatch { yes, no, over_limit };

// Where a match in a run of lines starts; `at` is npos for none.
struct RunMatch {
    bool over_limit = false;
    std::size_t at = std::string_view::npos;
};

// One thread's matching state for a shared Pattern.
class Matcher {
public:
    explicit Matcher(const Pattern& pattern) : pattern_(pattern) {
        data_.reset(pcre2_match_data_create(1, nullptr));
        context_.reset(pcre2_match_context_create(nullptr));
        if (!data_ || !context_) throw std::bad_alloc();
        pcre2_set_heap_limit(context_.get(), HEAP_LIMIT_KIB);
        if (pattern.jit()) {
            // The default 32 KiB machine stack fails patterns that backtrack
            // deeply on long lines; the heap stack grows as needed up to 4 MiB.
            stack_.reset(pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr));
            if (stack_) pcre2_jit_stack_assign(context_.get(), nullptr, stack_.get());
        }
    }

    // The line must be valid UTF-8, which lets both paths skip the engine's
    // own check. A line the engine gives up on (any of its limits) is no match.
    LineMatch match(std::string_view line) {
        const int rc = run(line);
        if (rc >= 0) return LineMatch::yes;  // 0: ovector too small, still a match
        return rc == PCRE2_ERROR_NOMATCH ? LineMatch::no : LineMatch::over_limit;
    }

    // The first match in a run of whole lines. Its step limit is what a line
    // as long as the whole run would get, so a run with no match has no line
    // that would have run out of steps alone either.
    bool whole_runs() const { return pattern_.whole_runs(); }

    RunMatch find(std::string_view lines) {
        const int rc = run(lines);
        RunMatch found;
        if (rc >= 0) {
            found.at = pcre2_get_ovector_pointer(data_.get())[0];
        } else if (rc != PCRE2_ERROR_NOMATCH) {
            found.over_limit = true;
        }
        return found;
    }

private:
    int run(std::string_view subject_text) {
        const std::uint64_t steps =
            std::clamp<std::uint64_t>(LINE_STEPS / (subject_text.size() + 1), 1, MAX_STEPS_PER_START);
        pcre2_set_match_limit(context_.get(), static_cast<std::uint32_t>(steps));
        const auto* subject = reinterpret_cast<PCRE2_SPTR>(subject_text.data());
        return pattern_.jit()
                   ? pcre2_jit_match(pattern_.code(), subject, subject_text.size(), 0, 0, data_.get(), context_.get())
                   : pcre2_match(pattern_.code(), subject, subject_text.size(), 0, PCRE2_NO_UTF_CHECK, data_.get(),
                                 context_.get());
    }

    const Pattern& pattern_;
    std::unique_ptr<pcre2_match_data, MatchDataFree> data_;
    std::unique_ptr<pcre2_match_context, MatchContextFree> context_;
    std::unique_ptr<pcre2_jit_stack, JitStackFree> stack_;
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
    // on_lines(lines) gets a run of whole lines, each with its LF;
    // on_line(line) one line without LF (the end of the file, or the cut
    // beginning of an overlong line). Either returns false to stop reading.
    template <class OnLines, class OnLine>
    ScanEnd scan(search_fs::File& file, OnLines&& on_lines, OnLine&& on_line) {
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
            // The last line end is looked for from the back: only the
            // unfinished line lies behind it.
            const std::size_t last_lf = std::string_view(base + from, end - from).rfind('\n');
            if (last_lf != std::string_view::npos) {
                const std::size_t next = from + last_lf + 1;
                if (!on_lines(std::string_view(base + start, next - start))) return ScanEnd::stopped;
                start = next;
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

// Shared by the walk and the threads reading files: the time budget and the
// one flag that ends a search early (enough records, budget spent).
class Control {
public:
    explicit Control(std::chrono::milliseconds budget) : deadline_(std::chrono::steady_clock::now() + budget) {}

    bool stopped() const { return stop_.load(std::memory_order_relaxed); }
    void stop() { stop_.store(true, std::memory_order_relaxed); }
    // Checks the clock; past the deadline the whole search stops.
    bool out_of_time() {
        if (std::chrono::steady_clock::now() < deadline_) return false;
        timed_out_.store(true);
        stop();
        return true;
    }
    bool timed_out() const { return timed_out_.load(); }
    void count_over_limit(std::uint64_t lines) { over_limit_.fetch_add(lines, std::memory_order_relaxed); }
    std::uint64_t over_limit() const { return over_limit_.load(); }

private:
    std::chrono::steady_clock::time_point deadline_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> timed_out_{false};
    std::atomic<std::uint64_t> over_limit_{0};
};

// One file the walk found, in walk order.
struct FileJob {
    std::shared_ptr<const search_fs::Folder> folder;
    std::string path;  // full path, for the caller's opener
    std::string name;
    std::string relative;  // of its folder: "" or "a/b/"
};

// Searches one file for at most `cap` more records (lines in file order). A read
// that fails part-way keeps the records already taken.
class FileSearcher {
public:
    FileSearcher(const Pattern& pattern, const FileOpener& open_file, Control& control)
        : matcher_(pattern), open_file_(open_file), control_(control) {}

    void search(const FileJob& job, std::size_t cap, json::Array& records) {
        const std::unique_ptr<search_fs::File> file =
            open_file_ ? open_file_(job.path) : job.folder->open_file(job.name);
        if (!file) return;
        const std::size_t full = records.size() + cap;
        std::int64_t line_number = 0;
        std::uint64_t over_limit = 0;
        unsigned unclocked = 0;
        std::string file_name;
        const auto one_line = [&](std::string_view line) {
            // The clock is read every few lines, and after each long or
            // costly one: no line costs more than about LINE_STEPS.
            if (++unclocked >= 8 || line.size() >= 4096) {
                unclocked = 0;
                if (control_.out_of_time()) return false;
            }
            if (control_.stopped()) return false;
            ++line_number;
            const LineMatch matched = matcher_.match(line);
            if (matched != LineMatch::yes) {
                if (matched == LineMatch::over_limit) {
                    ++over_limit;
                    unclocked = 8;
                }
                return true;
            }
            if (file_name.empty()) file_name = job.relative + text::decode_utf8_lossy(job.name);
            records.emplace_back(json::Object{
                {"file", json::Value(file_name)},
                {"line", json::Value(line_number)},
                {"content", json::Value(record_content(line))},
            });
            return records.size() < full;
        };
        const auto each_line = [&](std::string_view lines) {
            for (std::size_t start = 0; start < lines.size();) {
                const std::size_t next = lines.find('\n', start) + 1;
                if (!one_line(lines.substr(start, next - start))) return false;
                start = next;
            }
            return true;
        };
        // Most lines match nothing: one engine call finds the next line that
        // does, and the lines passed over are only counted. That line is then
        // matched alone, as every line is on the other path, so its record
        // and the limits' count are those of a line-by-line search. A run
        // the engine gives up on is searched line by line.
        const auto whole_runs = [&](std::string_view lines) {
            while (!lines.empty()) {
                if (control_.stopped() || control_.out_of_time()) return false;
                const RunMatch found = matcher_.find(lines);
                if (found.over_limit) return each_line(lines);
                // A match that starts past the last LF belongs to the next run.
                if (found.at >= lines.size()) break;
                const std::size_t begin = lines.substr(0, found.at).rfind('\n') + 1;  // npos + 1 is 0
                const std::size_t next = lines.find('\n', found.at) + 1;
                line_number += count_line_feeds(lines.substr(0, begin));
                if (!one_line(lines.substr(begin, next - begin))) return false;
                lines.remove_prefix(next);
            }
            line_number += count_line_feeds(lines);
            return true;
        };
        const bool runs = matcher_.whole_runs();
        (void)reader_.scan(
            *file, [&](std::string_view lines) { return runs ? whole_runs(lines) : each_line(lines); }, one_line);
        if (over_limit > 0) control_.count_over_limit(over_limit);
    }

private:
    Matcher matcher_;
    const FileOpener& open_file_;
    Control& control_;
    LineReader reader_;
};

// A folder of the walk. `key` is its place in walk order (the indexes of the
// subfolders leading to it), so folders can be listed ahead in that order.
struct Node {
    std::string path;
    std::string relative;  // "" for root, else "a/b/"
    std::vector<std::uint32_t> key;
    bool taken = false;                         // someone is listing it or has
    bool listed = false;                        // done
    bool counted = false;                       // listed ahead by a reading thread
    std::shared_ptr<search_fs::Folder> folder;  // null: cannot be listed, skipped with all below
    std::vector<std::string> files;
    std::vector<std::shared_ptr<Node>> children;
};

// Lists a folder completely and makes a node for each subfolder to enter.
void list_node(Node& node, bool is_root) {
    std::shared_ptr<search_fs::Folder> folder = search_fs::Folder::open(node.path, is_root);
    search_fs::Listing listing;
    if (!folder || !folder->list(listing)) return;
    node.folder = std::move(folder);
    node.files = std::move(listing.files);
    node.children.reserve(listing.folders.size());
    for (std::size_t i = 0; i < listing.folders.size(); ++i) {
        auto child = std::make_shared<Node>();
        child->path = search_fs::join(node.path, listing.folders[i]);
        child->relative = node.relative + text::decode_utf8_lossy(listing.folders[i]) + "/";
        child->key = node.key;
        child->key.push_back(static_cast<std::uint32_t>(i));
        node.children.push_back(std::move(child));
    }
}

// Where the walk hands its files: searched at once on the walking thread, or
// by a pool of threads whose records are taken back in walk order.
class Sink {
public:
    virtual ~Sink() = default;
    // false once the walk can stop: the answer is certain.
    virtual bool add(FileJob job) = 0;
    // The walk has listed `node` itself (the root).
    virtual void listed_by_walk(const std::shared_ptr<Node>& /*node*/) {}
    // Returns once `node` is listed.
    virtual void await_listing(const std::shared_ptr<Node>& node) {
        list_node(*node, false);
        node->listed = true;
    }
    // Waits for every file handed over; the first records in walk order.
    virtual json::Array finish() = 0;
};

class SequentialSink final : public Sink {
public:
    SequentialSink(const Pattern& pattern, const FileOpener& open_file, Control& control)
        : searcher_(pattern, open_file, control) {}

    bool add(FileJob job) override {
        searcher_.search(job, SEARCH_MAX_RECORDS - records_.size(), records_);
        return records_.size() < SEARCH_MAX_RECORDS;
    }
    json::Array finish() override { return std::move(records_); }

private:
    FileSearcher searcher_;
    json::Array records_;
};

// Files are searched on `threads` threads, each file whole (up to the cap of
// its own), while the walk goes on listing folders. Results wait in a window
// of some files per thread and are taken from its front in walk order, so
// the answer is the sequential one; once the records taken reach the cap, the
// rest is dropped and the threads stop. Memory: the window's records and one
// line reader and matcher per thread.
class ParallelSink final : public Sink {
public:
    ParallelSink(const Pattern& pattern, const FileOpener& open_file, Control& control, unsigned threads)
        : control_(control),
          window_limit_(std::clamp<std::size_t>(std::size_t{threads} * 32, 64, 256)),
          thread_count_(threads) {
        records_.reserve(SEARCH_MAX_RECORDS);  // taking records back never allocates
        threads_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this, &pattern, &open_file] { work(pattern, open_file); });
        }
    }
    ~ParallelSink() override { close(); }
    ParallelSink(const ParallelSink&) = delete;
    ParallelSink& operator=(const ParallelSink&) = delete;

    // Files go to the threads BATCH at a time (the last ones by finish), so
    // they rarely sleep between files.
    bool add(FileJob job) override {
        pending_.push_back(std::move(job));
        return pending_.size() < BATCH || flush();
    }

    bool flush() {
        std::unique_lock lock(mutex_);
        for (std::size_t next = 0; next < pending_.size();) {
            // A full window is refilled once it has half emptied, not file by
            // file: the walk and the threads then rarely wake each other.
            if (window_.size() >= window_limit_) {
                walk_waits_ = WalkWait::room;
                wait_looking(lock, [this] { return has_room(); });
                walk_waits_ = WalkWait::nothing;
            }
            if (full() || control_.stopped()) {
                pending_.clear();
                return false;
            }
            const std::size_t first = next;
            for (; next < pending_.size() && window_.size() < window_limit_; ++next) {
                window_.push_back(Slot{std::move(pending_[next]), {}, false});
                ++pushed_;
            }
            wake((next - first + CLAIM - 1) / CLAIM);
        }
        pending_.clear();
        return !full() && !control_.stopped();
    }

    // In a tree of small folders the walk's own time is mostly listing, so
    // the threads list folders ahead of it, in walk order, up to MAX_AHEAD.
    void listed_by_walk(const std::shared_ptr<Node>& node) override {
        std::lock_guard lock(mutex_);
        queue_children(*node);
    }

    void await_listing(const std::shared_ptr<Node>& node) override {
        std::unique_lock lock(mutex_);
        if (!node->taken) {
            node->taken = true;
            lock.unlock();
            list_node(*node, false);
            lock.lock();
            node->listed = true;
            queue_children(*node);
            return;
        }
        walk_waits_ = WalkWait::listing;
        file_done_.wait(lock, [&] { return node->listed; });
        walk_waits_ = WalkWait::nothing;
        if (node->counted) {
            --ahead_;
            work_ready_.notify_one();
        }
    }

    json::Array finish() override {
        flush();
        {
            std::unique_lock lock(mutex_);
            walk_over_ = true;
            // What was handed over is read before the threads are joined,
            // and the connection's end is looked for meanwhile.
            walk_waits_ = WalkWait::room;
            wait_looking(lock, [this] { return window_.empty() || control_.stopped(); });
            walk_waits_ = WalkWait::nothing;
        }
        // The threads read what was handed over (in no time once stopped)
        // and take back the records as they go.
        close();
        return std::move(records_);
    }

    bool failed() const { return failed_; }

private:
    struct Slot {
        FileJob job;
        json::Array records;
        bool done;
    };

    static constexpr std::size_t BATCH = 32;
    static constexpr std::size_t CLAIM = 4;
    static constexpr std::chrono::milliseconds STOP_LOOK{50};
    // Folders listed ahead of the walk, each an open handle until its files are read.
    static constexpr std::size_t MAX_AHEAD = 64;

    struct NodeAfter {
        bool operator()(const std::shared_ptr<Node>& a, const std::shared_ptr<Node>& b) const {
            return a->key > b->key;
        }
    };

    void queue_children(const Node& node) {
        for (const std::shared_ptr<Node>& child : node.children) to_list_.push(child);
        wake(node.children.size());
    }

    // The first folder in walk order still to be listed, when a thread may list it.
    bool can_list() {
        while (!to_list_.empty() && to_list_.top()->taken) to_list_.pop();
        return !to_list_.empty() && ahead_ < MAX_AHEAD && !walk_over_ && !control_.stopped();
    }

    bool full() const { return records_.size() >= SEARCH_MAX_RECORDS; }

    // Wakes as many idle threads as there are claims of work, not all: those
    // that found nothing would only queue on the lock and sleep again.
    void wake(std::size_t claims) {
        if (claims >= idle_) {
            work_ready_.notify_all();
        } else {
            for (std::size_t i = 0; i < claims; ++i) work_ready_.notify_one();
        }
    }

    // The walk's waits, while the threads read (slow files can keep it there
    // for seconds): the connection's end is looked for every STOP_LOOK and
    // stops the threads, which know only the control.
    template <typename Ready>
    void wait_looking(std::unique_lock<std::mutex>& lock, Ready ready) {
        while (!file_done_.wait_for(lock, STOP_LOOK, ready)) {
            if (process::stop_requested()) control_.stop();
        }
    }

    bool has_room() const { return window_.size() <= window_limit_ / 2 || full() || control_.stopped(); }

    // Takes the records of finished files from the front of the window, in
    // walk order; called by the thread that finished a file.
    void take_done() {
        while (!window_.empty() && window_.front().done) {
            for (json::Value& record : window_.front().records) {
                if (full()) break;
                records_.push_back(std::move(record));
            }
            window_.pop_front();
            ++taken_;
            if (full()) control_.stop();
        }
        if (walk_waits_ == WalkWait::room && has_room()) file_done_.notify_one();
    }

    void work(const Pattern& pattern, const FileOpener& open_file) {
        // Files claimed at once, so the lock is taken twice per claim rather
        // than per file; a thread takes its share of what waits, at most CLAIM.
        std::array<Slot*, CLAIM> held{};
        std::size_t holding = 0;
        try {
            FileSearcher searcher(pattern, open_file, control_);
            std::unique_lock lock(mutex_);
            for (;;) {
                ++idle_;
                work_ready_.wait(lock, [this] { return closing_ || started_ < pushed_ || can_list(); });
                --idle_;
                if (can_list()) {
                    const std::shared_ptr<Node> node = to_list_.top();
                    to_list_.pop();
                    node->taken = true;
                    lock.unlock();
                    try {
                        list_node(*node, false);
                    } catch (const std::exception&) {
                        lock.lock();
                        node->listed = true;  // the walk must not wait for it
                        throw;
                    }
                    lock.lock();
                    node->listed = true;
                    node->counted = true;
                    ++ahead_;
                    queue_children(*node);
                    if (walk_waits_ == WalkWait::listing) file_done_.notify_one();
                    continue;
                }
                if (started_ == pushed_) return;
                const std::uint64_t waiting = pushed_ - started_;
                holding = static_cast<std::size_t>(std::clamp<std::uint64_t>(waiting / thread_count_, 1, CLAIM));
                for (std::size_t i = 0; i < holding; ++i) {
                    held[i] = &window_[started_++ - taken_];  // a deque keeps references across push and pop
                }
                lock.unlock();
                for (std::size_t i = 0; i < holding; ++i) {
                    if (!control_.stopped()) searcher.search(held[i]->job, SEARCH_MAX_RECORDS, held[i]->records);
                    held[i]->job.folder.reset();
                }
                lock.lock();
                for (std::size_t i = 0; i < holding; ++i) held[i]->done = true;
                holding = 0;
                take_done();
            }
        } catch (const std::exception&) {
            // Out of memory on a thread: the search fails rather than missing
            // files. Files it held count as read, so the window still empties.
            std::lock_guard lock(mutex_);
            failed_ = true;
            control_.stop();
            for (std::size_t i = 0; i < holding; ++i) held[i]->done = true;
            take_done();
            file_done_.notify_all();
        }
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        work_ready_.notify_all();
        for (std::thread& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

    Control& control_;
    const std::size_t window_limit_;
    const unsigned thread_count_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable file_done_;
    std::deque<Slot> window_;
    std::vector<FileJob> pending_;  // the walk's own, not yet handed over
    std::priority_queue<std::shared_ptr<Node>, std::vector<std::shared_ptr<Node>>, NodeAfter> to_list_;
    std::size_t ahead_ = 0;  // listed ahead and not yet reached by the walk
    bool walk_over_ = false;
    std::uint64_t pushed_ = 0;   // files handed over
    std::uint64_t started_ = 0;  // files a thread took
    std::uint64_t taken_ = 0;    // files whose records were taken back
    bool closing_ = false;
    std::size_t idle_ = 0;  // threads waiting for work
    enum class WalkWait { nothing, room, listing };
    WalkWait walk_waits_ = WalkWait::nothing;
    bool failed_ = false;
    json::Array records_;
    std::vector<std::thread> threads_;
};

class Walker {
public:
    Walker(Sink& sink, Control& control, bool with_paths) : sink_(sink), control_(control), with_paths_(with_paths) {}

    void run(const std::string& root) {
        auto top = std::make_shared<Node>();
        top->path = root;
        if (stopping()) return;
        list_node(*top, true);  // only the root is opened through a link
        top->taken = top->listed = true;
        if (!top->folder) return;
        sink_.listed_by_walk(top);
        hand_over(*top);
        // Depth-first: a folder's files, then each subfolder whole, in listing order.
        std::vector<std::pair<std::shared_ptr<Node>, std::size_t>> stack;
        stack.emplace_back(std::move(top), 0);
        while (!stack.empty() && !done_) {
            auto& [node, next] = stack.back();
            if (next == node->children.size()) {
                stack.pop_back();
                continue;
            }
            std::shared_ptr<Node> child = std::move(node->children[next++]);
            if (stopping()) break;
            sink_.await_listing(child);
            if (!child->folder) continue;
            hand_over(*child);
            stack.emplace_back(std::move(child), 0);
        }
    }

private:
    // Hands over a listed folder's files, in listing order.
    void hand_over(Node& node) {
        for (std::string& name : node.files) {
            if (stopping()) break;
            std::string full = with_paths_ ? search_fs::join(node.path, name) : std::string();
            if (!sink_.add(FileJob{node.folder, std::move(full), std::move(name), node.relative})) done_ = true;
        }
        node.files = {};
    }

    // The one place between files where a search learns it should end.
    bool stopping() {
        if (!done_ && (control_.stopped() || control_.out_of_time())) done_ = true;
        // Between files: a search for a connection that ended goes no further.
        if (!done_ && process::stop_requested()) {
            control_.stop();
            done_ = true;
        }
        return done_;
    }

    Sink& sink_;
    Control& control_;
    const bool with_paths_;
    bool done_ = false;
};

std::string seconds_text(std::chrono::milliseconds budget) {
    const auto ms = budget.count();
    std::string out = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        out += "." + fraction;
    }
    return out;
}

unsigned default_threads() {
    // More threads help little once the disk or memory bus is busy, and each
    // holds a matcher and a line buffer.
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1U, 4U);
}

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

Result<json::Value> search_tree(const std::string& root, std::string_view pattern, SearchOptions options) {
    Result<std::unique_ptr<Pattern>> compiled = Pattern::compile(pattern);
    if (!compiled) return compiled.error();
    if (options.line_by_line) (*compiled)->match_line_by_line();
    Control control(options.budget);
    const unsigned threads = options.threads == 0 ? default_threads() : options.threads;
    json::Array records;
    bool failed = false;
    if (threads == 1) {
        SequentialSink sink(**compiled, options.open_file, control);
        Walker(sink, control, static_cast<bool>(options.open_file)).run(root);
        records = sink.finish();
    } else {
        ParallelSink sink(**compiled, options.open_file, control, threads);
        Walker(sink, control, static_cast<bool>(options.open_file)).run(root);
        records = sink.finish();
        failed = sink.failed();
    }
    if (options.stats != nullptr) {
        options.stats->lines_over_limit = control.over_limit();
        options.stats->matched_runs = (*compiled)->whole_runs();
    }
    if (control.timed_out()) {
        return make_error(ErrorKind::general,
                          "搜索超时：已超过 " + seconds_text(options.budget) + " 秒的时间限制，搜索已停止");
    }
    if (failed) return make_error(ErrorKind::general, engine_message(PCRE2_ERROR_NOMEMORY));
    return json::Value(std::move(records));
}

Result<json::Value> search_tree(const std::string& root, std::string_view pattern, FileOpener open_file) {
    SearchOptions options;
    options.open_file = std::move(open_file);
    return search_tree(root, pattern, std::move(options));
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
    // not followed either. Called from the reading threads: the sandbox's
    // checks only read it.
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
