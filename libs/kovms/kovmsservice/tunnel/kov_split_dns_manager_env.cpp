// The DNS code's view of the control manager, the current tunnel and the
// service.
#include <cstring>
#include <ctime>

#include "CControlManager.h"
#include "CKovMSService.h"
#include "CKovMSVpn.h"
#include "kov_split_dns_env.h"

template <class Use>
auto CKovSplitDnsManagerEnv::WithVpn(Use&& use) {
    if (m_vpn || !g_controlManager)
        return use(m_vpn);
    return g_controlManager->WithTunnel(use);
}

// The split-tunnel domain tables and learned aliases belong to the control
// manager's split tunnelling; while it keeps none, no name matches and
// nothing is learned.
int CKovSplitDnsManagerEnv::SPNameMatch(const char* /*name*/, int* /*type*/, uint16_t* /*ports*/,
                                        uint32_t* /*portCount*/, int* /*index*/, int* /*wildcard*/) {
    return -1;
}

int CKovSplitDnsManagerEnv::SPCNameMatch(const char* /*alias*/, int* /*type*/, int* /*wildcard*/,
                                         uint16_t* /*ports*/, uint32_t* /*portCount*/, int* /*index*/) {
    return -1;
}

int CKovSplitDnsManagerEnv::SPAddCNAME(const char* /*alias*/, int /*type*/, int /*wildcard*/, int /*index*/,
                                       uint32_t /*ttl*/) {
    return -1;
}

uint32_t CKovSplitDnsManagerEnv::IncludeDomainCount() {
    return 0;
}

uint32_t CKovSplitDnsManagerEnv::ExcludeDomainCount() {
    return 0;
}

bool CKovSplitDnsManagerEnv::SplitTunnelEnabled() {
    return g_controlManager && g_controlManager->m_bSplitTunnelDomainApp;
}

bool CKovSplitDnsManagerEnv::ExcludeVideo() {
    return false;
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

bool CKovSplitDnsManagerEnv::TunnelReady() {
    return TunnelConnected() && g_controlManager && g_controlManager->m_bNetworkSetUp.load() != 0;
}

bool CKovSplitDnsManagerEnv::TunnelClientAddresses(uint32_t* ipv4, uint8_t ipv6[16]) {
    return WithVpn([&](CKovMSVpn* vpn) {
        if (!vpn)
            return false;
        *ipv4 = vpn->m_clientIPv4;
        std::memcpy(ipv6, vpn->m_clientIPv6, 16);
        return true;
    });
}

bool CKovSplitDnsManagerEnv::EnforceDns() {
    return WithVpn([](CKovMSVpn* vpn) { return vpn && vpn->m_bEnforceDns != 0; });
}

int CKovSplitDnsManagerEnv::SplitTunnelOption() {
    CKovMSService* service = g_controlManager ? g_controlManager->kovMSService : nullptr;
    return service ? service->m_nSplitTunnelOption : KOV_SPLIT_OPTION_NETWORK_TRAFFIC;
}

bool CKovSplitDnsManagerEnv::EnforcerExceptionEnabled() {
    CKovMSService* service = g_controlManager ? g_controlManager->kovMSService : nullptr;
    return service && service->IsEnforcerExceptionForFqdnEnabled();
}

bool CKovSplitDnsManagerEnv::OnDemand() {
    CKovMSService* service = g_controlManager ? g_controlManager->kovMSService : nullptr;
    return service && service->IsOnDemand();
}

uint64_t CKovSplitDnsManagerEnv::NowSeconds() {
    return static_cast<uint64_t>(std::time(nullptr));
}
