#pragma once
// The ESP transform (RFC 4303, tunnel mode) of the ESP-over-UDP tunnel: one
// outbound ("c2s") and one inbound ("s2c") direction per tunnel, keyed from
// the gateway's configuration, turning whole inner IPv4/IPv6 packets into
// ESP packets and back, in place in the caller's buffer.
//
// Keys are checked for their exact length and expanded once; each direction
// keeps a few keyed "lanes" (cipher context and HMAC) so that concurrent
// calls never share one, and a packet allocates nothing. Sequence numbers are
// handed out atomically; the number after 2^32 - 1 is never used: the
// association then refuses to send. Every authenticated association (HMAC or
// GCM) checks the inbound anti-replay window; null encryption together with
// null integrity is refused.
//
// Wire format: SPI (4) | sequence (4) | IV (0, 8 or 16) | ciphertext | ICV,
// the ciphertext holding the inner packet, padding 1, 2, 3..., the pad
// length and the next header (4 IPv4, 41 IPv6). CBC IVs come from RAND_bytes;
// the GCM explicit IV is the packet's sequence number, unique per key.
//
// A sender that seals on several threads but sends in one order sets
// numbers aside in that order (kov_ipsec_esp_reserve) and seals each packet
// with its own one (kov_ipsec_esp_encap_reserved). A reservation names the
// keying it was taken under: keying the direction again, whatever the keys,
// makes earlier reservations void, as the counter starts again with the key.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <openssl/evp.h>

#include "kov_esp_mac.h"
#include "kov_esp_numbers.h"
#include "kov_ipsec_algos.h"
#include "kov_ipsec_replay.h"

inline constexpr int KOV_ESP_LANES = 4;

enum : uint16_t {
    KOV_ESP_FLAG_AEAD = 1,
};

inline constexpr size_t KOV_ESP_IV_POOL = 4096;


// One keyed working set of a direction; a packet holds one lane's lock.
struct kov_esp_lane {
    std::mutex lock;
    EVP_CIPHER_CTX* cipher = nullptr;  // null for "null" encryption
    kov_esp_mac mac;
    // CBC IVs: RAND_bytes output taken in 4 KB refills (one call per 256
    // packets instead of one per packet), each byte used once.
    unsigned char iv_pool[KOV_ESP_IV_POOL];
    size_t iv_used = KOV_ESP_IV_POOL;
};

// One direction's transform.
struct kov_esp_encap {
    uint16_t algo_id = KOV_ENC_NONE;
    uint16_t flags = 0;
    // Last sequence number sent (outbound only): the first packet carries 1.
    std::atomic<uint32_t> seq{0};
    // Which keying of the cipher this is: a number no other keying in the
    // process had; 0 while not keyed.
    std::atomic<uint64_t> keying{0};
    uint16_t auth_algo_id = KOV_AUTH_NONE;
    uint32_t digest_length = 0;
    uint32_t auth_length = 0;  // 0: no HMAC (null integrity, or AEAD)
    uint32_t icv_length = 0;   // HMAC ICV
    uint32_t aead_icv_length = 0;
    unsigned char salt[KOV_ESP_GCM_SALT] = {};
    // First half of the GCM explicit IV, drawn at random when the key is set;
    // the second half is the sequence number. Sequence numbers start again at
    // 1 whenever the same key is set again (a reconnect with a kept
    // configuration), and the random half keeps those nonces apart.
    unsigned char iv_prefix[4] = {};
    const kov_esp_cipher_desc* cipher = nullptr;
    bool cipher_keyed = false;
    bool auth_keyed = false;
    std::atomic<unsigned> next_lane{0};
    kov_esp_lane lanes[KOV_ESP_LANES];

    kov_esp_encap() = default;
    ~kov_esp_encap();
    kov_esp_encap(const kov_esp_encap&) = delete;
    kov_esp_encap& operator=(const kov_esp_encap&) = delete;
};

// The per-tunnel ESP state.
struct kov_ipsec_sa {
    uint32_t out_spi = 0;  // network byte order, written as held
    uint32_t in_spi = 0;   // network byte order
    std::mutex replay_lock;
    kov_replay_window replay;
    kov_esp_encap in;   // decrypts and verifies "s2c"
    kov_esp_encap out;  // encrypts and signs "c2s"
    std::atomic<uint32_t> auth_failure_count{0};
    std::atomic<uint32_t> format_failure_count{0};
};

// Clears sa (freeing its keyed contexts) and sets the SPIs (network byte
// order) and the replay window (KOV_REPLAY_WINDOW; 0 switches it off).
void kov_ipsec_sa_init(kov_ipsec_sa* sa, uint32_t out_spi, uint32_t in_spi, uint32_t window);

// Frees the keyed contexts of a direction and wipes its key material.
void kov_esp_encap_free(kov_esp_encap* ctx);

// Keys the cipher of a direction: key holds the cipher key, for GCM followed
// by the 4-byte salt (RFC 4106 KEYMAT), and must be exactly that long.
// encrypt: 1 outbound, 0 inbound. 0, or -1 (logged).
int kov_esp_encap_set_cipher_key(kov_esp_encap* ctx, uint16_t id, const void* key, size_t key_length, int encrypt);

// Keys the integrity algorithm; the key is exactly the digest length (none
// for "null"). Set after the cipher: null integrity with null encryption is
// refused, and for GCM the integrity algorithm is not used. 0, or -1.
int kov_esp_encap_set_auth_key(kov_esp_encap* ctx, uint16_t id, const void* key, size_t key_length);

// HMAC-96 of data with the direction's key into out (12 bytes). 0, or -1.
int kov_ipsec_esp_hmac_digest(kov_esp_encap* ctx, const void* data, size_t length, unsigned char* out);

// 8 + IV length: the room in front of the inner packet.
uint16_t kov_esp_encap_header_length(const kov_esp_encap* ctx);

// The most trailer a packet needs: block size + 1 + ICV length (the padding
// is at most block - 1 bytes, plus pad length and next header).
uint16_t kov_esp_encap_max_trailer(const kov_esp_encap* ctx);

// Builds one ESP packet at out, of which out_size bytes are usable, from the
// inner packet at in (in_length bytes). in may be out + header length (built
// in place) or lie elsewhere (copied there). *out_length is the ESP length.
// 0, or -1 when the direction is not keyed, the room does not suffice or the
// sequence numbers are used up.
int kov_ipsec_esp_encap(kov_ipsec_sa* sa, unsigned char* out, size_t out_size, uint32_t* out_length,
                        const unsigned char* in, uint32_t in_length, int is_ipv6);

// Sets count outbound sequence numbers aside, following every number used
// before, into *numbers. 0, or -1 (nothing set aside) when the direction is
// not keyed, count is 0 or fewer than count numbers are left.
int kov_ipsec_esp_reserve(kov_ipsec_sa* sa, uint32_t count, kov_esp_numbers* numbers);

// kov_ipsec_esp_encap with the sequence number numbers->first + index
// instead of the next one of the counter. -1 as well when the reservation
// belongs to another keying or index is not below numbers->count.
int kov_ipsec_esp_encap_reserved(kov_ipsec_sa* sa, const kov_esp_numbers* numbers, uint32_t index,
                                 unsigned char* out, size_t out_size, uint32_t* out_length, const unsigned char* in,
                                 uint32_t in_length, int is_ipv6);

// Checks, verifies and decrypts the ESP packet in place. On success *inner
// points at the inner packet inside packet, *inner_length is its length and
// *is_ipv6 is 1 for IPv6; 0. Any failure drops the packet: -1.
int kov_ipsec_esp_decap(kov_ipsec_sa* sa, unsigned char* packet, uint32_t length, unsigned char** inner,
                        uint16_t* inner_length, int* is_ipv6);

// IPv4 header checksum over IHL x 4 bytes of header (its checksum field
// taken as zero), ready to be stored in the field as is; -1 when the header
// length does not fit in buffer_length bytes or is below 20.
int kov_in_ip_checksum(const void* header, size_t buffer_length);
