// The probe's connection on this platform: the small measuring TLS client.
#include <memory>

#include "tunnel/win10/CKovSSLUWP.h"
#include "gateway/kov_gateway_probe.h"

namespace {

// Adapts the TLS client to the probe's interface. One Connect fills the three time members, which
// the getters then hand out; before it they are all zero.
class UwpProbeConnection final : public IKovProbeConnection {
public:
    explicit UwpProbeConnection(uint32_t timeout_seconds) : socket_(static_cast<int32_t>(timeout_seconds)) {}

    // Name and proxy have to be set first, as do_connect takes neither as an argument.
    bool Connect(const char* address, const char* server_name, uint16_t port, const ProxyParams* proxy) override {
        socket_.set_server_name(server_name);
        socket_.set_proxy(proxy);
        // The client reports success as 0 and writes its measurements straight into the members
        // through the pointers.
        return socket_.do_connect(address, port, &tcp_ms_, &tcp_at_, &tls_at_) == 0;
    }
    uint64_t TcpCompletedAt() const override { return tcp_at_; }
    uint64_t TlsCompletedAt() const override { return tls_at_; }
    uint32_t TcpConnectMs() const override { return tcp_ms_; }
    X509* PeerCertificate() const override { return socket_.get_peer_certificate(); }

private:
    CKovSSLUWP socket_;
    uint64_t tcp_at_ = 0;
    uint64_t tls_at_ = 0;
    uint32_t tcp_ms_ = 0;
};

}  // namespace

std::unique_ptr<IKovProbeConnection> kov_new_probe_connection(uint32_t timeout_seconds) {
    return std::make_unique<UwpProbeConnection>(timeout_seconds);
}
