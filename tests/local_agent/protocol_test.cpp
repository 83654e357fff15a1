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

#include "support/test_support.h"

namespace json = local_agent::json;
namespace protocol = local_agent::protocol;
using local_agent::ErrorKind;

namespace {

// ---- independent implementations: the openssl and python3 command lines ----

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
    return out;
}

std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out.push_back(DIGITS[static_cast<unsigned char>(c) >> 4]);
        out.push_back(DIGITS[static_cast<unsigned char>(c) & 0x0f]);
    }
    return out;
}

// Keeps the hex digits of openssl's output ("DB:B5..." or "DBB5...") in lower case.
std::string hex_digits(const std::string& text) {
    std::string out;
    for (const char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::tolower(c)));
    return out;
}

std::string openssl_hmac_sha256(std::string_view key, std::string_view message) {
    const test_support::TempDir dir;
    const auto file = dir.write("message", message);
    return hex_digits(
        run("openssl mac -digest SHA256 -macopt hexkey:" + hex(key) + " -in '" + file.string() + "' HMAC"));
}

std::string openssl_pbkdf2(std::string_view token, std::string_view salt) {
    return hex_digits(run("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexpass:" + hex(token) +
                          " -kdfopt hexsalt:" + hex(salt) + " -kdfopt iter:100000 PBKDF2"));
}

// python3's json.dumps of a Python expression, as UTF-8 bytes.
std::string python_json(const std::string& expression, bool ensure_ascii) {
    const test_support::TempDir dir;
    const auto script = dir.write("dump.py", "import json, sys\nv = " + expression +
                                                 "\nsys.stdout.buffer.write(json.dumps(v, ensure_ascii=" +
                                                 (ensure_ascii ? "True" : "False") + ").encode('utf-8'))\n");
    return run("python3 '" + script.string() + "'");
}

std::string key_hex(const protocol::Key& key) {
    return hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::string unhex(const std::string& digits) {
    std::string out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Base64 decoding and AES-256-GCM written here with plain EVP calls, so the
// module's own decryption is not its own judge.
std::string evp_base64_decode(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("EVP_DecodeBlock failed");
    std::size_t size = static_cast<std::size_t>(n);
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
    out.resize(size);
    return out;
}

std::string evp_base64_encode(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Returns false when the tag does not verify.
bool evp_gcm(bool encrypt, const std::string& key, const std::string& nonce, const std::string& in, std::string& out,
             std::string& tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    out.assign(in.size() + 16, '\0');
    int n = 0;
    int m = 0;
    auto* k = reinterpret_cast<const unsigned char*>(key.data());
    auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    auto* i = reinterpret_cast<const unsigned char*>(in.data());
    bool ok = false;
    if (encrypt) {
        tag.assign(16, '\0');
        ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, iv) == 1 &&
             EVP_EncryptUpdate(ctx, o, &n, i, static_cast<int>(in.size())) == 1 &&
             EVP_EncryptFinal_ex(ctx, o + n, &m) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
    } else {
        ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, iv) == 1 &&
             EVP_DecryptUpdate(ctx, o, &n, i, static_cast<int>(in.size())) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
             EVP_DecryptFinal_ex(ctx, o + n, &m) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + m));
    return ok;
}

const std::string CHINESE_TOKEN = "令牌-\xF0\x9F\x94\x91-tok";  // with an emoji above U+FFFF

// ---- key derivation and the challenge answer against openssl ---------------

TEST(DeriveKey, matches_openssl_pbkdf2) {
    const std::string salt(protocol::protocol_salt());
    EXPECT_EQ(salt, "tarnwick_salt_v1_key");
    struct Case {
        std::string token, salt;
    };
    for (const Case& c : {Case{"tok", salt}, Case{CHINESE_TOKEN, salt}, Case{"tok", "another_salt_value_12"},
                          Case{std::string(200, 'x'), salt}}) {
        EXPECT_EQ(key_hex(protocol::derive_key(c.token, c.salt)), openssl_pbkdf2(c.token, c.salt)) << c.token;
    }
    EXPECT_EQ(key_hex(protocol::derive_key("tok")), openssl_pbkdf2("tok", salt));
}

TEST(SolveChallenge, matches_openssl_hmac_over_nonce_colon_ts) {
    struct Case {
        std::string token;
        json::Value nonce, ts;
        std::string message;
    };
    const std::string nonce = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";
    for (const Case& c :
         {Case{"tok", nonce, "1700000000", nonce + ":1700000000"},
          Case{CHINESE_TOKEN, nonce, "1700000000", nonce + ":1700000000"},
          Case{"tok", "非ASCII随机数", json::Value(123), "非ASCII随机数:123"}, Case{"tok", "", "", ":"}}) {
        json::Object challenge{{"type", "challenge"}, {"nonce", c.nonce}, {"ts", c.ts}};
        auto answer = protocol::solve_challenge(c.token, challenge);
        ASSERT_TRUE(answer.ok()) << answer.error().message;
        EXPECT_EQ(*answer, openssl_hmac_sha256(c.token, c.message)) << c.message;
        EXPECT_EQ(answer->size(), 64u);
    }
}

TEST(SolveChallenge, number_ts_gives_the_same_answer_as_its_text) {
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
        EXPECT_NE(answer.error().message.find(missing), std::string::npos) << answer.error().message;
    }
}

// ---- verify_challenge ------------------------------------------------------

struct VerifyCase {
    const char* name;
    json::Value ts;  // null: no "ts" member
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
    json::Object signed_challenge = challenge;
    if (!signed_challenge.contains("ts")) signed_challenge.set("ts", "1700000000");
    auto correct = protocol::solve_challenge("tok", signed_challenge);
    ASSERT_TRUE(correct.ok());
    const json::Value response = c.correct_answer ? json::Value(*correct) : json::Value(std::string(64, '0'));
    auto verdict = protocol::verify_challenge_at("tok", challenge, response, 60, c.now);
    ASSERT_TRUE(verdict.ok()) << verdict.error().message;
    EXPECT_EQ(*verdict, c.expected);
}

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
    flipped.back() = flipped.back() == '0' ? '1' : '0';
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
    for (const json::Value& response :
         {json::Value("\xE4\xB8\xAD"), json::Value(42), json::Value(), json::Value(json::Array{json::Value("ab")})}) {
        EXPECT_FALSE(protocol::verify_challenge_at("tok", challenge, response, 60, T).ok());
    }
}

TEST(VerifyChallengeAnswer, real_clock_accepts_a_fresh_challenge) {
    const json::Object challenge = protocol::make_challenge();
    auto verdict =
        protocol::verify_challenge("tok", challenge, json::Value(*protocol::solve_challenge("tok", challenge)));
    ASSERT_TRUE(verdict.ok());
    EXPECT_TRUE(*verdict);
}

// ---- challenges and request ids -------------------------------------------

TEST(MakeChallenge, has_type_nonce_ts_in_order_with_a_fresh_32_byte_nonce) {
    const json::Object a = protocol::make_challenge();
    const json::Object b = protocol::make_challenge();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a.members()[0].first, "type");
    EXPECT_EQ(a.members()[0].second.as_string(), "challenge");
    EXPECT_EQ(a.members()[1].first, "nonce");
    EXPECT_EQ(a.members()[2].first, "ts");

    const std::string& nonce = a.find("nonce")->as_string();
    EXPECT_EQ(nonce.size(), 44u);
    EXPECT_EQ(nonce.find('='), 43u);
    EXPECT_EQ(evp_base64_decode(nonce).size(), 32u);
    EXPECT_NE(nonce, b.find("nonce")->as_string());

    const std::string& ts = a.find("ts")->as_string();
    ASSERT_FALSE(ts.empty());
    for (const char c : ts) EXPECT_TRUE(c >= '0' && c <= '9') << ts;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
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
    EXPECT_EQ(seen.size(), 1000u);
}

// ---- workspace encryption --------------------------------------------------

TEST(EncryptWorkspace, output_decrypts_with_plain_evp_and_the_openssl_derived_key) {
    const std::string key = unhex(openssl_pbkdf2(CHINESE_TOKEN, "tarnwick_salt_v1_key"));
    for (const std::string& path : {std::string(), std::string("C:\\Users\\张三\\项目 \xF0\x9F\x9A\x80"),
                                    std::string("/home/u/w"), std::string(5000, 'p')}) {
        auto encrypted = protocol::encrypt_workspace(CHINESE_TOKEN, path);
        ASSERT_TRUE(encrypted.ok()) << encrypted.error().message;
        EXPECT_EQ(encrypted->size(), 4 * ((12 + path.size() + 16 + 2) / 3));
        const std::string blob = evp_base64_decode(*encrypted);
        ASSERT_EQ(blob.size(), 12 + path.size() + 16);
        std::string tag = blob.substr(blob.size() - 16);
        std::string plain;
        ASSERT_TRUE(evp_gcm(false, key, blob.substr(0, 12), blob.substr(12, path.size()), plain, tag));
        EXPECT_EQ(plain, path);
    }
    EXPECT_EQ(protocol::encrypt_workspace("tok", "")->size(), 40u);
}

TEST(EncryptWorkspace, same_path_twice_gives_different_texts_that_both_decrypt) {
    const std::string path = "D:\\工作\\repo";
    auto a = protocol::encrypt_workspace("tok", path);
    auto b = protocol::encrypt_workspace("tok", path);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
    for (const std::string& text : {*a, *b}) {
        auto plain = protocol::decrypt_workspace("tok", text);
        ASSERT_TRUE(plain.ok()) << plain.error().message;
        EXPECT_EQ(*plain, path);
    }
}

TEST(EncryptWorkspace, refuses_text_that_is_not_unicode) {
    EXPECT_FALSE(protocol::encrypt_workspace("tok", "bad \xFF path").ok());
    EXPECT_FALSE(protocol::encrypt_workspace("tok", "lone \xED\xA0\x80 surrogate").ok());
}

// A blob made here with plain EVP, so decryption is checked against an
// independent encryption too.
std::string evp_encrypted(const std::string& token, const std::string& plain) {
    const std::string key = unhex(key_hex(protocol::derive_key(token)));
    const std::string nonce = "0123456789ab";
    std::string cipher;
    std::string tag;
    if (!evp_gcm(true, key, nonce, plain, cipher, tag)) throw std::runtime_error("EVP encryption failed");
    return evp_base64_encode(nonce + cipher + tag);
}

TEST(DecryptWorkspace, reads_evp_output_and_skips_characters_outside_the_alphabet) {
    const std::string path = "C:\\项目\\\xF0\x9F\x98\x80";
    const std::string text = evp_encrypted("tok", path);
    std::string spread;
    for (std::size_t i = 0; i < text.size(); ++i) {
        spread.push_back(text[i]);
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
    std::function<std::string(const std::string& good)> make;
};

std::string with_char_changed(std::string text, std::size_t index) {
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
    ASSERT_EQ(good.substr(good.size() - 2), "==");
    auto plain = protocol::decrypt_workspace("tok", GetParam().make(good));
    EXPECT_FALSE(plain.ok());
}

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

// ---- wire forms against python3's json.dumps -------------------------------

struct WireCase {
    const char* name;
    std::function<local_agent::Result<std::string>()> ours;
    std::string python;  // the same value as a Python expression
    bool ascii;          // ASCII-only form (else as-is)
};

void PrintTo(const WireCase& c, std::ostream* os) {
    *os << c.name;
}

class WireForm : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireForm, matches_python_json_dumps_byte_for_byte) {
    auto ours = GetParam().ours();
    ASSERT_TRUE(ours.ok()) << ours.error().message;
    EXPECT_EQ(*ours, python_json(GetParam().python, GetParam().ascii));
}

const std::string MIXED = "中文 \xF0\x9F\x98\x80 \x01\b\f\n\r\t\x1f\x7f \"q\" \\ / \xC3\xA9";
const char* const MIXED_PY = R"("中文 \U0001F600 \x01\b\f\n\r\t\x1f\x7f \"q\" \\ / \u00e9")";

INSTANTIATE_TEST_SUITE_P(
    Cases, WireForm,
    ::testing::Values(
        WireCase{"result_defaults",
                 [] {
                     protocol::ResultMessage m;
                     m.id = "req_1";
                     return protocol::encode(m);
                 },
                 R"({"type": "result", "id": "req_1", "status": "ok"})", false},
        WireCase{"result_ok_with_data",
                 [] {
                     protocol::ResultMessage m;
                     m.id = "req_0123456789ab";
                     m.data =
                         json::Object{{"content", MIXED},
                                      {"lines", 3},
                                      {"entries", json::Array{json::Value("a"), json::Value(true), json::Value()}}};
                     return protocol::encode(m);
                 },
                 std::string(R"({"type": "result", "id": "req_0123456789ab", "status": "ok", "data": {"content": )") +
                     MIXED_PY + R"(, "lines": 3, "entries": ["a", True, None]}})",
                 false},
        WireCase{"result_null_data_is_absent",
                 [] {
                     protocol::ResultMessage m;
                     m.id = "r";
                     m.data = json::Value();
                     return protocol::encode(m);
                 },
                 R"({"type": "result", "id": "r", "status": "ok"})", false},
        WireCase{"result_error",
                 [] {
                     protocol::ResultMessage m;
                     m.id = json::Value(7);
                     m.status = "error";
                     m.error = "未知操作: move_file";
                     return protocol::encode(m);
                 },
                 R"({"type": "result", "id": 7, "status": "error", "error": "未知操作: move_file"})", false},
        WireCase{"exec_defaults", [] { return protocol::encode(protocol::ExecMessage{}); },
                 R"({"type": "exec", "id": "", "action": "", "path": "", "timeout": 30})", false},
        WireCase{"exec_all_fields",
                 [] {
                     protocol::ExecMessage m;
                     m.id = "req_1";
                     m.action = "run_command";
                     m.path = "目录";
                     m.content = "";
                     m.pattern = "TODO|待办";
                     m.command = MIXED;
                     m.timeout = 5;
                     return protocol::encode(m);
                 },
                 std::string(R"({"type": "exec", "id": "req_1", "action": "run_command", "path": "目录", )") +
                     R"("content": "", "pattern": "TODO|待办", "command": )" + MIXED_PY + R"(, "timeout": 5})",
                 false},
        WireCase{"register",
                 [] {
                     protocol::RegisterMessage m;
                     m.token = "t";
                     m.hostname = "主机";
                     return protocol::encode(m);
                 },
                 R"({"type": "register", "token": "t", "workspace": "", "hostname": "主机"})", false},
        WireCase{"plain_value",
                 [] {
                     return protocol::encode(json::Value(json::Array{json::Value(MIXED), json::Value(1.5)}));
                 },
                 std::string("[") + MIXED_PY + ", 1.5]", false},
        WireCase{"pong", [] { return local_agent::Result<std::string>(protocol::pong_text()); }, R"({"type": "pong"})",
                 true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Hello, is_written_ascii_only_with_members_in_order) {
    const json::Object challenge{{"type", "challenge"}, {"nonce", "bm9uY2U="}, {"ts", json::Value(1700000000)}};
    const json::Array mcp{json::Object{{"name", "工具 \xF0\x9F\x9B\xA0"}, {"url", "http://127.0.0.1:9000/mcp"}}};
    const std::string hostname = "主机-\xF0\x9F\x98\x80\x07";
    auto hello = protocol::make_hello(CHINESE_TOKEN, challenge, "C:\\项目", hostname, mcp);
    ASSERT_TRUE(hello.ok()) << hello.error().message;

    // The encrypted path is random; take it from the text and check it decrypts.
    const std::string marker = R"("workspace_enc": ")";
    const auto start = hello->find(marker);
    ASSERT_NE(start, std::string::npos) << *hello;
    const auto end = hello->find('"', start + marker.size());
    const std::string enc = hello->substr(start + marker.size(), end - start - marker.size());
    EXPECT_EQ(*protocol::decrypt_workspace(CHINESE_TOKEN, enc), "C:\\项目");

    const std::string auth = *protocol::solve_challenge(CHINESE_TOKEN, challenge);
    const std::string expected =
        python_json(R"({"type": "hello", "auth": ")" + auth + R"(", "workspace_enc": ")" + enc +
                        R"(", "hostname": "主机-\U0001F600\x07", "challenge": {"type": "challenge", "nonce": )"
                        R"("bm9uY2U=", "ts": 1700000000}, "mcp_servers": [{"name": "工具 \U0001F6E0", )"
                        R"("url": "http://127.0.0.1:9000/mcp"}]})",
                    true);
    EXPECT_EQ(*hello, expected);
}

TEST(Hello, fails_like_the_challenge_answer_when_ts_is_missing) {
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

    for (const char* bad : {"", "{", "{} {}", "not json", "{\"a\": 1,}"}) {
        auto value = protocol::decode(bad);
        ASSERT_FALSE(value.ok()) << bad;
        EXPECT_EQ(value.error().kind, ErrorKind::decode);
        EXPECT_FALSE(value.error().message.empty());
    }
}

TEST(Encode, value_json_cannot_represent_is_a_failure) {
    protocol::ResultMessage m;
    m.data = json::Value(std::nan(""));
    auto text = protocol::encode(m);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().kind, ErrorKind::invalid_value);
    EXPECT_FALSE(protocol::encode(json::Value(INFINITY)).ok());
}

TEST(HostName, is_the_machines_name) {
    EXPECT_EQ(protocol::host_name() + "\n", run("hostname"));
}

}  // namespace
