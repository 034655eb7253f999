// The portal's address (worked out by a portal run), the state after
// discovery, and the texts the service keeps under its discovery-text lock:
// the portal's name and the proxy record.
#include <cstring>
#include <string>

#include "tunnel/CControlManager.h"
#include "service/CKovMSServicePortalHost.h"
#include "portal/kov_portal_run.h"
#include "kov_log.h"
#include "kov_util.h"
#include "kov_os_types.h"

void CKovMSService::SetPortalAddress(const char* address) {
    // The host is a named local because the run made in the next statement works through it: it
    // must exist before the run and outlast it. The run itself ends with the statement, so what
    // has to last is kept in the service's own objects.
    PortalHost host(*this);
    KovPortalRun(host, PortalServices()).SetPortalAddress(address);
}

bool CKovMSService::ResolvePortal() {
    PortalHost host(*this);
    return KovPortalRun(host, PortalServices()).ResolvePortal();
}

void CKovMSService::DeterminePortalIP() {
    PortalHost host(*this);
    KovPortalRun(host, PortalServices()).DeterminePortalIP();
}

void CKovMSService::UpdateStateAfterDiscovery() {
    // Nothing is changed until a discovery has signalled that it is ready; a missing event counts
    // as not ready. The event is only looked at, not reset, so others can still see it.
    if (!m_hNetworkDiscoverReadyEvent || !m_hNetworkDiscoverReadyEvent->is_set())
        return;
    // Without a tunnel only the state text changes; the connected status further down is not sent.
    if (!IsVPNConnected()) {
        SetState("Discovery complete");
        return;
    }
    SetState("Connected");
    // The global pointer is read once, so the null test and the calls after it use the same
    // manager. The status goes out only for a Windows or Mac client; for others the state text
    // alone is set.
    CControlManager* manager = g_controlManager;
    if (manager && (manager->IsClientOsWindows() || manager->GetOsType() == KOV_OS_TYPE_MAC))
        SetVpnStatus(QV_VPN_STATUS_CONNECTED, 0);
}

CString CKovMSService::GetPortal() const { return m_portal.Name(); }

void CKovMSService::SetPortal(const char* portal) {
    std::lock_guard lock(m_csDiscoveryTexts);
    m_portal.SetName(portal);
}

bool CKovMSService::HasProxyHost() const {
    return m_proxyRecord.HasHost();
}

void CKovMSService::SetProxyParams(const ProxyParams& proxy) {
    m_proxyRecord.Set(proxy);
}

KovProxyTexts CKovMSService::GetActiveProxyTexts() const {
    // The texts are copied into the return value before the lock is released, so the caller holds
    // a consistent set.
    std::lock_guard lock(m_csDiscoveryTexts);
    return m_proxySettings.active;
}

// Returns an empty record, meaning no proxy, when either the address or the host name matches the
// bypass list, and the stored record otherwise. A null address or host is matched as empty text,
// and an empty list skips the matching.
ProxyParams CKovMSService::GetProxyParamsFor(const char* address, const char* host) const {
    std::string bypass;
    {
        // The lock is held just long enough to copy the list into a string of its own; the
        // matching then runs without holding up those who change the texts.
        std::lock_guard lock(m_csDiscoveryTexts);
        bypass = m_proxySettings.active.bypass.c_str();
    }
    if (!bypass.empty() && (kov_proxy_bypassed(bypass, address ? address : "") || kov_proxy_bypassed(bypass, host ? host : "")))
        return ProxyParams{};
    return m_proxyRecord.Get();
}

void CKovMSService::SetProxySettings(const KovProxyTexts& active, const KovProxySettings& pending) {
    // All the texts change under one hold of the lock, so a reader sees either the old set or the
    // new one. The record in m_proxyRecord is not touched here; SetProxyParams changes that.
    std::lock_guard lock(m_csDiscoveryTexts);
    m_proxySettings.active = active;
    // The old pending texts go before the new ones are put in. Of the second argument only the
    // pending proxy, user and password are taken: its active part is ignored, since the active
    // texts come from the first argument.
    m_proxySettings.ClearPending();
    m_proxySettings.pending = pending.pending;
    m_proxySettings.pendingUser = pending.pendingUser;
    m_proxySettings.pendingPassword = pending.pendingPassword;
    // A new connect gives a script that failed in the last one another try.
    m_proxySettings.pacScriptFailed = false;
}

ProxyParams CKovMSService::GetProxyParams() const {
    return m_proxyRecord.Get();
}
