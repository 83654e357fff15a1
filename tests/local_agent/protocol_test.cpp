/*
 * Exercises the protocol's own rules: which challenge answers are accepted and when, how
 * challenges and request ids are built, which encrypted workspace texts are refused, and how bad
 * JSON is reported. Challenge tests sign with solve_challenge and pass the answer to
 * verify_challenge_at together with a chosen clock value, so the age limits are tested without
 * waiting. Decryption tests start from blobs built with plain EVP and then damage them.
 * Throughout, a failed Result is kept distinct from a successful one holding false.
 */
#include "local_agent/protocol.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "support/evp_reference.h"
#include "support/test_support.h"

namespace json = local_agent::json;
namespace protocol = local_agent::protocol;
using local_agent::ErrorKind;
using namespace evp_reference;

namespace {

TEST(SolveChallenge, number_ts_gives_the_same_answer_as_its_text) {
    // Peers may send ts as a number or as text; both must lead to the same signed message, n:123.
    const json::Object as_number{{"nonce", "n"}, {"ts", 123}};
    const json::Object as_text{{"nonce", "n"}, {"ts", "123"}};
    auto a = protocol::solve_challenge("tok", as_number);
    auto b = protocol::solve_challenge("tok", as_text);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
}

TEST(SolveChallenge, missing_member_is_a_failure_naming_it) {
    for (const char* missing : {"nonce", "ts"}) {
        json::Object challenge{{"type", "challenge"}, {"nonce", "n"}, {"ts", "1"}};
        challenge.erase(missing);
        auto answer = protocol::solve_challenge("tok", challenge);
        ASSERT_FALSE(answer.ok());
        // The message must contain the member's name, so that whoever reads the error knows which
        // one the peer left out.
        EXPECT_NE(answer.error().message.find(missing), std::string::npos) << answer.error().message;
    }
}

// ---- verify_challenge ------------------------------------------------------

struct VerifyCase {
    const char* name;
    json::Value ts;  // null: no "ts" member
    // Seconds as a double, which lets cases sit half a second outside the limit.
    double now;
    bool correct_answer;
    bool expected;
};

void PrintTo(const VerifyCase& c, std::ostream* os) {
    *os << c.name;
}

class VerifyChallenge : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyChallenge, accepts_only_a_fresh_correct_answer) {
    const VerifyCase& c = GetParam();
    json::Object challenge{{"type", "challenge"}, {"nonce", "bm9uY2U="}};
    if (!c.ts.is_null()) challenge.set("ts", c.ts);
    // The answer is computed from a copy that does have a ts, because solve_challenge fails
    // without one. The challenge being verified still lacks it, so ts_missing is refused for its
    // missing time and not for want of an answer.
    json::Object signed_challenge = challenge;
    if (!signed_challenge.contains("ts")) signed_challenge.set("ts", "1700000000");
    auto correct = protocol::solve_challenge("tok", signed_challenge);
    ASSERT_TRUE(correct.ok());
    // The wrong answer has the right length and alphabet, so only its value can cause the refusal.
    const json::Value response = c.correct_answer ? json::Value(*correct) : json::Value(std::string(64, '0'));
    auto verdict = protocol::verify_challenge_at("tok", challenge, response, 60, c.now);
    // Even an unusable ts gives a successful result holding false; it is not a failure.
    ASSERT_TRUE(verdict.ok()) << verdict.error().message;
    EXPECT_EQ(*verdict, c.expected);
}

// Matches the ts used by most cases, so T + 60 reads as an age of exactly 60 seconds and T - 30 as
// a challenge from 30 seconds ahead.
constexpr double T = 1700000000;

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyChallenge,
    ::testing::Values(VerifyCase{"fresh", "1700000000", T + 1.25, true, true},
                      VerifyCase{"exactly_max_age_old", "1700000000", T + 60, true, true},
                      VerifyCase{"half_a_second_too_old", "1700000000", T + 60.5, true, false},
                      VerifyCase{"thirty_seconds_in_the_future", "1700000000", T - 30, true, true},
                      VerifyCase{"too_far_in_the_future", "1700000000", T - 60.5, true, false},
                      VerifyCase{"number_ts", json::Value(1700000000), T + 5, true, true},
                      VerifyCase{"real_ts_fraction_dropped", json::Value(1700000000.9), T - 60, true, true},
                      VerifyCase{"signed_text_with_white_space", " +1700000000\n", T, true, true},
                      VerifyCase{"ts_not_a_number", "abc", T, true, false}, VerifyCase{"ts_empty", "", T, true, false},
                      VerifyCase{"ts_boolean", json::Value(true), T, true, false},
                      VerifyCase{"ts_missing", json::Value(), T, true, false},
                      VerifyCase{"ts_wider_than_64_bits", json::Value::integer_from_digits("99999999999999999999999"),
                                 T, true, false},
                      VerifyCase{"wrong_answer", "1700000000", T, false, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(VerifyChallengeAnswer, any_other_answer_is_refused) {
    const json::Object challenge{{"nonce", "bm9uY2U="}, {"ts", "1700000000"}};
    const std::string correct = *protocol::solve_challenge("tok", challenge);
    std::string upper = correct;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    std::string flipped = correct;
    // Picks a digit that is sure to differ from the present one, keeping the answer well formed
    // but wrong in its last place.
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    // Answers must match exactly: upper-case hex is refused, as are one digit too few, one too
    // many and an answer made with another token.
    for (const std::string& answer : {upper, flipped, correct.substr(0, 63), correct + "0", std::string(),
                                      *protocol::solve_challenge("tok2", challenge)}) {
        auto verdict = protocol::verify_challenge_at("tok", challenge, json::Value(answer), 60, T);
        ASSERT_TRUE(verdict.ok());
        EXPECT_FALSE(*verdict) << answer;
    }
}

TEST(VerifyChallengeAnswer, missing_nonce_or_non_ascii_response_is_a_failure_not_false) {
    const json::Object no_nonce{{"ts", "1700000000"}};
    EXPECT_FALSE(protocol::verify_challenge_at("tok", no_nonce, json::Value("00"), 60, T).ok());

    const json::Object challenge{{"nonce", "n"}, {"ts", "1700000000"}};
    // A response that is not ASCII text cannot be compared at all, so it is reported as a failure.
    // The same goes for a number, null or an array, even one that holds a string.
    for (const json::Value& response :
         {json::Value("\xE4\xB8\xAD"), json::Value(42), json::Value(), json::Value(json::Array{json::Value("ab")})}) {
        EXPECT_FALSE(protocol::verify_challenge_at("tok", challenge, response, 60, T).ok());
    }
}

TEST(VerifyChallengeAnswer, real_clock_accepts_a_fresh_challenge) {
    const json::Object challenge = protocol::make_challenge();
    // Uses the default age limit and the system clock, the only place here where both come into
    // play.
    auto verdict =
        protocol::verify_challenge("tok", challenge, json::Value(*protocol::solve_challenge("tok", challenge)));
    ASSERT_TRUE(verdict.ok());
    EXPECT_TRUE(*verdict);
}

// ---- challenges and request ids -------------------------------------------

TEST(MakeChallenge, has_type_nonce_ts_in_order_with_a_fresh_32_byte_nonce) {
    const json::Object a = protocol::make_challenge();
    const json::Object b = protocol::make_challenge();
    // Must stop the test on a mismatch, since the members are then read by index.
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a.members()[0].first, "type");
    EXPECT_EQ(a.members()[0].second.as_string(), "challenge");
    EXPECT_EQ(a.members()[1].first, "nonce");
    EXPECT_EQ(a.members()[2].first, "ts");

    const std::string& nonce = a.find("nonce")->as_string();
    // 32 bytes fill ten groups of 3 with 2 bytes left over, so Base64 gives 11 groups, 44
    // characters, with a single "=" at index 43.
    EXPECT_EQ(nonce.size(), 44u);
    EXPECT_EQ(nonce.find('='), 43u);
    EXPECT_EQ(evp_base64_decode(nonce).size(), 32u);
    EXPECT_NE(nonce, b.find("nonce")->as_string());

    const std::string& ts = a.find("ts")->as_string();
    ASSERT_FALSE(ts.empty());
    // Also keeps std::stoll below from throwing on text that is not a number.
    for (const char c : ts) EXPECT_TRUE(c >= '0' && c <= '9') << ts;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The clock may move on between creating the challenge and reading the time here, so a
    // difference of up to two seconds is allowed.
    EXPECT_LE(std::llabs(std::stoll(ts) - now), 2);
}

TEST(GenerateRequestId, is_req_and_12_random_lower_hex_digits) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = protocol::generate_request_id();
        ASSERT_EQ(id.size(), 16u);
        ASSERT_EQ(id.substr(0, 4), "req_");
        for (const char c : id.substr(4)) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        seen.insert(id);
    }
    // 12 hex digits carry 48 bits, so a chance repeat among 1000 ids has odds of about 2 in a
    // billion; a failure here points to the generator.
    EXPECT_EQ(seen.size(), 1000u);
}

// ---- workspace encryption --------------------------------------------------

TEST(EncryptWorkspace, same_path_twice_gives_different_texts_that_both_decrypt) {
    const std::string path = "D:\\工作\\repo";
    auto a = protocol::encrypt_workspace("tok", path);
    auto b = protocol::encrypt_workspace("tok", path);
    ASSERT_TRUE(a.ok() && b.ok());
    // The key depends only on the token, so the random nonce is what makes the two texts differ.
    // GCM loses its protection if a nonce is used twice with the same key.
    EXPECT_NE(*a, *b);
    for (const std::string& text : {*a, *b}) {
        auto plain = protocol::decrypt_workspace("tok", text);
        ASSERT_TRUE(plain.ok()) << plain.error().message;
        EXPECT_EQ(*plain, path);
    }
}

TEST(EncryptWorkspace, refuses_text_that_is_not_unicode) {
    // The byte FF never occurs in UTF-8.
    EXPECT_FALSE(protocol::encrypt_workspace("tok", "bad \xFF path").ok());
    // ED A0 80 would encode U+D800, half of a surrogate pair, which UTF-8 does not allow on its
    // own.
    EXPECT_FALSE(protocol::encrypt_workspace("tok", "lone \xED\xA0\x80 surrogate").ok());
}

// A blob made here with plain EVP, so decryption is checked against an
// independent encryption too.
std::string evp_encrypted(const std::string& token, const std::string& plain) {
    const std::string key = unhex(key_hex(protocol::derive_key(token)));
    // A fixed 12-byte nonce makes the blob identical on each run, so cases that alter a character
    // by index always hit the same byte.
    const std::string nonce = "0123456789ab";
    std::string cipher;
    std::string tag;
    if (!evp_gcm(true, key, nonce, plain, cipher, tag)) throw std::runtime_error("EVP encryption failed");
    // The order nonce, ciphertext, tag is the layout decrypt_workspace expects. Nothing here
    // requires the plain text to be UTF-8, which plaintext_not_utf8 relies on.
    return evp_base64_encode(nonce + cipher + tag);
}

TEST(DecryptWorkspace, reads_evp_output_and_skips_characters_outside_the_alphabet) {
    const std::string path = "C:\\项目\\\xF0\x9F\x98\x80";
    const std::string text = evp_encrypted("tok", path);
    std::string spread;
    for (std::size_t i = 0; i < text.size(); ++i) {
        spread.push_back(text[i]);
        // Breaks come after every 10 characters, which is not a multiple of 4, so some fall inside
        // a Base64 group and the decoder has to carry a partial group across them.
        if (i % 10 == 9) spread += "\r\n \t*";
    }
    for (const std::string& input : {text, spread, " " + text + "\n"}) {
        auto plain = protocol::decrypt_workspace("tok", input);
        ASSERT_TRUE(plain.ok()) << plain.error().message;
        EXPECT_EQ(*plain, path);
    }
}

struct DecryptFailure {
    const char* name;
    // Receives the intact text and returns the one to decrypt; some cases ignore the argument and
    // build their own.
    std::function<std::string(const std::string& good)> make;
};

std::string with_char_changed(std::string text, std::size_t index) {
    // The replacement is always different and always in the Base64 alphabet, so the text still
    // decodes and it is left to the tag check to notice.
    text[index] = text[index] == 'A' ? 'B' : 'A';
    return text;
}

void PrintTo(const DecryptFailure& c, std::ostream* os) {
    *os << c.name;
}

class DecryptWorkspaceFails : public ::testing::TestWithParam<DecryptFailure> {};

TEST_P(DecryptWorkspaceFails, and_returns_nothing) {
    // 15 bytes of path: 43 bytes in all, so the Base64 text ends in "==".
    const std::string good = evp_encrypted("tok", "/fifteen/bytes/");
    // The padding cases cut or extend exactly these two characters and would test something else
    // if the path had another length.
    ASSERT_EQ(good.substr(good.size() - 2), "==");
    auto plain = protocol::decrypt_workspace("tok", GetParam().make(good));
    EXPECT_FALSE(plain.ok());
}

// The 43 bytes make 60 characters. Character 20 falls in byte 15, inside the ciphertext at bytes
// 12 to 26, and character 56 falls in byte 42, the last of the tag. Cutting three characters and
// adding "==" leaves a single character in the last group, whose 6 bits cannot form a byte. The
// too_short blob of 27 bytes is one less than nonce and tag need. In plaintext_not_utf8 the tag is
// valid, so the refusal comes from the decrypted text.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecryptWorkspaceFails,
    ::testing::Values(
        DecryptFailure{"another_token", [](const std::string&) { return evp_encrypted("other", "/fifteen/bytes/"); }},
        DecryptFailure{"altered_ciphertext", [](const std::string& g) { return with_char_changed(g, 20); }},
        DecryptFailure{"altered_tag", [](const std::string& g) { return with_char_changed(g, g.size() - 4); }},
        DecryptFailure{"padding_missing", [](const std::string& g) { return g.substr(0, g.size() - 2); }},
        DecryptFailure{"padding_short", [](const std::string& g) { return g.substr(0, g.size() - 1); }},
        DecryptFailure{"padding_excess", [](const std::string& g) { return g + "="; }},
        DecryptFailure{"data_after_padding", [](const std::string& g) { return g + "QUJD"; }},
        DecryptFailure{"lone_last_character", [](const std::string& g) { return g.substr(0, g.size() - 3) + "=="; }},
        DecryptFailure{"too_short", [](const std::string&) { return evp_base64_encode(std::string(27, 'x')); }},
        DecryptFailure{"empty", [](const std::string&) { return std::string(); }},
        DecryptFailure{"plaintext_not_utf8", [](const std::string&) { return evp_encrypted("tok", "bad\xFF"); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Hello, fails_like_the_challenge_answer_when_ts_is_missing) {
    // The nonce is present, so the missing ts is the only reason for the answer to fail, and
    // make_hello must pass that error on.
    auto hello = protocol::make_hello("tok", json::Object{{"nonce", "n"}}, "", "h", {});
    ASSERT_FALSE(hello.ok());
    EXPECT_NE(hello.error().message.find("ts"), std::string::npos);
}

// ---- decode and encode failures -------------------------------------------

TEST(Decode, reads_text_and_binary_messages_alike_and_reports_malformed_json) {
    const std::string text = R"({"type": "exec", "path": "目录"})";
    auto from_text = protocol::decode(text);
    ASSERT_TRUE(from_text.ok()) << from_text.error().message;
    ASSERT_TRUE(from_text->is_object());
    EXPECT_EQ(from_text->as_object().members()[1].second.as_string(), "目录");

    // The same object as UTF-16LE with a byte-order mark, as a binary message may carry it.
    std::string utf16 = "\xFF\xFE";
    // Goes through UTF-16 code units and writes the low byte first, in keeping with the FF FE
    // mark, so the opening brace becomes 7B 00.
    for (const char16_t unit : std::u16string(u"{\"type\": \"exec\", \"path\": \"目录\"}")) {
        utf16.push_back(static_cast<char>(unit & 0xff));
        utf16.push_back(static_cast<char>(unit >> 8));
    }
    auto from_bytes = protocol::decode(utf16);
    ASSERT_TRUE(from_bytes.ok()) << from_bytes.error().message;
    EXPECT_EQ(*from_bytes, *from_text);

    auto array = protocol::decode("[1, 2]");
    ASSERT_TRUE(array.ok());
    EXPECT_TRUE(array->is_array());

    // Besides truncated text, a second value after the first and a trailing comma must be refused,
    // so the decoder may not stop at the end of the first complete value.
    for (const char* bad : {"", "{", "{} {}", "not json", "{\"a\": 1,}"}) {
        auto value = protocol::decode(bad);
        ASSERT_FALSE(value.ok()) << bad;
        EXPECT_EQ(value.error().kind, ErrorKind::decode);
        EXPECT_FALSE(value.error().message.empty());
    }
}

TEST(Encode, value_json_cannot_represent_is_a_failure) {
    protocol::ResultMessage m;
    // The NaN sits inside a message's data, so the error has to travel up from the nested value.
    // Python's json.dumps would by default write NaN here, which is not valid JSON.
    m.data = json::Value(std::nan(""));
    auto text = protocol::encode(m);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().kind, ErrorKind::invalid_value);
    EXPECT_FALSE(protocol::encode(json::Value(INFINITY)).ok());
}

}  // namespace
