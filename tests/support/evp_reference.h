// Shared by the protocol tests: hex and plain EVP helpers written apart from
// the module, so its own code is not its own judge.
#pragma once

#include <openssl/evp.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "local_agent/protocol.h"

namespace evp_reference {

// High half first, so byte 0xA3 becomes "a3". The casts to unsigned char keep bytes above 0x7f
// from turning into a negative index where char is signed.
inline std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out.push_back(DIGITS[static_cast<unsigned char>(c) >> 4]);
        out.push_back(DIGITS[static_cast<unsigned char>(c) & 0x0f]);
    }
    return out;
}

// Takes key.size() as a byte count, so Key must hold one-byte elements.
inline std::string key_hex(const local_agent::protocol::Key& key) {
    return hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// Undoes hex() pair by pair. An odd last digit is dropped, so "abc" gives the single byte 0xab,
// and std::stoi throws on a pair that does not start with a number.
inline std::string unhex(const std::string& digits) {
    std::string out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Base64 decoding and AES-256-GCM written here with plain EVP calls, so the
// module's own decryption is not its own judge.
inline std::string evp_base64_decode(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("EVP_DecodeBlock failed");
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as zero bytes: "QQ==" yields 3, and its two '=' bring that
    // down to the one real byte.
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
    out.resize(size);
    return out;
}

inline std::string evp_base64_encode(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes: 4 bytes need 4 * 2 + 1 = 9, and the resize to n = 8 drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Returns false when the tag does not verify.
inline bool evp_gcm(bool encrypt, const std::string& key, const std::string& nonce, const std::string& in,
                    std::string& out, std::string& tag) {
    // The caller must pass a 32-byte key, a 12-byte nonce and, to decrypt, a 16-byte tag: the
    // calls below read that many whatever the strings hold.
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
        // The tag has to be set before EVP_DecryptFinal_ex, which compares it. EVP_DecryptUpdate
        // has written its text by then, so out means nothing when the result is false.
        ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, iv) == 1 &&
             EVP_DecryptUpdate(ctx, o, &n, i, static_cast<int>(in.size())) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
             EVP_DecryptFinal_ex(ctx, o + n, &m) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + m));
    return ok;
}

inline const std::string CHINESE_TOKEN = "令牌-\xF0\x9F\x94\x91-tok";  // with an emoji above U+FFFF

}  // namespace evp_reference
