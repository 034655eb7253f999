/*
 * Seals IP packets into ESP and opens them again, in tunnel mode, with CBC, GCM or null
 * encryption. Each direction of an SA must be given its cipher key first and its integrity key
 * second; until both calls succeed, packets are refused. Each direction holds several lanes, each
 * with its own cipher context, MAC and IV pool, so that threads can work in parallel, while the
 * sequence counter is shared atomically. Outbound packets get a number, padding, encryption and
 * ICV in that order; inbound ones pass the replay check, authentication, decryption and inner
 * checks before the replay window moves.
 */
#include "kov_ipsec_esp.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "kov_log.h"

namespace {

// Writes v with the most significant byte first, as ESP carries it: 0x01020304 becomes 01 02 03
// 04.
void put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t get32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// Holds one free lane of a direction (waits for one when all are busy).
class lane_guard {
public:
    explicit lane_guard(kov_esp_encap* ctx) {
        // A rotating start spreads threads over the lanes. The counter only picks a starting
        // point, so relaxed order is enough and wrapping does no harm.
        unsigned start = ctx->next_lane.fetch_add(1, std::memory_order_relaxed);
        for (int i = 0; i < KOV_ESP_LANES; ++i) {
            kov_esp_lane* candidate = &ctx->lanes[(start + i) % KOV_ESP_LANES];
            if (candidate->lock.try_lock()) {
                lane_ = candidate;
                return;
            }
        }
        // Every lane was busy, so this blocks on the starting lane; the rotation keeps the waiters
        // from all queueing on the same one.
        lane_ = &ctx->lanes[start % KOV_ESP_LANES];
        lane_->lock.lock();
    }
    ~lane_guard() { lane_->lock.unlock(); }
    lane_guard(const lane_guard&) = delete;
    lane_guard& operator=(const lane_guard&) = delete;
    kov_esp_lane* operator->() const { return lane_; }
    kov_esp_lane* get() const { return lane_; }

private:
    kov_esp_lane* lane_;
};

// Both flags are needed even for GCM, which uses no integrity key: kov_esp_encap_set_auth_key
// still has to be called to set auth_keyed.
bool keyed(const kov_esp_encap* ctx) { return ctx->cipher && ctx->cipher_keyed && ctx->auth_keyed; }

bool is_aead(const kov_esp_encap* ctx) { return (ctx->flags & KOV_ESP_FLAG_AEAD) != 0; }

// The ICV bytes on the wire: 8, 12 or 16 for GCM, 12 for HMAC, and 0 for a cipher with null
// authentication.
uint32_t icv_of(const kov_esp_encap* ctx) {
    if (is_aead(ctx))
        return ctx->aead_icv_length;
    return ctx->auth_length ? ctx->icv_length : 0;
}

bool authenticated(const kov_esp_encap* ctx) { return is_aead(ctx) || ctx->auth_length != 0; }

// Takes count numbers after the last one used: the first of them, or 0
// when fewer are left.
uint32_t take_seqs(kov_esp_encap* ctx, uint32_t count) {
    uint32_t current = ctx->seq.load(std::memory_order_relaxed);
    do {
        // Refuses instead of wrapping, since a repeated number would repeat a GCM nonce under the
        // same key. With current at 0xfffffffe one number is left, 0xffffffff; after that the
        // result stays 0 until the context is keyed again.
        if (count == 0 || UINT32_MAX - current < count)
            return 0;
    } while (!ctx->seq.compare_exchange_weak(current, current + count, std::memory_order_relaxed));
    return current + 1;
}

// Every keying of a cipher in the process gets its own number.
uint64_t new_keying() {
    // Numbers start at 1, so the 0 that kov_esp_encap_free stores belongs to no keying.
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Padding that brings payload, padding and the two trailer bytes to the required boundary. For 20
// bytes in AES-CBC, 22 % 16 is 6, so the pad is 10 and the text is 32 bytes.
uint32_t pad_length(const kov_esp_encap* ctx, uint32_t in_length) {
    if (is_aead(ctx))
        return (16 - (in_length + 2 + 8) % 16) % 16;
    uint32_t block = ctx->cipher->block_size;
    return (block - (in_length + 2) % block) % block;
}

// The 12-byte GCM nonce: salt, then the explicit IV.
void gcm_nonce(const kov_esp_encap* ctx, const unsigned char* iv, unsigned char nonce[12]) {
    memcpy(nonce, ctx->salt, KOV_ESP_GCM_SALT);
    memcpy(nonce + KOV_ESP_GCM_SALT, iv, 8);
}

// Encrypts e bytes in place and puts the tag right behind them. The key is already in the context,
// so only the nonce is set per packet. The first 8 bytes, SPI and sequence number, are fed in
// without an output buffer: they are authenticated but stay readable.
bool seal_gcm(kov_esp_encap* ctx, EVP_CIPHER_CTX* c, unsigned char* packet, uint32_t e) {
    unsigned char nonce[12];
    gcm_nonce(ctx, packet + 8, nonce);
    unsigned char* text = packet + 16;
    int n = 0;
    return EVP_CipherInit_ex2(c, nullptr, nullptr, nonce, 1, nullptr) == 1 &&
           EVP_CipherUpdate(c, nullptr, &n, packet, 8) == 1 && EVP_CipherUpdate(c, text, &n, text, static_cast<int>(e)) == 1 &&
           static_cast<uint32_t>(n) == e && EVP_CipherFinal_ex(c, text + e, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(ctx->aead_icv_length), text + e) == 1;
}

// Fresh random IV bytes from the lane's pool.
bool take_iv(kov_esp_lane* lane, unsigned char* out, size_t length) {
    // A remainder too short for one IV is dropped, so pool bytes are not handed out twice. iv_used
    // changes only after a successful refill, so a failed one is attempted again by the next
    // packet. The caller must hold the lane.
    if (lane->iv_used + length > KOV_ESP_IV_POOL) {
        if (RAND_bytes(lane->iv_pool, static_cast<int>(KOV_ESP_IV_POOL)) != 1)
            return false;
        lane->iv_used = 0;
    }
    memcpy(out, lane->iv_pool + lane->iv_used, length);
    lane->iv_used += length;
    return true;
}

// The IV is written into the packet first and the cipher is started from there. e must be a whole
// number of blocks, which pad_length ensures; with OpenSSL's padding off, the update then outputs
// everything and no final call is needed.
bool seal_cbc(kov_esp_encap* ctx, kov_esp_lane* lane, unsigned char* packet, uint32_t e) {
    uint32_t iv_length = ctx->cipher->iv_length;
    EVP_CIPHER_CTX* c = lane->cipher;
    if (!c)
        return true;  // null encryption: the bytes stay as they are
    unsigned char* text = packet + 8 + iv_length;
    int n = 0;
    return take_iv(lane, packet + 8, iv_length) &&
           EVP_CipherInit_ex2(c, nullptr, nullptr, packet + 8, 1, nullptr) == 1 &&
           EVP_CipherUpdate(c, text, &n, text, static_cast<int>(e)) == 1 && static_cast<uint32_t>(n) == e;
}

// Opens a GCM payload in place: 0 when it is authentic, otherwise the code
// the decapsulation logs: -8 when the nonce cannot be set, -24 when the tag
// cannot be set, -9 when the payload fails authentication.
int open_gcm(kov_esp_encap* ctx, EVP_CIPHER_CTX* c, unsigned char* packet, uint32_t c_length, unsigned char* tag) {
    unsigned char nonce[12];
    gcm_nonce(ctx, packet + 8, nonce);
    unsigned char* text = packet + 16;
    int n = 0;
    if (EVP_CipherInit_ex2(c, nullptr, nullptr, nonce, 0, nullptr) != 1)
        return -8;
    // The tag has to be set before EVP_CipherFinal_ex, which does the comparison. By then the
    // update has already written plain text into the packet, so the caller must wipe it on any
    // failure.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(ctx->aead_icv_length), tag) != 1)
        return -24;
    if (EVP_CipherUpdate(c, nullptr, &n, packet, 8) != 1 ||
        EVP_CipherUpdate(c, text, &n, text, static_cast<int>(c_length)) != 1 || EVP_CipherFinal_ex(c, text + n, &n) != 1)
        return -9;
    return 0;
}

// Decrypts in place using the IV found in the packet. It proves nothing about authenticity; the
// caller compares the HMAC first when there is one.
bool open_cbc(kov_esp_encap* ctx, EVP_CIPHER_CTX* c, unsigned char* packet, uint32_t c_length) {
    if (!c)
        return true;
    uint32_t iv_length = ctx->cipher->iv_length;
    unsigned char* text = packet + 8 + iv_length;
    int n = 0;
    return EVP_CipherInit_ex2(c, nullptr, nullptr, packet + 8, 0, nullptr) == 1 &&
           EVP_CipherUpdate(c, text, &n, text, static_cast<int>(c_length)) == 1 && static_cast<uint32_t>(n) == c_length;
}

void format_failure(kov_ipsec_sa* sa) { sa->format_failure_count.fetch_add(1, std::memory_order_relaxed); }

void auth_failure(kov_ipsec_sa* sa) { sa->auth_failure_count.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

kov_esp_encap::~kov_esp_encap() { kov_esp_encap_free(this); }

void kov_esp_encap_free(kov_esp_encap* ctx) {
    if (!ctx)
        return;
    for (kov_esp_lane& lane : ctx->lanes) {
        // Waits for a packet still using this lane before its context is freed.
        std::lock_guard lock(lane.lock);
        EVP_CIPHER_CTX_free(lane.cipher);  // wipes the key schedule
        lane.cipher = nullptr;
        kov_esp_mac_free(&lane.mac);
        OPENSSL_cleanse(lane.iv_pool, sizeof lane.iv_pool);
        // Marks the wiped pool as used up, so the next take_iv refills it instead of handing out
        // zeros.
        lane.iv_used = KOV_ESP_IV_POOL;
    }
    ctx->algo_id = KOV_ENC_NONE;
    ctx->flags = 0;
    ctx->seq.store(0);
    ctx->keying.store(0);
    ctx->auth_algo_id = KOV_AUTH_NONE;
    ctx->digest_length = ctx->auth_length = ctx->icv_length = ctx->aead_icv_length = 0;
    OPENSSL_cleanse(ctx->salt, sizeof ctx->salt);
    OPENSSL_cleanse(ctx->iv_prefix, sizeof ctx->iv_prefix);
    ctx->cipher = nullptr;
    ctx->cipher_keyed = ctx->auth_keyed = false;
}

// Leaves both directions without keys, so the SA carries no traffic until each has its cipher and
// integrity key. A window of 0 switches replay checking off in kov_ipsec_esp_decap.
void kov_ipsec_sa_init(kov_ipsec_sa* sa, uint32_t out_spi, uint32_t in_spi, uint32_t window) {
    kov_esp_encap_free(&sa->in);
    kov_esp_encap_free(&sa->out);
    {
        std::lock_guard lock(sa->replay_lock);
        sa->replay = kov_replay_window{};
        sa->replay.window = window;
    }
    sa->out_spi = out_spi;
    sa->in_spi = in_spi;
    sa->auth_failure_count = 0;
    sa->format_failure_count = 0;
}

// Drops all earlier state first, including the integrity key, so kov_esp_encap_set_auth_key must
// follow each call. A wrong key length or a later failure therefore leaves the context empty, not
// on its old key. The lanes' cipher pointers are set without their locks, so keying must not
// overlap with packets on the same context.
int kov_esp_encap_set_cipher_key(kov_esp_encap* ctx, uint16_t id, const void* key, size_t key_length, int encrypt) {
    const kov_esp_cipher_desc* desc = kov_esp_cipher_of(id);
    if (!ctx || !desc) {
        KOV_ERROR("unknown encryption algorithm %u\n", id);
        return -1;
    }
    kov_esp_encap_free(ctx);
    // For GCM the salt follows the key in one buffer: AES-128-GCM takes 16 + 4 = 20 bytes. Null
    // encryption wants 0 bytes, and key may then be null.
    size_t wanted = desc->key_length + desc->salt_length;
    if (key_length != wanted || (!key && wanted)) {
        KOV_ERROR("encryption key of %zu bytes, algorithm %u needs %zu\n", key_length, id, wanted);
        return -1;
    }
    ctx->algo_id = id;
    ctx->cipher = desc;
    if (desc->aead) {
        ctx->flags |= KOV_ESP_FLAG_AEAD;
        ctx->aead_icv_length = desc->icv_length;
        memcpy(ctx->salt, static_cast<const unsigned char*>(key) + desc->key_length, KOV_ESP_GCM_SALT);
        // A new random prefix for each keying makes a repeated IV unlikely if the same key is set
        // again and the sequence numbers restart at 1.
        if (RAND_bytes(ctx->iv_prefix, sizeof ctx->iv_prefix) != 1) {
            KOV_ERROR("no random bytes for the GCM IV\n");
            kov_esp_encap_free(ctx);
            return -1;
        }
    }
    if (desc->evp_name) {
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, desc->evp_name, nullptr);
        bool ok = cipher != nullptr;
        for (kov_esp_lane& lane : ctx->lanes) {
            if (!ok)
                break;
            lane.cipher = EVP_CIPHER_CTX_new();
            ok = lane.cipher && EVP_CipherInit_ex2(lane.cipher, cipher, static_cast<const unsigned char*>(key), nullptr,
                                                   encrypt ? 1 : 0, nullptr) == 1 &&
                 EVP_CIPHER_CTX_set_padding(lane.cipher, 0) == 1;
        }
        // Each initialised context keeps its own reference to the cipher, so the fetched one can
        // be released here.
        EVP_CIPHER_free(cipher);
        if (!ok) {
            KOV_ERROR(desc->aead ? "aead_setkey() failed\n" : "cipher set-key failed for algorithm %u\n", id);
            kov_esp_encap_free(ctx);
            return -1;
        }
    }
    // The new number invalidates reservations made under the previous key; seq_for compares it.
    ctx->keying.store(new_keying());
    ctx->cipher_keyed = true;
    return 0;
}

int kov_esp_encap_set_auth_key(kov_esp_encap* ctx, uint16_t id, const void* key, size_t key_length) {
    const kov_esp_auth_desc* desc = kov_esp_auth_of(id);
    if (!ctx || !desc || !ctx->cipher_keyed) {
        KOV_ERROR("integrity algorithm %u cannot be keyed\n", id);
        return -1;
    }
    // This pair would give packets neither secrecy nor integrity.
    if (id == KOV_AUTH_NULL && ctx->algo_id == KOV_ENC_NULL) {
        KOV_ERROR("null encryption with null authentication is refused\n");
        return -1;
    }
    for (kov_esp_lane& lane : ctx->lanes) {
        std::lock_guard lock(lane.lock);
        kov_esp_mac_free(&lane.mac);
    }
    ctx->auth_algo_id = id;
    // Cleared before the key is checked, so a refused key leaves the context unusable instead of
    // running without authentication.
    ctx->auth_keyed = false;
    ctx->digest_length = ctx->auth_length = ctx->icv_length = 0;
    if (is_aead(ctx)) {
        // GCM authenticates by itself; an integrity algorithm next to it is
        // not used.
        ctx->auth_keyed = true;
        return 0;
    }
    if (key_length != desc->digest_length || (!key && key_length)) {
        KOV_ERROR("authentication key of %zu bytes, algorithm %u needs %u\n", key_length, id, desc->digest_length);
        return -1;
    }
    if (desc->digest_name) {
        for (kov_esp_lane& lane : ctx->lanes) {
            if (kov_esp_mac_init(&lane.mac, desc->digest_name, key, key_length) < 0) {
                KOV_ERROR("kov_hmac_init() failed\n");
                // The macs keyed so far are emptied too, so that no lane is left keyed while
                // others are not.
                for (kov_esp_lane& l : ctx->lanes)
                    kov_esp_mac_free(&l.mac);
                return -1;
            }
        }
        // With null authentication this block is skipped and auth_length stays 0, which later code
        // reads as "no ICV".
        ctx->digest_length = ctx->auth_length = desc->digest_length;
        ctx->icv_length = KOV_ESP_HMAC_ICV;
    }
    ctx->auth_keyed = true;
    return 0;
}

// Writes the first 12 bytes of the HMAC to out. Contexts using GCM or null authentication are
// refused, since their auth_length is 0.
int kov_ipsec_esp_hmac_digest(kov_esp_encap* ctx, const void* data, size_t length, unsigned char* out) {
    if (!ctx || !ctx->auth_length)
        return -1;
    lane_guard lane(ctx);
    if (kov_esp_mac_compute(&lane->mac, data, length, out, KOV_ESP_HMAC_ICV) < 0) {
        KOV_ERROR("kov_hmac_final() failed\n");
        return -1;
    }
    return 0;
}

uint16_t kov_esp_encap_header_length(const kov_esp_encap* ctx) {
    // SPI and sequence number take 8 bytes, then comes the IV: 24 in all for AES-CBC, 16 for 3DES
    // and GCM, 8 for null encryption.
    return static_cast<uint16_t>(8 + (ctx && ctx->cipher ? ctx->cipher->iv_length : 0));
}

uint16_t kov_esp_encap_max_trailer(const kov_esp_encap* ctx) {
    if (!ctx || !ctx->cipher)
        return 0;
    // At most block_size - 1 padding bytes plus the two trailer bytes make block_size + 1. AES-CBC
    // with an HMAC needs up to 16 + 1 + 12 = 29 bytes.
    return static_cast<uint16_t>(ctx->cipher->block_size + 1 + icv_of(ctx));
}

namespace {

// The sequence number a packet is sealed with: the reserved one, or the
// counter's next one (numbers null); 0 when there is none.
uint32_t seq_for(kov_esp_encap* ctx, const kov_esp_numbers* numbers, uint32_t index) {
    if (!numbers) {
        const uint32_t seq = take_seqs(ctx, 1);
        if (seq == 0)
            KOV_ERROR("ipsec encap: sequence numbers used up, the SA has ended\n");
        return seq;
    }
    // A number reserved under an earlier key has no meaning for the current counter, so it is
    // refused. Each index must be used for one packet only: sealing two packets with the same one
    // would repeat the GCM nonce.
    if (numbers->keying != ctx->keying.load(std::memory_order_relaxed) || index >= numbers->count) {
        KOV_DEBUG("ipsec encap: sequence number %u of a reservation of %u is not for this keying\n", index,
                  numbers->count);
        return 0;
    }
    return numbers->first + index;
}

int encap(kov_ipsec_sa* sa, const kov_esp_numbers* numbers, uint32_t index, unsigned char* out, size_t out_size,
          uint32_t* out_length, const unsigned char* in, uint32_t in_length, int is_ipv6) {
    if (!sa || !out || !out_length || (!in && in_length))
        return -1;
    kov_esp_encap* ctx = &sa->out;
    if (!keyed(ctx)) {
        KOV_ERROR("ipsec encap: the outbound SA is not keyed\n");
        return -1;
    }
    const uint32_t header = kov_esp_encap_header_length(ctx);
    const uint32_t pad = pad_length(ctx, in_length);
    // 64-bit sums keep a huge in_length from wrapping past the size check. A 100-byte packet with
    // AES-CBC and HMAC gets 10 bytes of padding, so e is 112 and the total 24 + 112 + 12 = 148.
    const uint64_t e = static_cast<uint64_t>(in_length) + pad + 2;
    const uint32_t icv = icv_of(ctx);
    const uint64_t total = header + e + icv;
    if (total > out_size || total > 0xffff) {
        KOV_ERROR("ipsec encap: packet of %u bytes needs %llu bytes, room %zu\n", in_length,
                  static_cast<unsigned long long>(total), out_size);
        return -1;
    }
    // Taken only after the size check, so a packet that does not fit costs no number. A failure
    // further down does use the number up, leaving a gap.
    const uint32_t seq = seq_for(ctx, numbers, index);
    if (seq == 0)
        return -1;
    unsigned char* text = out + header;
    // A caller that already placed the packet at out + header saves the copy. The move comes
    // before the header is written because in may overlap out.
    if (in != text)
        memmove(text, in, in_length);
    // The SPI is copied as it lies in memory, without put32, so out_spi must already be in wire
    // order.
    memcpy(out, &sa->out_spi, 4);
    put32(out + 4, seq);
    // Padding bytes count up from 1, then follow the pad length and the inner protocol. An IPv4
    // packet with a pad of 2 ends in 01 02 02 04.
    for (uint32_t i = 0; i < pad; ++i)
        text[in_length + i] = static_cast<unsigned char>(i + 1);
    text[in_length + pad] = static_cast<unsigned char>(pad);
    text[in_length + pad + 1] = is_ipv6 ? 41 : 4;

    lane_guard lane(ctx);
    bool ok;
    if (is_aead(ctx)) {
        // Explicit IV: the keying's random half, then the sequence number.
        memcpy(out + 8, ctx->iv_prefix, sizeof ctx->iv_prefix);
        put32(out + 12, seq);
        ok = seal_gcm(ctx, lane->cipher, out, static_cast<uint32_t>(e));
    } else {
        ok = seal_cbc(ctx, lane.get(), out, static_cast<uint32_t>(e));
        // The HMAC is computed after encryption and covers SPI, sequence number, IV and cipher
        // text, so the receiver can check it before decrypting.
        if (ok && ctx->auth_length)
            ok = kov_esp_mac_compute(&lane->mac, out, header + e, out + header + e, KOV_ESP_HMAC_ICV) == 0;
    }
    if (!ok) {
        KOV_ERROR("ipsec encap: encryption failed\n");
        return -1;
    }
    *out_length = static_cast<uint32_t>(total);
    return 0;
}

}  // namespace

int kov_ipsec_esp_encap(kov_ipsec_sa* sa, unsigned char* out, size_t out_size, uint32_t* out_length,
                        const unsigned char* in, uint32_t in_length, int is_ipv6) {
    return encap(sa, nullptr, 0, out, out_size, out_length, in, in_length, is_ipv6);
}

int kov_ipsec_esp_encap_reserved(kov_ipsec_sa* sa, const kov_esp_numbers* numbers, uint32_t index,
                                 unsigned char* out, size_t out_size, uint32_t* out_length, const unsigned char* in,
                                 uint32_t in_length, int is_ipv6) {
    // encap takes null numbers as a request to draw from the counter, so null must be stopped
    // here.
    if (!numbers)
        return -1;
    return encap(sa, numbers, index, out, out_size, out_length, in, in_length, is_ipv6);
}

// Takes count consecutive numbers at once, so that threads can seal packets in parallel and still
// keep the order chosen beforehand. On failure, numbers is left empty; a count of 0 fails too,
// without an error message. Numbers that are never sealed are simply skipped.
int kov_ipsec_esp_reserve(kov_ipsec_sa* sa, uint32_t count, kov_esp_numbers* numbers) {
    if (!sa || !numbers)
        return -1;
    *numbers = {};
    kov_esp_encap* ctx = &sa->out;
    if (!keyed(ctx))
        return -1;
    const uint64_t keying = ctx->keying.load(std::memory_order_relaxed);
    const uint32_t first = take_seqs(ctx, count);
    if (first == 0) {
        if (count != 0)
            KOV_ERROR("ipsec encap: sequence numbers used up, the SA has ended\n");
        return -1;
    }
    *numbers = {keying, first, count};
    return 0;
}

// Opens the packet in place: on success inner points into packet, so it lives only as long as that
// buffer. The output arguments are written only on success, but the packet bytes may have changed
// after a failure.
int kov_ipsec_esp_decap(kov_ipsec_sa* sa, unsigned char* packet, uint32_t length, unsigned char** inner,
                        uint16_t* inner_length, int* is_ipv6) {
    if (!sa || !packet || !inner || !inner_length || !is_ipv6)
        return -1;
    kov_esp_encap* ctx = &sa->in;
    if (!keyed(ctx)) {
        KOV_DEBUG("ipsec decap: the inbound SA is not keyed\n");
        return -1;
    }
    if (length < 8) {
        KOV_DEBUG("ipsec decap: packet of %u bytes is too short\n", length);
        format_failure(sa);
        return -1;
    }
    if (memcmp(packet, &sa->in_spi, 4) != 0) {
        KOV_DEBUG("ipsec decap: spi not match\n");
        return -1;
    }
    const uint32_t seq = get32(packet + 4);
    // Without authentication anyone could forge a sequence number and push the window forward, so
    // the window is then left unused.
    const bool replay_on = sa->replay.window != 0 && authenticated(ctx);
    if (replay_on) {
        std::lock_guard lock(sa->replay_lock);
        // This early check only spares the crypto work for obvious repeats. It does not move the
        // window, because the number is not authenticated yet.
        if (kov_ipsec_replay_check(&sa->replay, seq) < 0)
            return -1;
    }
    const uint32_t icv = icv_of(ctx);
    const uint32_t iv_length = ctx->cipher->iv_length;
    const uint32_t block = ctx->cipher->block_size;
    // A packet too short for header, IV and ICV yields 0 here instead of wrapping, and is refused
    // below. With AES-CBC and HMAC, 148 bytes give 148 - 8 - 16 - 12 = 112.
    const uint32_t c = length >= 8 + iv_length + icv ? length - 8 - iv_length - icv : 0;
    // GCM text is accepted at any multiple of 4 (RFC 4106 senders align to
    // 4); CBC and null need whole blocks.
    if (c == 0 || c % (is_aead(ctx) ? 4 : block) != 0) {
        KOV_DEBUG("ipsec decap: cipher length check failed, cipher_len %u, blocksize %u\n", c, block);
        format_failure(sa);
        return -1;
    }
    unsigned char* text = packet + 8 + iv_length;
    {
        lane_guard lane(ctx);
        if (ctx->auth_length) {
            unsigned char expected[KOV_ESP_HMAC_ICV];
            if (kov_esp_mac_compute(&lane->mac, packet, length - icv, expected, sizeof expected) < 0 ||
                CRYPTO_memcmp(expected, packet + length - icv, KOV_ESP_HMAC_ICV) != 0) {
                KOV_DEBUG("ipsec decap: auth_data check failed\n");
                auth_failure(sa);
                return -1;
            }
        }
        if (is_aead(ctx)) {
            int result = open_gcm(ctx, lane->cipher, packet, c, packet + length - icv);
            if (result != 0) {
                OPENSSL_cleanse(text, c);  // never leave unauthenticated plain text behind
                KOV_DEBUG("ipsec decap: decrypt failed with result %d\n", result);
                auth_failure(sa);
                return -1;
            }
        } else if (!open_cbc(ctx, lane->cipher, packet, c)) {
            KOV_DEBUG("ipsec decap: decrypt failed with result %d\n", -9);
            auth_failure(sa);
            return -1;
        }
    }
    const uint32_t next_header = text[c - 1];
    // Both reads are in bounds, because c is a nonzero multiple of at least 4. For c = 112 and a
    // pad of 10, the inner packet is 100 bytes.
    const uint32_t pad = text[c - 2];
    if (pad + 2 > c) {
        KOV_DEBUG("ipsec decap: pad length %u does not fit cipher_len %u\n", pad, c);
        format_failure(sa);
        return -1;
    }
    const uint32_t plain = c - pad - 2;
    if (next_header != 4 && next_header != 41) {
        KOV_DEBUG("ipsec decap: next_hdr %u is not IP \n", next_header);
        format_failure(sa);
        return -1;
    }
    // An IPv4 packet must state exactly the length left after the padding is removed. For IPv6
    // only the minimum header size of 40 is required.
    if (next_header == 4 && (plain < 20 || (static_cast<uint32_t>(text[2]) << 8 | text[3]) != plain)) {
        KOV_DEBUG("ipsec decap: ipv4 length check failed, length %u, cipher_len %u, padlen %u\n",
                  plain >= 4 ? (static_cast<uint32_t>(text[2]) << 8 | text[3]) : 0, c, pad);
        format_failure(sa);
        return -1;
    }
    if ((next_header == 41 && plain < 40) || plain > 0xffff) {
        KOV_DEBUG("ipsec decap: inner packet length %u check failed, next_hdr %u\n", plain, next_header);
        format_failure(sa);
        return -1;
    }
    if (replay_on) {
        // Checked again under the lock: a copy that raced this one through
        // the crypto is refused here.
        std::lock_guard lock(sa->replay_lock);
        if (kov_ipsec_replay_check(&sa->replay, seq) < 0)
            return -1;
        // The window moves only for a packet that passed every check, and under the same lock as
        // the check, so only one of two racing copies gets through.
        kov_ipsec_replay_update(&sa->replay, seq);
    }
    *inner = text;
    *inner_length = static_cast<uint16_t>(plain);
    *is_ipv6 = next_header != 4;
    return 0;
}

// Computes an IPv4 header checksum without changing the header. The result is in memory order,
// ready to be stored in the field as a uint16_t; -1 means a bad header and cannot collide with a
// checksum, which lies between 0 and 0xffff.
int kov_in_ip_checksum(const void* header, size_t buffer_length) {
    if (!header || buffer_length < 20)
        return -1;
    const unsigned char* p = static_cast<const unsigned char*>(header);
    // The low four bits count 32-bit words, so 5 means 20 bytes. The length is thus even, and p[i
    // + 1] below stays inside the header.
    size_t header_length = static_cast<size_t>(p[0] & 0x0f) * 4;
    if (header_length < 20 || header_length > buffer_length)
        return -1;
    uint32_t sum = 0;
    for (size_t i = 0; i < header_length; i += 2)
        if (i != 10)
            sum += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
    // Adds the carries back in until 16 bits remain: a sum of 0x2479c becomes 0x479c + 2 = 0x479e,
    // and its complement is 0xb861.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    uint16_t value = static_cast<uint16_t>(~sum);
    unsigned char bytes[2] = {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    uint16_t stored;
    memcpy(&stored, bytes, 2);
    return stored;
}
