// The control manager's side of the virtual interface: set up after each
// tunnel connect, unset when the tunnel goes down.
#include <cstring>
#include <thread>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "tunnel/kov_tunnel_gateway.h"
#include "tunnel/kov_tunnel_host.h"
#include "tunnel/CKovMSVpn.h"
#include "tunnel/CKovNetSetup.h"
#include "kov_log.h"
#include "kovplatform/clock.h"
#include "kov_os_types.h"

namespace {

// A missing service counts as no enforcement, so callers need no null check of their own.
bool traffic_enforcement_configured(IKovTunnelHost* service) {
    return service && service->TunnelInstalledTrafficEnforcement() != 0;
}

}  // namespace

// The set-up flag is cleared first and set again only at the very end, so each early -1 leaves it
// at 0. The order matters: split-tunnel tables, then the interface configuration, then the steps
// that rely on it being installed.
int CControlManager::SetupNetwork() {
    m_bNetworkSetUp = 0;
    if (m_gateway) {
        KOV_DUMP("ClientIP before refresh:%s\n", m_gateway->TunnelClientIPText());
        // The refresh comes before the source addresses are read below, so that the service and
        // the configuration receive the refreshed values.
        m_gateway->RefreshTunnelSourceAddress(m_gateway->TunnelUsesIpv6() != 0);
        KOV_DUMP("ClientIP after refresh:%s\n", m_gateway->TunnelClientIPText());
        // The device's own addresses toward the gateway, for the service and
        // the configuration (the split-tunnel interface record reads them).
        if (kovMSService) {
            KovTunnelLocalState& local = kovMSService->TunnelLocal();
            local.localIPv4 = m_gateway->TunnelSourceIPv4();
            std::memcpy(local.localIPv6, m_gateway->TunnelSourceIPv6(), sizeof local.localIPv6);
            if (CClientConfig* config = clientConfig) {
                config->m_localIPv4 = local.localIPv4;
                std::memcpy(config->m_localIPv6, local.localIPv6, sizeof config->m_localIPv6);
            }
        }
    }
    // Read without the tunnel lock: SetupNetwork runs inside the current
    // tunnel's own Start (or its retry), which the tunnel's owner serialises
    // with its replacement.
    CKovMSVpn* vpn = m_vpn;
    CClientConfig* config = clientConfig;
    if (!vpn || !config) {
        KOV_INFO("No need to SetupNetwork for empty vpn or config\n");
        return -1;
    }
    // The descriptor is stored before InstallClientConfig is handed this configuration.
    config->m_tunnelFd = vpn->m_fd;
    KOV_DUMP("%s, fd=%d\n", "SetupNetwork", vpn->m_fd);
    if (traffic_enforcement_configured(kovMSService))
        StartTrafficEnforcement();
    // SPInit runs before the install and SPStart after it, because the first needs only the
    // configuration while the second records the interface addresses.
    if (config->IsSPEnabled() ||
        (IsClientOsWindows() && kovMSService && kovMSService->TunnelSettingBool("enforce-dns", true)))
        SPInit();
    if (!netSetup || netSetup->InstallClientConfig(config) < 0) {
        KOV_ERROR("InstallClientConfig() failed\n");
        return -1;
    }
    KOV_DUMP("Renewing address...\n");
    if (config->IsSPEnabled() || config->IsEnforceDnsEnabled())
        SPStart();
    // Enforcement is started before the install but marked as applied only here, so a failed
    // install never sets the mark.
    if (traffic_enforcement_configured(kovMSService))
        SetTrafficEnforcementApplied();

    if (m_preferredIp.IsEmpty() && m_preferredIpv6.IsEmpty()) {
        const uint64_t start = kovplatform::monotonic_ms();
        // At most 600 passes of 100 ms, about 60 seconds. Running out of passes is not an error:
        // the set-up carries on without a known address.
        for (int i = 0; i < 600 && !m_bDisconnect; ++i) {
            // Checked ahead of the addresses, so a closed socket fails the set-up even when an
            // address is already known.
            if (m_bTunnelSocketClosed) {
                KOV_ERROR("SetupNetwork: VPN socket was closed, return right away\n");
                return -1;
            }
            // The addresses are applied by the channel's start, which has
            // returned by now; the wait ends at the first pass once either
            // preferred address is known.
            if (!m_preferredIp.IsEmpty() || !m_preferredIpv6.IsEmpty() || !config->m_strTunnelIPv4.IsEmpty() ||
                !config->m_strTunnelIPv6.IsEmpty())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (IsClientOsWindows())
            KOV_DUMP("Check IP Set takes %dms.\n", static_cast<int>(kovplatform::monotonic_ms() - start));
    }
    // Catches a disconnect that ended the wait early as well as one that arrived when no wait was
    // needed.
    if (m_bDisconnect) {
        KOV_DEBUG("SetupNetwork gets m_bDisconnect flag.\n");
        return -1;
    }
    KOV_DUMP("Setting ipv6 exclude routes...\n");
    KOV_DUMP("Setting exclude routes...\n");
    const int osType = GetOsType();
    KOV_DUMP("Setting routes...\n");
    if (osType != KOV_OS_TYPE_MAC && osType != KOV_OS_TYPE_LINUX) {
        // Clears an error left in the service, and calls the setter only when there is one to
        // clear.
        if (IsClientOsWindows() && kovMSService && kovMSService->TunnelLocalSystemError() != 0)
            kovMSService->SetTunnelLocalSystemError(0);
        KOV_DUMP("Setting ipv6 routes...\n");
    }
    m_routeSnapshot = nullptr;
    KOV_DEBUG("Save route table snapshot...\n");
    SetNetworkConfigured(true);
    m_bNetworkSetUp = 1;
    return 0;
}

// Undoes SetupNetwork under m_csNetwork and returns 0 in every case. It does not consult
// m_bNetworkSetUp, so it also cleans up after a set-up that stopped halfway.
int CControlManager::UnsetNetwork() {
    std::lock_guard lock(m_csNetwork);
    KOV_DEBUG("unset network\n");
    CClientConfig* config = clientConfig;
    // Matches the condition for SPInit in SetupNetwork. The second half does not need a
    // configuration, so on Windows SPStop can still run when clientConfig is null.
    if ((config && config->IsSPEnabled()) ||
        (IsClientOsWindows() && kovMSService && kovMSService->TunnelSettingBool("enforce-dns", true)))
        SPStop();
    if (kovMSService && kovMSService->TunnelInstalledTrafficEnforcement() != 0 &&
        (IsClientOsWindows() || GetOsType() == KOV_OS_TYPE_MAC))
        ClearTrafficEnforcementApplied();
    // Uninstalling needs all three objects; otherwise the step is skipped and logged, and the
    // flags below are reset all the same. The log reads m_bNetworkSetUp before that reset, so it
    // shows whether set-up had finished.
    if (netSetup && config && kovMSService)
        netSetup->UninstallClientConfig();
    else
        KOV_INFO("not call uninstallClientConfig, netSetup=%p, clientConfig=%p, kovMSService=%p, "
                 "kovMSService->IsConfigInstalled()=%d\n",
                 static_cast<void*>(netSetup), static_cast<void*>(config), static_cast<void*>(kovMSService),
                 m_bNetworkSetUp.load() ? 1 : 0);
    m_routeSnapshot = nullptr;
    SetNetworkConfigured(false);
    m_bNetworkSetUp = 0;
    return 0;
}
