// Differential tests against python3's json module, the peer's JSON library.
//
// Writing: random values are generated deterministically together with their
// python source text (built here, independently of our writers: texts as \U
// escapes, doubles as float.fromhex of their exact hexadecimal form). python
// evaluates the source and writes json.dumps(v), json.dumps(v,
// ensure_ascii=False) and json.dumps(v, indent=2, ensure_ascii=False); our three
// writers must produce the same bytes, and our reader must read python's texts
// back to the original values.
//
// Reading: python's texts and random mutations of them are read by both
// readers; where python succeeds ours gives the same value, where python
// reports a JSONDecodeError ours gives the very same message and position.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "local_agent/json.h"
#include "local_agent/text.h"
#include "support/test_support.h"

using namespace local_agent::json;

namespace {

// Input and output share one framing: a decimal byte count, a newline, then that many bytes, so a
// payload may itself hold newlines, NULs or broken UTF-8. Standard input carries two outer
// records, and the second is again a series of records, which is why the script calls records
// twice. Nothing in the output names its source: order alone links an answer to its input, three
// records for each source line and then one for each text. The surrogatepass handler lets a lone
// surrogate leave as its three raw bytes instead of raising an exception.
const char* const PYTHON_SCRIPT = R"PY(
import sys, json
out = sys.stdout.buffer
def emit(b):
    out.write(b'%d\n' % len(b))
    out.write(b)
data = sys.stdin.buffer.read()
def records(blob):
    pos = 0
    while pos < len(blob):
        nl = blob.index(b'\n', pos)
        n = int(blob[pos:nl])
        yield blob[nl + 1:nl + 1 + n]
        pos = nl + 1 + n
sections = list(records(data))
# Section 1: python sources of values, one a line: write each in three forms.
env = {'__builtins__': {}, 'F': float.fromhex}
for line in sections[0].decode('ascii').split('\n'):
    if not line:
        continue
    v = eval(line, env)
    for text in (json.dumps(v), json.dumps(v, ensure_ascii=False),
                 json.dumps(v, indent=2, ensure_ascii=False)):
        emit(text.encode('utf-8', 'surrogatepass'))
# Section 2: texts to read. NaN and Infinity as words are not JSON and our
# reader refuses them; numbers too large for a double read as infinity.
class NonFiniteLiteral(Exception):
    pass
def literal(word):
    raise NonFiniteLiteral()
for chunk in records(sections[1]):
    try:
        v = json.loads(chunk, parse_constant=literal)
        res = b'ok ' + json.dumps(v).encode('ascii')
    except NonFiniteLiteral:
        res = b'literal'
    except json.JSONDecodeError as e:
        res = b'error ' + str(e).encode('utf-8', 'surrogatepass')
    except (UnicodeDecodeError, ValueError, RecursionError):
        res = b'undecodable'
    emit(res)
)PY";

// Runs the script once with the given stdin; returns its length-prefixed records.
std::vector<std::string> run_python(const std::string& input) {
    test_support::TempDir dir;
    const auto script = dir.write("oracle.py", PYTHON_SCRIPT);
    const auto in = dir.write("in.bin", input);
    const auto out = dir.path() / "out.bin";
    // The single quotes keep a path with spaces as one shell word, and the redirections carry the
    // bytes through files, so no payload passes through the shell's own parsing.
    const std::string command = "python3 '" + script.string() + "' < '" + in.string() + "' > '" + out.string() + "'";
    const int status = std::system(command.c_str());
    // This function returns a value, so gtest's ASSERT macros cannot be used here. After a failure
    // the code still reads whatever was written, and the caller notices the wrong number of
    // records.
    EXPECT_EQ(status, 0) << "python3 failed: " << command;
    const std::string bytes = test_support::read_bytes(out);
    std::vector<std::string> records;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t nl = bytes.find('\n', pos);
        if (nl == std::string::npos) break;
        // For "3\nabc2\nok" the first newline is at 1 and n is 3, so the record is "abc" and pos
        // becomes 5. The next newline is at 6, and the second record is the two bytes from 7.
        const std::size_t n = std::stoul(bytes.substr(pos, nl - pos));
        records.push_back(bytes.substr(nl + 1, n));
        pos = nl + 1 + n;
    }
    return records;
}

// The counterpart of the script's records(): {"ab", ""} becomes "2\nab0\n". The result may itself
// be an item of another call, which is how the second section is nested.
std::string length_prefixed(const std::vector<std::string>& items) {
    std::string s;
    for (const auto& item : items) s += std::to_string(item.size()) + "\n" + item;
    return s;
}

// ---- Generator --------------------------------------------------------------

struct Generated {
    // Both members must come from the same random draws. If they drift apart, the tests report a
    // difference between the libraries that is really one inside the generator.
    Value value;
    std::string python;  // python source of the same value
};

// Values, their shapes and their texts all draw from one engine, so the result depends on the seed
// and on the exact order of draws. Adding or moving one draw changes everything generated after
// it. Containers call value() again with a greater depth, and each level builds the Value and its
// python source side by side.
class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    Generated value(int depth) {
        // From depth 4 on, the pick stays in 0 to 5, which are all scalars, so the recursion ends.
        // A value started at depth 0 can therefore have containers at depths 0 to 3, four levels
        // in all. Otherwise there are nine picks, of which two give a string, two an array and one
        // an object.
        const int pick = static_cast<int>(below(depth >= 4 ? 6 : 9));
        switch (pick) {
            case 0:
                return {Value(), "None"};
            case 1: {
                const bool b = below(2) == 1;
                return {Value(b), b ? "True" : "False"};
            }
            case 2:
                return integer();
            case 3:
                return real();
            case 4:
            case 5:
                return string();
            case 6:
            case 7:
                return array(depth);
            default:
                return object(depth);
        }
    }

private:
    std::mt19937_64 rng_;

    // Gives 0 to n - 1. n must not be zero, since the remainder would be undefined.
    std::uint64_t below(std::uint64_t n) { return rng_() % n; }

    Generated integer() {
        std::string digits;
        switch (below(5)) {
            case 0:
                // Small numbers from -1000 to 1000.
                digits = std::to_string(static_cast<int>(below(2001)) - 1000);
                break;
            case 1: {
                const long long edges[] = {0,
                                           1,
                                           -1,
                                           std::numeric_limits<long long>::max(),
                                           std::numeric_limits<long long>::min(),
                                           4294967296LL,
                                           -2147483649LL};
                // The two ends of the 64-bit range, and the first values past the unsigned and
                // signed 32-bit ranges.
                digits = std::to_string(edges[below(std::size(edges))]);
                break;
            }
            case 2:
                digits = std::to_string(static_cast<long long>(rng_()));
                break;
            case 3:
                // Setting the top bit gives a number from 2^63 to 2^64 - 1, which fits an unsigned
                // 64-bit integer but not a signed one.
                digits = std::to_string(static_cast<unsigned long long>(rng_()) | (1ULL << 63));
                break;
            default: {
                const std::size_t n = 1 + below(60);
                digits = below(2) ? "-" : "";
                // The first digit runs from 1 to 9 because python rejects a non-zero integer
                // literal with a leading zero. With up to 60 digits, most of these numbers are
                // beyond any built-in integer type.
                digits += static_cast<char>('1' + below(9));
                for (std::size_t i = 1; i < n; ++i) digits += static_cast<char>('0' + below(10));
                break;
            }
        }
        return {Value::integer_from_digits(digits), digits};
    }

    // Mixes several distributions, because evenly spread doubles would almost never meet the
    // places where the printed form changes or where precision runs out.
    double random_double() {
        switch (below(8)) {
            case 0: {
                double d;
                // Any 64-bit pattern is taken as a double. Patterns for NaN and infinity are drawn
                // again, since the writers refuse them by default.
                do {
                    const std::uint64_t bits = rng_();
                    std::memcpy(&d, &bits, sizeof d);
                } while (!std::isfinite(d));
                return d;
            }
            case 1:
                // Eighths are exact in binary and have short decimal forms, from -125.0 to 125.0.
                return static_cast<double>(static_cast<int>(below(2001)) - 1000) / 8.0;
            case 2: {
                // Holds both zeros, the neighbours on each side of the switch to exponent form
                // (1e16 and 1e-4), the smallest subnormal, the smallest normal and the largest
                // finite double.
                const double edges[] = {0.0,
                                        -0.0,
                                        1e16,
                                        1e15,
                                        9999999999999998.0,
                                        1e-4,
                                        9.999999999999999e-5,
                                        1e-5,
                                        5e-324,
                                        2.2250738585072014e-308,
                                        1.7976931348623157e308,
                                        0.1,
                                        1e22,
                                        1e23,
                                        30.0,
                                        2.5,
                                        -1.5e-5,
                                        123456789012345678.0,
                                        1e-7,
                                        0.5};
                return edges[below(std::size(edges))];
            }
            case 3: {
                // A decimal of few significant digits at any scale.
                char buf[64];
                // Printing with 0 to 5 decimals and reading back rounds to at most six significant
                // digits: 123.456 with two decimals prints as 1.23e+02 and becomes 123.0.
                std::snprintf(buf, sizeof buf, "%.*e", static_cast<int>(below(6)),
                              static_cast<double>(rng_() % 1000000) / 1000.0);
                const double mantissa = std::strtod(buf, nullptr);
                // The scale runs from 10^-30 to 10^29. The product may round again, which does no
                // harm because real() passes on the exact result, not the decimal text.
                return mantissa * std::pow(10.0, static_cast<int>(below(60)) - 30) * (below(2) ? -1 : 1);
            }
            case 4: {
                // The shift leaves 53 bits, which a double holds exactly. The exponent goes down
                // to -1099, where even the largest such number is below 2^-1046 and so is
                // subnormal.
                const double d = std::ldexp(static_cast<double>(rng_() >> 11), -static_cast<int>(below(1100)));
                return below(2) ? -d : d;
            }
            default: {
                std::uniform_real_distribution<double> dist(-1e6, 1e6);
                return dist(rng_);
            }
        }
    }

    Generated real() {
        const double d = random_double();
        char buf[64];
        // %a prints every bit, the sign of -0.0 included, so both sides start from the same double
        // without trusting either decimal reader. For 2.5 the source is typically F('0x1.4p+1'),
        // where F is the name the script binds to float.fromhex.
        std::snprintf(buf, sizeof buf, "F('%a')", d);
        return {Value(d), buf};
    }

    char32_t code_point(bool allow_surrogate) {
        // Without surrogates the draw stops at 8, so the default branch cannot be reached.
        switch (below(allow_surrogate ? 10 : 9)) {
            case 0:
            case 1:
            case 2:
                return static_cast<char32_t>(0x20 + below(0x5F));  // printable ASCII
            case 3: {
                // Characters with a short escape, control characters without one, and DEL, which
                // the ASCII writer escapes and the other two leave raw.
                const char32_t specials[] = {'"', '\\', '/', '\n', '\r', '\t', '\b', '\f', 0, 0x1F, 0x7F, 0x0B, 0x1B};
                return specials[below(std::size(specials))];
            }
            case 4:
                return static_cast<char32_t>(0x80 + below(0x780));  // Latin and other two-byte
            case 5:
                return static_cast<char32_t>(0x4E00 + below(0x5200));  // Chinese
            case 6: {
                // Line separators, the byte order mark, and characters at the edges of the
                // surrogate range and of the 16-bit range.
                const char32_t bmp[] = {0x2028, 0x2029, 0xFEFF, 0xFFFD, 0xFFFF, 0xE000, 0x3000, 0xD7FF};
                if (below(2)) return bmp[below(std::size(bmp))];
                char32_t c;
                do {
                    // Covers U+0800 to U+FFFF, the three-byte characters, and draws again on a
                    // surrogate so that those come from the default branch alone.
                    c = static_cast<char32_t>(0x800 + below(0xF800));
                } while (c >= 0xD800 && c <= 0xDFFF);
                return c;
            }
            case 7:
                return static_cast<char32_t>(0x1F300 + below(0x350));  // emoji
            case 8:
                return static_cast<char32_t>(0x10000 + below(0x100000));  // any supplementary
            default:
                return static_cast<char32_t>(0xD800 + below(0x800));  // lone surrogate
        }
    }

    // Returns the UTF-8 bytes and a quoted python literal of the same characters. One text in
    // eight may hold surrogates, which leaves most values writable in all three forms.
    std::pair<std::string, std::string> text() {
        const bool allow_surrogate = below(8) == 0;
        std::string utf8;
        std::string python = "'";
        const std::size_t n = below(4) == 0 ? below(40) : below(8);
        // Needed to keep a lead and a trail surrogate from meeting. Python would hold them as two
        // characters, but their escapes in JSON read back as one, so the round trip could not give
        // the original value.
        char32_t previous = 0;
        for (std::size_t i = 0; i < n; ++i) {
            char32_t c = code_point(allow_surrogate);
            // WTF-8 has no lead surrogate followed by a trail surrogate.
            if (previous >= 0xD800 && previous <= 0xDBFF && c >= 0xDC00 && c <= 0xDFFF) c = 'x';
            local_agent::text::append_code_point(utf8, c);
            // Anything but plain ASCII is escaped, as are the quote and the backslash: U+4E2D
            // becomes \U00004e2d. This keeps the source pure ASCII and free of raw newlines, and
            // the script relies on both when it decodes the section and splits it into lines.
            if (c >= 0x20 && c < 0x7F && c != '\'' && c != '\\') {
                python += static_cast<char>(c);
            } else {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
                python += buf;
            }
            previous = c;
        }
        python += "'";
        return {utf8, python};
    }

    Generated string() {
        Generated g;
        auto [utf8, python] = text();
        g.value = Value(std::move(utf8));
        g.python = std::move(python);
        return g;
    }

    Generated array(int depth) {
        Generated g;
        Array items;
        g.python = "[";
        const std::size_t n = below(6);
        for (std::size_t i = 0; i < n; ++i) {
            Generated e = value(depth + 1);
            if (i > 0) g.python += ", ";
            g.python += e.python;
            items.push_back(std::move(e.value));
        }
        g.python += "]";
        g.value = Value(std::move(items));
        return g;
    }

    Generated object(int depth) {
        Generated g;
        Object members;
        g.python = "{";
        const std::size_t n = below(6);
        for (std::size_t i = 0; i < n; ++i) {
            // About a third of the keys are the fixed "k", so that repeated keys turn up within
            // one object, which random texts alone would seldom give.
            auto [key, key_python] = below(3) == 0 ? std::pair<std::string, std::string>{"k", "'k'"} : text();
            Generated e = value(depth + 1);
            if (i > 0) g.python += ", ";
            // Python's dict literal, like Object::set, keeps a repeated key in
            // its first place with the last value.
            g.python += key_python + ": " + e.python;
            members.set(std::move(key), std::move(e.value));
        }
        g.python += "}";
        g.value = Value(std::move(members));
        return g;
    }
};

// Whether a text of the value holds a surrogate code point (checked here by
// decoding, independently of has_lone_surrogate).
bool holds_surrogate(const Value& v) {
    const auto text_has = [](const std::string& s) {
        for (std::size_t pos = 0; pos < s.size();) {
            // next_code_point moves pos forward itself, so the loop header has no step.
            const char32_t c = local_agent::text::next_code_point(s, pos);
            if (c >= 0xD800 && c <= 0xDFFF) return true;
        }
        return false;
    };
    if (v.is_string()) return text_has(v.as_string());
    // No check of the kind is needed: as_array and as_object give an empty container for a value
    // of another kind.
    for (const auto& e : v.as_array())
        if (holds_surrogate(e)) return true;
    for (const auto& [k, e] : v.as_object())
        if (text_has(k) || holds_surrogate(e)) return true;
    return false;
}

// Valid for pretty JSON because a newline inside a string is written as an escape, so each raw
// newline belongs to the layout.
std::string crlf(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// ---- Tests ------------------------------------------------------------------

constexpr int VALUES = 1500;
// Each source gives up to three texts, and each text goes in once as it is and four times mutated,
// so at most 6000 inputs come before the fixed corner cases.
constexpr int MUTATED_SOURCES = 400;

// One python run serves both tests (starting python can be slow).
class JsonPython : public ::testing::Test {
protected:
    // The shared data is static because gtest builds a new fixture object for each test.
    // Everything must be generated before python starts, since both sections travel in the one
    // call.
    static void SetUpTestSuite() {
        Generator gen(20240521);
        std::string source;
        for (int i = 0; i < VALUES; ++i) {
            values_.push_back(gen.value(i % 3 == 0 ? 0 : 1));
            source += values_.back().python + "\n";
        }
        read_inputs_ = mutated_texts();
        // The inner call frames the texts one by one, and the outer call frames that block and the
        // sources as the two sections.
        const auto records = run_python(length_prefixed({source, length_prefixed(read_inputs_)}));
        // On a wrong count the result vectors stay empty. Each test then stops at its first size
        // check instead of pairing answers with the wrong inputs.
        if (records.size() != 3u * VALUES + read_inputs_.size()) return;
        written_.assign(records.begin(), records.begin() + 3 * VALUES);
        read_results_.assign(records.begin() + 3 * VALUES, records.end());
    }

    // values_ is filled by push_back, so without this a repeated run in the same process would add
    // to the old values.
    static void TearDownTestSuite() {
        values_.clear();
        written_.clear();
        read_inputs_.clear();
        read_results_.clear();
    }

    // Our texts of other random values (their equality with python's is the
    // other test's business) and random mutations of them, plus corners.
    static std::vector<std::string> mutated_texts() {
        Generator gen(77);
        std::vector<std::string> texts;
        for (int i = 0; i < MUTATED_SOURCES; ++i) {
            const Value v = gen.value(1).value;
            // The as-is and pretty writers refuse a value with a lone surrogate, and such a result
            // is skipped.
            for (auto r : {write_ascii(v), write_as_is(v), write_pretty(v)})
                if (r.ok()) texts.push_back(*r);
        }
        std::mt19937 rng(99);
        // Mostly characters that mean something in JSON, so that an edit tends to reach the
        // reader's special cases.
        const std::string alphabet = "{}[],:\"\\ \n0123456789.eE+-tnrufalsx\t/";
        std::vector<std::string> inputs;
        for (const auto& text : texts) {
            inputs.push_back(text);
            for (int m = 0; m < 4; ++m) {
                std::string t = text;
                const int edits = 1 + static_cast<int>(rng() % 2);
                for (int e = 0; e < edits; ++e) {
                    // pos may equal the size, which is a valid place to insert or cut but not to
                    // erase or overwrite; hence the checks below.
                    const std::size_t pos = t.empty() ? 0 : rng() % (t.size() + 1);
                    switch (rng() % 4) {
                        case 0:
                            if (pos < t.size()) t.erase(pos, 1);
                            break;
                        case 1:
                            t.insert(pos, 1, alphabet[rng() % alphabet.size()]);
                            break;
                        case 2:
                            if (pos < t.size()) t[pos] = alphabet[rng() % alphabet.size()];
                            break;
                        default:
                            // Cuts the text at pos. The cut, like the single-byte edits, may fall
                            // inside a multi-byte character and leave bytes that python cannot
                            // decode.
                            t.resize(pos);
                            break;
                    }
                }
                inputs.push_back(t);
            }
        }
        for (const char* s : {"",
                              " ",
                              "[1,]",
                              "{\"a\":1,}",
                              "\"\\ud83d\\ude00\"",
                              "\"\\ud83d\\ude00",
                              "\"\\u12\"",
                              "-01",
                              "1e",
                              "[1.]",
                              "{\"a\" 1}",
                              "\"a\\",
                              "[\"\\uD800\", \"\\uDFFF\\uD800\"]",
                              "0.0e-0",
                              "-0",
                              "1E400",
                              "[1e400, x]",
                              "NaN",
                              "[-Infinity]",
                              "\xEF\xBB\xBF[1]",
                              "\"\xED\xA0\x80\"",
                              "\"\xFF\""}) {
            inputs.emplace_back(s);
        }
        return inputs;
    }

    // The vectors are matched by index: values_[i] belongs to written_[3 * i] up to written_[3 * i
    // + 2], and read_inputs_[i] to read_results_[i].
    static std::vector<Generated> values_;
    static std::vector<std::string> written_;  // python's three texts of each value
    static std::vector<std::string> read_inputs_;
    static std::vector<std::string> read_results_;  // python's reading of each input
};

std::vector<Generated> JsonPython::values_;
std::vector<std::string> JsonPython::written_;
std::vector<std::string> JsonPython::read_inputs_;
std::vector<std::string> JsonPython::read_results_;

TEST_F(JsonPython, writers_and_reader_match_python) {
    ASSERT_EQ(written_.size(), 3u * VALUES) << "python3 did not answer";
    int surrogate_values = 0;
    for (int i = 0; i < VALUES; ++i) {
        const Generated& g = values_[i];
        const std::string& py_ascii = written_[3 * i];
        const std::string& py_as_is = written_[3 * i + 1];
        const std::string& py_pretty = written_[3 * i + 2];
        SCOPED_TRACE("value " + std::to_string(i) + " python source: " + g.python);

        const auto ours_ascii = write_ascii(g.value);
        ASSERT_TRUE(ours_ascii.ok()) << ours_ascii.error().message;
        EXPECT_EQ(*ours_ascii, py_ascii);

        const auto ours_as_is = write_as_is(g.value);
        const auto ours_pretty = write_pretty(g.value);
        const auto ours_pretty_crlf = write_pretty(g.value, "\r\n");
        if (holds_surrogate(g.value)) {
            ++surrogate_values;
            EXPECT_FALSE(ours_as_is.ok());
            EXPECT_FALSE(ours_pretty.ok());
        } else {
            ASSERT_TRUE(ours_as_is.ok()) << ours_as_is.error().message;
            ASSERT_TRUE(ours_pretty.ok()) << ours_pretty.error().message;
            ASSERT_TRUE(ours_pretty_crlf.ok());
            EXPECT_EQ(*ours_as_is, py_as_is);
            EXPECT_EQ(*ours_pretty, py_pretty);
            EXPECT_EQ(*ours_pretty_crlf, crlf(py_pretty));
        }

        // python's texts read back to the original value (the as-is and
        // pretty texts carry lone surrogates as raw WTF-8 bytes).
        for (const std::string* text : {&py_ascii, &py_as_is, &py_pretty}) {
            const auto back = parse(*text);
            ASSERT_TRUE(back.ok()) << back.error().message << " reading " << *text;
            // Equality is strict here: an integer differs from a real, 0.0 from -0.0, and one
            // member order from another.
            EXPECT_EQ(*back, g.value) << "reading " << *text;
        }
    }
    // Makes sure the refusal branch above was really exercised; a change to the generator could
    // otherwise empty it unnoticed.
    EXPECT_GT(surrogate_values, 10);
}

TEST_F(JsonPython, reader_matches_python_on_mutated_texts) {
    ASSERT_EQ(read_results_.size(), read_inputs_.size()) << "python3 did not answer";
    int ok = 0;
    int errors = 0;
    for (std::size_t i = 0; i < read_inputs_.size(); ++i) {
        const std::string& py = read_results_[i];
        const auto ours = parse(read_inputs_[i]);
        SCOPED_TRACE("input: " + read_inputs_[i] + "\npython: " + py);
        if (py.rfind("ok ", 0) == 0) {
            ++ok;
            ASSERT_TRUE(ours.ok()) << ours.error().message;
            // A number such as 1e400 reads as infinity on both sides, and python writes that as
            // Infinity. The default mode would refuse it.
            const auto again = write_ascii(*ours, NonFinite::python);
            ASSERT_TRUE(again.ok());
            EXPECT_EQ(*again, py.substr(3));
        } else if (py.rfind("error ", 0) == 0) {
            ++errors;
            ASSERT_FALSE(ours.ok()) << *write_ascii(*ours);
            EXPECT_EQ(ours.error().message, py.substr(6));
        } else {
            // NaN or Infinity written as words, or bytes python cannot decode.
            EXPECT_FALSE(ours.ok());
        }
    }
    // These floors keep the comparison from passing with hardly any valid or hardly any broken
    // inputs.
    EXPECT_GT(ok, 1000);
    EXPECT_GT(errors, 1000);
}

}  // namespace
