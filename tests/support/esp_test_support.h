#pragma once
// Keyed ESP associations and inner packets for the ESP engine's tests.
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kov_ipsec_esp.h"

namespace kovtest {

// One algorithm pair as our configuration names it.
struct EspSuite {
    const char* enc;
    const char* auth;
};

// Every algorithm pair the engine keys.
inline const EspSuite kAllEspSuites[] = {
    {"3des", "md5"},        {"3des", "sha1"},        {"aes128", "sha1"},     {"aes192", "md5"},
    {"aes256", "sha1"},     {"aes128", "null"},      {"null", "md5"},        {"null", "sha1"},
    {"aes128gcm8", "null"}, {"aes128gcm12", "null"}, {"aes128gcm16", "sha1"}, {"aes192gcm8", "null"},
    {"aes192gcm12", "null"}, {"aes192gcm16", "null"}, {"aes256gcm8", "null"}, {"aes256gcm12", "md5"},
    {"aes256gcm16", "null"},
};

inline std::vector<uint8_t> key_bytes(size_t length, uint8_t seed) {
    std::vector<uint8_t> key(length);
    for (size_t i = 0; i < length; ++i)
        key[i] = static_cast<uint8_t>(seed + i * 7);
    return key;
}

// The exact key lengths of a pair (encryption key with the GCM salt).
inline size_t enc_key_length(const char* enc) {
    const kov_esp_cipher_desc* d = kov_esp_cipher_of(kov_ipsec_get_enc_algo(enc));
    return d ? d->key_length + d->salt_length : 0;
}
inline size_t auth_key_length(const char* enc, const char* auth) {
    const kov_esp_cipher_desc* d = kov_esp_cipher_of(kov_ipsec_get_enc_algo(enc));
    const kov_esp_auth_desc* a = kov_esp_auth_of(kov_ipsec_get_auth_algo(auth));
    return d && a && !d->aead ? a->digest_length : 0;
}

// The keys of one tunnel: c2s keys the client's outbound direction, s2c its
// inbound one.
struct EspKeys {
    uint32_t c2s_spi = 0x11223344, s2c_spi = 0x55667788;
    std::vector<uint8_t> c2s_ekey, s2c_ekey, c2s_akey, s2c_akey;
    EspKeys(const EspSuite& s)
        : c2s_ekey(key_bytes(enc_key_length(s.enc), 1)), s2c_ekey(key_bytes(enc_key_length(s.enc), 2)),
          c2s_akey(key_bytes(auth_key_length(s.enc, s.auth), 3)), s2c_akey(key_bytes(auth_key_length(s.enc, s.auth), 4)) {}
};

// Keys sa as the client (mirrored: as the gateway), with the replay window
// (0: none). 0, or -1.
inline int key_sa(kov_ipsec_sa* sa, const EspSuite& s, const EspKeys& k, bool mirrored = false,
                  uint32_t replay_window = KOV_REPLAY_WINDOW) {
    uint16_t enc = kov_ipsec_get_enc_algo(s.enc), auth = kov_ipsec_get_auth_algo(s.auth);
    const auto& out_e = mirrored ? k.s2c_ekey : k.c2s_ekey;
    const auto& in_e = mirrored ? k.c2s_ekey : k.s2c_ekey;
    const auto& out_a = mirrored ? k.s2c_akey : k.c2s_akey;
    const auto& in_a = mirrored ? k.c2s_akey : k.s2c_akey;
    uint32_t out_spi = htonl(mirrored ? k.s2c_spi : k.c2s_spi), in_spi = htonl(mirrored ? k.c2s_spi : k.s2c_spi);
    kov_ipsec_sa_init(sa, out_spi, in_spi, replay_window);
    if (kov_esp_encap_set_cipher_key(&sa->out, enc, out_e.data(), out_e.size(), 1) < 0 ||
        kov_esp_encap_set_cipher_key(&sa->in, enc, in_e.data(), in_e.size(), 0) < 0 ||
        kov_esp_encap_set_auth_key(&sa->out, auth, out_a.data(), out_a.size()) < 0 ||
        kov_esp_encap_set_auth_key(&sa->in, auth, in_a.data(), in_a.size()) < 0)
        return -1;
    return 0;
}

// An IPv4 (UDP) or IPv6 (UDP) packet of length bytes with a patterned body.
inline std::vector<uint8_t> inner_packet(size_t length, bool ipv6, uint8_t seed = 0) {
    std::vector<uint8_t> p(length);
    for (size_t i = 0; i < length; ++i)
        p[i] = static_cast<uint8_t>(seed + i * 13);
    if (!ipv6) {
        const uint8_t header[20] = {0x45, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 1, 0x40, 0,
                                    64, 17, 0, 0, 10, 1, 0, 2, 10, 9, 0, 1};
        memcpy(p.data(), header, 20);
    } else {
        const size_t payload = length - 40;
        const uint8_t header[8] = {0x60, 0, 0, 0, static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload), 17, 64};
        memcpy(p.data(), header, 8);
        memset(p.data() + 8, 0, 32);
        p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
    }
    return p;
}

// Seals inner through sa into a fresh buffer sized to the room the engine
// asks for; the ESP bytes.
inline std::vector<uint8_t> seal_esp(kov_ipsec_sa* sa, const std::vector<uint8_t>& inner, bool ipv6, int* result = nullptr) {
    size_t header = kov_esp_encap_header_length(&sa->out);
    std::vector<uint8_t> buffer(header + inner.size() + kov_esp_encap_max_trailer(&sa->out));
    uint32_t length = 0;
    int r = kov_ipsec_esp_encap(sa, buffer.data(), buffer.size(), &length, inner.data(),
                                static_cast<uint32_t>(inner.size()), ipv6);
    if (result)
        *result = r;
    buffer.resize(r == 0 ? length : 0);
    return buffer;
}

// Opens esp (a copy) through sa: the inner packet, or nothing on a drop.
struct Opened {
    int result = -1;
    std::vector<uint8_t> inner;
    int is_ipv6 = -1;
};
inline Opened open_esp(kov_ipsec_sa* sa, std::vector<uint8_t> esp) {
    Opened o;
    // An exact-size heap copy: a read past the packet is an ASan failure.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[esp.size() ? esp.size() : 1]);
    if (!esp.empty())
        memcpy(copy.get(), esp.data(), esp.size());
    unsigned char* inner = nullptr;
    uint16_t inner_length = 0;
    o.result = kov_ipsec_esp_decap(sa, copy.get(), static_cast<uint32_t>(esp.size()), &inner, &inner_length, &o.is_ipv6);
    if (o.result == 0)
        o.inner.assign(inner, inner + inner_length);
    return o;
}

}  // namespace kovtest
