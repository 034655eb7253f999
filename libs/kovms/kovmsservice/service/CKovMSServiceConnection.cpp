// The VPN status of the portable service.
#include "service/CKovMSService.h"
#include "kov_log.h"

// Tracks the VPN connection and acts on its changes. Disconnect tears the tunnel down, decides
// whether network discovery should run again and finishes by recording the new status, while
// PostTunnelHandling notes the connect time and starts life time monitoring. The remaining
// functions store the preferred tunnel addresses and judge whether a new portal configuration
// calls for discovery or a client upgrade.
void CKovMSService::SetVpnStatus(int status, int /*flag*/) {
    m_dwVpnStatus = status;
    if (IsDemAgentEnabled())
        UpdateDemTunnelSetting(status == QV_VPN_STATUS_CONNECTED);
}

// ---- Connection control ----------------------------------------------------

#include <cctype>
#include <cstring>
#include <ctime>

#include "tunnel/CControlManager.h"
#include "config/CKovCfgGateway.h"
#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "tunnel/CKovMSVpn.h"
#include "config/CKovPortalCfg.h"
#include "CKovRegKey.h"
#include "kov_md5.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

void CKovMSService::Disconnect(bool byUser, const char* reason) {
    std::unique_lock<CKovRequestLock> lock(m_csRequest);
    // Saved even when there turns out to be nothing to disconnect. The challenge handling later
    // compares m_preUsername with "pre-logon" to recognise a change of user.
    kov_strlcpy(m_user.m_preUsername, m_user.m_userName, sizeof m_user.m_preUsername);
    KOV_DEBUG("m_preUsername %s\n", m_user.m_preUsername);
    kov_strlcpy(m_user.m_preUsernameRaw, m_user.m_userNameRaw, sizeof m_user.m_preUsernameRaw);
    m_discoveryState.SetPrelogonRenameAuthFail(false);
    CKovGateway* best = m_gwList ? m_gwList->m_pBestGateway : nullptr;
    // A best gateway is enough to go on even if the VPN is not connected, so that its session is
    // ended too.
    if (!IsVPNConnected() && !best) {
        lock.unlock();
        KOV_DEBUG("VPN is already disconnected. Skip disconnect.\n");
        return;
    }
    kov_strlcpy(m_szDisconnectMsg, reason ? reason : "", sizeof m_szDisconnectMsg);
    if (best) {
        m_gwList->Disconnect(byUser ? 1 : 0, m_szDisconnectMsg);
    } else {
        // Without a best gateway the tunnel is reached through the control manager. A tunnel that
        // is retrying counts as up, so its retries are ended as well.
        CControlManager* manager = g_controlManager;
        const bool up = manager && manager->WithTunnel([](CKovMSVpn* vpn) {
            return vpn && (vpn->IsConnected() || vpn->IsInRetry());
        });
        // The tunnel's gateway is always a session of this service.
        CKovGateway* gateway = manager ? dynamic_cast<CKovGateway*>(manager->m_gateway) : nullptr;
        if (gateway && up) {
            KOV_DEBUG("Disconnect tunnel from pGateway\n");
            RaiseNetworkDiscoverSN();
            gateway->Disconnect(byUser ? 1 : 0, m_szDisconnectMsg);
        }
    }
    KOV_DEBUG("CKovMSService::Disconnect(): SetDriverConnected(false)\n");
    SetDriverConnected(false);
    // Discovery is considered only for a non-empty reason, with none in progress and the ready
    // event present. On-demand mode outside pre-logon just shows "Disconnected", and an expired
    // grace period does nothing. Disconnect(true, "") therefore ends the tunnel without starting
    // discovery.
    if (reason && reason[0] && !m_discoveryState.IsDiscoverInProgress() && IsNetworkDiscoverReadyEvent()) {
        if (IsOnDemand() && !IsInPrelogon()) {
            KOV_DEBUG("CKovMSService::Disconnect(): reason is %s, do not set network discover event for on-demand "
                      "mode.\n",
                      reason);
            SetState("Disconnected");
        } else if (std::strcmp(reason, "Grace period expires") == 0) {
            KOV_DEBUG("Do not set network discover event for grace period expires.\n");
        } else {
            KOV_DEBUG("CKovMSService::Disconnect(): reason is %s, set network discover event.\n", reason);
            if (m_hNetworkDiscoverEvent)
                m_hNetworkDiscoverEvent->set();
        }
    }
    // Released first because SetVpnStatus may also update the DEM tunnel setting, which need not
    // happen under this lock.
    lock.unlock();
    SetVpnStatus(QV_VPN_STATUS_DISCONNECTED, 0);
}

int CKovMSService::PostTunnelHandling() {
    KOV_DEBUG("VPN tunnel is connected.\n");
    m_bTunnelUp = true;
    m_connectNotes.SetConnectTime(static_cast<int64_t>(time(nullptr)));
    KOV_DEBUG("Enable life time and create life time thread.\n");
    EnableLifeTime(true);
    // A failed start is only logged: the tunnel stays up and the function still returns 0.
    if (StartLifeTimeThread() != 0)
        KOV_ERROR("Failed to start lifetime monitoring thread\n");
    // Status 2 means the cached portal configuration is in use, so a version check is requested
    // now that the tunnel is up.
    if (m_portal.Status() == 2 && !IsInPrelogon()) {
        KOV_DEBUG("Set check version to true.\n");
        m_connectNotes.AskVersionCheck();
    }
    return 0;
}

// With a user name, each address is stored under a value name built from user and gateway. Without
// one, only IPv4 is written, under the plain name "PreferredIP". The write flags govern the
// registry alone; m_gatewayChoice gets both addresses in every case.
void CKovMSService::SetPreferredIP(bool writeIPv4, const char* ipv4, bool writeIPv6, const char* ipv6,
                                   const char* user, const char* gateway) {
    try {
        if (user && user[0]) {
            CKovRegKey key("KovQvS", 1);
            if (writeIPv4) {
                KOV_DEBUG("Set preferred IP %s for gateway %s user %s\n", ipv4 ? ipv4 : "", gateway ? gateway : "",
                          user);
                key.SetRegValue(PreferredIPValueName("PreferredIP_", user, gateway).c_str(), ipv4 ? ipv4 : "");
            }
            if (writeIPv6) {
                KOV_DEBUG("Set preferred IPv6 %s for gateway %s user %s\n", ipv6 ? ipv6 : "", gateway ? gateway : "",
                          user);
                key.SetRegValue(PreferredIPValueName("PreferredIPV6_", user, gateway).c_str(), ipv6 ? ipv6 : "");
            }
        } else if (writeIPv4) {
            CKovRegKey key("KovQvS", 1);
            key.SetRegValue("PreferredIP", ipv4 ? ipv4 : "");
        }
    } catch (const kovplatform::PlatformError& error) {
        // A registry failure is logged and not passed on, so the addresses are still set below for
        // the running service.
        KOV_ERROR("Cannot write the preferred address, error 0x%X: %s\n", error.code(), error.what());
    }
    m_gatewayChoice.SetPreferredTunnelIpv4(ipv4);
    m_gatewayChoice.SetPreferredTunnelIpv6(ipv6);
}

// Returns false when the present tunnel can stay or the new configuration has no gateways. An
// internal network, a tunnel that is down or a manually selected gateway falls through to the end
// and returns true.
bool CKovMSService::NeedToDoDiscoveryWithNewConfig() {
    CKovGateway* best = m_gwList ? m_gwList->m_pBestGateway : nullptr;
    if (m_location.Kind() == KOV_NETWORK_EXTERNAL && best && IsVPNConnected() && !best->m_bSelectedManually) {
        std::shared_ptr<CKovPortalCfg> cfg = GetPortalConfig();
        if (!cfg || cfg->GetGatewayCount() == 0) {
            KOV_ERROR("No portal config");
            return false;
        }
        for (int i = 0; i < cfg->GetGatewayCount(); ++i) {
            const CKovCfgGateway* entry = cfg->GetGatewayEntry(i);
            // Hosts are compared exactly, including letter case, so the same host spelled
            // differently counts as gone and leads to discovery.
            if (entry && entry->GetHost() && best->GetHost() && std::strcmp(entry->GetHost(), best->GetHost()) == 0) {
                KOV_INFO("Existing tunnel gateway is still in the new config\n");
                // The tunnel is kept, but the list of external gateways is still rebuilt from the
                // new configuration.
                m_gwList->ReparseExtGatewayList(cfg.get());
                return false;
            }
        }
        KOV_DEBUG("Existing tunnel is not in the new config, to do network discovery\n");
        return true;
    }
    KOV_INFO("No existing tunnel, need to do network discovery with new config\n");
    return true;
}

bool CKovMSService::NeedTransparentlyUpgradeQvClient() {
    if (GetConfigAttrValue("client-upgrade", "") != "transparent")
        return false;
    bool answer = GetConfigAttrValueInteger("portal-config-version", 0) == 4100;
    KOV_INFO("return %d\n", answer ? 1 : 0);
    return answer;
}

namespace {

// Up to four numbers split at '.' and '-'; missing parts are 0.
void split_version(const char* text, int out[4]) {
    // Zeroed first so that short versions compare well: "6.2" gives 6, 2, 0, 0 and "6.2.1-15"
    // gives 6, 2, 1, 15. atoi stops at the first non-digit, so a part such as "3c" counts as 3.
    for (int i = 0; i < 4; ++i)
        out[i] = 0;
    int index = 0;
    const char* p = text;
    while (*p && index < 4) {
        out[index] = atoi(p);
        while (*p && *p != '.' && *p != '-')
            ++p;
        if (*p)
            ++p;
        ++index;
    }
}

}  // namespace

// A positive result means version is newer than the product, a negative one older. "5.10.0"
// against "5.9.4" differs at the second part and gives 10 - 9 = 1. An empty or null version
// returns 0 and leaves the cache untouched.
int CKovMSService::CompareClientVersion(const char* version, const char* productVersion, VersionCache* cache) {
    if (!version || !version[0])
        return 0;
    VersionCache local;
    VersionCache* record = cache ? cache : &local;
    // The product version is parsed only while the cached first number is 0. After that
    // productVersion is ignored, so a cache must serve a single product version.
    if (record->product[0] == 0)
        split_version(productVersion ? productVersion : "", record->product);
    int parts[4];
    split_version(version, parts);
    int result = 0;
    for (int i = 0; i < 4; ++i) {
        if (parts[i] != record->product[i]) {
            result = parts[i] - record->product[i];
            break;
        }
    }
    record->result = result;
    return result;
}

void CKovMSService::CheckTransparentUpgrade() {
    CString version = GetConfigAttrValue("version", "");
    if (CompareClientVersion(version.c_str(), m_device.m_strProductVersion.c_str(), &m_versionCache) > 0 &&
        !m_bTransparentUpgradeDone && NeedTransparentlyUpgradeQvClient()) {
        // Set before the upgrade starts, so a later check does not start it a second time.
        m_bTransparentUpgradeDone = true;
        TransparentUpgrade();
    }
}
