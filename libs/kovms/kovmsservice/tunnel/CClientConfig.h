#pragma once
// The tunnel configuration taken from a gateway's configuration answer
// ("/ssl-vpn/getconfig.esp"): addresses, routes, DNS and WINS servers,
// split-tunnel lists, the IPsec parameters and keys, lifetimes and notices.
//
// Keys and the load-balancing key are secrets: never logged, wiped when the
// configuration goes. The proxy password is kept enciphered (CTranslate).
#include <cstdint>
#include <vector>

#include "CString.h"
#include "kov_mem.h"
#include "kov_obj.h"
#include "kov_proxy_params.h"

class IKovTunnelHost;
class IKovTunnelGateway;
struct KovTunnelPortalSettings;

// One include or exclude route.
struct KovRoute4 {
    uint32_t address;  // network byte order
    uint8_t prefix;
};
struct KovRoute6 {
    uint8_t address[16];
    uint8_t prefix;
};

// The range of the tunnel's MTU, whether the gateway or the setting
// "tunnel-mtu" gives it; an IPv6 tunnel needs at least 1280.
inline constexpr uint32_t kMinTunnelMtu = 576;
inline constexpr uint32_t kMinTunnelMtuIPv6 = 1280;
inline constexpr uint32_t kMaxTunnelMtu = 1500;

// An ESP key as the answer gives it: hexadecimal text and its bit count.
struct KovEspKeyText {
    CString val;
    uint32_t bits = 0;
};

class CClientConfig {
public:
    CClientConfig(IKovTunnelHost* service, kov_mem_stats* stats);
    virtual ~CClientConfig();
    CClientConfig(const CClientConfig&) = delete;
    CClientConfig& operator=(const CClientConfig&) = delete;

    // Takes a gateway's configuration answer; 0, or -1 on failure.
    int SetConfig(IKovTunnelGateway* gateway, int callerFlag, const char* remoteHost, const char* remoteHostIPv6,
                  bool useIPv6, uint16_t port, const ProxyParams* proxy, const char* portalName, const char* answer,
                  const KovTunnelPortalSettings* portal);

    // Replace the DNS or WINS lists from a node holding them as children.
    bool SetDns(kov_obj* node);
    bool SetWins(kov_obj* node);
    // Replace the virtual IPv4 or IPv6 address.
    void SetVIP(const char* text);
    void SetVIPv6(const char* text);
    // The gateway's address for the tunnel (IPv4 as ::ffff:a.b.c.d).
    void RemoteHost_IP(unsigned char out[16]);
    bool IsSPEnabled();
    bool IsEnforceDnsEnabled();

    // Fills record from a proxy setting text ("https=host:port;..." or
    // "host:port"), the user and the password. 0, or -1.
    static int SetProxyParams(ProxyParams* record, const char* proxy, const char* user, const char* password);
    // The kept proxy record with its password deciphered; the caller wipes
    // it (kov_wipe_bytes) after use.
    ProxyParams GetProxyParams() const;

    uint32_t GetLifetime() const { return m_lifetime; }

    // Members read by the service and the tunnels.
    uint32_t m_lifetime = 0;  // seconds; 0 without a limit from the gateway
    uint32_t m_timeout = 0;
    uint32_t m_disconnectOnIdle = 0;
    uint32_t m_bwC2s = 0, m_bwS2c = 0;
    bool m_bIPSec = false;  // "udp-port" is not 0
    bool m_bDLSA = false;   // "no-direct-access-to-local-network"
    bool m_bAccessRouteSplitTunnel = false;  // IPv4 include routes in force
    CString m_strTunnelIPv4;  // "ip-address" (empty for none or 0.0.0.0)
    CString m_strTunnelIPv6;  // "ip-address-v6"
    IKovTunnelGateway* m_gateway = nullptr;

    // Route modes: IPv4 include, IPv6 include, IPv4 exclude, IPv6 exclude.
    uint8_t m_routeMode[4] = {1, 1, 1, 1};
    uint8_t m_callerFlag = 0;
    CString m_strSslTunnelUrl = "/ssl-tunnel-connect";
    CString m_strPortal;
    CString m_strRemoteHost, m_strRemoteHostIPv6;
    uint16_t m_port = 0;
    bool m_bUseIPv6 = false;
    int m_tunnelFd = -1;
    CString m_strTunnelOpaque;  // secret-like: never logged
    uint32_t m_tunnelValidPeriod = 0;
    CString m_strEncHsKey;
    std::vector<unsigned char> m_hsKey;  // "hs-key" value, secret
    uint32_t m_hsKeyBits = 0;
    std::vector<CString> m_dns, m_dnsSuffix;
    CString m_wins[2];
    CString m_strGwAddress, m_strGwAddressIPv6;
    CString m_strNetmask, m_strNetmaskIPv6, m_strDefaultGateway;
    uint32_t m_mtu = 0;
    std::vector<KovRoute4> m_includeRoutes4, m_excludeRoutes4;
    std::vector<KovRoute6> m_includeRoutes6, m_excludeRoutes6;
    std::vector<CString> m_includeApps, m_excludeApps, m_includeDomains, m_excludeDomains;
    bool m_bExcludeVideo = false;
    CString m_strIpsecMode;
    uint32_t m_udpPort = 0;
    CString m_strEncAlgo, m_strHmacAlgo;
    CString m_strC2sSpi, m_strS2cSpi;
    KovEspKeyText m_akeyC2s, m_akeyS2c, m_ekeyC2s, m_ekeyS2c;  // secrets
    std::vector<CString> m_otherVpnClients;
    CString m_strLifetimeNotifyMessage;
    uint32_t m_lifetimeNotifyPrior = 0;
    CString m_strInactivityNotifyMessage;
    uint32_t m_inactivityNotifyPrior = 0;
    CString m_strAdminLogoutNotifyMessage;
    CString m_strMdmServer;  // dotted IPv4 of the portal's MDM host, or empty
    // The device's own addresses toward the gateway and those learned by
    // the control manager's GetLocalAddress (copied from the service).
    uint32_t m_localIPv4 = 0;  // network order
    unsigned char m_localIPv6[16] = {};
    uint32_t m_learnedLocalIPv4 = 0;
    unsigned char m_learnedLocalIPv6[16] = {};

protected:
    // The gateway's answer cannot be read: the connect's cause says so.
    void NoteMalformedAnswer();
    int ReadAnswer(kov_obj* root, const KovTunnelPortalSettings* portal);
    int ReadIpsec(kov_obj* ipsec);
    int ReadRoutes(kov_obj* root);
    int ReadSplitTunnelLists(kov_obj* root);
    int ReadLoadBalancing(kov_obj* root);
    int CheckPreDeployedAddress(bool preferred4, bool preferred6);
    // Shows the gateway error of a tunnel address that is not the
    // pre-deployed one; -1.
    int RefuseAddress(const char* detail_format, const char* assigned, const char* reserved);
    void ApplyIpv6Rule(const char* value);
    void ApplyMtuRule();

    IKovTunnelHost* m_service;
    kov_mem_stats* m_memStats;
    ProxyParams m_proxy{};                      // password field always empty
    std::vector<unsigned char> m_proxyPassword;  // enciphered
};
