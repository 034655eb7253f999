#pragma once
// What the DNS code asks of the world around it: the split-tunnel tables
// (domain rules, learned aliases), where learned addresses go, and the
// tunnel's and the service's state. The tunnel and the DNS callback use the
// control manager's (kov_split_dns_manager_env.cpp); tests give their own.
#include <cstdint>

#include "tunnel/kov_dns_sent_queries.h"
#include "tunnel/kov_split_tunnel.h"

// The service's split-tunnel option.
enum : int {
    KOV_SPLIT_OPTION_NETWORK_TRAFFIC = 0,
    KOV_SPLIT_OPTION_DNS = 1,
    KOV_SPLIT_OPTION_BOTH = 2,
};

// A domain rule or learned alias that matched a name.
struct KovSpMatch {
    int type = KOV_SP_LIST_NONE;
    uint16_t ports[kov_sp_max_ports] = {};
    uint32_t portCount = 0;
    int index = 0;
    int wildcard = 0;
};

class IKovSplitDnsEnv {
public:
    virtual ~IKovSplitDnsEnv() = default;

    // The split-tunnel tables. SPNameMatch: *type in is 9 for the enforcer
    // exception lists, anything else for the domain rules; 0 on a match.
    // SPCNameMatch: 0 when the alias was learned (ports, count and index
    // may be null).
    virtual int SPNameMatch(const char* name, int* type, uint16_t* ports, uint32_t* portCount, int* index,
                            int* wildcard) = 0;
    virtual int SPCNameMatch(const char* alias, int* type, int* wildcard, uint16_t* ports, uint32_t* portCount,
                             int* index) = 0;
    virtual int SPAddCNAME(const char* alias, int type, int wildcard, int index, uint32_t ttl) = 0;
    virtual uint32_t IncludeDomainCount() = 0;
    virtual uint32_t ExcludeDomainCount() = 0;
    // Split tunnelling by domain is in force.
    virtual bool SplitTunnelEnabled() = 0;
    virtual bool ExcludeVideo() = 0;

    // Where learned addresses go.
    virtual int SPSetParameters(int type, const void* data, int length, void* callback) = 0;
    virtual int SetTrafficEnforcementParameters(int type, const void* data, int length) = 0;
    virtual bool IsTrafficEnforcementConfigured() = 0;

    // The tunnel: connected, and connected with the network set up.
    virtual bool TunnelConnected() = 0;
    virtual bool TunnelReady() = 0;
    // The tunnel's client addresses (IPv4 in network order); false when
    // there is no tunnel.
    virtual bool TunnelClientAddresses(uint32_t* ipv4, uint8_t ipv6[16]) = 0;
    // The tunnel enforces the configuration's DNS servers.
    virtual bool EnforceDns() = 0;

    // The service.
    virtual int SplitTunnelOption() = 0;
    virtual bool EnforcerExceptionEnabled() = 0;
    virtual bool OnDemand() = 0;
    // Seconds since 1970.
    virtual uint64_t NowSeconds() = 0;
    // The queries seen leaving; only answers to them are learned from.
    virtual KovDnsSentQueries& SentQueries() = 0;
};

class CKovMSVpn;

// The control manager's tables and the service's state. With a tunnel, the
// tunnel state is that tunnel's (its owner calls from inside it); without
// one, the control manager's current tunnel's, read under its lock.
class CKovSplitDnsManagerEnv : public IKovSplitDnsEnv {
public:
    explicit CKovSplitDnsManagerEnv(CKovMSVpn* vpn = nullptr) : m_vpn(vpn) {}

    int SPNameMatch(const char* name, int* type, uint16_t* ports, uint32_t* portCount, int* index,
                    int* wildcard) override;
    int SPCNameMatch(const char* alias, int* type, int* wildcard, uint16_t* ports, uint32_t* portCount,
                     int* index) override;
    int SPAddCNAME(const char* alias, int type, int wildcard, int index, uint32_t ttl) override;
    uint32_t IncludeDomainCount() override;
    uint32_t ExcludeDomainCount() override;
    bool SplitTunnelEnabled() override;
    bool ExcludeVideo() override;
    int SPSetParameters(int type, const void* data, int length, void* callback) override;
    int SetTrafficEnforcementParameters(int type, const void* data, int length) override;
    bool IsTrafficEnforcementConfigured() override;
    bool TunnelConnected() override;
    bool TunnelReady() override;
    bool TunnelClientAddresses(uint32_t* ipv4, uint8_t ipv6[16]) override;
    bool EnforceDns() override;
    int SplitTunnelOption() override;
    bool EnforcerExceptionEnabled() override;
    bool OnDemand() override;
    uint64_t NowSeconds() override;
    KovDnsSentQueries& SentQueries() override;

private:
    // Runs use(tunnel) on this env's tunnel, or the current one under the
    // control manager's tunnel lock.
    template <class Use>
    auto WithVpn(Use&& use);
    // Runs read(tables) on the control manager's split-tunnel tables under
    // their lock; a value-initialised result without a control manager.
    template <class Read>
    auto WithSplitTables(Read&& read);

    CKovMSVpn* m_vpn;
};
