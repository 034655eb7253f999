/*
 * Declares the adapter through which a tunnel reads the session's host, users, cookie and
 * addresses, and writes back what it learns, such as private addresses, latency and version. It
 * holds no data of its own: the private Gateway() accessors lead to the session that has it as a
 * base.
 */
#pragma once
// The gateway session's side of the tunnel gateway: every call of
// IKovTunnelGateway answered from the session's own members
// (CKovGatewayTunnelSide.cpp). CKovGateway derives from it, so a tunnel
// holds the session as its gateway.
#include "tunnel/kov_tunnel_gateway.h"

// A forward declaration is enough for the references below, and the session's class needs this one
// complete before it can derive from it.
class CKovGateway;

class KovGatewayTunnelSide : public IKovTunnelGateway {
public:
    const char* TunnelGatewayHost() const final;
    const char* TunnelRemoteHost() const final;
    const char* TunnelDescription() const final;
    KovTunnelGatewayUsers TunnelUsers() const final;

    // The cookie goes into a buffer the caller provides, so the caller holds the plain copy.
    bool TunnelAuthCookie(KovPlainCookie& out) const final;
    bool TunnelServerCertVerified() const final;
    int PrepareTunnelTls(CKovSSL& ssl, const char* address, uint16_t port, bool skipVerification,
                         std::string* serverNameOut) final;

    bool TunnelUsesIpv6() const final;
    void SetTunnelUsesIpv6() final;
    bool TunnelConnectedAddressKnown() const final;
    bool TunnelKovos101OrLater() const final;
    bool TunnelLoadBalanced() const final;
    void SetTunnelLoadBalanced() final;
    void SetTunnelKovOSVersion(const char* version) final;
    void SetTunnelInTunnelCertChecksum(const char* checksum) final;

    void SetTunnelPrivateIP(const char* text) final;
    void SetTunnelPrivateIPv6(const char* text, bool ssl) final;
    void SetTunnelClientIPText(const char* text) final;
    void SetTunnelClientIPv6Text(const char* text) final;
    const char* TunnelClientIPText() const final;
    int RefreshTunnelSourceAddress(bool useIpv6) final;
    uint32_t TunnelSourceIPv4() const final;
    // The pointer carries no length: a binary IPv6 address is 16 bytes.
    const unsigned char* TunnelSourceIPv6() const final;
    const char* TunnelSourceIPv4Text() const final;
    const char* TunnelSourceIPv6Text() const final;

    void SetPostTunnelLatency(int32_t milliseconds) final;
    void ShowTunnelError(const char* message, int code, const char* extra) final;

private:
    // Two overloads, so that the const queries get only a const session.
    CKovGateway& Gateway();
    const CKovGateway& Gateway() const;
};
