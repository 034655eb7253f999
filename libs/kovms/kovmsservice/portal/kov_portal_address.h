#pragma once
// The portal's address as the service resolved it: host and port, the IPv4
// and IPv6 addresses and the one a connect goes to, and the detail of the
// last portal error. The service derives from KovPortalAddress, so the
// members keep their names there; it holds the lock that guards these texts
// around each call below.
#include "CString.h"

struct KovPortalAddress {
    // (the portal as named is KovPortal::Name())
    CString m_strPortalHost;
    int m_nPortalPort = 443;
    bool m_bPortalIsIpv6 = false;
    CString m_strPortalIpv6Bracketed;
    CString m_strPortalIpv6;
    CString m_strPortalIpv4;
    CString m_strPortalConnectIpv4;
    bool m_bPortalMappedToIpv6 = false;
    CString m_strPortalConnectAddress;
    CString m_strErrorDetail;

    // The portal's first resolved addresses (empty when none).
    CString GetPortalResolvedIpv4() const { return m_strPortalIpv4; }
    CString GetPortalResolvedIpv6() const { return m_strPortalIpv6; }

    // Splits "host[:port]" (an IPv6 portal: "[address]:port") into the host
    // and the port (443 when none is given).
    void SetAddress(const char* address);
    // Resolves the host into its first IPv4 and IPv6 addresses; an IPv4
    // literal with an IPv6 answer turns preferIpv6 on. false (the error
    // detail set) when the name does not resolve.
    bool Resolve(bool& preferIpv6);
    // The address a connect goes to: the host itself when the portal is
    // named by an FQDN, else the preferred family's address, flipping
    // preferIpv6 when only the other family resolved.
    void ChooseConnectAddress(const CString& portal, bool& preferIpv6);
};
