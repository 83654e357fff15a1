#include "local_agent/protocol.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "local_agent/text.h"

#ifndef TARNWICK_PROTOCOL_SALT
#error "TARNWICK_PROTOCOL_SALT must be defined by the build"
#endif

namespace local_agent::protocol {

namespace {

constexpr int PBKDF2_ITERATIONS = 100000;
constexpr std::size_t GCM_NONCE_BYTES = 12;
constexpr std::size_t GCM_TAG_BYTES = 16;
constexpr std::size_t CHALLENGE_NONCE_BYTES = 32;

// Without a working secure random source every nonce and key would be
// predictable; carrying on would be worse than stopping.
[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "fatal: %s\n", what);
    std::abort();
}

void random_bytes(unsigned char* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1) fatal("the secure random source failed");
}

std::string to_hex(const unsigned char* data, std::size_t n) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(DIGITS[data[i] >> 4]);
        out.push_back(DIGITS[data[i] & 0x0f]);
    }
    return out;
}

std::string base64_encode(const unsigned char* data, std::size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a NUL
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

int base64_digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard alphabet. Characters outside it (line breaks, spaces from a copy
// and paste) are skipped; the padding must be exactly what the data needs and
// nothing but skipped characters may follow it.
Result<std::string> base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    std::size_t digits = 0;
    std::size_t pads = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '=') {
            ++pads;
            continue;
        }
        const int d = base64_digit(c);
        if (d < 0) continue;
        if (pads != 0) return make_error(ErrorKind::invalid_value, "invalid Base64: data after the padding");
        bits = (bits << 6) | static_cast<std::uint32_t>(d);
        if (++digits % 4 == 0) {
            out.push_back(static_cast<char>((bits >> 16) & 0xff));
            out.push_back(static_cast<char>((bits >> 8) & 0xff));
            out.push_back(static_cast<char>(bits & 0xff));
            bits = 0;
        }
    }
    const std::size_t tail = digits % 4;
    if (tail == 1) return make_error(ErrorKind::invalid_value, "invalid Base64: a lone character in the last group");
    if (pads != (4 - tail) % 4) return make_error(ErrorKind::invalid_value, "invalid Base64: incorrect padding");
    if (tail == 2) {
        out.push_back(static_cast<char>((bits >> 4) & 0xff));
    } else if (tail == 3) {
        out.push_back(static_cast<char>((bits >> 10) & 0xff));
        out.push_back(static_cast<char>((bits >> 2) & 0xff));
    }
    return out;
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Wipes the derived key when it goes out of scope.
struct ScopedKey {
    Key key;
    explicit ScopedKey(std::string_view token) : key(derive_key(token)) {}
    ~ScopedKey() { OPENSSL_cleanse(key.data(), key.size()); }
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;
};

Result<std::string> text_form(const json::Value& value) {
    if (value.is_string()) return value.as_string();
    if (value.is_integer()) return value.integer_digits();
    return json::write_as_is(value);
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// "ts" in seconds: decimal text (sign and surrounding white space allowed) or
// a JSON number with its fraction dropped. Integers too wide for 64 bits come
// out as huge doubles, which any age limit refuses.
std::optional<double> challenge_seconds(const json::Value* ts) {
    if (ts == nullptr) return std::nullopt;
    if (ts->is_integer()) return ts->as_double();
    if (ts->is_real()) {
        const double d = ts->as_double();
        if (!std::isfinite(d)) return std::nullopt;
        return std::trunc(d);
    }
    if (!ts->is_string()) return std::nullopt;
    std::string_view s = ts->as_string();
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    double value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void put_field(json::Object& out, const char* name, const std::optional<std::string>& value) {
    if (value) out.set(name, *value);
}

// A field holding null counts as absent, like an optional that holds nothing.
void put_field(json::Object& out, const char* name, const json::Value& value) {
    if (!value.is_null()) out.set(name, value);
}

}  // namespace

std::string_view protocol_salt() {
    return TARNWICK_PROTOCOL_SALT;
}

json::Object to_json(const RegisterMessage& m) {
    return json::Object{{"type", m.type}, {"token", m.token}, {"workspace", m.workspace}, {"hostname", m.hostname}};
}

json::Object to_json(const ExecMessage& m) {
    json::Object out{{"type", m.type}, {"id", m.id}, {"action", m.action}, {"path", m.path}};
    put_field(out, "content", m.content);
    put_field(out, "pattern", m.pattern);
    put_field(out, "command", m.command);
    put_field(out, "timeout", m.timeout);
    return out;
}

json::Object to_json(const ResultMessage& m) {
    json::Object out{{"type", m.type}};
    put_field(out, "id", m.id);
    out.set("status", m.status);
    if (m.data) put_field(out, "data", *m.data);
    put_field(out, "error", m.error);
    return out;
}

Result<std::string> encode(const RegisterMessage& m) {
    return json::write_as_is(to_json(m));
}

Result<std::string> encode(const ExecMessage& m) {
    return json::write_as_is(to_json(m));
}

Result<std::string> encode(const ResultMessage& m) {
    return json::write_as_is(to_json(m));
}

Result<std::string> encode(const json::Value& v) {
    return json::write_as_is(v);
}

Result<json::Value> decode(std::string_view raw) {
    return json::parse(raw);
}

std::string generate_request_id() {
    // The first 12 hex digits of a version-4 UUID are all random bits, so six
    // random bytes give exactly the same distribution.
    unsigned char bytes[6];
    random_bytes(bytes, sizeof bytes);
    return "req_" + to_hex(bytes, sizeof bytes);
}

void wipe(std::string& secret) {
    // The whole capacity: a shorter value may have been assigned over a longer one.
    secret.resize(secret.capacity());
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

Key derive_key(std::string_view token, std::string_view salt) {
    Key key{};
    if (PKCS5_PBKDF2_HMAC(token.data(), static_cast<int>(token.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          PBKDF2_ITERATIONS, EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1) {
        fatal("key derivation failed");
    }
    return key;
}

json::Object make_challenge() {
    unsigned char nonce[CHALLENGE_NONCE_BYTES];
    random_bytes(nonce, sizeof nonce);
    const auto ts = static_cast<long long>(std::floor(now_seconds()));
    return json::Object{
        {"type", "challenge"}, {"nonce", base64_encode(nonce, sizeof nonce)}, {"ts", std::to_string(ts)}};
}

Result<std::string> solve_challenge(std::string_view token, const json::Object& challenge) {
    const json::Value* nonce = challenge.find("nonce");
    if (nonce == nullptr) return make_error(ErrorKind::invalid_value, "challenge is missing \"nonce\"");
    const json::Value* ts = challenge.find("ts");
    if (ts == nullptr) return make_error(ErrorKind::invalid_value, "challenge is missing \"ts\"");
    auto nonce_text = text_form(*nonce);
    if (!nonce_text) return nonce_text.error();
    auto ts_text = text_form(*ts);
    if (!ts_text) return ts_text.error();
    const std::string message = *nonce_text + ":" + *ts_text;

    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_size = 0;
    if (HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_size) == nullptr) {
        return make_error(ErrorKind::general, "HMAC-SHA256 failed");
    }
    return to_hex(mac, mac_size);
}

Result<bool> verify_challenge(std::string_view token, const json::Object& challenge, const json::Value& response,
                              double max_age) {
    return verify_challenge_at(token, challenge, response, max_age, now_seconds());
}

Result<bool> verify_challenge_at(std::string_view token, const json::Object& challenge, const json::Value& response,
                                 double max_age, double now) {
    const std::optional<double> ts = challenge_seconds(challenge.find("ts"));
    if (!ts) return false;
    if (std::fabs(now - *ts) > max_age) return false;

    auto expected = solve_challenge(token, challenge);
    if (!expected) return expected.error();
    if (!response.is_string()) return make_error(ErrorKind::invalid_argument, "challenge response is not text");
    const std::string& answer = response.as_string();
    for (const char c : answer) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return make_error(ErrorKind::invalid_value, "challenge response holds non-ASCII characters");
    }
    // Only the length may show in the timing; every digit is compared.
    if (answer.size() != expected->size()) return false;
    return CRYPTO_memcmp(answer.data(), expected->data(), answer.size()) == 0;
}

Result<std::string> encrypt_workspace(std::string_view token, std::string_view workspace) {
    if (!text::is_valid_utf8(workspace))
        return make_error(ErrorKind::invalid_value, "workspace path is not valid Unicode text");
    if (workspace.size() > static_cast<std::size_t>(INT_MAX - 64))
        return make_error(ErrorKind::invalid_value, "workspace path is too long");

    const ScopedKey key(token);
    std::string blob(GCM_NONCE_BYTES + workspace.size() + GCM_TAG_BYTES, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
    unsigned char* cipher = nonce + GCM_NONCE_BYTES;
    unsigned char* tag = cipher + workspace.size();
    random_bytes(nonce, GCM_NONCE_BYTES);

    const CipherContext ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final_written = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher, &written, reinterpret_cast<const unsigned char*>(workspace.data()),
                          static_cast<int>(workspace.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + written, &final_written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(GCM_TAG_BYTES), tag) != 1) {
        return make_error(ErrorKind::general, "AES-256-GCM encryption failed");
    }
    return base64_encode(nonce, blob.size());
}

Result<std::string> decrypt_workspace(std::string_view token, std::string_view encrypted) {
    auto blob = base64_decode(encrypted);
    if (!blob) return blob.error();
    if (blob->size() < GCM_NONCE_BYTES + GCM_TAG_BYTES) {
        return make_error(ErrorKind::invalid_value,
                          "encrypted workspace is too short: " + std::to_string(blob->size()) + " bytes, at least " +
                              std::to_string(GCM_NONCE_BYTES + GCM_TAG_BYTES) + " needed");
    }
    if (blob->size() > static_cast<std::size_t>(INT_MAX - 64))
        return make_error(ErrorKind::invalid_value, "encrypted workspace is too long");

    auto* nonce = reinterpret_cast<unsigned char*>(blob->data());
    unsigned char* cipher = nonce + GCM_NONCE_BYTES;
    const std::size_t cipher_size = blob->size() - GCM_NONCE_BYTES - GCM_TAG_BYTES;
    unsigned char* tag = cipher + cipher_size;

    const ScopedKey key(token);
    std::string plain(cipher_size, '\0');
    const CipherContext ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final_written = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.key.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written, cipher,
                          static_cast<int>(cipher_size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(GCM_TAG_BYTES), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &final_written) != 1) {
        return make_error(ErrorKind::invalid_value, "cannot decrypt the workspace: wrong token or altered data");
    }
    if (!text::is_valid_utf8(plain)) return make_error(ErrorKind::decode, "the decrypted workspace is not valid UTF-8");
    return plain;
}

Result<std::string> make_hello(std::string_view token, const json::Object& challenge, std::string_view workspace,
                               std::string_view hostname, const json::Array& mcp_servers) {
    auto auth = solve_challenge(token, challenge);
    if (!auth) return auth.error();
    auto workspace_enc = encrypt_workspace(token, workspace);
    if (!workspace_enc) return workspace_enc.error();
    const json::Object hello{
        {"type", "hello"},      {"auth", std::move(*auth)}, {"workspace_enc", std::move(*workspace_enc)},
        {"hostname", hostname}, {"challenge", challenge},   {"mcp_servers", mcp_servers}};
    return json::write_ascii(hello);
}

std::string pong_text() {
    return R"({"type": "pong"})";
}

}  // namespace local_agent::protocol
