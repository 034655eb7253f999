#pragma once
// The portal's address as a connect works it out: host and port of the
// address text, the first IPv4 and IPv6 addresses the host resolves to, the
// address a connect goes to, the detail of the last portal error, and
// whether the gateways are tried over IPv6 first. KovPortal owns one; the
// portal run sets it, the gateways, the SCEP enrolment and the
// troubleshooting record read it. Each call takes the address's own lock.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "CString.h"

class KovPortalAddress {
public:
    KovPortalAddress() = default;
    KovPortalAddress(const KovPortalAddress&) = delete;
    KovPortalAddress& operator=(const KovPortalAddress&) = delete;

    // Whether the portal is named by an IPv6 address: its port follows the
    // closing bracket, and its host needs no lookup.
    void SetNamedByIpv6(bool ipv6);
    // Splits "host[:port]" (an IPv6 portal: "[address]:port") into the host
    // and the port (443 when none is given).
    void SetAddress(const char* address);
    // Resolves the host into its first IPv4 and IPv6 addresses; an IPv4
    // literal with an IPv6 answer turns preferIpv6 on. false (the error
    // detail set) when the name does not resolve.
    bool Resolve(bool& preferIpv6);
    // Chooses the address a connect goes to: the host itself when the portal
    // (as named: portal) is an FQDN, else the preferred family's address,
    // flipping preferIpv6 when only the other family resolved.
    void ChooseConnectAddress(const CString& portal, bool& preferIpv6);
    // The resolved addresses as a lookup would give them (ipv6 without
    // brackets; empty: none).
    void SetResolved(const CString& ipv4, const CString& ipv6);

    // The host and the port as the address text gave them.
    CString Host() const;
    int Port() const;
    // The port a request goes to: the given one, 443 when it is out of range.
    uint16_t RequestPort() const;
    // The first resolved addresses (empty when none); the IPv6 one also in
    // brackets; the IPv4 one a connect may take.
    CString ResolvedIpv4() const;
    CString ResolvedIpv6() const;
    CString ResolvedIpv6Bracketed() const;
    CString ConnectIpv4() const;
    // An IPv4 literal that an IPv6 answer maps.
    bool MappedToIpv6() const;
    // The address a connect goes to (empty before one is chosen).
    CString ConnectAddress() const;

    // Where a request to the portal goes: the host it names, the address it
    // connects to (the host when none is chosen) and the port.
    struct Target {
        CString host;
        CString address;
        uint16_t port = 443;
    };
    Target RequestTarget() const;

    // The detail of the last portal error ("DNS resolve failed"...).
    CString ErrorDetail() const;
    void ClearErrorDetail();

    // Whether the gateways are tried over IPv6 first.
    bool UseIpv6() const { return useIpv6_.load(); }
    void SetUseIpv6(bool on) { useIpv6_.store(on); }

private:
    uint16_t RequestPortLocked() const;

    mutable std::mutex lock_;
    CString host_;
    int port_ = 443;
    bool namedByIpv6_ = false;
    CString ipv6Bracketed_;
    CString ipv6_;
    CString ipv4_;
    CString connectIpv4_;
    bool mappedToIpv6_ = false;
    CString connectAddress_;
    CString errorDetail_;
    std::atomic<bool> useIpv6_{true};
};
