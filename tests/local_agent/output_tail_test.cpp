/*
 * Checks that a bounded tail of command output reads the same as decoding the complete output and
 * cutting it afterwards. Seeded random byte streams go into OutputTail in random chunks and are
 * compared with that slow reference, while the held bytes are checked after each append.
 * Hand-worked cases then send bytes through a real shell command and compare the record's two
 * streams. A forked child finally measures peak memory during a 300 MB command.
 */
#include "local_agent/output_tail.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "local_agent/command.h"
#include "local_agent/text.h"
#include "support/test_support.h"

namespace json = local_agent::json;
using local_agent::OutputTail;

namespace {

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// What the record held when all output was kept and decoded whole.
std::string whole_then_cut(const std::string& all, std::size_t keep) {
    // Decoding comes before cutting, because the choice of encoding depends on the complete byte
    // stream and a cut in bytes could split a character.
    return std::string(local_agent::text::last_code_points(local_agent::decode_output(all), keep));
}

// Random streams from pieces that make each decoding the one chosen: valid
// UTF-8, GBK (pairs whose second byte is ASCII too), and bytes neither
// accepts; the first piece decides more often than not, and it is the one
// the buffer has dropped.
struct Family {
    const char* name;
    std::vector<std::string> first;
    std::vector<std::string> pieces;
};

const std::vector<Family>& families() {
    // In "gbk_looks_utf8" the bytes D6 D0 C3 A9 are GBK as a whole and end in 茅, yet C3 A9 alone
    // is valid UTF-8 for é. A tail that judged only the bytes it still holds would answer wrongly.
    // "lossy" adds a surrogate (ED A0 80), an overlong form (C0 AF) and sequences that stop short.
    static const std::vector<Family> all = {
        {"utf8", {"", "\xEF\xBB\xBF"}, {"a", "\n", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"}},
        {"gbk",
         {"\xD6\xD0", "\x81\x40"},
         {"a", "\xD6\xD0", "\xCE\xC4", "\xC3\xA9", "\x81\x40", "\xB0\xA1", "\xA1\xA1", "@"}},
        {"gbk_looks_utf8", {"\xD6\xD0"}, {"a", "\xC3\xA9"}},
        {"lossy",
         {"\xFF", "\x80", ""},
         {"a", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xFF", "\x80", "\xE4\xB8", "\xF0\x9F", "\xED\xA0\x80",
          "\xC0\xAF", "\x80\x80\x80\x80\x80"}},
        {"continuation_runs", {"\xFF", ""}, {"\x80", "\xBF", "\xE4", "a"}},
    };
    return all;
}

TEST(OutputTail, keeps_what_decoding_everything_then_cutting_kept) {
    // The fixed seed gives the same streams on every run, so the family, keep and round in a
    // failure message are enough to reproduce it.
    std::mt19937 rng(5000);
    int dropped = 0;
    for (const std::size_t keep : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{2000}}) {
        // Four bytes is the longest UTF-8 sequence, so 4 * keep bytes cover keep valid characters,
        // with 4 to spare. Keep 1 gives 8 and keep 2000 gives 8004; the assertion below allows
        // less than twice that to be held.
        const std::size_t capacity = 4 * keep + 4;
        for (const Family& family : families()) {
            for (int round = 0; round < 60; ++round) {
                std::string all = family.first[rng() % family.first.size()];
                // Targets run from 0 to 4 * capacity + 7, so some streams fit in the buffer and
                // others pass its limit several times.
                const std::size_t target = rng() % (4 * capacity + 8);
                while (all.size() < target) all += family.pieces[rng() % family.pieces.size()];
                if (rng() % 4 == 0) all += family.pieces[rng() % family.pieces.size()].substr(0, 1);  // cut at the end

                OutputTail tail(keep);
                const std::size_t max_chunk = 1 + rng() % (2 * capacity);
                for (std::size_t pos = 0; pos < all.size();) {
                    // At least one byte is taken each time, so the loop ends, and chunk edges may
                    // fall inside a character. The chunk limit reaches 2 * capacity, so one append
                    // can bring more than the buffer may hold.
                    const std::size_t n = std::min<std::size_t>(1 + rng() % max_chunk, all.size() - pos);
                    tail.append(std::string_view(all).substr(pos, n));
                    pos += n;
                    ASSERT_LT(tail.held_bytes(), 2 * capacity);
                }
                // Holding fewer bytes than were fed proves that something was discarded. Without
                // this count the comparison could pass on streams that were simply kept whole; 4
                // keeps, 5 families and 60 rounds make 1200 streams.
                if (tail.held_bytes() < all.size()) ++dropped;
                ASSERT_EQ(tail.text(), whole_then_cut(all, keep))
                    << family.name << " keep " << keep << " round " << round << " size " << all.size();
            }
        }
    }
    EXPECT_GT(dropped, 400);  // most streams outgrew the buffer
}

TEST(OutputTail, memory_stays_bounded_however_much_passes) {
    OutputTail tail(local_agent::STDOUT_KEEP);
    // 65536 / 3 is 21845 characters, or 65535 bytes, so each chunk by itself exceeds the bound of
    // 40008 bytes asserted below.
    const std::string chunk = repeat("\xE4\xB8\xAD", 65536 / 3);
    for (int i = 0; i < 800; ++i) {  // 50 MB
        tail.append(chunk);
        ASSERT_LT(tail.held_bytes(), 2 * (4 * local_agent::STDOUT_KEEP + 4));
    }
    // The total counts what was appended, not what is held: 800 * 65535 = 52,428,000 bytes.
    EXPECT_EQ(tail.total_bytes(), 800 * chunk.size());
    EXPECT_EQ(tail.text(), repeat("\xE4\xB8\xAD", 5000));
}

// ---- the record through a real command --------------------------------------

struct RecordCase {
    const char* name;
    // GoogleTest finds this by argument-dependent lookup and prints the short name instead of
    // dumping tens of kilobytes of output.
    friend void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }
    std::string output;    // what the command writes
    std::string expected;  // the record's "stdout", worked out by hand
};

class CommandTail : public ::testing::TestWithParam<RecordCase> {};

TEST_P(CommandTail, record_is_the_last_characters_of_the_whole_output_decoded) {
    const RecordCase& c = GetParam();
    test_support::TempDir ws;
    // The bytes go through files and cat, so none of them needs quoting in the shell command. Both
    // streams get the same content, which lets one expected text serve for both.
    ws.write("out.bin", c.output);
    ws.write("err.bin", c.output);
    const json::Value record =
        local_agent::run_command(ws.str(), json::Value("cat out.bin; cat err.bin >&2"), json::Value(60));
    EXPECT_EQ(record.get("stdout")->as_string(), c.expected);
    // Standard error keeps 2000: the end of the same text.
    EXPECT_EQ(record.get("stderr")->as_string(), std::string(local_agent::text::last_code_points(c.expected, 2000)));
    EXPECT_EQ(*record.get("exit_code"), json::Value(0));
}

// These two bytes appear in the cases with different results: after ZHONG_GBK they are expected as
// MAO, after an invalid FF as themselves.
const std::string E_ACUTE = "\xC3\xA9";          // é in UTF-8; 茅 in GBK
const std::string MAO = "\xE8\x8C\x85";          // 茅
const std::string ZHONG_GBK = "\xD6\xD0";        // 中 in GBK, not UTF-8
const std::string QI_GBK = "\x81\x40";           // 丂 in GBK: its second byte is "@"
const std::string QI = "\xE4\xB8\x82";           // 丂
const std::string EMOJI = "\xF0\x9F\x98\x80";    // 😀
const std::string REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Sizes are chosen around the 5000 characters kept and a buffer of 4 * 5000 + 4 = 20004 bytes:
// 20005 bytes is one over it, and 40009 is one over its double. Leading "x" or "xyz" shifts
// multi-byte characters against any fixed byte boundary. In the last case the unfinished E4 B8
// becomes a single replacement character, leaving room for 4999 letters. The names become test
// name suffixes, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Outputs, CommandTail,
    ::testing::Values(
        RecordCase{"ascii_at_the_limit", std::string(5000, 'a'), std::string(5000, 'a')},
        RecordCase{"ascii_one_over", std::string(5000, 'b') + "c", std::string(4999, 'b') + "c"},
        RecordCase{"ascii_at_the_buffer_edge", std::string(20004, 'a') + "z", std::string(4999, 'a') + "z"},
        RecordCase{"ascii_twice_the_buffer", std::string(40009, 'a'), std::string(5000, 'a')},
        RecordCase{"ascii_a_megabyte", std::string(1 << 20, 'a') + "end", std::string(4997, 'a') + "end"},
        RecordCase{"two_byte_characters_split_at_the_edge", "x" + repeat(E_ACUTE, 30001), repeat(E_ACUTE, 5000)},
        RecordCase{"four_byte_characters_shifted_by_one", "x" + repeat(EMOJI, 7001), repeat(EMOJI, 5000)},
        RecordCase{"four_byte_characters_shifted_by_three", "xyz" + repeat(EMOJI, 7001), repeat(EMOJI, 5000)},
        RecordCase{"gbk_decided_by_bytes_long_gone", ZHONG_GBK + repeat(E_ACUTE, 30000), repeat(MAO, 5000)},
        RecordCase{"gbk_pairs_with_ascii_second_bytes", ZHONG_GBK + repeat(QI_GBK, 30001), repeat(QI, 5000)},
        RecordCase{"gbk_pairs_shifted_by_ascii", ZHONG_GBK + "a" + repeat(QI_GBK + "a", 20001), repeat(QI + "a", 2500)},
        RecordCase{"invalid_everywhere_decided_by_bytes_long_gone", "\xFF" + repeat(E_ACUTE, 30000),
                   repeat(E_ACUTE, 5000)},
        RecordCase{"continuation_bytes_only", "\xFF" + std::string(30000, '\x80'), repeat(REPLACEMENT, 5000)},
        RecordCase{"cut_sequence_at_the_end", "\xFF" + std::string(30000, 'a') + "\xE4\xB8",
                   std::string(4999, 'a') + REPLACEMENT}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A command that writes far more than is kept does not make the agent hold it.
TEST(CommandTail, memory_does_not_grow_with_the_output) {
    test_support::TempDir ws;
    // Peak resident size never falls during a process's life, so the measurement needs a process
    // of its own, apart from peaks reached by earlier tests.
    const pid_t pid = fork();
    // A failed fork must stop here: passing -1 to waitpid would mean waiting for any child.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const json::Value record = local_agent::run_command(
            ws.str(), json::Value("head -c 300000000 /dev/zero | tr '\\0' a; echo END"), json::Value(120));
        // "END" and the newline from echo take 4 of the 5000 characters, leaving 4996 letters.
        const bool right = record.get("stdout")->as_string() == std::string(4996, 'a') + "END\n";
        // RUSAGE_SELF leaves out the shell, head and tr. The child reports through its exit code,
        // and _exit skips the exit handlers and buffered output inherited from the test process.
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        // Peak resident in KiB; the output alone is 300 MB.
        _exit(!right ? 2 : usage.ru_maxrss < 96 * 1024 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit code has meaning only after a normal exit, so a child killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: peak resident above 96 MiB, 2: wrong record";
}

}  // namespace
