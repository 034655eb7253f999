#pragma once
// The bare cryptography of an ESP packet: EVP over the same byte counts as
// the ESP engine's seal or open (the cipher over the text in place and, for
// a suite with a separate MAC, the HMAC over header and text), keyed once.
// The reference the benchmarks hold the client's cost against.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kovbench {

struct RawEspCrypto {
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    EVP_MAC* mac_algo = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    bool aead;
    // digest: null for an AEAD cipher.
    RawEspCrypto(const char* evp_cipher, const char* digest, const std::vector<uint8_t>& ekey,
                 const std::vector<uint8_t>& akey, int encrypt)
        : aead(digest == nullptr) {
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, evp_cipher, nullptr);
        EVP_CipherInit_ex2(cipher, c, ekey.data(), nullptr, encrypt, nullptr);
        EVP_CIPHER_CTX_set_padding(cipher, 0);
        EVP_CIPHER_free(c);
        if (!aead) {
            mac_algo = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
            mac = EVP_MAC_CTX_new(mac_algo);
            OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                                   OSSL_PARAM_construct_end()};
            EVP_MAC_init(mac, akey.data(), akey.size(), params);
        }
    }
    ~RawEspCrypto() {
        EVP_CIPHER_CTX_free(cipher);
        EVP_MAC_CTX_free(mac);
        EVP_MAC_free(mac_algo);
    }
    // Cipher over text (length bytes, in place) and the MAC over
    // header + text, as ESP needs them.
    void run(unsigned char* packet, size_t header, size_t length, unsigned char* icv, size_t icv_length) {
        int n = 0;
        unsigned char tag[64];
        EVP_CipherInit_ex2(cipher, nullptr, nullptr, packet + 8, -1, nullptr);
        if (aead && !EVP_CIPHER_CTX_is_encrypting(cipher))  // opening needs the expected tag
            EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(icv_length), packet + header + length);
        if (aead)
            EVP_CipherUpdate(cipher, nullptr, &n, packet, 8);
        EVP_CipherUpdate(cipher, packet + header, &n, packet + header, static_cast<int>(length));
        if (aead) {
            EVP_CipherFinal_ex(cipher, tag, &n);
            if (EVP_CIPHER_CTX_is_encrypting(cipher))
                EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(icv_length), icv);
            return;
        }
        size_t out = 0;
        EVP_MAC_init(mac, nullptr, 0, nullptr);
        EVP_MAC_update(mac, packet, header + length);
        EVP_MAC_final(mac, tag, &out, sizeof tag);
        std::memcpy(icv, tag, icv_length);
    }
    RawEspCrypto(const RawEspCrypto&) = delete;
    RawEspCrypto& operator=(const RawEspCrypto&) = delete;
};

// What the bare cryptography did over its slices: packets and the CPU
// seconds of the thread that ran them.
struct CryptoTotals {
    double packets = 0, cpu_seconds = 0;
    double per_cpu_second() const { return cpu_seconds > 0 ? packets / cpu_seconds : 0; }
};

// Seals (seal) or opens 1400-byte ESP packets of AES-128-GCM (gcm) or
// AES-128-CBC with HMAC-SHA1 with bare EVP for slice, on this thread's own
// CPU clock.
inline void measure_raw_esp_crypto(bool gcm, bool seal, std::chrono::milliseconds slice, CryptoTotals& totals) {
    const std::vector<uint8_t> ekey(16, 0x5a), akey(gcm ? 0 : 20, 0xa5);
    RawEspCrypto crypto(gcm ? "AES-128-GCM" : "AES-128-CBC", gcm ? nullptr : "SHA1", ekey, akey, seal ? 1 : 0);
    constexpr size_t kHeader = 8 + 16, kText = 1408;  // SPI, number, IV; padded text
    std::vector<uint8_t> packet(kHeader + kText + 16, 0x33);  // and room for the ICV
    auto cpu_now = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    };
    const double cpu_before = cpu_now();
    const auto end = std::chrono::steady_clock::now() + slice;
    uint64_t count = 0;
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 64; ++i)
            crypto.run(packet.data(), gcm ? 16 : kHeader, kText, packet.data() + kHeader + kText, gcm ? 16 : 12);
        count += 64;
    }
    totals.cpu_seconds += cpu_now() - cpu_before;
    totals.packets += static_cast<double>(count);
}

}  // namespace kovbench
