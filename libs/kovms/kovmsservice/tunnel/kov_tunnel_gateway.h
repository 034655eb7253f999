#pragma once
// What a tunnel needs of the gateway it runs to: its names and addresses,
// the cookie and TLS set-up of the tunnel's own connection, the flags the
// configuration answer decides, and the post-tunnel latency it measures.
// The gateway session implements it; the tunnel never sees the session.
#include <cstdint>
#include <string>

#include "tunnel/kov_plain_cookie.h"

class CKovSSL;

// The user names a gateway signed in with (texts owned by the gateway).
struct KovTunnelGatewayUsers {
    bool useCCUser = false;
    const char* user = "";
    const char* userRaw = "";
    const char* ccUser = "";
    const char* ccUserRaw = "";
};

class IKovTunnelGateway {
public:
    virtual ~IKovTunnelGateway() = default;

    // ---- names -------------------------------------------------------------
    virtual const char* TunnelGatewayHost() const = 0;
    // The host the tunnel connects to (may be null).
    virtual const char* TunnelRemoteHost() const = 0;
    virtual const char* TunnelDescription() const = 0;
    virtual KovTunnelGatewayUsers TunnelUsers() const = 0;

    // ---- the tunnel's connection -------------------------------------------
    // The deciphered cookie; false (and an empty text) when there is none.
    virtual bool TunnelAuthCookie(KovPlainCookie& out) const = 0;
    virtual bool TunnelServerCertVerified() const = 0;
    // Sets a TLS client up to trust this gateway as the login did (1 the
    // chain and name must verify, 0 the pin decides, -1 nothing may be sent).
    virtual int PrepareTunnelTls(CKovSSL& ssl, const char* address, uint16_t port, bool skipVerification,
                                 std::string* serverNameOut) = 0;

    // ---- flags -------------------------------------------------------------
    virtual bool TunnelUsesIpv6() const = 0;
    virtual void SetTunnelUsesIpv6() = 0;
    virtual bool TunnelConnectedAddressKnown() const = 0;
    virtual bool TunnelKovos101OrLater() const = 0;
    virtual bool TunnelLoadBalanced() const = 0;
    virtual void SetTunnelLoadBalanced() = 0;
    virtual void SetTunnelKovOSVersion(const char* version) = 0;
    virtual void SetTunnelInTunnelCertChecksum(const char* checksum) = 0;

    // ---- addresses -----------------------------------------------------------
    // The in-tunnel gateway addresses; ssl says which tunnel reported IPv6.
    virtual void SetTunnelPrivateIP(const char* text) = 0;
    virtual void SetTunnelPrivateIPv6(const char* text, bool ssl) = 0;
    // The tunnel's own addresses as the gateway gave them.
    virtual void SetTunnelClientIPText(const char* text) = 0;
    virtual void SetTunnelClientIPv6Text(const char* text) = 0;
    virtual const char* TunnelClientIPText() const = 0;
    // The device's source addresses toward the gateway: refreshed, as
    // numbers (IPv4 network order, IPv6 16 bytes) and as texts.
    virtual int RefreshTunnelSourceAddress(bool useIpv6) = 0;
    virtual uint32_t TunnelSourceIPv4() const = 0;
    virtual const unsigned char* TunnelSourceIPv6() const = 0;
    virtual const char* TunnelSourceIPv4Text() const = 0;
    virtual const char* TunnelSourceIPv6Text() const = 0;

    // ---- reports -------------------------------------------------------------
    // The latency of the first keep-alive answer of a connect (0: reset).
    virtual void SetPostTunnelLatency(int32_t milliseconds) = 0;
    virtual void ShowTunnelError(const char* message, int code, const char* extra) = 0;
};
