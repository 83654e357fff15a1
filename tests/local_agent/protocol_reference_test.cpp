/*
 * Checks the protocol's cryptography and JSON text against other implementations, by running
 * openssl, python3 and hostname as child processes and comparing their output with ours. Keys and
 * salts travel as hex, and messages and scripts through temporary files, so shell quoting cannot
 * alter them. One parameterised test covers the wire forms, pairing each encoded message with an
 * equivalent Python expression. Encrypted text differs from run to run, so it is decrypted or
 * lifted out of the message before comparing. The three programs must be on the path.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>

#include "local_agent/protocol.h"
#include "support/evp_reference.h"
#include "support/test_support.h"

namespace json = local_agent::json;
namespace protocol = local_agent::protocol;
using namespace evp_reference;

namespace {

// ---- independent implementations: the openssl, python3 and hostname programs ----

std::string run(const std::string& command) {
    // Output is gathered in chunks until fread returns 0, so it may be longer than the buffer, and
    // appending by count keeps zero bytes. Only standard output is captured.
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // A child that fails may already have printed something; throwing on a non-zero status keeps
    // partial output from being compared as if it were a reference value.
    if (pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
    return out;
}

// Keeps the hex digits of openssl's output ("DB:B5..." or "DBB5...") in lower case.
std::string hex_digits(const std::string& text) {
    // Everything but hex digits is dropped, including colons and the final newline. A label in the
    // output would leak its letters a to f into the result, so the commands must print the value
    // alone.
    std::string out;
    for (const char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::tolower(c)));
    return out;
}

// The message goes through a file because it may hold non-ASCII text, and the key through hex for
// the same reason. The directory object stays in scope until the command has finished reading the
// file.
std::string openssl_hmac_sha256(std::string_view key, std::string_view message) {
    const test_support::TempDir dir;
    const auto file = dir.write("message", message);
    return hex_digits(
        run("openssl mac -digest SHA256 -macopt hexkey:" + hex(key) + " -in '" + file.string() + "' HMAC"));
}

// Digest, iteration count and the 32-byte key length are spelled out here independently of the
// protocol code, so changing any of them there makes the comparison fail.
std::string openssl_pbkdf2(std::string_view token, std::string_view salt) {
    return hex_digits(run("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexpass:" + hex(token) +
                          " -kdfopt hexsalt:" + hex(salt) + " -kdfopt iter:100000 PBKDF2"));
}

// python3's json.dumps of a Python expression, as UTF-8 bytes.
std::string python_json(const std::string& expression, bool ensure_ascii) {
    // The script writes encoded bytes to the raw output buffer, which avoids both the locale's
    // encoding and the newline that print would add. The expression must be Python, so it uses
    // True and None, not true and null.
    const test_support::TempDir dir;
    const auto script = dir.write("dump.py", "import json, sys\nv = " + expression +
                                                 "\nsys.stdout.buffer.write(json.dumps(v, ensure_ascii=" +
                                                 (ensure_ascii ? "True" : "False") + ").encode('utf-8'))\n");
    return run("python3 '" + script.string() + "'");
}

// ---- key derivation and the challenge answer against openssl ---------------

TEST(DeriveKey, matches_openssl_pbkdf2) {
    const std::string salt(protocol::protocol_salt());
    // Pins the literal: with a different salt both sides below would still agree, yet keys would
    // no longer match those of a peer using the old one.
    EXPECT_EQ(salt, "tarnwick_salt_v1_key");
    struct Case {
        std::string token, salt;
    };
    // The 200-character token is longer than SHA-256's 64-byte block, so HMAC has to hash it
    // first, a path that short tokens don't reach.
    for (const Case& c : {Case{"tok", salt}, Case{CHINESE_TOKEN, salt}, Case{"tok", "another_salt_value_12"},
                          Case{std::string(200, 'x'), salt}}) {
        EXPECT_EQ(key_hex(protocol::derive_key(c.token, c.salt)), openssl_pbkdf2(c.token, c.salt)) << c.token;
    }
    // Leaving out the salt must mean the protocol's own salt.
    EXPECT_EQ(key_hex(protocol::derive_key("tok")), openssl_pbkdf2("tok", salt));
}

TEST(SolveChallenge, matches_openssl_hmac_over_nonce_colon_ts) {
    struct Case {
        std::string token;
        json::Value nonce, ts;
        std::string message;
    };
    // The nonce is signed as the text it is, without Base64 decoding, followed by a colon and ts.
    // A numeric ts is written in decimal, so 123 is signed as "123". The HMAC key is the token
    // itself, not the key from derive_key.
    const std::string nonce = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";
    for (const Case& c :
         {Case{"tok", nonce, "1700000000", nonce + ":1700000000"},
          Case{CHINESE_TOKEN, nonce, "1700000000", nonce + ":1700000000"},
          Case{"tok", "非ASCII随机数", json::Value(123), "非ASCII随机数:123"}, Case{"tok", "", "", ":"}}) {
        json::Object challenge{{"type", "challenge"}, {"nonce", c.nonce}, {"ts", c.ts}};
        auto answer = protocol::solve_challenge(c.token, challenge);
        ASSERT_TRUE(answer.ok()) << answer.error().message;
        EXPECT_EQ(*answer, openssl_hmac_sha256(c.token, c.message)) << c.message;
        // A 32-byte SHA-256 digest gives 64 hex digits.
        EXPECT_EQ(answer->size(), 64u);
    }
}

TEST(EncryptWorkspace, output_decrypts_with_plain_evp_and_the_openssl_derived_key) {
    const std::string key = unhex(openssl_pbkdf2(CHINESE_TOKEN, "tarnwick_salt_v1_key"));
    for (const std::string& path : {std::string(), std::string("C:\\Users\\张三\\项目 \xF0\x9F\x9A\x80"),
                                    std::string("/home/u/w"), std::string(5000, 'p')}) {
        auto encrypted = protocol::encrypt_workspace(CHINESE_TOKEN, path);
        ASSERT_TRUE(encrypted.ok()) << encrypted.error().message;
        // The blob is a 12-byte nonce, the ciphertext and a 16-byte tag, and Base64 turns each
        // started group of 3 bytes into 4 characters. A 5000-byte path makes 5028 bytes, hence
        // 1676 groups and 6704 characters.
        EXPECT_EQ(encrypted->size(), 4 * ((12 + path.size() + 16 + 2) / 3));
        const std::string blob = evp_base64_decode(*encrypted);
        // Has to stop the test on a mismatch, because the substr calls below cut the blob at
        // offsets that assume this size.
        ASSERT_EQ(blob.size(), 12 + path.size() + 16);
        std::string tag = blob.substr(blob.size() - 16);
        std::string plain;
        ASSERT_TRUE(evp_gcm(false, key, blob.substr(0, 12), blob.substr(12, path.size()), plain, tag));
        EXPECT_EQ(plain, path);
    }
    EXPECT_EQ(protocol::encrypt_workspace("tok", "")->size(), 40u);
}

// ---- wire forms against python3's json.dumps -------------------------------

struct WireCase {
    const char* name;
    // Held as a function so that encoding happens inside the test body, where a failure is
    // reported against its own case.
    std::function<local_agent::Result<std::string>()> ours;
    std::string python;  // the same value as a Python expression
    bool ascii;          // ASCII-only form (else as-is)
};

// GoogleTest finds this overload by argument type; without it, a failing case would be shown as a
// dump of the struct's bytes.
void PrintTo(const WireCase& c, std::ostream* os) {
    *os << c.name;
}

class WireForm : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireForm, matches_python_json_dumps_byte_for_byte) {
    auto ours = GetParam().ours();
    ASSERT_TRUE(ours.ok()) << ours.error().message;
    EXPECT_EQ(*ours, python_json(GetParam().python, GetParam().ascii));
}

// Both constants describe the same text and must be changed together. The second is a raw literal,
// so its escapes reach Python undecoded. The text mixes characters JSON must escape, such as
// quotes and control codes, with ones the as-is form leaves alone, such as the slash and \x7f.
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
                     // A null here must vanish from the message, whereas the null nested inside
                     // the entries array of the case above is written out.
                     m.data = json::Value();
                     return protocol::encode(m);
                 },
                 R"({"type": "result", "id": "r", "status": "ok"})", false},
        WireCase{"result_error",
                 [] {
                     protocol::ResultMessage m;
                     // The id keeps its JSON type: a number is sent back as 7, not "7".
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
                     // Content, pattern and command appear only when set, as exec_defaults shows,
                     // and take their place between path and timeout.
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
    // Base64 contains no quote, so the next one closes the value.
    const auto end = hello->find('"', start + marker.size());
    const std::string enc = hello->substr(start + marker.size(), end - start - marker.size());
    EXPECT_EQ(*protocol::decrypt_workspace(CHINESE_TOKEN, enc), "C:\\项目");

    // Can be computed a second time because the HMAC depends only on the token and the challenge,
    // unlike the encrypted path.
    const std::string auth = *protocol::solve_challenge(CHINESE_TOKEN, challenge);
    const std::string expected =
        python_json(R"({"type": "hello", "auth": ")" + auth + R"(", "workspace_enc": ")" + enc +
                        R"(", "hostname": "主机-\U0001F600\x07", "challenge": {"type": "challenge", "nonce": )"
                        R"("bm9uY2U=", "ts": 1700000000}, "mcp_servers": [{"name": "工具 \U0001F6E0", )"
                        R"("url": "http://127.0.0.1:9000/mcp"}]})",
                    true);
    EXPECT_EQ(*hello, expected);
}

TEST(HostName, is_the_machines_name) {
    // The program ends its output with a newline, which host_name leaves out.
    EXPECT_EQ(protocol::host_name() + "\n", run("hostname"));
}

}  // namespace
