// ESP packets from the network: decapsulation must drop anything malformed
// without reading or writing past the packet. The first byte picks the
// mode: hostile packets against keyed associations (they never pass the
// integrity check), or an authentic packet under null encryption with
// HMAC-SHA1 around fuzzed plain text, which reaches the trailer and length
// checks and the keep-alive inspection of what comes out.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "kov_ipsec_esp.h"
#include "kov_ipsec_keepalive.h"
#include "kov_log.h"

namespace {

struct Keyed {
    kov_ipsec_sa sa;
    explicit Keyed(const char* enc, const char* auth) {
        const kov_esp_cipher_desc* c = kov_esp_cipher_of(kov_ipsec_get_enc_algo(enc));
        const kov_esp_auth_desc* a = kov_esp_auth_of(kov_ipsec_get_auth_algo(auth));
        std::vector<uint8_t> ekey(c->key_length + c->salt_length, 0x11), akey(c->aead ? 0 : a->digest_length, 0x22);
        kov_ipsec_sa_init(&sa, htonl(0x1000), htonl(0x2000), KOV_REPLAY_WINDOW);
        kov_esp_encap_set_cipher_key(&sa.in, c->id, ekey.data(), ekey.size(), 0);
        kov_esp_encap_set_auth_key(&sa.in, a->id, akey.data(), akey.size());
        kov_esp_encap_set_cipher_key(&sa.out, c->id, ekey.data(), ekey.size(), 1);
        kov_esp_encap_set_auth_key(&sa.out, a->id, akey.data(), akey.size());
    }
};

void open_and_inspect(kov_ipsec_sa* sa, const uint8_t* bytes, size_t size) {
    // Exactly size bytes on the heap, so a stray read is caught.
    std::unique_ptr<uint8_t[]> packet(new uint8_t[size ? size : 1]);
    if (size)
        memcpy(packet.get(), bytes, size);
    unsigned char* inner = nullptr;
    uint16_t inner_length = 0;
    int is_ipv6 = 0;
    if (kov_ipsec_esp_decap(sa, packet.get(), static_cast<uint32_t>(size), &inner, &inner_length, &is_ipv6) != 0)
        return;
    int code = 0;
    uint8_t client6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (is_ipv6)
        kov_ipsec_keep_alive_interceptv6(inner, inner_length, client6, &code);
    else
        kov_ipsec_keep_alive_intercept(inner, inner_length, inet_addr("10.0.0.1"), &code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Keyed cbc("aes128", "sha1"), gcm("aes256gcm16", "null"), gcm8("aes128gcm8", "null"), des("3des", "md5"),
        plain("null", "sha1");
    kov_debug_level = 0;
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    ++data, --size;
    Keyed* hostile[] = {&cbc, &gcm, &gcm8, &des, &plain};
    if (mode < 128) {
        Keyed* k = hostile[mode % 5];
        std::vector<uint8_t> packet(data, data + size);
        if (packet.size() >= 4 && (mode & 8))  // the right SPI, to get past the first check
            memcpy(packet.data(), &k->sa.in_spi, 4);
        open_and_inspect(&k->sa, packet.data(), packet.size());
        return 0;
    }
    // Authentic: SPI, a sequence number from the input, the fuzzed text, ICV.
    if (size < 4)
        return 0;
    {
        std::lock_guard lock(plain.sa.replay_lock);  // each input on a fresh window
        plain.sa.replay = kov_replay_window{};
        plain.sa.replay.window = KOV_REPLAY_WINDOW;
    }
    std::vector<uint8_t> packet(8 + (size - 4) + KOV_ESP_HMAC_ICV);
    memcpy(packet.data(), &plain.sa.in_spi, 4);
    memcpy(packet.data() + 4, data, 4);
    memcpy(packet.data() + 8, data + 4, size - 4);
    kov_ipsec_esp_hmac_digest(&plain.sa.in, packet.data(), packet.size() - KOV_ESP_HMAC_ICV,
                              packet.data() + packet.size() - KOV_ESP_HMAC_ICV);
    open_and_inspect(&plain.sa, packet.data(), packet.size());
    return 0;
}
