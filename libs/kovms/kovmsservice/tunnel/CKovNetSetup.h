#pragma once
// Sets up the virtual interface on the VPN channel from the tunnel
// configuration: assigned addresses, inclusion and exclusion routes, DNS
// servers and suffixes, MTU; then starts the channel through the plug-in.
#include <cstdint>

#include "CString.h"
#include "kovplatform/vpn_channel.h"

class IKovTunnelHost;
class CClientConfig;

// What a start hands the channel, built from a configuration.
struct KovInterfaceSettings {
    std::optional<std::vector<std::string>> ipv4;
    std::optional<std::vector<std::string>> ipv6;
    kovplatform::VpnRouteAssignment routes;
    std::optional<kovplatform::VpnDomainNameAssignment> domains;
    uint32_t mtu = 1400;
};

class CKovNetSetup {
public:
    explicit CKovNetSetup(IKovTunnelHost* service);
    virtual ~CKovNetSetup();
    CKovNetSetup(const CKovNetSetup&) = delete;
    CKovNetSetup& operator=(const CKovNetSetup&) = delete;

    // Applies the configuration to the VPN channel and starts it; 0, or -1.
    // Tunnel addresses that would capture the gateway, this device or its
    // router are refused first: the connect fails with that one line.
    virtual int InstallClientConfig(CClientConfig* config);
    // Nothing to undo here: the channel keeps running until the plug-in stops it.
    virtual void UninstallClientConfig();

    // The settings of a configuration; ipv6Available: the device has IPv6,
    // so IPv6 exclusion routes can be passed. The gateway's outer addresses
    // are always excluded (a /32 and, over IPv6, a /128), whatever the
    // tunnel's addresses; local subnets stay outside the tunnel unless the
    // configuration forbids direct access to them.
    static KovInterfaceSettings BuildSettings(const CClientConfig& config, bool ipv6Available);

protected:
    IKovTunnelHost* m_service;
    uint32_t m_reserved = 0;
    CString m_unused;
};
