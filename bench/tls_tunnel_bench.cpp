// The TLS tunnel's packet path against raw TLS on the same connection: a
// 1400-byte packet framed by the tunnel (EncapSendData, Send under the
// tunnel's lock), echoed by a TLS server thread, and read back as a frame
// (Recv cutting frames from the stream, DecapRecvData); against SSL_write
// and SSL_read of the same 1416 bytes through the same TLS objects over the
// same socket pair. The two alternate in blocks of 64 round trips within one
// run; ratio_vs_raw is raw time over tunnel time (1.0: the tunnel costs
// nothing over TLS itself; higher is better).
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "tunnel/CControlManager.h"
#include "CKovSSL.h"
#include "tunnel/CKovSslVPN.h"
#include "support/self_signed_server_context.h"

namespace {

constexpr size_t kPacket = 1400;
constexpr size_t kFrame = kPacket + KOV_SSL_FRAME_HEADER;
constexpr int kBlock = 64;

// The tunnel with a TLS connection made by the bench.
class BenchTunnel : public CKovSslVPN {
public:
    BenchTunnel() : CKovSslVPN(nullptr) {}
    using CKovSslVPN::InstallTls;
    SSL* Ssl() const { return m_tls->m_ssl; }
};

// A TLS server on one end of the pair that echoes every kFrame bytes.
class EchoServer {
public:
    explicit EchoServer(int fd) : fd_(fd) {
        ctx_ = kovbench::self_signed_server_context();
        SSL_CTX_set_num_tickets(ctx_, 0);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        thread_ = std::thread([this] { Run(); });
    }
    ~EchoServer() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        close(fd_);
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

private:
    void Run() {
        if (SSL_accept(ssl_) != 1)
            return;
        std::vector<unsigned char> buffer(kFrame);
        for (;;) {
            size_t got = 0;
            while (got < kFrame) {
                const int n = SSL_read(ssl_, buffer.data() + got, static_cast<int>(kFrame - got));
                if (n <= 0)
                    return;
                got += static_cast<size_t>(n);
            }
            if (SSL_write(ssl_, buffer.data(), static_cast<int>(kFrame)) <= 0)
                return;
        }
    }

    int fd_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::thread thread_;
};

void tunnel_round(BenchTunnel& tunnel, std::vector<uint8_t>& send, std::vector<uint8_t>& receive) {
    uint8_t* frame = nullptr;
    uint32_t length = 0;
    if (tunnel.EncapSendData(send.data() + KOV_SSL_FRAME_HEADER, kPacket, &frame, &length, send.data(),
                             static_cast<uint32_t>(send.size()), false) != 0 ||
        tunnel.Send(frame, length) != 0)
        throw std::runtime_error("tunnel send failed");
    timeval wait{5, 0};
    const int n = tunnel.Recv(receive.data(), static_cast<uint32_t>(receive.size()), &wait);
    uint8_t* payload = nullptr;
    uint32_t payloadLength = 0;
    int keepAlive = 0, code = 0;
    uint16_t ethertype = 0;
    if (n != static_cast<int>(kFrame) ||
        tunnel.DecapRecvData(receive.data(), static_cast<uint32_t>(n), &payload, &payloadLength, &keepAlive,
                             &ethertype, &code) != 0 ||
        payloadLength != kPacket)
        throw std::runtime_error("tunnel receive failed");
}

// Waits as the socket asks after a call that would block; false on a failure.
bool wait_for(SSL* ssl, int n) {
    const int error = SSL_get_error(ssl, n);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
        return false;
    pollfd p{SSL_get_fd(ssl), static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    return poll(&p, 1, 5000) == 1;
}

void raw_round(SSL* ssl, const std::vector<uint8_t>& send, std::vector<uint8_t>& receive) {
    int n;
    while ((n = SSL_write(ssl, send.data(), static_cast<int>(kFrame))) <= 0)
        if (!wait_for(ssl, n))
            throw std::runtime_error("raw write failed");
    size_t got = 0;
    while (got < kFrame) {
        n = SSL_read(ssl, receive.data() + got, static_cast<int>(kFrame - got));
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (!wait_for(ssl, n))
            throw std::runtime_error("raw read failed");
    }
}

void BM_TlsTunnelVsRawTls(benchmark::State& state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    EchoServer server(fds[1]);
    auto tls = std::make_unique<CKovSSL>(5, 5, 0);
    int result = 0;
    if (tls->do_connect(fds[0], &result, 0, nullptr) != 0) {
        state.SkipWithError("TLS handshake failed");
        return;
    }
    {
        BenchTunnel tunnel;
        tunnel.InstallTls(std::move(tls), std::string());
        std::vector<uint8_t> send(4096, 0x45), receive(4096);
        double tunnelNs = 0, rawNs = 0;
        try {
            for (auto _ : state) {
                auto start = std::chrono::steady_clock::now();
                for (int i = 0; i < kBlock; ++i)
                    tunnel_round(tunnel, send, receive);
                auto middle = std::chrono::steady_clock::now();
                for (int i = 0; i < kBlock; ++i)
                    raw_round(tunnel.Ssl(), send, receive);
                auto end = std::chrono::steady_clock::now();
                tunnelNs += std::chrono::duration<double, std::nano>(middle - start).count();
                rawNs += std::chrono::duration<double, std::nano>(end - middle).count();
            }
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
        }
        state.counters["ratio_vs_raw"] = tunnelNs > 0 ? rawNs / tunnelNs : 0;
        state.counters["tunnel_pps"] =
            benchmark::Counter(tunnelNs > 0 ? state.iterations() * kBlock * 1e9 / tunnelNs : 0);
        state.counters["raw_pps"] = benchmark::Counter(rawNs > 0 ? state.iterations() * kBlock * 1e9 / rawNs : 0);
        tunnel.Disconnect();
    }
    CControlManager::ReleaseInstance();
}
BENCHMARK(BM_TlsTunnelVsRawTls)->UseRealTime();

}  // namespace
