#pragma once
// The portal's address as the service resolved it: host and port, the IPv4
// and IPv6 addresses and the one a connect goes to, the region code and the
// detail of the last portal error. The service derives from
// KovPortalAddress, so the members keep their names there.
#include "CString.h"

struct KovPortalAddress {
    // (m_strPortal, the portal as named, is in KovAgentReplyState)
    CString m_strPortalHost;
    int m_nPortalPort = 443;
    bool m_bPortalIsIpv6 = false;
    CString m_strPortalIpv6Bracketed;
    CString m_strPortalIpv6;
    CString m_strPortalIpv4;
    CString m_strPortalConnectIpv4;
    bool m_bPortalMappedToIpv6 = false;
    CString m_strPortalConnectAddress;
    CString m_strRegionCode;
    CString m_strErrorDetail;

    // The portal's first resolved addresses (empty when none).
    CString GetPortalResolvedIpv4() const { return m_strPortalIpv4; }
    CString GetPortalResolvedIpv6() const { return m_strPortalIpv6; }
};
