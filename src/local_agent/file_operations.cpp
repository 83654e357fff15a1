#include "local_agent/file_operations.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <thread>
#include <utility>
#include <vector>

#include "local_agent/change_history.h"
#include "local_agent/file_system.h"
#include "local_agent/paging.h"
#include "local_agent/process.h"
#include "local_agent/text.h"

namespace local_agent {
namespace {

constexpr std::chrono::milliseconds DELETE_RETRY_WAIT{800};
// Whole texts from this size on ask for large pages: faulting in a fresh
// buffer page by page costs more than reading the file.
constexpr std::uint64_t LARGE_FILL = std::uint64_t{4} << 20;
constexpr int FORCED_DELETE_ATTEMPTS = 3;
// An indexed page reads this much at a time: about a page's worth.
constexpr std::size_t PAGE_CHUNK = 64 * 1024;
constexpr std::string_view DELETE_LOCKED_MESSAGE =
    "删除失败：文件被其他程序占用（Windows 文件锁，常见于 Excel/Unity 正打开该文件）: ";

const char* kind_name(const json::Value& v) {
    switch (v.kind()) {
        case json::Value::Kind::null:
            return "null";
        case json::Value::Kind::boolean:
            return "boolean";
        case json::Value::Kind::integer:
        case json::Value::Kind::real:
            return "number";
        case json::Value::Kind::string:
            return "string";
        case json::Value::Kind::array:
            return "array";
        case json::Value::Kind::object:
            return "object";
    }
    return "value";
}

Result<std::string> text_argument(const json::Value& value, std::string_view name) {
    if (!value.is_string()) {
        return make_error(ErrorKind::invalid_argument,
                          "参数 " + std::string(name) + " 必须是文本，收到的是 " + kind_name(value));
    }
    return value.as_string();
}

// The platform's reason followed by the path it concerns.
Error with_path(Error error, const std::string& path) {
    error.message += ": " + path;
    return error;
}

std::string parent_folder(const std::string& path, PathFlavour flavour) {
    const std::size_t pos = path.find_last_of(path_rules::separator(flavour));
    if (pos == std::string::npos) return ".";
    std::string parent = path.substr(0, pos);
    if (path_rules::is_root(path.substr(0, pos + 1), flavour)) parent = path.substr(0, pos + 1);
    return parent;
}

// Length of the run of ASCII bytes at the start of s.
std::size_t ascii_prefix(const char* s, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
        if (high != 0) return i + static_cast<std::size_t>(__builtin_ctz(high));
    }
#endif
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

// The whole text: bytes decoded with U+FFFD for invalid sequences, line ends
// turned into LF. Runs of ASCII bypass the decoder; before such a run the
// decoder is finished, which is exact because an ASCII byte can never
// continue a sequence (a tail left open before it is ill-formed either way).
class WholeTextDecoder {
public:
    void feed(std::string_view bytes, std::string& out) {
        const std::size_t from = out.size();
        std::size_t i = 0;
        while (i < bytes.size()) {
            const std::size_t ascii = ascii_prefix(bytes.data() + i, bytes.size() - i);
            if (ascii > 0) {
                if (decoder_open_) decoder_.finish(out);
                decoder_open_ = false;
                out.append(bytes.data() + i, ascii);
                i += ascii;
                continue;
            }
            std::size_t end = i + 1;
            while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) >= 0x80) ++end;
            decoder_.feed(bytes.substr(i, end - i), out);
            decoder_open_ = true;
            i = end;
        }
        normalise_from(out, from);
    }

    void finish(std::string& out) {
        const std::size_t from = out.size();
        decoder_.finish(out);
        normalise_from(out, from);
    }

private:
    void normalise_from(std::string& out, std::size_t from) {
        if (from < out.size()) out.resize(from + line_ends_.apply(out.data() + from, out.size() - from));
    }

    text::Utf8Decoder decoder_;
    bool decoder_open_ = false;
    text::LineEndNormaliser line_ends_;
};

// Splits raw file bytes into lines without decoding the lines it does not
// keep. Line ends: LF, CR LF, CR, VT, FF, U+001C..U+001E, NEL, LS, PS. The
// multi-byte ends are recognised on the raw bytes: C2 85 and E2 80 A8/A9 are
// always those characters whatever precedes them, because C2 and E2 can only
// start a sequence. Kept lines are decoded (U+FFFD for invalid sequences) and
// joined by LF.
class LineCollector {
public:
    LineCollector(std::uint64_t first, std::uint64_t last) : first_(first), last_(last) {}

    // Records in `starts` where each LineIndex::STRIDE-th line begins;
    // `base` is the file offset of the bytes passed next to feed.
    void record_starts(std::vector<std::uint64_t>* starts) { starts_ = starts; }
    void set_base(std::uint64_t base) { base_ = base; }

    // Consumes bytes and returns how many; the rest (at most two bytes that may
    // begin a line end: CR, C2, E2, E2 80) must be passed again with the next bytes.
    std::size_t feed(const char* data, std::size_t size, bool final) {
        const auto* p = reinterpret_cast<const unsigned char*>(data);
        std::size_t segment = 0;
        std::size_t i = 0;
        while (i < size) {
            i = next_candidate(p, i, size);
            if (i >= size) break;
            const unsigned char c = p[i];
            std::size_t end_length = 0;
            if (c == '\r') {
                if (i + 1 == size && !final) {
                    // CR LF may be split here; decide with the next bytes.
                    content(data + segment, i - segment);
                    return i;
                }
                end_length = i + 1 < size && p[i + 1] == '\n' ? 2 : 1;
            } else if (c == '\n' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) {
                end_length = 1;
            } else if (c == 0xC2 || c == 0xE2) {
                const std::size_t need = c == 0xC2 ? 2 : 3;
                if (i + need > size) {
                    // Not enough bytes to tell; keep them if they could still be a line end.
                    const bool could_be = c == 0xC2 || i + 1 == size || p[i + 1] == 0x80;
                    if (could_be && !final) {
                        content(data + segment, i - segment);
                        return i;
                    }
                } else if (c == 0xC2 ? p[i + 1] == 0x85
                                     : (p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9))) {
                    end_length = need;
                }
            }
            if (end_length == 0) {
                ++i;
                continue;
            }
            content(data + segment, i - segment);
            line_end();
            i += end_length;
            segment = i;
            if (starts_ != nullptr && line_ % paging::LineIndex::STRIDE == 0) starts_->push_back(base_ + i);
        }
        content(data + segment, size - segment);
        return size;
    }

    // The number of lines; the last is completed.
    std::uint64_t finish() {
        if (line_has_content_) {
            if (keeping()) decoder_.finish(page_);
            return line_ + 1;
        }
        return line_;
    }

    bool past_window() const { return line_ >= last_; }
    std::uint64_t lines_kept() const { return kept_; }
    std::string& page() { return page_; }

private:
    // The index of the next byte that may be or begin a line end (a control
    // byte, C2 or E2), or size.
    static std::size_t next_candidate(const unsigned char* p, std::size_t i, std::size_t size) {
#if defined(__SSE2__)
        const __m128i controls = _mm_set1_epi8(0x1F);
        const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2));
        const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
        for (; i + 16 <= size; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, controls), v),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, c2), _mm_cmpeq_epi8(v, e2)));
            if (const int mask = _mm_movemask_epi8(hit); mask != 0)
                return i + static_cast<std::size_t>(__builtin_ctz(mask));
        }
#endif
        while (i < size && p[i] >= 0x20 && p[i] != 0xC2 && p[i] != 0xE2) ++i;
        return i;
    }

    bool keeping() const {
        return line_ >= first_ && line_ < last_;
    }

    void start_kept_line() {
        if (line_started_) return;
        line_started_ = true;
        if (kept_ > 0) page_ += '\n';
        ++kept_;
    }

    void content(const char* bytes, std::size_t n) {
        if (n == 0) return;
        line_has_content_ = true;
        if (!keeping()) return;
        start_kept_line();
        decoder_.feed(std::string_view(bytes, n), page_);
    }

    void line_end() {
        if (keeping()) {
            start_kept_line();
            decoder_.finish(page_);
        }
        ++line_;
        line_has_content_ = false;
        line_started_ = false;
    }

    std::uint64_t first_;
    std::uint64_t last_;
    std::vector<std::uint64_t>* starts_ = nullptr;
    std::uint64_t base_ = 0;
    std::uint64_t line_ = 0;
    std::uint64_t kept_ = 0;
    bool line_has_content_ = false;
    bool line_started_ = false;
    text::Utf8Decoder decoder_;
    std::string page_;
};

struct CollectedLines {
    std::uint64_t total = 0;
    std::uint64_t kept = 0;
    std::string content;
};

// One pass over the file from `from` (the start of line `from_line`); stops
// early only when the total is not wanted and every kept line has been seen.
// With `starts`, records where every LineIndex::STRIDE-th line begins.
Result<CollectedLines> collect_lines(file_system::InputFile& file, const std::string& path, std::size_t chunk_size,
                                     std::uint64_t first, std::uint64_t last, bool need_total,
                                     std::vector<std::uint64_t>* starts = nullptr, std::uint64_t from = 0,
                                     std::uint64_t from_line = 0) {
    if (Result<void> moved = file.seek(from); !moved) return with_path(moved.error(), path);
    LineCollector collector(first - from_line, last - from_line);
    if (starts != nullptr) {
        starts->assign(1, 0);
        collector.record_starts(starts);
    }
    std::vector<char> buffer(chunk_size + 2);
    std::size_t carried = 0;
    std::uint64_t consumed = from;
    for (;;) {
        Result<std::size_t> got = file.read(buffer.data() + carried, chunk_size);
        if (!got) return with_path(got.error(), path);
        const bool final = *got == 0;
        const std::size_t available = carried + *got;
        collector.set_base(consumed);
        const std::size_t used = collector.feed(buffer.data(), available, final);
        consumed += used;
        carried = available - used;
        std::memmove(buffer.data(), buffer.data() + used, carried);
        if (final || (!need_total && collector.past_window())) break;
    }
    CollectedLines out;
    out.total = from_line + collector.finish();
    out.kept = collector.lines_kept();
    out.content = std::move(collector.page());
    return out;
}

// Bytes the JSON form of text adds to it: quote, backslash and the common
// controls take two bytes, every other control six (\u0000).
std::uint64_t escape_cost(unsigned char b) {
    if (b >= 0x20 && b != '"' && b != '\\') return 0;
    return b == '"' || b == '\\' || b == '\n' || b == '\r' || b == '\t' || b == '\b' || b == '\f' ? 1 : 5;
}

std::uint64_t escape_overhead(std::string_view text) {
    std::uint64_t extra = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time; only the bytes that need an escape are looked at.
    const __m128i controls = _mm_set1_epi8(0x1F);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, controls), v),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
            extra += escape_cost(static_cast<unsigned char>(text[i + static_cast<std::size_t>(__builtin_ctz(mask))]));
        }
    }
#endif
    for (; i < text.size(); ++i) extra += escape_cost(static_cast<unsigned char>(text[i]));
    return extra;
}

ChangeHistory::Keep keep_before_change(const std::shared_ptr<ChangeHistory>& history, const std::string& shown,
                                       const std::string& path, const Sandbox& sandbox, bool removing) {
    return history ? history->keep(shown, path, sandbox.beneath(), removing) : ChangeHistory::Keep();
}

json::Value page_record(std::string content, std::uint64_t total, const paging::Request& request,
                        std::uint64_t returned, bool has_more) {
    return json::Object{
        {"content", json::Value(std::move(content))},
        {"total_lines", json::Value(static_cast<unsigned long long>(total))},
        {"offset", paging::to_json(request.start + BigInteger(1))},
        {"lines_returned", json::Value(static_cast<unsigned long long>(returned))},
        {"has_more", json::Value(has_more)},
        {"paginated", json::Value(true)},
    };
}

}  // namespace

FileOperations::FileOperations(std::shared_ptr<const Sandbox> sandbox_, LineSeparator separator)
    : FileOperations(std::move(sandbox_), [separator] {
          FileOperationsOptions options;
          options.separator = separator;
          return options;
      }()) {}

FileOperations::FileOperations(std::shared_ptr<const Sandbox> sandbox_, FileOperationsOptions options)
    : sandbox(std::move(sandbox_)), options_(std::move(options)) {
    const FileOperationsOptions defaults;
    if (options_.read_chunk_size == 0) options_.read_chunk_size = defaults.read_chunk_size;
    if (options_.max_whole_text_bytes == 0) options_.max_whole_text_bytes = defaults.max_whole_text_bytes;
    if (!options_.wait) options_.wait = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    line_index_ = std::make_shared<paging::LineIndexCache>(options_.index_cache_bytes);
}

Result<json::Value> FileOperations::read_file(const json::Value& path, const json::Value& offset,
                                              const json::Value& limit) const {
    Result<std::optional<json::Value>> read = read_file_streamed(path, offset, limit, nullptr);
    if (!read) return read.error();
    return std::move(**read);
}

Result<std::optional<json::Value>> FileOperations::read_file_streamed(const json::Value& path,
                                                                      const json::Value& offset,
                                                                      const json::Value& limit,
                                                                      const TextPieces& pieces) const {
    Result<std::string> p = text_argument(path, "path");
    if (!p) return p.error();
    Result<std::string> safe = sandbox->open_path(*p);
    if (!safe) return safe.error();
    const Result<file_system::Status> st = file_system::status(*safe, sandbox->beneath());
    if (!st && st.error().kind == ErrorKind::refusal) return st.error();
    if (!st || !st->is_regular) return make_error(ErrorKind::not_found, "文件不存在: " + *p);
    file_system::InputFile file;
    if (Result<void> opened = file.open(*safe, sandbox->beneath()); !opened) {
        if (opened.error().kind == ErrorKind::not_found) return make_error(ErrorKind::not_found, "文件不存在: " + *p);
        return with_path(opened.error(), *safe);
    }

    // A value that cannot be converted sets both to 0 (whole text).
    const Result<std::optional<BigInteger>> off = paging::to_whole_number(offset);
    if (!off) return off.error();
    const Result<std::optional<BigInteger>> lim = paging::to_whole_number(limit);
    if (!lim) return lim.error();
    BigInteger offset_value;
    BigInteger limit_value;
    if (off->has_value() && lim->has_value()) {
        offset_value = **off;
        limit_value = **lim;
    }

    if (offset_value.is_zero() && limit_value.is_zero()) {
        const std::uint64_t max = options_.max_whole_text_bytes;
        const std::string too_large = "文件过大: " + *p;
        if (file.size() > max) return make_error(ErrorKind::general, too_large);
        // Handed over in pieces, the text is decoded one chunk at a time
        // into `piece`; otherwise all of it into `text`.
        std::string text;
        std::string piece;
        std::string& target = pieces ? piece : text;
        if (!pieces) {
            text.reserve(file.size());
            if (file.size() >= LARGE_FILL) file_system::advise_large_fill(text.data(), text.capacity());
        }
        std::string chunk(options_.read_chunk_size, '\0');
        WholeTextDecoder decoder;
        // The cap counts what is sent: the text as a JSON string, quotes and
        // escapes included. Counted as it grows, so a file of controls (six
        // bytes each) is refused once its form passes the cap, not after.
        std::uint64_t encoded = 2;
        const auto count = [&](std::size_t from) {
            encoded += (target.size() - from) + escape_overhead(std::string_view(target).substr(from));
            return encoded <= max;
        };
        for (;;) {
            // Between chunks: nobody waits for the text of a connection that ended.
            if (process::stop_requested()) return make_error(ErrorKind::general, "connection ended");
            Result<std::size_t> got = file.read(chunk.data(), chunk.size());
            if (!got) return with_path(got.error(), *safe);
            if (*got == 0) break;
            const std::size_t from = target.size();
            decoder.feed(std::string_view(chunk.data(), *got), target);
            if (!count(from)) return make_error(ErrorKind::general, too_large);
            if (pieces && !piece.empty()) {
                pieces(piece);
                piece.clear();
            }
        }
        const std::size_t from = target.size();
        decoder.finish(target);
        if (!count(from)) return make_error(ErrorKind::general, too_large);
        if (!pieces) return std::optional<json::Value>(json::Value(std::move(text)));
        if (!piece.empty()) pieces(piece);
        return std::optional<json::Value>();
    }

    const paging::Request request = paging::make_request(offset_value, limit_value);
    const std::size_t chunk = options_.read_chunk_size;
    // With the file's line index, a page reads from the indexed line start
    // before it, never the whole file.
    const Result<file_system::FileIdentity> id = file.identity();
    if (!id) return with_path(id.error(), *safe);
    if (const std::shared_ptr<const paging::LineIndex> index = line_index_->find(*id)) {
        const paging::Page page = paging::page_for_total(request, index->total);
        CollectedLines lines;
        if (page.begin < page.end) {
            const std::uint64_t k = page.begin / paging::LineIndex::STRIDE;
            Result<CollectedLines> cut =
                collect_lines(file, *safe, std::min<std::size_t>(chunk, PAGE_CHUNK), page.begin, page.end, false,
                              nullptr, index->starts[k], k * paging::LineIndex::STRIDE);
            if (!cut) return cut.error();
            lines = std::move(*cut);
        }
        return std::optional<json::Value>(
            page_record(std::move(lines.content), index->total, request, lines.kept, page.has_more));
    }

    // The first page of this version of the file counts every line (and
    // notes where lines start); the index is kept only when the file was
    // already unchanged for a while before the scan and did not change
    // during it, so a write within the times' granularity cannot hide.
    const auto scan_started = std::chrono::system_clock::now();
    const bool indexable = file.size() >= options_.index_min_size;
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t>* record = indexable ? &starts : nullptr;
    const auto keep_index = [&](std::uint64_t total) {
        if (!indexable) return;
        const Result<file_system::FileIdentity> after = file.identity();
        if (!after || !(*after == *id)) return;
        const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(scan_started.time_since_epoch());
        const std::int64_t settled = since_epoch.count() - std::chrono::nanoseconds(options_.index_settle).count();
        if (std::max(id->modified_ns, id->changed_ns) > settled) return;
        auto index = std::make_shared<paging::LineIndex>();
        index->total = total;
        starts.shrink_to_fit();
        index->starts = std::move(starts);
        line_index_->store(*id, std::move(index));
    };
    const paging::Window window = paging::window_before_reading(request);
    if (!window.needs_total) {
        Result<CollectedLines> lines = collect_lines(file, *safe, chunk, window.first, window.last, true, record);
        if (!lines) return lines.error();
        keep_index(lines->total);
        const paging::Page page = paging::page_for_total(request, lines->total);
        return std::optional<json::Value>(
            page_record(std::move(lines->content), lines->total, request, lines->kept, page.has_more));
    }
    // The page ends a number of lines before the end: count first, then cut.
    Result<CollectedLines> counted = collect_lines(file, *safe, chunk, 0, 0, true, record);
    if (!counted) return counted.error();
    keep_index(counted->total);
    const paging::Page page = paging::page_for_total(request, counted->total);
    CollectedLines lines;
    if (page.begin < page.end) {
        Result<CollectedLines> cut = collect_lines(file, *safe, chunk, page.begin, page.end, false);
        if (!cut) return cut.error();
        lines = std::move(*cut);
    }
    return std::optional<json::Value>(
        page_record(std::move(lines.content), counted->total, request, lines.kept, page.has_more));
}

Result<json::Value> FileOperations::write_file(const json::Value& path, const json::Value& content) const {
    Result<std::string> p = text_argument(path, "path");
    if (!p) return p.error();
    Result<std::string> safe = sandbox->open_path(*p);
    if (!safe) return safe.error();
    // Refused before anything on disk is touched.
    if (!content.is_string()) {
        return make_error(ErrorKind::invalid_value, std::string("写入内容必须是文本，收到的是 ") + kind_name(content));
    }
    const std::string& text = content.as_string();
    if (json::has_lone_surrogate(text)) {
        return make_error(ErrorKind::invalid_value, "写入内容含有孤立代理项，无法编码为 UTF-8");
    }

    if (Result<void> made = file_system::create_folders(parent_folder(*safe, sandbox->flavour), sandbox->beneath());
        !made) {
        return made.error();
    }
    ChangeHistory::Keep kept = keep_before_change(options_.history, *p, *safe, *sandbox, false);
    file_system::OutputFile out;
    if (Result<void> opened = out.open(*safe, sandbox->beneath()); !opened) return with_path(opened.error(), *safe);
    if (options_.separator == LineSeparator::lf) {
        if (Result<void> written = out.write(text); !written) return with_path(written.error(), *safe);
    } else {
        std::string block;
        constexpr std::size_t BLOCK = 1 << 16;
        block.reserve(BLOCK + 2);
        for (std::size_t pos = 0; pos < text.size();) {
            const std::size_t lf = text.find('\n', pos);
            const std::size_t end = lf == std::string::npos ? text.size() : lf;
            block.append(text, pos, end - pos);
            if (lf != std::string::npos) block += "\r\n";
            pos = lf == std::string::npos ? text.size() : lf + 1;
            if (block.size() >= BLOCK || pos >= text.size()) {
                if (Result<void> written = out.write(block); !written) return with_path(written.error(), *safe);
                block.clear();
            }
        }
    }
    if (Result<void> committed = out.commit(); !committed) return with_path(committed.error(), *safe);
    const Result<file_system::Status> st = file_system::status(*safe, sandbox->beneath());
    if (!st) return with_path(st.error(), *safe);
    kept.done(&*safe, sandbox->beneath());
    return json::Value(json::Object{
        {"path", json::Value(*p)},
        {"chars", json::Value(static_cast<unsigned long long>(text::count_code_points(text)))},
        {"written_bytes", json::Value(static_cast<unsigned long long>(st->size))},
        {"written", json::Value(true)},
    });
}

Result<json::Value> FileOperations::list_dir(const json::Value& path) const {
    Result<std::string> p = text_argument(path, "path");
    if (!p) return p.error();
    Result<json::Array> entries = sandbox->safe_list(*p);
    if (!entries) return entries.error();
    return json::Value(std::move(*entries));
}

Result<void> FileOperations::list_dir_streamed(const json::Value& path,
                                               const std::function<void(const json::Value& record)>& each) const {
    Result<std::string> p = text_argument(path, "path");
    if (!p) return p.error();
    return sandbox->safe_list_each(*p, each);
}

Result<json::Value> FileOperations::delete_file(const json::Value& path, bool force) const {
    Result<std::string> p = text_argument(path, "path");
    if (!p) return p.error();
    // Under strict confinement the file's real path is checked, and the name
    // itself (a link is removed, not its target) is removed from its real folder.
    Result<std::string> real = sandbox->open_path(*p);
    if (!real) return real.error();
    Result<std::string> safe = sandbox->open_path(*p, true);
    if (!safe) return safe.error();
    const Result<file_system::Status> st = file_system::status(*real, sandbox->beneath());
    if (!st && st.error().kind == ErrorKind::refusal) return st.error();
    if (!st || !st->is_regular) return make_error(ErrorKind::not_found, "文件不存在: " + *p);

    ChangeHistory::Keep kept = keep_before_change(options_.history, *p, *safe, *sandbox, true);
    const int attempts = force ? FORCED_DELETE_ATTEMPTS : 1;
    std::string reason;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const Result<void> removed = file_system::remove_file(*safe, sandbox->beneath());
        if (removed) {
            kept.done();
            return json::Value(json::Object{
                {"path", json::Value(*p)},
                {"deleted", json::Value(true)},
                {"attempts", json::Value(attempt)},
            });
        }
        // Only a denied or locked file is worth another try.
        if (removed.error().kind != ErrorKind::permission) return with_path(removed.error(), *safe);
        reason = with_path(removed.error(), *safe).message;
        if (attempt < attempts) options_.wait(DELETE_RETRY_WAIT);
    }
    return make_error(ErrorKind::general, std::string(DELETE_LOCKED_MESSAGE) + *p + " - " + reason);
}

Result<json::Value> FileOperations::file_info(const json::Value& path) const {
    Result<std::string> p = text_argument(path, "path");
    if (!p) return p.error();
    Result<std::string> safe = sandbox->open_path(*p);
    if (!safe) return safe.error();
    const Result<file_system::Status> st = file_system::status(*safe, sandbox->beneath());
    if (!st && st.error().kind == ErrorKind::refusal) return st.error();
    if (!st) return json::Value(json::Object{{"path", json::Value(*p)}, {"exists", json::Value(false)}});
    return json::Value(json::Object{
        {"path", json::Value(*p)},
        {"exists", json::Value(true)},
        {"type", json::Value(st->is_dir ? "dir" : "file")},
        {"size", json::Value(static_cast<unsigned long long>(st->size))},
        {"mtime", json::Value(file_system::format_local_time(st->mtime))},
        {"created", json::Value(file_system::format_local_time(st->created))},
    });
}

Result<json::Value> FileOperations::move_file(const json::Value& src, const json::Value& dst) const {
    Result<std::string> s = text_argument(src, "src");
    if (!s) return s.error();
    Result<std::string> d = text_argument(dst, "dst");
    if (!d) return d.error();
    Result<std::string> safe_src = sandbox->safe_path(*s);
    if (!safe_src) return safe_src.error();
    Result<std::string> safe_dst = sandbox->safe_path(*d);
    if (!safe_dst) return safe_dst.error();
    const Result<file_system::Status> st = file_system::status(*safe_src);
    if (!st || !st->is_regular) return make_error(ErrorKind::not_found, "源文件不存在: " + *s);
    if (Result<void> made = file_system::create_folders(parent_folder(*safe_dst, sandbox->flavour)); !made) {
        return made.error();
    }
    if (Result<void> moved = file_system::rename_no_replace(*safe_src, *safe_dst); !moved) {
        return with_path(moved.error(), *safe_src + " -> " + *safe_dst);
    }
    return json::Value(json::Object{
        {"src", json::Value(*s)},
        {"dst", json::Value(*d)},
        {"moved", json::Value(true)},
    });
}

}  // namespace local_agent
