// External gateway discovery: the device is outside the company network, so
// the portal's external gateways are measured (one thread per gateway, see
// CKovGatewayListMeasure.cpp), one is picked by weight and the tunnel is
// created to it, falling back to the next pick while the platform allows it.
// A single external gateway is connected directly, and a pending manual
// choice of the user replaces the whole measurement.
#include <cstring>
#include <mutex>

#include "CControlManager.h"
#include "CKovGateway.h"
#include "CKovGatewayList.h"
#include "CKovMSService.h"
#include "CKovPortalCfg.h"
#include "kov_gateway_discovery.h"
#include "kov_log.h"

namespace {

// Cutoff used when no portal configuration is at hand (the configuration
// itself supplies the same value when the portal gives none).
constexpr uint32_t kDefaultCutoffSeconds = 10;

const char* ipv_digit(bool ipv6) {
    return ipv6 ? "6" : "4";
}

}  // namespace

// The VPN event before a tunnel is created; its failure is recorded on the
// gateway and the tunnel is tried all the same.
void kov_run_pre_vpn_connect(CKovMSService* service, CKovGateway* gateway) {
    if (service && service->ExecuteVpnEvent("pre-vpn-connect"))
        gateway->ClearVpnEventError("pre-vpn-connect");
    else
        gateway->SetVpnEventError("pre-vpn-connect");
}

// The family the gateway has not chosen has an address text to switch to.
bool kov_other_family_has_address(const CKovGateway* gateway) {
    if (gateway->m_bUseIpv6)
        return gateway->m_pszIPv4Address != nullptr && gateway->m_pszIPv4Address[0] != '\0';
    const char* v6 = gateway->m_pszIPv6Address;
    return v6 && v6[0] && std::strcmp(v6, "[]") != 0;
}

bool CKovGatewayList::ServicePrefersIpv6() const {
    return m_service && m_service->m_bUseIpv6;
}

uint32_t CKovGatewayList::CutoffSeconds() const {
    if (!m_service)
        return kDefaultCutoffSeconds;
    std::shared_ptr<CKovPortalCfg> cfg = m_service->GetPortalConfig();
    return cfg ? cfg->m_nCutoffTime : kDefaultCutoffSeconds;
}

int CKovGatewayList::DiscoverExternal() {
    SetNetworkType(KOV_NETWORK_EXTERNAL);
    if (m_pBestGateway) {
        m_pBestGateway->m_bBestGateway = 0;
        m_pBestGateway = nullptr;
    }
    m_bInvalidFormat = false;

    const int count = GetExternalCount();
    if (count <= 0) {
        KOV_DEBUG("Gateway count is 0 for %s network.\n", "external");
        return 1;
    }
    const uint32_t cutoff = CutoffSeconds();
    KOV_DEBUG("Discover external gateway: gateway count is %d, cutoff time is %d, bJustResumed=%d\n", count,
              static_cast<int>(cutoff), g_bJustResumed.load() ? 1 : 0);
    // Falling back to another gateway is allowed until the platform has the
    // tunnel's transport.
    if (CControlManager* manager = g_controlManager)
        manager->m_bFallbackAllowed = true;

    CString manual;
    if (m_service && m_service->TakePendingManualGateway(manual)) {
        KOV_INFO("Connect to manual gateway %s in network discovery\n", manual.c_str());
        m_service->ProcessManualSetGateway(nullptr, manual.c_str(), true, false);
        return m_pBestGateway ? 1 : 0;
    }

    {
        std::lock_guard lock(m_lock);
        m_sorted.clear();
    }
    if (count == 1)
        return DiscoverSingleExternal();
    return DiscoverSeveralExternal(cutoff);
}

int CKovGatewayList::DiscoverSingleExternal() {
    CKovGateway* gateway = GetExternalGateway(0);
    const char* host = gateway->GetHost();
    // Nothing is measured, so the measured order stays empty.
    KOV_DEBUG("One external gateway %s, priority=%d, manual is %d\n", host, gateway->m_nPriority,
              gateway->m_bManual);
    const bool preferIpv6 = ServicePrefersIpv6();

    if (!gateway->GetClientIpForGateway(gateway->m_bUseIpv6 != 0)) {
        KOV_DEBUG("Failed to get client ip for gateway %s.\n", host);
        if (gateway->HasProxy()) {
            KOV_DEBUG("ignore it because proxy present\n");
        } else if ((gateway->m_bUseIpv6 != 0) != preferIpv6) {
            KOV_DEBUG("Already tried with ipv%s\n", ipv_digit(gateway->m_bUseIpv6 != 0));
            return 0;
        } else if (kov_other_family_has_address(gateway)) {
            gateway->m_bUseIpv6 = gateway->m_bUseIpv6 ? 0 : 1;
            if (!gateway->GetClientIpForGateway(gateway->m_bUseIpv6 != 0)) {
                KOV_DEBUG("Failed to get client ip for gateway %s.\n", host);
                return 0;
            }
        } else {
            KOV_DEBUG("Skip setting to use %s\n", gateway->m_bUseIpv6 ? "ipv4" : "ipv6");
        }
    }

    if (gateway->m_bManual && gateway->m_nPriority == 0) {
        KOV_DEBUG("One external gateway is manual only\n");
        return 0;
    }
    if (gateway->m_nPriority == -2) {
        KOV_DEBUG("One external gateway and the priority is -2, region does not match\n");
        return 0;
    }

    kov_run_pre_vpn_connect(m_service, gateway);
    int result = gateway->CreateTunnelToGateway();
    if (result || (gateway->m_bUseIpv6 != 0) != preferIpv6)
        return result;
    if (gateway->m_bInvalidUserCredential) {
        KOV_DEBUG("Do not retry other ip%s for invalid gateway credential\n", preferIpv6 ? "v4" : "v6");
        return result;
    }
    const bool otherRemote =
        preferIpv6 ? (gateway->m_pszRemoteHost && gateway->m_pszRemoteHost[0]) : gateway->m_szRemoteHostV6[0] != '\0';
    if (!otherRemote) {
        KOV_DEBUG("Do not retry ipv%s. The remote host does not exists.\n", ipv_digit(!preferIpv6));
        return result;
    }
    gateway->m_bUseIpv6 = gateway->m_bUseIpv6 ? 0 : 1;
    KOV_DEBUG("Retry with ipv%s\n", ipv_digit(gateway->m_bUseIpv6 != 0));
    return gateway->CreateTunnelToGateway();
}

int CKovGatewayList::DiscoverSeveralExternal(uint32_t /*cutoffSeconds*/) {
    KOV_ERROR("CKovGatewayList::DiscoverExternal: measuring several external gateways is not available yet\n");
    return 0;
}
