#pragma once
// The connection as the control requests steer it: the agent's choices
// (status reply, TLS tunnel, preferred and manual gateway, suspend, exit),
// what the last tunnel creation handed over and the connection's own flags.
// The service derives from KovConnectionState, so the members keep their
// names there.
#include <atomic>
#include <cstdint>

#include "CString.h"

struct KovConnectionState {
    // Control requests.
    bool m_bStatusReplySkip = false;
    bool m_bUseSslTunnel = false;
    CString m_strPreferredGatewayAddress;
    CString m_strPendingManualGateway;  // under m_csDiscoveryTexts
    bool m_bManualGatewayPending = false;
    int prefergatewaysource = 0;
    std::atomic<bool> m_bSuspended{false};

    // Manual gateway.
    int m_nUserProfileType = 2;
    bool m_bManualGatewayChallengeNeeded = false;

    // A gateway's login answer named another address than the one resolved
    // (a rediscovery was asked for once).
    std::atomic<bool> m_bGatewayIpChanged{false};

    // What the last tunnel creation handed over: the client's tunnel
    // addresses and the gateway's address (IPv4 in network order; IPv6 as
    // 16 bytes), and the client's address text.
    uint32_t m_nTunnelClientIPv4 = 0;
    unsigned char m_tunnelClientIPv6[16] = {};
    unsigned char m_tunnelGatewayAddress[16] = {};
    CString m_strTunnelClientIp;

    // Connection control.
    bool m_bTunnelUp = false;
    char m_szDisconnectMsg[256] = {};
    bool m_bTransparentUpgradeDone = false;
    // The product version as CompareClientVersion split it (once), and its
    // last result.
    struct VersionCache {
        int product[4] = {0, 0, 0, 0};
        int result = 0;
    };
    VersionCache m_versionCache;
};
