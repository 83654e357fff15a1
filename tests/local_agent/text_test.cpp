#include "local_agent/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using local_agent::text::decode_utf8_lossy;
using local_agent::text::Utf8Decoder;

namespace {

// U+FFFD in UTF-8, the replacement that the lossy decoder puts in for ill-formed bytes.
const std::string R = "\xEF\xBF\xBD";

struct DecodeCase {
    const char* name;
    std::string in;
    std::string out;
};

class DecodeUtf8 : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8, replaces_each_maximal_subpart_once) {
    EXPECT_EQ(decode_utf8_lossy(GetParam().in), GetParam().out);
    EXPECT_EQ(local_agent::text::is_valid_utf8(GetParam().in), GetParam().in == GetParam().out);
    // Long ASCII runs on both sides take the sixteen- and sixty-four-byte
    // skips past and back into the sequence; the verdict must not change.
    for (const std::size_t length : {37U, 100U}) {
        const std::string pad(length, 'x');
        EXPECT_EQ(local_agent::text::is_valid_utf8(pad + GetParam().in + pad), GetParam().in == GetParam().out)
            << length;
    }
}

// A prefix that was valid so far shares one replacement: E4 B8 before "A" gives one. ED allows
// only 80 to 9F next, so in ED A0 80 no two bytes belong together and three replacements come out.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeUtf8,
    ::testing::Values(DecodeCase{"ascii", "abc", "abc"}, DecodeCase{"chinese", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
                      DecodeCase{"emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                      DecodeCase{"ff_fe", "\xFF\xFE", R + R}, DecodeCase{"cut_three", "\xE4\xB8\x41", R + "A"},
                      DecodeCase{"cut_four", "\xF0\x9F\x98\x41", R + "A"}, DecodeCase{"overlong", "\xC0\xAF", R + R},
                      DecodeCase{"surrogate", "\xED\xA0\x80", R + R + R},
                      DecodeCase{"above_max", "\xF4\x90\x80\x80", R + R + R + R},
                      DecodeCase{"lone_continuation", "a\x80z", "a" + R + "z"},
                      DecodeCase{"truncated_at_end", "a\xE4\xB8", "a" + R}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Utf8Decoder, chunked_decoding_equals_whole_decoding) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(7);
    const std::string alphabet[] = {"a",    "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xFF", "\xE4\xB8", "\xF0\x9F",
                                    "\r\n", "\xC3"};
    for (int round = 0; round < 500; ++round) {
        std::string input;
        // Zero parts is possible: then nothing is fed, and finish on a fresh decoder must add
        // nothing.
        const int parts = static_cast<int>(rng() % 20);
        for (int i = 0; i < parts; ++i) input += alphabet[rng() % std::size(alphabet)];
        Utf8Decoder decoder;
        std::string out;
        std::size_t pos = 0;
        while (pos < input.size()) {
            const std::size_t len = 1 + rng() % 4;
            // substr shortens the last chunk to what is left; pos may then pass the end, which
            // just stops the loop.
            decoder.feed(std::string_view(input).substr(pos, len), out);
            pos += len;
        }
        // Input ending in E4 B8 gets its replacement no sooner than here, since until then another
        // chunk could complete it.
        decoder.finish(out);
        ASSERT_EQ(out, decode_utf8_lossy(input)) << "round " << round;
    }
}

TEST(IncompleteTail, holds_back_only_a_sequence_that_could_still_complete) {
    struct Case {
        std::string in;
        std::size_t tail;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 0},
        {"a\xE4\xB8\xAD", 0},      // complete three-byte sequence
        {"a\xE4", 1},              // lead byte alone
        {"a\xE4\xB8", 2},          // one continuation still missing
        {"a\xF0\x9F\x98", 3},      // four-byte sequence short of one
        {"a\xF0\x9F\x98\x80", 0},  // complete four-byte sequence
        {"a\xE0\x80", 0},          // overlong: can never complete
        {"a\xED\xA0", 0},          // surrogate: can never complete
        {"a\xFF", 0},              // not a lead byte
        {"a\x80", 0},              // stray continuation
        {"\xE4\xB8\xAD\xE4\xB8", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(local_agent::text::incomplete_tail(c.in), c.tail) << testing::PrintToString(c.in);
}

TEST(CodePoints, counts_and_cuts_by_code_point) {
    const std::string s = "a\xE4\xB8\xAD\xF0\x9F\x98\x80z";
    // Nine bytes, but four code points of one, three, four and one byte.
    EXPECT_EQ(local_agent::text::count_code_points(s), 4u);
    EXPECT_EQ(local_agent::text::first_code_points(s, 3), "a\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_EQ(local_agent::text::last_code_points(s, 2), "\xF0\x9F\x98\x80z");
    // Asking for more than there is returns the whole string.
    EXPECT_EQ(local_agent::text::last_code_points(s, 10), s);
    EXPECT_EQ(local_agent::text::last_code_points(s, 0), "");
}

TEST(EscapeControls, control_characters_are_escaped_and_all_else_passes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"agent-1", "agent-1"},
        {"tab\tstays", "tab\tstays"},
        {"a\nb\r\n", "a\\nb\\r\\n"},
        // Title change and clipboard write.
        {"\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
        {"\x1b]52;c;aGk=\x1b\\", "\\x1b]52;c;aGk=\\x1b\\"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        // C1 controls as UTF-8 (U+0085 next line, U+009B CSI); neighbours stay.
        {"\xC2\x85|\xC2\x9B|\xC2\xA0|\xC2\x7F", "\\x85|\\x9b|\xC2\xA0|\xC2\\x7f"},
        {"中文 ✅", "中文 ✅"},
        {"\xFF\xC2", "\xFF\xC2"},  // invalid UTF-8 passes as it is
        {"\n[status] 🟢 已连接 — x", "\\n[status] 🟢 已连接 — x"},
        // What reorders or breaks the shown line: overrides, isolates, separators; neighbours stay.
        {"a\u202Eb\u202Ac\u2066d\u2069e", "a\\u202eb\\u202ac\\u2066d\\u2069e"},
        {"x\u2028y\u2029z\u2027\u202F\u2065\u206A", "x\\u2028y\\u2029z\u2027\u202F\u2065\u206A"},
        // A backslash stays single unless it would read as an escape.
        {"C:\\Users\\a", "C:\\Users\\a"},
        {"C:\\new\\x", "C:\\\\new\\\\x"},
        {"a\\\nb", "a\\\\\\nb"},
        {"end\\", "end\\"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(local_agent::text::escape_controls(c.in), c.out) << testing::PrintToString(c.in);
    }
}

}  // namespace
