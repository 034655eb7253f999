// The texts the service keeps under its discovery-text lock: the portal
// address (worked out by a portal run), the state after discovery, the
// portal's name and the proxy record.
#include <cstring>
#include <string>

#include "tunnel/CControlManager.h"
#include "service/CKovMSServicePortalHost.h"
#include "portal/kov_portal_run.h"
#include "kov_log.h"
#include "kov_util.h"
#include "kov_os_types.h"

void CKovMSService::SetPortalAddress(const char* address) {
    PortalHost host(*this);
    KovPortalRun(host, m_credentials, m_portal, m_device, m_user, Signals(), m_discoveryTrigger, m_mode, *this,
                        m_configuration, *this, m_captivePortalDetection)
        .SetPortalAddress(address);
}

bool CKovMSService::ResolvePortal() {
    PortalHost host(*this);
    return KovPortalRun(host, m_credentials, m_portal, m_device, m_user, Signals(), m_discoveryTrigger, m_mode, *this,
                        m_configuration, *this, m_captivePortalDetection)
        .ResolvePortal();
}

void CKovMSService::DeterminePortalIP() {
    PortalHost host(*this);
    KovPortalRun(host, m_credentials, m_portal, m_device, m_user, Signals(), m_discoveryTrigger, m_mode, *this,
                        m_configuration, *this, m_captivePortalDetection)
        .DeterminePortalIP();
}

void CKovMSService::UpdateStateAfterDiscovery() {
    if (!m_hNetworkDiscoverReadyEvent || !m_hNetworkDiscoverReadyEvent->is_set())
        return;
    if (!IsVPNConnected()) {
        SetState("Discovery complete");
        return;
    }
    SetState("Connected");
    CControlManager* manager = g_controlManager;
    if (manager && (manager->IsClientOsWindows() || manager->GetOsType() == KOV_OS_TYPE_MAC))
        SetVpnStatus(QV_VPN_STATUS_CONNECTED, 0);
}

CString CKovMSService::GetPortal() const {
    std::lock_guard lock(m_csDiscoveryTexts);
    return m_strPortal;
}

void CKovMSService::SetPortal(const char* portal) {
    std::lock_guard lock(m_csDiscoveryTexts);
    m_strPortal = portal ? portal : "";
}

bool CKovMSService::HasProxyHost() const {
    std::lock_guard lock(m_csDiscoveryTexts);
    return m_proxy.params.host[0] != '\0';
}

CKovMSService::ProxySlot::~ProxySlot() {
    kov_wipe_bytes(params.password, sizeof params.password);
}

void CKovMSService::SetProxyParams(const ProxyParams& proxy) {
    std::lock_guard lock(m_csDiscoveryTexts);
    kov_wipe_bytes(m_proxy.params.password, sizeof m_proxy.params.password);
    m_proxy.params = proxy;
    m_proxy.params.host[sizeof m_proxy.params.host - 1] = '\0';
    m_proxy.params.user[sizeof m_proxy.params.user - 1] = '\0';
    m_proxy.params.password[sizeof m_proxy.params.password - 1] = '\0';
}

KovProxyTexts CKovMSService::GetActiveProxyTexts() const {
    std::lock_guard lock(m_csDiscoveryTexts);
    return m_proxySettings.active;
}

ProxyParams CKovMSService::GetProxyParamsFor(const char* address, const char* host) const {
    std::lock_guard lock(m_csDiscoveryTexts);
    const std::string bypass = m_proxySettings.active.bypass.c_str();
    if (!bypass.empty() && (kov_proxy_bypassed(bypass, address ? address : "") || kov_proxy_bypassed(bypass, host ? host : "")))
        return ProxyParams{};
    return m_proxy.params;
}

void CKovMSService::SetProxySettings(const KovProxyTexts& active, const KovProxySettings& pending) {
    std::lock_guard lock(m_csDiscoveryTexts);
    m_proxySettings.active = active;
    m_proxySettings.ClearPending();
    m_proxySettings.pending = pending.pending;
    m_proxySettings.pendingUser = pending.pendingUser;
    m_proxySettings.pendingPassword = pending.pendingPassword;
    // A new connect gives a script that failed in the last one another try.
    m_proxySettings.pacScriptFailed = false;
}

ProxyParams CKovMSService::GetProxyParams() const {
    std::lock_guard lock(m_csDiscoveryTexts);
    return m_proxy.params;
}
