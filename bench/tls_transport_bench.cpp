// TLS over a caller's transport: 1400-byte records encrypted by CKovSSL and
// decrypted by an in-memory TLS 1.3 peer, and the peer's records decrypted
// by CKovSSL, against raw EVP AES-256-GCM of the same bytes (the suite the
// connection negotiates). The TransportMode benchmark reports
// ratio_vs_evp_gcm: its time per round over the EVP reference's, measured
// in the same run.
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "CKovSSL.h"
#include "support/self_signed_server_context.h"

namespace {

constexpr int kRecordPlain = 1400;

// A TLS 1.3 server on memory BIOs with a fresh self-signed P-256 certificate.
class MemoryPeer : public IBasicIO {
public:
    MemoryPeer() {
        ctx_ = kovbench::self_signed_server_context();
        SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(ctx_, "TLS_AES_256_GCM_SHA384");
        ssl_ = SSL_new(ctx_);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in_, -1);
        BIO_set_mem_eof_return(out_, -1);
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_accept_state(ssl_);
    }
    ~MemoryPeer() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    MemoryPeer(const MemoryPeer&) = delete;
    MemoryPeer& operator=(const MemoryPeer&) = delete;

    int Read(void* buffer, int length) override {
        SSL_do_handshake(ssl_);
        return BIO_read(out_, buffer, length);
    }
    int Write(const void* buffer, int length) override {
        int n = BIO_write(in_, buffer, length);
        SSL_do_handshake(ssl_);
        return n;
    }

    // Takes the client's records and returns their plain bytes' count.
    int decrypt(const unsigned char* records, int length, unsigned char* plain, int room) {
        BIO_write(in_, records, length);
        return SSL_read(ssl_, plain, room);
    }
    // Encrypts plain into records; the records' length.
    int encrypt(const unsigned char* plain, int length, unsigned char* records, int room) {
        SSL_write(ssl_, plain, length);
        return BIO_read(out_, records, room);
    }
    int pending() const { return static_cast<int>(BIO_ctrl_pending(out_)); }

    SSL_CTX* ctx_;
    SSL* ssl_;
    BIO* in_;
    BIO* out_;
};

struct Connected {
    MemoryPeer peer;
    CKovSSL client{5, 5, 0};
    Connected() {
        int result = 0;
        if (client.do_ssl_connect(&peer, &result) != 0)
            throw std::runtime_error("handshake failed");
        // The server's tickets, consumed by the client.
        std::vector<unsigned char> tickets(static_cast<size_t>(peer.pending()) + 1);
        int n = BIO_read(peer.out_, tickets.data(), static_cast<int>(tickets.size()));
        unsigned char plain[64];
        if (n > 0)
            client.do_ssl_decrypt(tickets.data(), n, plain, sizeof plain);
    }
};

// One round: client encrypts, peer decrypts, peer encrypts, client decrypts.
void tls_round(Connected& c, const unsigned char* plain, unsigned char* records, unsigned char* out) {
    int n = c.client.do_ssl_encrypt(plain, kRecordPlain, records, 4096);
    if (c.peer.decrypt(records, n, out, 4096) != kRecordPlain)
        throw std::runtime_error("peer decrypt failed");
    n = c.peer.encrypt(plain, kRecordPlain, records, 4096);
    if (c.client.do_ssl_decrypt(records, n, out, 4096) != kRecordPlain)
        throw std::runtime_error("client decrypt failed");
}

// The same bytes through raw AES-256-GCM: two encryptions and two
// decryptions with a 5-byte header as additional data.
struct EvpGcm {
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    unsigned char key[32] = {1, 2, 3};
    unsigned char iv[12] = {4, 5, 6};
    EvpGcm() {
        EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key, iv);
        EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key, iv);
    }
    ~EvpGcm() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
    }
    void one(const unsigned char* plain, unsigned char* records, unsigned char* out) {
        static const unsigned char header[5] = {23, 3, 3, 0x05, 0x89};
        int n = 0;
        unsigned char tag[16];
        EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(enc, nullptr, &n, header, sizeof header);
        EVP_EncryptUpdate(enc, records, &n, plain, kRecordPlain);
        EVP_EncryptFinal_ex(enc, records + n, &n);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
        EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
        EVP_DecryptUpdate(dec, nullptr, &n, header, sizeof header);
        EVP_DecryptUpdate(dec, out, &n, records, kRecordPlain);
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
        if (EVP_DecryptFinal_ex(dec, out + n, &n) != 1)
            throw std::runtime_error("gcm tag mismatch");
        ++iv[11];
    }
    void round(const unsigned char* plain, unsigned char* records, unsigned char* out) {
        one(plain, records, out);
        one(plain, records, out);
    }
};

void BM_TransportMode(benchmark::State& state) {
    Connected c;
    std::vector<unsigned char> plain(kRecordPlain, 0x5a), records(4096), out(4096);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        tls_round(c, plain.data(), records.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    double tls_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    // The reference over the same number of rounds, right after.
    EvpGcm gcm;
    start = std::chrono::steady_clock::now();
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
        gcm.round(plain.data(), records.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    double evp_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.counters["ratio_vs_evp_gcm"] = evp_ns > 0 ? tls_ns / evp_ns : 0;
    state.SetBytesProcessed(state.iterations() * 2 * kRecordPlain);
}
BENCHMARK(BM_TransportMode);

void BM_EvpAesGcmReference(benchmark::State& state) {
    EvpGcm gcm;
    std::vector<unsigned char> plain(kRecordPlain, 0x5a), records(4096), out(4096);
    for (auto _ : state) {
        gcm.round(plain.data(), records.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * 2 * kRecordPlain);
}
BENCHMARK(BM_EvpAesGcmReference);

}  // namespace
