#include "kov_gateway_probe.h"

#include <atomic>
#include <chrono>

#include "CKovSSL.h"

namespace {

std::atomic<kov_probe_clock_fn> g_clock{nullptr};

class TlsProbeConnection final : public IKovProbeConnection {
public:
    explicit TlsProbeConnection(uint32_t timeout_seconds)
        : ssl_(static_cast<int>(timeout_seconds), static_cast<int>(timeout_seconds), 0) {}

    bool Connect(const char* address, const char* server_name, uint16_t port, const ProxyParams* proxy) override {
        int result = 0;
        int error = 0;
        uint32_t elapsed = 0;
        if (ssl_.do_tcp_connect(address, port, kov_proxy_in_use(proxy) ? proxy : nullptr, &result, &elapsed,
                                &error) != 0)
            return false;
        tcp_ms_ = elapsed;
        tcp_at_ = kov_probe_now_ms();
        // verify 0: the chain is not checked (the result is "unchecked").
        if (ssl_.do_connect(ssl_.m_socket, &result, 0, server_name) != 0)
            return false;
        tls_at_ = kov_probe_now_ms();
        return true;
    }
    uint64_t TcpCompletedAt() const override { return tcp_at_; }
    uint64_t TlsCompletedAt() const override { return tls_at_; }
    uint32_t TcpConnectMs() const override { return tcp_ms_; }
    X509* PeerCertificate() const override { return ssl_.get_peer_certificate(); }

private:
    CKovSSL ssl_;
    uint64_t tcp_at_ = 0;
    uint64_t tls_at_ = 0;
    uint32_t tcp_ms_ = 0;
};

}  // namespace

std::unique_ptr<IKovProbeConnection> kov_new_probe_connection(uint32_t timeout_seconds) {
    return std::make_unique<TlsProbeConnection>(timeout_seconds);
}

void kov_probe_set_clock(kov_probe_clock_fn clock) {
    g_clock = clock;
}

uint64_t kov_probe_now_ms() {
    kov_probe_clock_fn clock = g_clock.load();
    if (clock)
        return clock();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

uint32_t kov_probe_retry_cutoff(uint32_t cutoff_seconds, uint64_t seconds_spent) {
    uint32_t next = static_cast<uint32_t>(uint64_t{cutoff_seconds} * 2 / 5);
    if (next < 1)
        next = 1;
    if (seconds_spent < cutoff_seconds && seconds_spent > next)
        next = cutoff_seconds - static_cast<uint32_t>(seconds_spent);
    return next;
}
