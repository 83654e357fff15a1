#include "local_agent/file_operations.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "local_agent/paging.h"
#include "support/test_support.h"
#ifndef _WIN32
#include "support/unprivileged.h"
#endif

using local_agent::ErrorKind;
using local_agent::FileOperations;
using local_agent::FileOperationsOptions;
using local_agent::LineSeparator;
using local_agent::Sandbox;
namespace json = local_agent::json;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh workspace in a subfolder of the temporary folder. The level above it
// gives the tests a place that is outside the workspace but still theirs, such as the target of
// ../x.
class FileOperationsTest : public testing::Test {
protected:
    void SetUp() override {
        ws = tmp.path() / "ws";
        fs::create_directory(ws);
        sandbox = *Sandbox::create(ws.string());
    }

    // Builds a new object on the shared sandbox at each call. The separator defaults to LF rather
    // than to the platform's own, so expected bytes are the same on every system.
    FileOperations ops(std::size_t chunk = 0, LineSeparator separator = LineSeparator::lf) const {
        FileOperationsOptions options;
        options.separator = separator;
        options.read_chunk_size = chunk;
        return FileOperations(sandbox, options);
    }

    // Goes round the code under test, so a fault in write_file can't hide one in reading. Bytes
    // are stored as given, with no line-end conversion.
    std::string write(const std::string& name, std::string_view bytes) const {
        tmp.write("ws/" + name, bytes);
        return name;
    }

    // Joins the name to the workspace without any check; this is the absolute form that system
    // error messages contain.
    std::string safe(const std::string& name) const { return (ws / name).string(); }

    // Declared first and so destroyed last: the folder outlives the sandbox that points into it.
    test_support::TempDir tmp;
    fs::path ws;
    std::shared_ptr<const Sandbox> sandbox;
};

// Cases that need POSIX: symbolic links, permission bits, the user switch,
// TZ rules, POSIX error texts. Their Windows counterparts are in windows_file_test.
using FileOperationsPosixTest = FileOperationsTest;

// Ends with a newline, unlike lines_text, because a whole read gives back the file's text with its
// final line end.
std::string ten_lines() {
    std::string text;
    for (int i = 1; i <= 10; ++i) text += "line" + std::to_string(i) + "\n";
    return text;
}

// Joins the lines as a page does, with newlines between them and none at the end: lines_text(3, 4)
// is line3, newline, line4.
std::string lines_text(int first, int last) {
    std::string out;
    for (int i = first; i <= last; ++i) out += (i > first ? "\n" : "") + ("line" + std::to_string(i));
    return out;
}

#ifndef _WIN32
// Runs fn in a forked child and returns the text it returned; throws when the
// child does not finish normally, so a test cannot pass without its subject.
std::string run_in_child(const std::function<std::string()>& fn) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        try {
            out = fn();
        } catch (const std::exception& e) {
            // An exception must not leave the child's branch, or a second copy of the test program
            // would carry on. It becomes text that the caller's comparison will reject.
            out = std::string("exception: ") + e.what();
        }
        // A pipe may accept less than was asked for, so the loop goes on from the bytes already
        // written.
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) _exit(2);
            done += static_cast<std::size_t>(n);
        }
        // _exit skips the exit handlers and buffered output inherited from the parent, which would
        // otherwise run or print twice.
        _exit(0);
    }
    // The parent's copy of the write end has to go first; while it is open, the read loop below
    // never sees end of file.
    close(fds[1]);
    std::string out;
    char buffer[4096];
    // Reads to the end before waiting. In the other order, a child with more text than the pipe
    // holds would block in write while the parent blocked in waitpid.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child failed: " + out);
    return out;
}

// Names in a folder, sorted.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}
#endif

// ---- read_file: pages -------------------------------------------------------

struct PageCase {
    // One offset and limit with the outcome expected on the ten-line file. The fields after whole
    // are ignored when whole is true.
    std::string label;
    json::Value offset;
    json::Value limit;
    bool whole;       // whole text expected
    int first, last;  // 1-based lines of the page; last < first for an empty page
    // Text, because the offset in the record can exceed 64 bits. It is the offset after conversion
    // and after raising to at least 1.
    std::string record_offset;
    std::uint64_t returned;
    bool has_more;
};

void PrintTo(const PageCase& c, std::ostream* os) {
    *os << c.label;
}

// Pairs each table row with each chunk size, so the page arithmetic is checked independently of
// where the reads split the file.
class ReadPageTest : public FileOperationsTest,
                     public testing::WithParamInterface<std::tuple<PageCase, std::size_t>> {};

TEST_P(ReadPageTest, a_ten_line_file_pages_by_the_table) {
    const auto& [c, chunk] = GetParam();
    write("ten.txt", ten_lines());
    const auto result = ops(chunk).read_file(json::Value("ten.txt"), c.offset, c.limit);
    ASSERT_TRUE(result.ok()) << result.error().message;
    // Whole text comes back as a plain string and not as a record, so there are no page members to
    // look at.
    if (c.whole) {
        ASSERT_TRUE(result->is_string());
        EXPECT_EQ(result->as_string(), ten_lines());
        return;
    }
    const json::Object& record = result->as_object();
    std::vector<std::string> keys;
    for (const auto& [key, value] : record) keys.push_back(key);
    // Compared as a list, so the order of the members is part of what is checked.
    EXPECT_EQ(keys, (std::vector<std::string>{"content", "total_lines", "offset", "lines_returned", "has_more",
                                              "paginated"}));
    EXPECT_EQ(record.find("content")->as_string(), c.last >= c.first ? lines_text(c.first, c.last) : "");
    EXPECT_EQ(record.find("total_lines")->as_int64(), 10);
    EXPECT_EQ(record.find("offset")->integer_digits(), c.record_offset);
    EXPECT_EQ(record.find("lines_returned")->as_int64(), static_cast<std::int64_t>(c.returned));
    EXPECT_EQ(record.find("has_more")->as_bool(), c.has_more);
    EXPECT_TRUE(record.find("paginated")->as_bool());
}

// For integers beyond 64 bits, which no C++ literal could carry into a JSON value.
json::Value big(const char* digits) {
    return json::Value::integer_from_digits(digits);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadPageTest,
    testing::Combine(
        testing::Values(
            PageCase{"0 0", json::Value(0), json::Value(0), true, 0, 0, "", 0, false},
            PageCase{"1 0", json::Value(1), json::Value(0), false, 1, 10, "1", 10, false},
            PageCase{"3 0", json::Value(3), json::Value(0), false, 3, 10, "3", 8, false},
            PageCase{"0 4", json::Value(0), json::Value(4), false, 1, 4, "1", 4, true},
            PageCase{"9 5", json::Value(9), json::Value(5), false, 9, 10, "9", 2, false},
            PageCase{"10 1", json::Value(10), json::Value(1), false, 10, 10, "10", 1, false},
            PageCase{"11 0", json::Value(11), json::Value(0), false, 1, 0, "11", 0, false},
            PageCase{"15 3", json::Value(15), json::Value(3), false, 1, 0, "15", 0, false},
            PageCase{"-5 3", json::Value(-5), json::Value(3), false, 1, 3, "1", 3, true},
            PageCase{"-5 0", json::Value(-5), json::Value(0), false, 1, 10, "1", 10, false},
            PageCase{"0 -1", json::Value(0), json::Value(-1), false, 1, 9, "1", 9, true},
            PageCase{"0 -3", json::Value(0), json::Value(-3), false, 1, 7, "1", 7, true},
            PageCase{"2 -1", json::Value(2), json::Value(-1), false, 1, 0, "2", 0, true},
            PageCase{"100 -1", json::Value(100), json::Value(-1), false, 1, 0, "100", 0, false},
            PageCase{"abc 5", json::Value("abc"), json::Value(5), true, 0, 0, "", 0, false},
            PageCase{"2.9 -2.9", json::Value(2.9), json::Value(-2.9), false, 2, 9, "2", 8, true},
            PageCase{"' +3 ' '2'", json::Value(" +3 "), json::Value("2"), false, 3, 4, "3", 2, true},
            PageCase{"true true", json::Value(true), json::Value(true), false, 1, 1, "1", 1, true},
            PageCase{"[] 3", json::Value(json::Array{}), json::Value(3), false, 1, 3, "1", 3, true},
            PageCase{"[1] 3", json::Value(json::Array{json::Value(1)}), json::Value(3), true, 0, 0, "", 0, false},
            PageCase{"null null", json::Value(), json::Value(), true, 0, 0, "", 0, false},
            PageCase{"huge text offset", json::Value("99999999999999999999"), json::Value(1), false, 1, 0,
                     "99999999999999999999", 0, false},
            PageCase{"1e30 offset", json::Value(1e30), json::Value(0), false, 1, 0, "1000000000000000019884624838656",
                     0, false},
            PageCase{"huge limit", json::Value(2), big("99999999999999999999"), false, 2, 10, "2", 9, false},
            PageCase{"huge negative limit", json::Value(0), big("-99999999999999999999"), false, 1, 0, "1", 0, true},
            PageCase{"offset past 2^64", big("18446744073709551617"), json::Value(-1), false, 1, 0,
                     "18446744073709551617", 0, false}),
        testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{7})));

// An empty file has zero lines, not one empty line. Without paging it reads as an empty string;
// with paging, the record still echoes the offset.
TEST_F(FileOperationsTest, read_file_of_an_empty_file) {
    write("empty.txt", "");
    const FileOperations o = ops();
    EXPECT_EQ(o.read_file(json::Value("empty.txt"))->as_string(), "");
    struct Case {
        int offset, limit;
        bool has_more;
    };
    // A negative limit leaves start + count below the zero lines: more to come, by the algorithm.
    for (const Case& c : {Case{1, 0, false}, Case{0, 5, false}, Case{5, 2, false}, Case{0, -1, true}}) {
        const auto page = o.read_file(json::Value("empty.txt"), json::Value(c.offset), json::Value(c.limit));
        ASSERT_TRUE(page.ok());
        EXPECT_EQ(page->get("content")->as_string(), "");
        EXPECT_EQ(page->get("total_lines")->as_int64(), 0);
        // Offsets below 1 are reported as 1, while an offset beyond the end keeps its value: 5
        // stays 5 although there are no lines.
        EXPECT_EQ(page->get("offset")->as_int64(), std::max(c.offset, 1));
        EXPECT_EQ(page->get("lines_returned")->as_int64(), 0);
        EXPECT_EQ(page->get("has_more")->as_bool(), c.has_more) << c.offset << " " << c.limit;
    }
}

// ---- read_file: text conversion and line ends, across chunk boundaries ------

struct TextCase {
    // One file content with the two ways of reading it. They differ on purpose: whole text turns
    // only CR and CR LF into LF, while pages also split at form feed, NEL, LS, PS and other
    // separators.
    std::string label;
    std::string bytes;
    std::string whole;               // the whole-text form
    std::vector<std::string> lines;  // the lines of the page form
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.label;
}

// The UTF-8 bytes of U+FFFD, which stands in for undecodable input.
const std::string FFFD = "\xEF\xBF\xBD";

class ReadTextTest : public FileOperationsTest, public testing::WithParamInterface<TextCase> {};

// Every chunk size from 1 to 8 puts a chunk boundary inside every CR LF pair
// and every multi-byte sequence of the samples.
TEST_P(ReadTextTest, whole_text_and_every_line_match_for_every_chunk_boundary) {
    const TextCase& c = GetParam();
    write("f.txt", c.bytes);
    std::string joined;
    // Pages join their lines with LF whatever ended them in the file, and leave out the final line
    // end.
    for (std::size_t i = 0; i < c.lines.size(); ++i) joined += (i > 0 ? "\n" : "") + c.lines[i];
    // The large last size takes each sample in a single piece and serves as the case with no
    // boundary inside it.
    for (std::size_t chunk : {1, 2, 3, 4, 5, 6, 7, 8, 1 << 20}) {
        SCOPED_TRACE("chunk size " + std::to_string(chunk));
        const FileOperations o = ops(chunk);
        EXPECT_EQ(o.read_file(json::Value("f.txt"))->as_string(), c.whole);
        // Offset 1 with limit 0 asks for all lines in paged form; 0 with 0 would give the whole
        // text instead.
        const auto all = o.read_file(json::Value("f.txt"), json::Value(1), json::Value(0));
        ASSERT_TRUE(all.ok());
        EXPECT_EQ(all->get("content")->as_string(), joined);
        EXPECT_EQ(all->get("total_lines")->as_int64(), static_cast<std::int64_t>(c.lines.size()));
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            // Fetching each line alone checks that skipping lines counts them in the same way as
            // returning them does.
            const auto one = o.read_file(json::Value("f.txt"), json::Value(static_cast<int>(i + 1)), json::Value(1));
            EXPECT_EQ(one->get("content")->as_string(), c.lines[i]) << "line " << i + 1;
        }
        // Counting back from the end takes a second pass over the file: lines 2 to n-1.
        std::string middle;
        for (std::size_t i = 1; i + 1 < c.lines.size(); ++i) middle += (i > 1 ? "\n" : "") + c.lines[i];
        // Start 1 and end 1 - 2 = -1, so the first and last lines are dropped. Files of one or two
        // lines give an empty page, which matches the empty middle.
        const auto but_last = o.read_file(json::Value("f.txt"), json::Value(2), json::Value(-2));
        EXPECT_EQ(but_last->get("content")->as_string(), middle);
    }
}

// In CR CR LF the first CR is a line end alone and the other two bytes form a second one. A
// sequence cut short becomes one U+FFFD for all its bytes, so E4 B8 41 gives one mark and A, while
// FF FE gives two. A broken start must not swallow what follows: in E2 E2 80 A8 the second E2
// still begins the LS separator.
INSTANTIATE_TEST_SUITE_P(
    Samples, ReadTextTest,
    testing::Values(TextCase{"crlf and lone cr", "a\r\nb\rc\r\n", "a\nb\nc\n", {"a", "b", "c"}},
                    TextCase{"cr cr lf", "x\r\r\ny", "x\n\ny", {"x", "", "y"}},
                    TextCase{"cr at the end", "a\r", "a\n", {"a"}},
                    TextCase{"byte order mark kept", "\xEF\xBB\xBFx\ny", "\xEF\xBB\xBFx\ny", {"\xEF\xBB\xBFx", "y"}},
                    TextCase{"form feed", "a\fb", "a\fb", {"a", "b"}},
                    TextCase{"line ending only in form feed", "a\f", "a\f", {"a"}},
                    TextCase{"every line end",
                             "a\xE2\x80\xA8"
                             "b\xE2\x80\xA9"
                             "c\xC2\x85"
                             "d\x0B"
                             "e\x1C"
                             "f\x1D"
                             "g\x1E"
                             "h\n",
                             "a\xE2\x80\xA8"
                             "b\xE2\x80\xA9"
                             "c\xC2\x85"
                             "d\x0B"
                             "e\x1C"
                             "f\x1D"
                             "g\x1E"
                             "h\n",
                             {"a", "b", "c", "d", "e", "f", "g", "h"}},
                    TextCase{"not line ends",
                             "a\t\x1F\xC2\xA0"
                             "b\xE2\x80\xA7",
                             "a\t\x1F\xC2\xA0"
                             "b\xE2\x80\xA7",
                             {"a\t\x1F\xC2\xA0"
                              "b\xE2\x80\xA7"}},
                    TextCase{"empty lines", "\n\n", "\n\n", {"", ""}},
                    TextCase{"invalid FF FE", "\xFF\xFE\n", FFFD + FFFD + "\n", {FFFD + FFFD}},
                    TextCase{"truncated three-byte", "\xE4\xB8\x41", FFFD + "A", {FFFD + "A"}},
                    TextCase{"truncated four-byte", "\xF0\x9F\x98\x41", FFFD + "A", {FFFD + "A"}},
                    TextCase{"truncated before a line end", "\xE2\x80\n\xC2", FFFD + "\n" + FFFD, {FFFD, FFFD}},
                    TextCase{"broken sequence before LS", "\xE2\xE2\x80\xA8x", FFFD + "\xE2\x80\xA8x", {FFFD, "x"}},
                    TextCase{"chinese", "你好\r\n世界😀", "你好\n世界😀", {"你好", "世界😀"}},
                    TextCase{"long ascii line",
                             std::string(100, 'x') + "\n" + std::string(17, 'y'),
                             std::string(100, 'x') + "\n" + std::string(17, 'y'),
                             {std::string(100, 'x'), std::string(17, 'y')}}));

// Random lines of text built together with what reading must give back,
// read with chunk sizes that put boundaries everywhere, vector-sized ones too.
TEST_F(FileOperationsTest, generated_text_reads_back_as_constructed_for_any_chunk_size) {
    // No piece contains a line end, though some come close: E2 80 A7 differs from LS only in its
    // last byte, and C2 A0 shares its first byte with NEL.
    const std::vector<std::string> pieces = {
        "a", "bc", "\t", " ", "你", "😀", "\xC2\xA0", "\xE2\x80\xA7", "\xE2\x82\xAC", "0123456789abcdefghij"};
    struct End {
        std::string bytes;
        std::string read_as;
    };
    // Pairs the bytes in the file with their whole-text form; only the CR kinds change.
    const std::vector<End> ends = {{"\n", "\n"},
                                   {"\r\n", "\n"},
                                   {"\r", "\n"},
                                   {"\x0B", "\x0B"},
                                   {"\x0C", "\x0C"},
                                   {"\x1E", "\x1E"},
                                   {"\xC2\x85", "\xC2\x85"},
                                   {"\xE2\x80\xA8", "\xE2\x80\xA8"},
                                   {"\xE2\x80\xA9", "\xE2\x80\xA9"}};
    // A fixed seed gives the same text on each run, so a failure can be repeated.
    std::mt19937 rng(99);
    std::string bytes;
    std::string whole;
    std::vector<std::string> lines;
    for (int l = 0; l < 300; ++l) {
        std::string line;
        const int n = static_cast<int>(rng() % 12);
        for (int k = 0; k < n; ++k) line += pieces[rng() % pieces.size()];
        const End& end = ends[rng() % ends.size()];
        // The last line gets no line end, which covers a file that stops in the middle of a line.
        const bool last = l == 299;
        bytes += line + (last ? "" : end.bytes);
        whole += line + (last ? "" : end.read_as);
        // An empty last line without a line end leaves nothing in the file, so it must not be
        // counted.
        if (!last || !line.empty()) lines.push_back(line);
    }
    write("gen.txt", bytes);
    for (std::size_t chunk : {1, 2, 3, 5, 16, 17, 33, 64, 1 << 20}) {
        SCOPED_TRACE("chunk size " + std::to_string(chunk));
        const FileOperations o = ops(chunk);
        EXPECT_EQ(o.read_file(json::Value("gen.txt"))->as_string(), whole);
        const auto all = o.read_file(json::Value("gen.txt"), json::Value(1), json::Value(0));
        EXPECT_EQ(all->get("total_lines")->as_int64(), static_cast<std::int64_t>(lines.size()));
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) joined += (i > 0 ? "\n" : "") + lines[i];
        EXPECT_EQ(all->get("content")->as_string(), joined);
        for (std::size_t start : {std::size_t{0}, std::size_t{57}, std::size_t{150}}) {
            const auto page =
                o.read_file(json::Value("gen.txt"), json::Value(static_cast<int>(start + 1)), json::Value(3));
            EXPECT_EQ(page->get("content")->as_string(),
                      lines[start] + "\n" + lines[start + 1] + "\n" + lines[start + 2]);
        }
    }
}

// ---- read_file: the line index ----------------------------------------------

class LineIndexTest : public FileOperationsTest {
protected:
    // Indexes every file at once; the default waits for files to settle.
    FileOperations indexing(std::size_t chunk = 0) const {
        FileOperationsOptions options;
        options.separator = LineSeparator::lf;
        options.read_chunk_size = chunk;
        options.index_min_size = 0;
        options.index_settle = std::chrono::milliseconds(0);
        return FileOperations(sandbox, options);
    }
    FileOperations unindexed() const {
        FileOperationsOptions options;
        options.separator = LineSeparator::lf;
        options.index_min_size = std::numeric_limits<std::uint64_t>::max();
        return FileOperations(sandbox, options);
    }
    std::string page(const FileOperations& o, const std::string& name, long long offset, long long limit) const {
        auto r = o.read_file(json::Value(name), json::Value(offset), json::Value(limit));
        EXPECT_TRUE(r.ok()) << r.error().message;
        return r.ok() ? *json::write_as_is(*r) : std::string();
    }
};

// Every line end, cut anywhere by the reads: pages through the index are the
// pages of a full scan.
TEST_F(LineIndexTest, indexed_pages_equal_those_of_a_full_scan) {
    const std::vector<std::string> ends = {"\n",   "\r\n",     "\r",           "\x0B",        "\x0C",
                                           "\x1C", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    const std::vector<std::string> pieces = {"a", "\xC2", "\xE2\x80", "\xC2\xA0", "你", "\xFF", "\r"};
    std::mt19937 rng(7);
    std::string bytes;
    for (int l = 0; l < 1000; ++l) {
        for (int k = static_cast<int>(rng() % 5); k > 0; --k) bytes += pieces[rng() % pieces.size()];
        bytes += ends[rng() % ends.size()];
    }
    write("gen.txt", bytes);
    const FileOperations plain = unindexed();
    const std::vector<std::pair<long long, long long>> requests = {
        {1, 100}, {64, 1}, {65, 3}, {127, 130}, {500, 0}, {0, -5}, {990, 100}, {1000, 5}, {2000, 1}, {-3, 64}};
    for (std::size_t chunk : {1, 3, 64, 1 << 20}) {
        SCOPED_TRACE("chunk size " + std::to_string(chunk));
        const FileOperations o = indexing(chunk);
        EXPECT_EQ(page(o, "gen.txt", 1, 1), page(plain, "gen.txt", 1, 1));  // builds the index
        ASSERT_EQ(o.line_index().size(), 1u);
        for (const auto& [offset, limit] : requests) {
            SCOPED_TRACE(std::to_string(offset) + ", " + std::to_string(limit));
            EXPECT_EQ(page(o, "gen.txt", offset, limit), page(plain, "gen.txt", offset, limit));
        }
    }
    EXPECT_EQ(plain.line_index().size(), 0u);  // each object, each workspace, has its own
}

#ifndef _WIN32
struct ChangeCase {
    const char* name;
    std::function<void(const fs::path& file)> change;
    friend std::ostream& operator<<(std::ostream& os, const ChangeCase& c) { return os << c.name; }
};

class LineIndexChangeTest : public LineIndexTest, public testing::WithParamInterface<ChangeCase> {};

// The same request after a change of any kind gets the new file's page.
TEST_P(LineIndexChangeTest, any_change_to_the_file_gets_a_fresh_scan) {
    write("f.txt", ten_lines());
    const FileOperations o = indexing();
    EXPECT_EQ(page(o, "f.txt", 3, 2), page(unindexed(), "f.txt", 3, 2));
    ASSERT_EQ(o.line_index().size(), 1u);
    // Past the file times' granularity (a clock tick), so the change shows in them.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    GetParam().change(ws / "f.txt");
    EXPECT_EQ(page(o, "f.txt", 3, 2), page(unindexed(), "f.txt", 3, 2));
    EXPECT_EQ(page(o, "f.txt", 0, -1), page(unindexed(), "f.txt", 0, -1));
}

void overwrite_in_place(const fs::path& file, const std::string& bytes) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, LineIndexChangeTest,
    testing::Values(
        ChangeCase{"appended", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "line11\nline12\n"; }},
        ChangeCase{"truncated", [](const fs::path& f) { fs::resize_file(f, 20); }},
        ChangeCase{"same_size_rewrite", [](const fs::path& f) { overwrite_in_place(f, "L1\nL2\nL3\nL4\nL5\n"); }},
        ChangeCase{"same_size_rewrite_with_the_old_modification_time",
                   [](const fs::path& f) {
                       const auto before = fs::last_write_time(f);
                       overwrite_in_place(f, "X\nX\nX\nX\nX\nX\nX\nX\n");
                       fs::last_write_time(f, before);
                   }},
        ChangeCase{"replaced_by_rename_with_the_same_size_and_time",
                   [](const fs::path& f) {
                       const auto before = fs::last_write_time(f);
                       const fs::path other = f.parent_path() / "other.txt";
                       std::ofstream(other, std::ios::binary) << std::string(ten_lines().size() - 1, 'y') << "\n";
                       fs::last_write_time(other, before);
                       fs::rename(other, f);
                   }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A file changed just before its scan could change again within the times'
// granularity without showing it: such a scan keeps no index.
TEST_F(LineIndexTest, a_file_changed_just_now_is_not_indexed_by_default) {
    write("fresh.txt", std::string(2 << 20, 'a') + "\n");
    FileOperationsOptions options;
    options.separator = LineSeparator::lf;
    const FileOperations o(sandbox, options);
    EXPECT_EQ(page(o, "fresh.txt", 1, 1), page(unindexed(), "fresh.txt", 1, 1));
    EXPECT_EQ(o.line_index().size(), 0u);
}
#endif

TEST_F(FileOperationsTest, whole_text_is_refused_above_the_size_limit_but_pages_are_not) {
    write("big.bin", "");
    // One byte above 1 GiB, the smallest size that must be refused under the default limit.
    fs::resize_file(ws / "big.bin", (std::uintmax_t{1} << 30) + 1);  // sparse: nothing is written
    const auto whole = ops().read_file(json::Value("big.bin"));
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.error().kind, ErrorKind::general);
    EXPECT_EQ(whole.error().message, "文件过大: big.bin");

    write("small.txt", ten_lines());
    FileOperationsOptions options;
    // The ten lines take 61 bytes, well above 16, so the whole read is refused while a page of one
    // line still succeeds: the cap does not apply to the size of the file behind a page.
    options.max_whole_text_bytes = 16;
    const FileOperations limited(sandbox, options);
    EXPECT_EQ(limited.read_file(json::Value("small.txt")).error().message, "文件过大: small.txt");
    const auto page = limited.read_file(json::Value("small.txt"), json::Value(10), json::Value(1));
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->get("content")->as_string(), "line10");
}

#ifndef _WIN32
// Links are followed to a regular file. Folders, the workspace itself, an empty path and a link to
// nothing all get the same answer as a missing file.
TEST_F(FileOperationsPosixTest, read_file_needs_an_existing_regular_file) {
    write("target.txt", "via link");
    fs::create_directory(ws / "folder");
    fs::create_symlink(ws / "target.txt", ws / "link");
    fs::create_symlink(ws / "missing", ws / "broken");
    const FileOperations o = ops();
    EXPECT_EQ(o.read_file(json::Value("link"))->as_string(), "via link");
    for (const std::string path : {"missing.txt", "folder", "broken", "", "."}) {
        // Offset and limit are converted after the check, so even an infinite one reports the missing file.
        const auto result = o.read_file(json::Value(path), json::Value(std::numeric_limits<double>::infinity()));
        ASSERT_FALSE(result.ok()) << path;
        EXPECT_EQ(result.error().kind, ErrorKind::not_found);
        EXPECT_EQ(result.error().message, "文件不存在: " + path);
    }
    // On a file that does exist the same infinite offset is reached and refused, since it has no
    // integer value.
    EXPECT_EQ(o.read_file(json::Value("target.txt"), json::Value(std::numeric_limits<double>::infinity())).error().kind,
              ErrorKind::invalid_value);
}
#endif

// ---- write_file -------------------------------------------------------------

struct WriteCase {
    std::string label;
    std::string content;
    LineSeparator separator;
    std::string bytes;
    // Characters in the text as given, before line ends are expanded: two for the Chinese sample,
    // although it takes six bytes.
    std::int64_t chars;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.label;
}

class WriteTest : public FileOperationsTest, public testing::WithParamInterface<WriteCase> {};

// Checks the file's bytes as well as the record. Path is echoed as passed in, chars counts the
// input and written_bytes the output, so the last two differ once CR LF or non-ASCII text is
// involved.
TEST_P(WriteTest, writes_utf8_with_the_platform_line_separator) {
    const WriteCase& c = GetParam();
    write("out/old.txt", std::string(1000, 'z'));  // a longer file is emptied first
    const auto result = ops(0, c.separator).write_file(json::Value("out/old.txt"), json::Value(c.content));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(test_support::read_bytes(ws / "out/old.txt"), c.bytes);
    std::vector<std::string> keys;
    for (const auto& [key, value] : result->as_object()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "chars", "written_bytes", "written"}));
    EXPECT_EQ(result->get("path")->as_string(), "out/old.txt");
    EXPECT_EQ(result->get("chars")->as_int64(), c.chars);
    EXPECT_EQ(result->get("written_bytes")->as_int64(), static_cast<std::int64_t>(c.bytes.size()));
    EXPECT_TRUE(result->get("written")->as_bool());
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Conversion looks at each LF alone and not at what precedes it, so an existing CR LF becomes CR
// CR LF. The large case has 150000 characters and grows to 200000 bytes.
INSTANTIATE_TEST_SUITE_P(Contents, WriteTest,
                         testing::Values(WriteCase{"lf kept", "a\nb", LineSeparator::lf, "a\nb", 3},
                                         WriteCase{"lf to crlf", "a\nb", LineSeparator::crlf, "a\r\nb", 3},
                                         WriteCase{"crlf gains a cr", "a\r\nb", LineSeparator::crlf, "a\r\r\nb", 4},
                                         WriteCase{"lone cr unchanged", "a\rb\n", LineSeparator::crlf, "a\rb\r\n", 4},
                                         WriteCase{"chinese", "你好", LineSeparator::crlf, "你好", 2},
                                         WriteCase{"empty", "", LineSeparator::crlf, "", 0},
                                         WriteCase{"many lines", repeat("xy\n", 50000), LineSeparator::crlf,
                                                   repeat("xy\r\n", 50000), 150000}));

// Neither a nor b exists beforehand, so two levels have to be made before the file.
TEST_F(FileOperationsTest, write_file_creates_missing_folders) {
    const auto result = ops().write_file(json::Value("a/b/c.txt"), json::Value("x"));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(test_support::read_bytes(ws / "a/b/c.txt"), "x");
}

#ifndef _WIN32
// A refused write must leave neither a changed file nor a new folder behind, whichever step
// refuses it.
TEST_F(FileOperationsPosixTest, write_file_failures_leave_the_disk_alone) {
    write("keep.txt", "old");
    write("a", "a file where a folder is wanted");
    const FileOperations o = ops();
    struct Case {
        std::string path;
        json::Value content;
        ErrorKind kind;
        std::string message;  // empty: only the kind is checked
    };
    // The first three fail on the content, and new/dir shows that the check comes before any
    // folder is made. ED A0 80 is a surrogate in UTF-8 form, which valid UTF-8 can't contain. The
    // last two fail in the file system, and their messages name the path that blocked the write:
    // the file a, not a/b.txt.
    const std::vector<Case> cases = {
        {"keep.txt", json::Value(), ErrorKind::invalid_value, "写入内容必须是文本，收到的是 null"},
        {"keep.txt", json::Value(5), ErrorKind::invalid_value, "写入内容必须是文本，收到的是 number"},
        {"new/dir/f.txt",
         json::Value(std::string("a\xED\xA0\x80"
                                 "b")),
         ErrorKind::invalid_value, "写入内容含有孤立代理项，无法编码为 UTF-8"},
        {"a/b.txt", json::Value("x"), ErrorKind::io, "Not a directory: " + safe("a")},
        {".", json::Value("x"), ErrorKind::io, "Is a directory: " + ws.string()},
    };
    for (const Case& c : cases) {
        const auto result = o.write_file(json::Value(c.path), c.content);
        ASSERT_FALSE(result.ok()) << c.path;
        EXPECT_EQ(result.error().kind, c.kind) << c.path;
        EXPECT_EQ(result.error().message, c.message) << c.path;
    }
    // Checked after all cases have run, so damage done by any of them shows up here.
    EXPECT_EQ(test_support::read_bytes(ws / "keep.txt"), "old");
    EXPECT_FALSE(fs::exists(ws / "new"));
    EXPECT_TRUE(fs::is_regular_file(ws / "a"));
}
#endif

#ifndef _WIN32
// ---- write_file: whole or not at all ------------------------------------------

TEST_F(FileOperationsPosixTest, write_file_on_a_full_disk_keeps_the_old_content) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root, as CI runs";
    // Made before the fork as the mount point. The mount exists just in the child's namespace, so
    // the parent keeps seeing an empty folder.
    fs::create_directory(ws / "small");
    const std::string outcome = run_in_child([&] {
        // A 1 MiB file system in a mount namespace of the child's own.
        if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        // Without this step the new mount could spread to the system's own namespace where mounts
        // are shared.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("private mounts failed");
        if (mount("tmpfs", safe("small").c_str(), "tmpfs", 0, "size=1m") != 0) return std::string("mount failed");
        write("small/keep.txt", "old content");
        const FileOperations o = ops();
        std::string out;
        // 2 MiB can't fit into 1 MiB, so the write runs out of space partway through.
        const auto big = o.write_file(json::Value("small/keep.txt"), json::Value(std::string(2 << 20, 'x')));
        out += big.ok() ? "written" : big.error().message;
        out += " | " + test_support::read_bytes(ws / "small/keep.txt");
        // Lists the folder after the failure: a temporary file left over would add a name to the
        // outcome.
        for (const std::string& name : names_in(ws / "small")) out += " | " + name;
        // 600 KiB, or 614400 bytes, fits only if the failed attempt gave its space back; a
        // leftover that filled the disk would make this write fail too.
        const auto fits = o.write_file(json::Value("small/keep.txt"), json::Value(std::string(600 << 10, 'y')));
        out += fits.ok() ? " | " + std::to_string(test_support::read_bytes(ws / "small/keep.txt").size())
                         : " | " + fits.error().message;
        return out;
    });
    EXPECT_EQ(outcome, "No space left on device: " + safe("small/keep.txt") + " | old content | keep.txt | 614400");
}

TEST_F(FileOperationsPosixTest, write_file_killed_at_any_moment_leaves_old_or_new_content) {
    // CR LF line ends make the writer store the text in many writes, so a kill
    // can fall between two of them.
    const std::string first = repeat("a\n", 1 << 18);
    // Differs from the first text in length as well as content: on disk they take 524291 and
    // 786432 bytes. A mixture or a part of either can't pass for a whole one.
    const std::string second = repeat("bb\n", 1 << 17) + "end";
    const std::string first_on_disk = repeat("a\r\n", 1 << 18);
    const std::string second_on_disk = repeat("bb\r\n", 1 << 17) + "end";
    write("f.txt", first_on_disk);
    std::mt19937 rng(20261216);
    int changed = 0;
    for (int round = 0; round < 30; ++round) {
        // Carries one byte from the child once it is ready, so the random delay doesn't include
        // the time for the fork and setup.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const FileOperations o = ops(0, LineSeparator::crlf);
            if (::write(ready[1], "r", 1) != 1) _exit(1);
            // Alternates between the two texts without end; the child leaves this loop only by the
            // kill.
            for (int i = 0;; ++i) (void)o.write_file(json::Value("f.txt"), json::Value(i % 2 == 0 ? second : first));
        }
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);  // writing has begun
        close(ready[0]);
        close(ready[1]);
        // Up to 0.2 s, so the kills fall at different points of different writes.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200000));
        kill(pid, SIGKILL);
        // SIGKILL takes effect on its own time. After waitpid the child is gone and can't alter
        // the file while it is read below.
        waitpid(pid, nullptr, 0);
        const std::string now = test_support::read_bytes(ws / "f.txt");
        ASSERT_TRUE(now == first_on_disk || now == second_on_disk)
            << "round " << round << ": " << now.size() << " bytes";
        if (now != first_on_disk) ++changed;
        // Puts the first text back, so that finding the second one in the next round again proves
        // a completed write.
        write("f.txt", first_on_disk);
    }
    EXPECT_GT(changed, 0);  // some kills came after a whole write
}

// Replacing any of these by a regular file would destroy it, and opening the fifo to write could
// block. Each must be refused and must still be of its kind afterwards.
TEST_F(FileOperationsPosixTest, write_file_refuses_what_is_not_a_regular_file) {
    ASSERT_EQ(mkfifo(safe("fifo").c_str(), 0666), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = safe("sock");
    // A socket address holds a short path only; a long temporary folder has to fail here instead
    // of overrunning the copy below, which includes the closing NUL.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    // Binding is what creates the socket file in the workspace.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The link ends at a device, so the check has to look at the file behind it, yet the message
    // names the link.
    fs::create_symlink("/dev/null", ws / "null_link");
    std::vector<std::string> names = {"fifo", "sock", "null_link"};
    // A device node of the workspace's own (as root, which CI is).
    if (mknod(safe("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) names.push_back("null");
    const FileOperations o = ops();
    for (const std::string& name : names) {
        const auto r = o.write_file(json::Value(name), json::Value("x"));
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().kind, ErrorKind::io) << name;
        EXPECT_EQ(r.error().message, "not a regular file: " + safe(name));
    }
    close(sock);
    EXPECT_TRUE(fs::is_fifo(ws / "fifo"));
    EXPECT_TRUE(fs::is_socket(ws / "sock"));
    EXPECT_TRUE(fs::is_symlink(ws / "null_link"));
    // The fourth name is there only when mknod was permitted; without root the test goes on with
    // three.
    if (names.size() == 4) {
        EXPECT_TRUE(fs::is_character_file(ws / "null"));
    }
    // Equality in both directions: nothing was removed, and no temporary file stayed.
    const std::set<std::string> expected(names.begin(), names.end());
    EXPECT_EQ(names_in(ws), expected);  // no file left behind
}

// Writing goes through a replacement file, so everything a plain overwrite would keep has to be
// carried over. The steps below check links, mode bits and owner one after the other in the same
// workspace.
TEST_F(FileOperationsPosixTest, write_file_keeps_links_modes_and_owner) {
    const FileOperations o = ops();
    auto written = [&](const std::string& path, const std::string& content) {
        const auto r = o.write_file(json::Value(path), json::Value(content));
        EXPECT_TRUE(r.ok()) << path << ": " << (r.ok() ? "" : r.error().message);
        if (r.ok()) {
            EXPECT_EQ(*r->get("written_bytes"), json::Value(content.size())) << path;
        }
    };
    // A link stays a link; the file it ends at is replaced and keeps its mode.
    write("target.txt", "old");
    // 0640 differs from the usual result for a new file, so a mode that was not copied is noticed.
    chmod(safe("target.txt").c_str(), 0640);
    fs::create_symlink("target.txt", ws / "link.txt");
    fs::create_directory(ws / "sub");
    fs::create_symlink("../link.txt", ws / "sub/chain.txt");
    written("link.txt", "new");
    EXPECT_TRUE(fs::is_symlink(ws / "link.txt"));
    EXPECT_EQ(test_support::read_bytes(ws / "target.txt"), "new");
    written("sub/chain.txt", "newer");
    EXPECT_TRUE(fs::is_symlink(ws / "sub/chain.txt"));
    EXPECT_EQ(test_support::read_bytes(ws / "target.txt"), "newer");
    struct stat st {};
    ASSERT_EQ(stat(safe("target.txt").c_str(), &st), 0);
    // Checked after two replacements, so the mode has to survive each of them.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A dangling link gets its target created.
    fs::create_symlink("made.txt", ws / "dangling.txt");
    written("dangling.txt", "x");
    EXPECT_TRUE(fs::is_symlink(ws / "dangling.txt"));
    EXPECT_EQ(test_support::read_bytes(ws / "made.txt"), "x");

    // A new file gets the mode a plain create gives it.
    const mode_t old_mask = umask(027);
    written("fresh.txt", "x");
    // The mask belongs to the whole process, so it is put back before anything else makes files.
    umask(old_mask);
    ASSERT_EQ(stat(safe("fresh.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Hard links: the named one gets the new content, the others keep the old.
    write("h1.txt", "old");
    // Both names share one file until the write puts a new one under h1.txt; h2.txt still points
    // to the old one. An overwrite in place would change both.
    fs::create_hard_link(ws / "h1.txt", ws / "h2.txt");
    written("h1.txt", "new");
    EXPECT_EQ(test_support::read_bytes(ws / "h1.txt"), "new");
    EXPECT_EQ(test_support::read_bytes(ws / "h2.txt"), "old");

    // Another user's file stays theirs (root may keep the owner).
    if (geteuid() == 0) {
        write("theirs.txt", "old");
        // Only root can give a file away, hence the check around this block.
        ASSERT_EQ(chown(safe("theirs.txt").c_str(), test_support::unprivileged_uid(), test_support::unprivileged_gid()),
                  0);
        written("theirs.txt", "new");
        ASSERT_EQ(stat(safe("theirs.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, test_support::unprivileged_uid());
        EXPECT_EQ(st.st_gid, test_support::unprivileged_gid());
    }
    const std::set<std::string> leftovers = names_in(ws);
    // No name may contain this marker once the writes have finished.
    for (const std::string& name : leftovers) EXPECT_EQ(name.find(".tarnwick"), std::string::npos) << name;
}

TEST_F(FileOperationsPosixTest, a_writable_file_in_a_folder_that_takes_no_new_files_is_still_written) {
    // The unprivileged user must be able to pass through the temporary folder to reach the
    // workspace, but need not list it.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directory(ws / "closed");
    write("closed/x.txt", "old");
    for (const char* name : {"closed", "closed/x.txt"}) {
        // Both the folder and the file go to the unprivileged user, which requires root.
        ASSERT_EQ(chown(safe(name).c_str(), test_support::unprivileged_uid(), test_support::unprivileged_gid()), 0);
    }
    // Taking away the owner's write permission stops new names from being made in the folder,
    // while the file itself stays writable.
    fs::permissions(ws / "closed", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_exec);
    // The existing file can't be replaced through a new one here, so it has to be written in
    // place. A fresh file has no such way out and is denied. Both outcomes come back in one
    // string.
    const std::string outcome = test_support::run_unprivileged([&] {
        const FileOperations o = ops();
        const auto existing = o.write_file(json::Value("closed/x.txt"), json::Value("new"));
        const auto fresh = o.write_file(json::Value("closed/y.txt"), json::Value("new"));
        return (existing.ok() ? std::string("written") : existing.error().message) + " | " +
               (fresh.ok() ? std::string("written") : fresh.error().message);
    });
    EXPECT_EQ(outcome, "written | Permission denied: " + safe("closed/y.txt"));
    EXPECT_EQ(test_support::read_bytes(ws / "closed/x.txt"), "new");
    // Neither y.txt nor a temporary file may appear.
    EXPECT_EQ(names_in(ws / "closed"), std::set<std::string>{"x.txt"});
}

// ---- paths of any depth --------------------------------------------------------

TEST_F(FileOperationsPosixTest, paths_of_any_depth_get_an_answer) {
    std::string deep;
    // 60000 levels give a path of 120000 characters, far beyond what the system accepts, and
    // enough to exhaust the stack of code that recurses once per level.
    for (int i = 0; i < 60000; ++i) deep += "a/";
    const std::string deep_file = deep + "f.txt";
    write("src.txt", "x");
    const FileOperations o = ops();
    const std::string too_long = "File name too long: ";
    struct Case {
        std::string label;
        local_agent::Result<json::Value> result;
        std::string expected;  // the error message, or the record written as text
    };
    // All the calls run while this list is built, so the expectations below are compared after the
    // last one. Operations that look something up treat the path as missing, while those that must
    // create or open folders report the system's error. That error names the folder without its
    // closing slash, hence the substr.
    const std::vector<Case> cases = {
        {"write", o.write_file(json::Value(deep_file), json::Value("x")),
         too_long + safe(deep.substr(0, deep.size() - 1))},
        {"read", o.read_file(json::Value(deep_file)), "文件不存在: " + deep_file},
        {"info", o.file_info(json::Value(deep_file)), R"({"path": ")" + deep_file + R"(", "exists": false})"},
        {"delete", o.delete_file(json::Value(deep_file)), "文件不存在: " + deep_file},
        {"list", o.list_dir(json::Value(deep)),
         "列出目录失败: " + safe(deep.substr(0, deep.size() - 1)) + " - File name too long"},
        {"move", o.move_file(json::Value("src.txt"), json::Value(deep_file)),
         too_long + safe(deep.substr(0, deep.size() - 1))},
        {"search", o.search_files(json::Value("x"), json::Value(deep)), "[]"},
    };
    for (const Case& c : cases) {
        // Puts both outcomes into one string: a success becomes its JSON text and a failure its
        // message.
        const std::string got = c.result.ok() ? *json::write_as_is(*c.result) : c.result.error().message;
        EXPECT_EQ(got, c.expected) << c.label;
    }
    // The source is still in place after the failed move, and no first level of the deep path was
    // created.
    EXPECT_EQ(names_in(ws), std::set<std::string>{"src.txt"});

    // Folders are made level by level up to the system's limit on a path.
    std::string shallow;
    // 1000 levels add 2000 characters, which stays below the limit of 4096 on a path in Linux.
    for (int i = 0; i < 1000; ++i) shallow += "b/";
    const auto made = o.write_file(json::Value(shallow + "f.txt"), json::Value("deep"));
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ(test_support::read_bytes(ws / (shallow + "f.txt")), "deep");
    std::string beyond = shallow;
    // 1100 further levels bring the relative part to 4200 characters, past that limit. The first
    // 1000 exist already, so c would be the first folder to be made.
    for (int i = 0; i < 1100; ++i) beyond += "c/";
    const auto refused = o.write_file(json::Value(beyond + "f.txt"), json::Value("x"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, too_long + safe(beyond.substr(0, beyond.size() - 1)));
    EXPECT_FALSE(fs::exists(ws / (shallow + "c")));  // nothing made on the way to a failure
}

// ---- read_file: the cap counts the JSON form ----------------------------------

TEST_F(FileOperationsPosixTest, whole_read_cap_counts_the_text_as_sent) {
    FileOperationsOptions options;
    // Small enough that a few characters on either side of it decide between acceptance and
    // refusal.
    options.max_whole_text_bytes = 1000;
    // Several chunks per file: the streamed form counts piece by piece.
    options.read_chunk_size = 64;
    const FileOperations o(sandbox, options);
    struct Case {
        std::string label;
        std::string bytes;
        bool fits;  // quotes included, the JSON form is at most 1000 bytes
    };
    // Two bytes go to the quotes, leaving 998. NUL is written as six characters: 166 of them make
    // 996 and fit, 167 make 1002 and don't. An escaped quote takes two, so 499 come to exactly
    // 1000 in all. A bad byte grows to the three bytes of U+FFFD: 332 give 998 in all, 333 give
    // 1001. The mixed case is 600 + 398 + 2 = 1000.
    const std::vector<Case> cases = {
        {"plain at the cap", std::string(998, 'a'), true},
        {"plain over", std::string(999, 'a'), false},
        {"NUL six bytes each", std::string(166, '\0'), true},
        {"NUL over", std::string(167, '\0'), false},
        {"quotes two each", std::string(499, '"'), true},
        {"quotes over", std::string(500, '"'), false},
        {"backslash over", std::string(500, '\\'), false},
        {"invalid bytes become U+FFFD", std::string(332, '\xFF'), true},
        {"invalid over", std::string(333, '\xFF'), false},
        {"CR LF becomes \\n", repeat("\r\n", 499), true},
        {"lone CR over", std::string(500, '\r'), false},
        {"mixed", std::string(100, '\x01') + std::string(398, 'z'), true},
    };
    for (const Case& c : cases) {
        write("f.txt", c.bytes);
        const auto r = o.read_file(json::Value("f.txt"));
        if (c.fits) {
            ASSERT_TRUE(r.ok()) << c.label << ": " << r.error().message;
            // Ties the table to the real writer: if its escaping changed, the sizes assumed above
            // would no longer hold.
            EXPECT_LE(json::write_as_is(*r)->size(), 1000u) << c.label;
        } else {
            ASSERT_FALSE(r.ok()) << c.label;
            EXPECT_EQ(r.error().message, "文件过大: f.txt") << c.label;
        }
        // Streamed, the same text or the same refusal.
        std::string pieces;
        // Offset 0 and limit 0 ask for the whole text, the one form that goes to the callback in
        // pieces.
        const auto streamed = o.read_file_streamed(json::Value("f.txt"), json::Value(0), json::Value(0),
                                                   [&](std::string_view piece) { pieces += piece; });
        if (c.fits) {
            ASSERT_TRUE(streamed.ok()) << c.label << ": " << streamed.error().message;
            // An empty optional means that the text has already gone out through the callback and
            // there is no value left to send.
            EXPECT_FALSE(streamed->has_value()) << c.label;
            EXPECT_EQ(json::Value(pieces), *r) << c.label;
        } else {
            ASSERT_FALSE(streamed.ok()) << c.label;
            EXPECT_EQ(streamed.error().message, "文件过大: f.txt") << c.label;
        }
    }
}
#endif

// ---- list_dir and argument types ----------------------------------------------

TEST_F(FileOperationsTest, list_dir_is_the_sandbox_listing) {
    // Expects list_dir to return exactly what the sandbox lists, with folders ahead of files: sub
    // comes before b.txt although b sorts first.
    write("b.txt", "12");
    fs::create_directory(ws / "sub");
    const auto listed = ops().list_dir(json::Value("."));
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(*listed, json::Value(*sandbox->safe_list(".")));
    ASSERT_EQ(listed->as_array().size(), 2u);
    EXPECT_EQ(listed->as_array()[0].get("name")->as_string(), "sub");
    // The parent folder exists, so this has to fail as a refusal and not as a missing path.
    EXPECT_EQ(ops().list_dir(json::Value("..")).error().kind, ErrorKind::refusal);
}

// Tries each JSON type that is not a string on every path argument, including both sides of a
// move. The file f.txt is never created, so the type error must be found before any lookup on
// disk.
TEST_F(FileOperationsTest, paths_of_the_wrong_type_are_invalid_arguments_for_every_operation) {
    const FileOperations o = ops();
    const json::Value ok("f.txt");
    for (const json::Value& bad :
         {json::Value(), json::Value(1), json::Value(true), json::Value(json::Array{}), json::Value(json::Object{})}) {
        const std::vector<local_agent::Result<json::Value>> results = {
            o.read_file(bad), o.write_file(bad, ok), o.list_dir(bad),      o.delete_file(bad, true),
            o.file_info(bad), o.move_file(bad, ok),  o.move_file(ok, bad),
        };
        for (const auto& r : results) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, ErrorKind::invalid_argument) << r.error().message;
        }
    }
}

TEST_F(FileOperationsTest, refusals_pass_through_every_operation) {
    const FileOperations o = ops();
    const json::Value out("../x");
    // The message holds the path as given, the place it resolves to and the workspace root, so
    // each operation has to pass the sandbox's text on unchanged.
    const std::string expected =
        "路径越界！禁止访问: ../x -> " + (tmp.path() / "x").string() + "\n工作空间仅限于: " + ws.string();
    // A move is tried with the outside path on either side. In the last call the source y doesn't
    // exist, yet the refusal is reported, so both paths are checked before the source is looked
    // for.
    for (const auto& r : {o.read_file(out), o.write_file(out, json::Value("x")), o.delete_file(out, false),
                          o.file_info(out), o.move_file(out, json::Value("y")), o.move_file(json::Value("y"), out)}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ErrorKind::refusal);
        EXPECT_EQ(r.error().message, expected);
    }
    // The write and the moves must not have created the target outside.
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));
}

// ---- delete_file ------------------------------------------------------------

#ifndef _WIN32
TEST_F(FileOperationsPosixTest, delete_file_removes_files_and_links_but_never_folders) {
    write("f.txt", "x");
    write("target.txt", "t");
    fs::create_symlink(ws / "target.txt", ws / "link");
    fs::create_directory(ws / "folder");
    const FileOperations o = ops();
    // Force changes nothing when the first attempt succeeds: attempts stays at 1.
    const auto deleted = o.delete_file(json::Value("f.txt"), true);
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(*deleted,
              json::Value(json::Object{
                  {"path", json::Value("f.txt")}, {"deleted", json::Value(true)}, {"attempts", json::Value(1)}}));
    EXPECT_FALSE(fs::exists(ws / "f.txt"));
    // Deleting a link removes the link itself; the file it points to has to remain.
    ASSERT_TRUE(o.delete_file(json::Value("link")).ok());
    EXPECT_FALSE(fs::is_symlink(ws / "link"));
    EXPECT_TRUE(fs::exists(ws / "target.txt"));
    // These all answer as missing, even with force. The folder case matters most: it exists, and
    // it must still be there afterwards.
    for (const std::string path : {"folder", "missing", "", "."}) {
        const auto r = o.delete_file(json::Value(path), true);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ErrorKind::not_found);
        EXPECT_EQ(r.error().message, "文件不存在: " + path);
    }
    EXPECT_TRUE(fs::is_directory(ws / "folder"));
}
#endif

#ifndef _WIN32
// The file sits in a folder the unprivileged user owns but may not write, so
// removing it is denied until the folder is opened up (by the wait hook).
class DeletePermissionPosixTest : public FileOperationsTest {
protected:
    void SetUp() override {
        // The base class makes the workspace and the sandbox, so it has to run first.
        FileOperationsTest::SetUp();
        fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directory(ws / "locked");
        write("locked/x.txt", "x");
        ASSERT_EQ(chown(safe("locked").c_str(), test_support::unprivileged_uid(), test_support::unprivileged_gid()), 0);
        // Removing a file needs write permission on its folder, not on the file. The owner lacks
        // it here but, as owner, can grant it again with chmod.
        fs::permissions(ws / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_exec);
    }

    // Runs delete_file unprivileged; during each wait, on_wait(n) runs there too.
    std::string delete_unprivileged(bool force, std::function<void(int)> on_wait = {}) {
        // The body runs with the other user's rights, and the string it returns is the only result
        // the tests look at.
        return test_support::run_unprivileged([&] {
            std::string waits;
            int count = 0;
            FileOperationsOptions options;
            // Takes the place of the real pause: it notes the length asked for and returns at
            // once, so the tests need no waiting time. It is also the one moment between two
            // attempts at which a test can change the folder.
            options.wait = [&](std::chrono::milliseconds d) {
                waits += std::to_string(d.count()) + " ";
                // Waits are numbered from 1 for the hook; the count moves only when a hook was
                // given.
                if (on_wait) on_wait(++count);
            };
            const FileOperations o(sandbox, options);
            const auto r = o.delete_file(json::Value("locked/x.txt"), force);
            const std::string outcome =
                r.ok() ? "attempts " + r->get("attempts")->integer_digits()
                       : "kind " + std::to_string(static_cast<int>(r.error().kind)) + ": " + r.error().message;
            return outcome + " | waits " + waits;
        });
    }

    // What a last denied attempt reports: the general kind, the fixed text with the path as given,
    // then the system's message with the full path.
    std::string locked_message() const {
        return "kind " + std::to_string(static_cast<int>(ErrorKind::general)) +
               ": 删除失败：文件被其他程序占用（Windows 文件锁，常见于 Excel/Unity 正打开该文件）: locked/x.txt - "
               "Permission denied: " +
               safe("locked/x.txt");
    }
};

TEST_F(DeletePermissionPosixTest, without_force_one_attempt_and_no_wait) {
    // The empty list after waits shows that the pause function was not called at all.
    EXPECT_EQ(delete_unprivileged(false), locked_message() + " | waits ");
    EXPECT_TRUE(fs::exists(ws / "locked/x.txt"));
}

TEST_F(DeletePermissionPosixTest, with_force_three_attempts_800_ms_apart) {
    // Two pauses lie between three attempts; there is none after the last, since nothing would
    // follow it.
    EXPECT_EQ(delete_unprivileged(true), locked_message() + " | waits 800 800 ");
    EXPECT_TRUE(fs::exists(ws / "locked/x.txt"));
}

TEST_F(DeletePermissionPosixTest, a_file_freed_during_the_first_wait_is_deleted_on_the_second_attempt) {
    const std::string folder = safe("locked");
    // Opening the folder during the first pause makes attempt 2 succeed, so the second pause never
    // happens.
    EXPECT_EQ(delete_unprivileged(true, [&](int) { chmod(folder.c_str(), 0755); }), "attempts 2 | waits 800 ");
    EXPECT_FALSE(fs::exists(ws / "locked/x.txt"));
}

// Only a denial is worth repeating. Here the hook opens the folder and removes the file itself, so
// attempt 2 meets a different error, which is reported as io without the text about a file in use.
// One pause is recorded instead of two.
TEST_F(DeletePermissionPosixTest, another_failure_ends_the_retries_at_once) {
    const std::string folder = safe("locked");
    const std::string file = safe("locked/x.txt");
    const std::string result = delete_unprivileged(true, [&](int) {
        chmod(folder.c_str(), 0755);
        unlink(file.c_str());
    });
    EXPECT_EQ(result, "kind " + std::to_string(static_cast<int>(ErrorKind::io)) +
                          ": No such file or directory: " + file + " | waits 800 ");
}

// Access the unprivileged user lacks: the platform's failure names the path,
// and what cannot be examined does not exist for file_info.
TEST_F(FileOperationsPosixTest, denied_access_gives_the_platform_failure_or_no_entry) {
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    write("secret.txt", "s");
    // Read and write for the owner alone: the other user can see the file but not open it.
    fs::permissions(ws / "secret.txt", fs::perms::owner_read | fs::perms::owner_write);
    write("closed/inside.txt", "i");
    // Without permission to enter the folder, the file inside can't even be examined.
    fs::permissions(ws / "closed", fs::perms::owner_all);
    const std::string result = test_support::run_unprivileged([&] {
        const FileOperations o = ops();
        auto describe = [](const local_agent::Result<json::Value>& r) {
            return r.ok() ? std::string("ok")
                          : std::to_string(static_cast<int>(r.error().kind)) + " " + r.error().message;
        };
        // Three calls in one string. The read and the write are denied, while file_info succeeds
        // and reports the entry as absent, hence ok absent on the last line.
        return describe(o.read_file(json::Value("secret.txt"))) + "\n" +
               describe(o.write_file(json::Value("new.txt"), json::Value("x"))) + "\n" +
               describe(o.file_info(json::Value("closed/inside.txt"))) + " " +
               (o.file_info(json::Value("closed/inside.txt"))->get("exists")->as_bool() ? "exists" : "absent");
    });
    const std::string denied = std::to_string(static_cast<int>(ErrorKind::permission)) + " Permission denied: ";
    EXPECT_EQ(result, denied + safe("secret.txt") + "\n" + denied + safe("new.txt") + "\nok absent");
    EXPECT_FALSE(fs::exists(ws / "new.txt"));
}

// ---- file_info --------------------------------------------------------------

class ScopedTimeZone {
public:
    // Sets TZ until the end of the scope. The old value is copied first, because the pointer from
    // getenv need not stay valid once setenv has run.
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", tz, 1);
    }
    ~ScopedTimeZone() {
        // An empty optional means that TZ was not set before, which differs from being set to an
        // empty text, so it is removed again.
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
    }

private:
    std::optional<std::string> saved_;
};

std::string local_time(std::time_t t) {
    std::tm tm{};
    // localtime_r is not required to look at TZ by itself, so without this call it could go on
    // using the zone of an earlier case.
    tzset();
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

TEST_F(FileOperationsPosixTest, file_info_reports_times_in_the_local_time_zone) {
    // Taken before the file is made, so it is a lower bound for the creation time in every round.
    const std::time_t before = std::time(nullptr);
    write("f.txt", "12345");
    struct Case {
        const char* tz;
        const char* mtime;
    };
    // In these rules the sign is reversed: CST-8 lies 8 hours east, so 09:05 UTC becomes 17:05,
    // and EST5 lies 5 hours west, which gives 04:05.
    for (const Case& c : {Case{"UTC0", "2025-03-07 09:05:00"}, Case{"CST-8", "2025-03-07 17:05:00"},
                          Case{"EST5", "2025-03-07 04:05:00"}}) {
        const ScopedTimeZone zone(c.tz);
        // 2025-03-07 09:05:00.75 UTC; the fraction is dropped.
        const timespec times[2] = {{1741338300, 0}, {1741338300, 750000000}};
        // Sets the access and change times of the content to fixed values, so mtime can be
        // compared exactly.
        ASSERT_EQ(utimensat(AT_FDCWD, safe("f.txt").c_str(), times, 0), 0);
        const auto info = ops().file_info(json::Value("f.txt"));
        const std::time_t after = std::time(nullptr);
        ASSERT_TRUE(info.ok());
        std::vector<std::string> keys;
        for (const auto& [key, value] : info->as_object()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"path", "exists", "type", "size", "mtime", "created"}));
        EXPECT_EQ(info->get("type")->as_string(), "file");
        EXPECT_EQ(info->get("size")->as_int64(), 5);
        EXPECT_EQ(info->get("mtime")->as_string(), c.mtime) << c.tz;
        // Birth time, or the status change that setting the time just made: now, either way.
        const std::string created = info->get("created")->as_string();
        // Comparing as text works because the fields have fixed widths and run from year to
        // second. Both bounds are formatted under the zone still in force for this case.
        EXPECT_GE(created, local_time(before)) << c.tz;
        EXPECT_LE(created, local_time(after)) << c.tz;
    }
}
#endif

#ifndef _WIN32
// A link to a folder is reported as a folder, and an empty path or a dot as the workspace itself.
// Path comes back as it was given, not resolved.
TEST_F(FileOperationsPosixTest, file_info_follows_links_and_reports_what_does_not_exist) {
    fs::create_directory(ws / "folder");
    fs::create_directory_symlink(ws / "folder", ws / "to_folder");
    fs::create_symlink(ws / "missing", ws / "broken");
    const FileOperations o = ops();
    for (const std::string path : {"folder", "to_folder", "", "."}) {
        const auto info = o.file_info(json::Value(path));
        ASSERT_TRUE(info.ok());
        EXPECT_EQ(info->get("path")->as_string(), path);
        EXPECT_TRUE(info->get("exists")->as_bool());
        EXPECT_EQ(info->get("type")->as_string(), "dir");
    }
    for (const std::string path : {"missing", "broken"}) {
        // For something absent the record has these two members and no others; a broken link
        // counts as absent because its target is what is examined.
        EXPECT_EQ(*o.file_info(json::Value(path)),
                  json::Value(json::Object{{"path", json::Value(path)}, {"exists", json::Value(false)}}));
    }
}
#endif

// ---- move_file --------------------------------------------------------------

TEST_F(FileOperationsTest, move_file_renames_into_new_folders) {
    // The folders x and y are both missing, so the move has to make them before it renames.
    write("a.txt", "content");
    const auto moved = ops().move_file(json::Value("a.txt"), json::Value("x/y/b.txt"));
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    EXPECT_EQ(*moved,
              json::Value(json::Object{
                  {"src", json::Value("a.txt")}, {"dst", json::Value("x/y/b.txt")}, {"moved", json::Value(true)}}));
    EXPECT_FALSE(fs::exists(ws / "a.txt"));
    EXPECT_EQ(test_support::read_bytes(ws / "x/y/b.txt"), "content");
}

#ifndef _WIN32
// An existing target is an error and not overwritten, unlike a plain POSIX rename, which would
// replace it silently.
TEST_F(FileOperationsPosixTest, move_file_never_replaces_and_needs_a_regular_source) {
    write("a.txt", "a");
    write("b.txt", "b");
    fs::create_directory(ws / "folder");
    const FileOperations o = ops();
    const auto onto = o.move_file(json::Value("a.txt"), json::Value("b.txt"));
    ASSERT_FALSE(onto.ok());
    EXPECT_EQ(onto.error().kind, ErrorKind::io);
    // Names both paths in full, and the contents below confirm that neither file was touched.
    EXPECT_EQ(onto.error().message, "File exists: " + safe("a.txt") + " -> " + safe("b.txt"));
    EXPECT_EQ(test_support::read_bytes(ws / "a.txt"), "a");
    EXPECT_EQ(test_support::read_bytes(ws / "b.txt"), "b");
    // A folder is refused as a source in the same words as a missing file, although it exists.
    for (const std::string src : {"missing", "folder"}) {
        const auto r = o.move_file(json::Value(src), json::Value("c.txt"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ErrorKind::not_found);
        EXPECT_EQ(r.error().message, "源文件不存在: " + src);
    }
}
#endif

}  // namespace
