// The DNS code's view of the control manager, the current tunnel and the
// service.
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "tunnel/CControlManager.h"
#include "tunnel/kov_tunnel_host.h"
#include "tunnel/CKovMSVpn.h"
#include "tunnel/kov_split_dns_env.h"

// The callable must accept a null tunnel, which it gets when there is neither an own tunnel nor a
// control manager. An own tunnel is used directly, without the control manager's lock, because its
// owner is already inside it.
template <class Use>
auto CKovSplitDnsManagerEnv::WithVpn(Use&& use) {
    if (m_vpn || !g_controlManager)
        return use(m_vpn);
    return g_controlManager->WithTunnel(use);
}

// The split-tunnel domain tables and learned aliases are the control
// manager's (CControlManagerSplitTunnel.cpp); without one no name matches
// and nothing is learned.
int CKovSplitDnsManagerEnv::SPNameMatch(const char* name, int* type, uint16_t* ports, uint32_t* portCount, int* index,
                                        int* wildcard) {
    return g_controlManager ? g_controlManager->SPNameMatch(name, type, ports, portCount, index, wildcard) : -1;
}

int CKovSplitDnsManagerEnv::SPCNameMatch(const char* alias, int* type, int* wildcard, uint16_t* ports,
                                         uint32_t* portCount, int* index) {
    return g_controlManager ? g_controlManager->SPCNameMatch(alias, type, wildcard, ports, portCount, index) : -1;
}

int CKovSplitDnsManagerEnv::SPAddCNAME(const char* alias, int type, int wildcard, int index, uint32_t ttl) {
    return g_controlManager ? g_controlManager->SPAddCNAME(alias, type, wildcard, index, ttl) : -1;
}

// The lock is held only while read runs, so read should return a plain value such as a count or a
// flag, not a pointer into the tables. Without a control manager the result is 0 or false, which
// callers take as no rules.
template <class Read>
auto CKovSplitDnsManagerEnv::WithSplitTables(Read&& read) {
    using Result = decltype(read(std::declval<const CControlManager::SplitTunnelTables&>()));
    // Copied once, so that the test, the lock and the read all use the same pointer.
    CControlManager* manager = g_controlManager;
    if (!manager)
        return Result{};
    std::lock_guard guard(manager->m_csCname);
    return read(static_cast<const CControlManager::SplitTunnelTables&>(manager->m_split));
}

// Exact names and wildcards count together: 2 single and 3 wildcard rules give 5. Each count takes
// the lock for itself, so the sum of include and exclude counts is not one snapshot.
uint32_t CKovSplitDnsManagerEnv::IncludeDomainCount() {
    return WithSplitTables([](const auto& tables) {
        return static_cast<uint32_t>(tables.includeSingle.size() + tables.includeWildcard.size());
    });
}

uint32_t CKovSplitDnsManagerEnv::ExcludeDomainCount() {
    return WithSplitTables([](const auto& tables) {
        return static_cast<uint32_t>(tables.excludeSingle.size() + tables.excludeWildcard.size());
    });
}

// Reports the flag alone; it may be set while both domain counts are 0.
bool CKovSplitDnsManagerEnv::SplitTunnelEnabled() {
    return g_controlManager && g_controlManager->m_bSplitTunnelDomainApp;
}

bool CKovSplitDnsManagerEnv::ExcludeVideo() {
    return WithSplitTables([](const auto& tables) { return tables.excludeVideo; });
}

int CKovSplitDnsManagerEnv::SPSetParameters(int type, const void* data, int length, void* callback) {
    return g_controlManager ? g_controlManager->SPSetParameters(type, data, length, callback) : -1;
}

int CKovSplitDnsManagerEnv::SetTrafficEnforcementParameters(int type, const void* data, int length) {
    return g_controlManager ? g_controlManager->SetTrafficEnforcementParameters(type, data, length) : -1;
}

bool CKovSplitDnsManagerEnv::IsTrafficEnforcementConfigured() {
    return g_controlManager && g_controlManager->IsTrafficEnforcementConfigured();
}

bool CKovSplitDnsManagerEnv::TunnelConnected() {
    return WithVpn([](CKovMSVpn* vpn) { return vpn && vpn->IsConnected(); });
}

// The network flag belongs to the control manager, not to the tunnel, so even an env with its own
// tunnel is not ready without a control manager.
bool CKovSplitDnsManagerEnv::TunnelReady() {
    return TunnelConnected() && g_controlManager && g_controlManager->m_bNetworkSetUp.load() != 0;
}

// Both addresses are copied inside the callable, so for the current tunnel this happens under the
// lock. On false the outputs are left untouched, and the caller must not read them.
bool CKovSplitDnsManagerEnv::TunnelClientAddresses(uint32_t* ipv4, uint8_t ipv6[16]) {
    return WithVpn([&](CKovMSVpn* vpn) {
        if (!vpn)
            return false;
        *ipv4 = vpn->m_clientIPv4;
        std::memcpy(ipv6, vpn->m_clientIPv6, 16);
        return true;
    });
}

// No tunnel counts as not enforced.
bool CKovSplitDnsManagerEnv::EnforceDns() {
    return WithVpn([](CKovMSVpn* vpn) { return vpn && vpn->m_bEnforceDns != 0; });
}

// Without a control manager or service the option falls back to network traffic only, so DNS is
// not split by default. The two queries below fall back to false in the same way.
int CKovSplitDnsManagerEnv::SplitTunnelOption() {
    IKovTunnelHost* service = g_controlManager ? g_controlManager->kovMSService : nullptr;
    return service ? service->TunnelSplitOption() : KOV_SPLIT_OPTION_NETWORK_TRAFFIC;
}

bool CKovSplitDnsManagerEnv::EnforcerExceptionEnabled() {
    IKovTunnelHost* service = g_controlManager ? g_controlManager->kovMSService : nullptr;
    return service && service->TunnelEnforcerExceptionForFqdn();
}

bool CKovSplitDnsManagerEnv::OnDemand() {
    IKovTunnelHost* service = g_controlManager ? g_controlManager->kovMSService : nullptr;
    return service && service->TunnelOnDemand();
}

// This is wall-clock time, so it can jump when the system clock is set.
uint64_t CKovSplitDnsManagerEnv::NowSeconds() {
    return static_cast<uint64_t>(std::time(nullptr));
}

// The record is not held by this env and does not depend on m_vpn, so the caller gets a reference
// to something that outlives the env.
KovDnsSentQueries& CKovSplitDnsManagerEnv::SentQueries() {
    return kov_dns_sent_queries();
}
