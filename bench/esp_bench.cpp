// The ESP engine sealing and opening 64-, 576- and 1400-byte packets per
// algorithm, against the raw EVP cipher and MAC over the same bytes in the
// same run (the reference: one keyed EVP cipher context re-IVed per packet,
// and an EVP_MAC HMAC re-initialised per packet, or EVP AES-GCM).
//
// Counters:
//   ratio_vs_raw      raw time / engine time (1.0 = as fast as raw EVP)
//   allocs_per_packet heap allocations (C++ and OpenSSL) per engine packet
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "kov_ipsec_esp.h"
#include "support/raw_esp_crypto.h"

namespace {

// Shared by the OpenSSL hooks and the global operator new below. Its constant initialisation makes
// it ready before any dynamic initialiser can allocate. Relaxed order is enough, since the count
// orders no other memory.
std::atomic<long> g_allocations{0};

void* counted_malloc(size_t size, const char*, int) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return malloc(size);
}
// Counts as one allocation even when the block is resized in place.
void* counted_realloc(void* p, size_t size, const char*, int) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return realloc(p, size);
}
void counted_free(void* p, const char*, int) { free(p); }

// Installed before anything asks OpenSSL for memory.
const bool g_counting = CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) == 1;

// enc and auth are the names the engine looks up, the evp_ names are for the raw side. Both must
// describe the same algorithm or the ratio compares different work.
struct Suite {
    const char* enc;
    const char* auth;
    const char* evp_cipher;
    const char* evp_digest;  // null: AEAD
};

// A row's position is the first benchmark argument, so reordering rows changes what a case such as
// BM_EspSeal/4/1400 measures (now AES-128-GCM).
const Suite suites[] = {
    {"aes128", "sha1", "AES-128-CBC", "SHA1"}, {"aes256", "sha1", "AES-256-CBC", "SHA1"},
    {"aes128", "md5", "AES-128-CBC", "MD5"},   {"3des", "sha1", "DES-EDE3-CBC", "SHA1"},
    {"aes128gcm16", "null", "AES-128-GCM", nullptr}, {"aes256gcm16", "null", "AES-256-GCM", nullptr},
};

// Packets per side in each iteration. The clock is read around a whole batch, so its cost is
// spread over 64 packets.
constexpr int kBatch = 64;

// A repeatable pattern rather than random bytes: seed 1 gives 1, 4, 7 and so on, wrapping at 256.
std::vector<uint8_t> key(size_t length, uint8_t seed) {
    std::vector<uint8_t> k(length);
    for (size_t i = 0; i < length; ++i)
        k[i] = static_cast<uint8_t>(seed + 3 * i);
    return k;
}

// One client/gateway pair of associations for a suite.
struct Sas {
    kov_ipsec_sa client, gateway;
    std::vector<uint8_t> ekey, akey;
    explicit Sas(const Suite& s) {
        const kov_esp_cipher_desc* c = kov_esp_cipher_of(kov_ipsec_get_enc_algo(s.enc));
        const kov_esp_auth_desc* a = kov_esp_auth_of(kov_ipsec_get_auth_algo(s.auth));
        // The salt follows the cipher key in one buffer: 16 + 4 = 20 bytes for AES-128-GCM.
        ekey = key(c->key_length + c->salt_length, 1);
        // Empty for an AEAD suite, whose tag comes from the cipher itself.
        akey = key(c->aead ? 0 : a->digest_length, 2);
        for (kov_ipsec_sa* sa : {&client, &gateway}) {
            // One SPI and one set of keys serve both directions, so the gateway can open whatever
            // the client seals.
            kov_ipsec_sa_init(sa, htonl(7), htonl(7), KOV_REPLAY_WINDOW);
            kov_esp_encap_set_cipher_key(&sa->out, c->id, ekey.data(), ekey.size(), 1);
            kov_esp_encap_set_cipher_key(&sa->in, c->id, ekey.data(), ekey.size(), 0);
            kov_esp_encap_set_auth_key(&sa->out, a->id, akey.data(), akey.size());
            kov_esp_encap_set_auth_key(&sa->in, a->id, akey.data(), akey.size());
        }
    }
};

// The raw reference: EVP over the same byte counts, keyed once.
struct Raw : kovbench::RawEspCrypto {
    // ekey must come without the salt, so the callers cut it off first.
    Raw(const Suite& s, const std::vector<uint8_t>& ekey, const std::vector<uint8_t>& akey, int encrypt)
        : RawEspCrypto(s.evp_cipher, s.evp_digest, ekey, akey, encrypt) {}
};

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// Both times are totals over all iterations: 10 iterations make 640 packets. With 1000 ns for the
// engine and 800 ns for raw EVP per packet, the ratio is 0.8.
void report(benchmark::State& state, double ours_ns, double raw_ns, long allocations, size_t packet) {
    double packets = static_cast<double>(state.iterations()) * kBatch;
    state.counters["ns_per_packet"] = ours_ns / packets;
    state.counters["raw_ns_per_packet"] = raw_ns / packets;
    state.counters["ratio_vs_raw"] = ours_ns > 0 ? raw_ns / ours_ns : 0;
    state.counters["allocs_per_packet"] = static_cast<double>(allocations) / packets;
    // 0 means OpenSSL refused the hooks, and allocs_per_packet then covers the C++ allocations
    // alone.
    state.counters["counting"] = g_counting ? 1 : 0;
    // Counts inner bytes once per packet, while the library's own timer spans the engine's and the
    // raw batch together. For the engine alone, read ns_per_packet.
    state.SetBytesProcessed(static_cast<int64_t>(packets * static_cast<double>(packet)));
}

// Just enough of an IPv4 header: version 4 with a 20-byte header, then the total length in network
// order (1400 is 0x0578, so 0x05 and 0x78). The rest, checksum included, is filler.
std::vector<uint8_t> inner_packet(size_t length) {
    std::vector<uint8_t> p(length, 0x5a);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(length >> 8);
    p[3] = static_cast<uint8_t>(length);
    return p;
}

void BM_EspSeal(benchmark::State& state) {
    const Suite& suite = suites[state.range(0)];
    const size_t length = static_cast<size_t>(state.range(1));
    state.SetLabel(std::string(suite.enc) + "/" + suite.auth);
    Sas sas(suite);
    // The raw cipher takes the bare key, so an AEAD suite drops the 4 salt bytes at the end: 20
    // becomes 16.
    Raw raw(suite, std::vector<uint8_t>(sas.ekey.begin(), sas.ekey.end() - (suite.evp_digest ? 0 : 4)), sas.akey, 1);
    const size_t header = kov_esp_encap_header_length(&sas.client.out);
    const size_t room = header + length + kov_esp_encap_max_trailer(&sas.client.out);
    std::vector<uint8_t> inner = inner_packet(length), buffer(room);
    uint32_t out_length = 0;
    // An untimed packet, sealed to learn the output length from which text is derived.
    kov_ipsec_esp_encap(&sas.client, buffer.data(), room, &out_length, inner.data(), static_cast<uint32_t>(length), 0);
    // The bytes the cipher covers: payload, padding and ESP trailer. With AES-CBC and the least
    // padding, 64 bytes plus the 2-byte trailer round up to 80. The tag takes 12 bytes for the
    // truncated HMACs and 16 for GCM.
    const size_t text = out_length - header - (suite.evp_digest ? 12 : 16);
    double ours_ns = 0, raw_ns = 0;
    long allocations = 0;
    for (auto _ : state) {
        long before = g_allocations.load();
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            // Sealing works in place and overwrites the plain bytes, so each packet is copied in
            // afresh. The raw loop makes the same copy, which keeps the comparison even.
            memcpy(buffer.data() + header, inner.data(), length);
            kov_ipsec_esp_encap(&sas.client, buffer.data(), room, &out_length, buffer.data() + header,
                                static_cast<uint32_t>(length), 0);
        }
        ours_ns += since(start);
        // Taken before the raw batch starts, so its allocations stay out of the engine's count.
        allocations += g_allocations.load() - before;
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            memcpy(buffer.data() + header, inner.data(), length);
            raw.run(buffer.data(), header, text, buffer.data() + header + text, suite.evp_digest ? 12 : 16);
        }
        raw_ns += since(start);
        benchmark::DoNotOptimize(buffer.data());
    }
    report(state, ours_ns, raw_ns, allocations, length);
}

void BM_EspOpen(benchmark::State& state) {
    const Suite& suite = suites[state.range(0)];
    const size_t length = static_cast<size_t>(state.range(1));
    state.SetLabel(std::string(suite.enc) + "/" + suite.auth);
    Sas sas(suite);
    Raw raw(suite, std::vector<uint8_t>(sas.ekey.begin(), sas.ekey.end() - (suite.evp_digest ? 0 : 4)), sas.akey, 0);
    const size_t header = kov_esp_encap_header_length(&sas.client.out);
    const size_t room = header + length + kov_esp_encap_max_trailer(&sas.client.out);
    std::vector<uint8_t> inner = inner_packet(length);
    // Sealed once and reused by each iteration. All have the same inner length, so the last
    // out_length holds for the whole batch.
    std::vector<std::vector<uint8_t>> sealed(kBatch, std::vector<uint8_t>(room));
    uint32_t out_length = 0;
    for (auto& p : sealed)
        kov_ipsec_esp_encap(&sas.client, p.data(), room, &out_length, inner.data(), static_cast<uint32_t>(length), 0);
    const size_t icv = suite.evp_digest ? 12 : 16;
    const size_t text = out_length - header - icv;
    std::vector<uint8_t> work(room);
    double ours_ns = 0, raw_ns = 0;
    long allocations = 0;
    for (auto _ : state) {
        {
            std::lock_guard lock(sas.gateway.replay_lock);  // the same sequence numbers again
            // Without this reset, the second iteration's packets would be refused as replays.
            // Assigning a fresh window also clears its size, which therefore has to be set again.
            // This happens before the clock starts.
            sas.gateway.replay = kov_replay_window{};
            sas.gateway.replay.window = KOV_REPLAY_WINDOW;
        }
        long before = g_allocations.load();
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            // Opening gets a copy, so the sealed packets stay intact for the raw loop and later
            // iterations.
            memcpy(work.data(), sealed[i].data(), out_length);
            unsigned char* plain = nullptr;
            uint16_t plain_length = 0;
            int is_ipv6 = 0;
            if (kov_ipsec_esp_decap(&sas.gateway, work.data(), out_length, &plain, &plain_length, &is_ipv6) != 0)
                state.SkipWithError("a packet did not open");
        }
        ours_ns += since(start);
        allocations += g_allocations.load() - before;
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            memcpy(work.data(), sealed[i].data(), out_length);
            // Scratch space with room for the longer, 16-byte tag. The raw side is run for its
            // time only; its result is not checked.
            unsigned char tag[16];
            raw.run(work.data(), header, text, tag, icv);
        }
        raw_ns += since(start);
        benchmark::DoNotOptimize(work.data());
    }
    report(state, ours_ns, raw_ns, allocations, length);
}

// 6 suites by 3 lengths: 18 cases each for sealing and opening.
void Args(benchmark::internal::Benchmark* b) {
    for (int s = 0; s < static_cast<int>(std::size(suites)); ++s)
        for (int length : {64, 576, 1400})
            b->Args({s, length});
}

BENCHMARK(BM_EspSeal)->Apply(Args);
BENCHMARK(BM_EspOpen)->Apply(Args);

}  // namespace

// C++ allocations count too.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    // The default operator new[] calls this one, so arrays count too. malloc(0) may return null,
    // which would look like exhausted memory, hence at least 1 byte.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Has to match the malloc in operator new; the sized form below is there for the same reason.
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop
