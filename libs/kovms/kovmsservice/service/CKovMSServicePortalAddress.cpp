// The texts the service keeps under its discovery-text lock: the portal
// address (worked out by the portal's KovPortalAddress), the region code,
// the state after discovery, the pending password change, the portal's
// name and the proxy record.
#include <cstring>
#include <string>

#include "tunnel/CControlManager.h"
#include "service/CKovMSService.h"
#include "CKovRegKey.h"
#include "kov_log.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"
#include "kov_os_types.h"

namespace {

constexpr size_t kPasswordTextMax = 767;
// The gateway's answer to a password change that worked.
constexpr char kPasswordChangeSuccess[] = "successful";

}  // namespace

void CKovMSService::SetPortalAddress(const char* address) {
    std::lock_guard lock(m_csDiscoveryTexts);
    KovPortalAddress::SetAddress(address);
}

bool CKovMSService::ResolvePortal() {
    std::lock_guard lock(m_csDiscoveryTexts);
    return KovPortalAddress::Resolve(m_bPortalPreferIpv6);
}

void CKovMSService::DeterminePortalIP() {
    std::lock_guard lock(m_csDiscoveryTexts);
    KovPortalAddress::ChooseConnectAddress(m_strPortal, m_bPortalPreferIpv6);
}

void CKovMSService::SetRegionCode(const char* code) {
    if (IsVPNConnected()) {
        KOV_DEBUG("REGION_PRIO, do not set region code while tunnel is on\n");
        return;
    }
    const char* text = code ? code : "";
    {
        std::lock_guard lock(m_csDiscoveryTexts);
        m_strRegionCode = text;
    }
    CKovRegKey settings("Settings", 1);
    settings.SetRegValue("regioncode", text);
    KOV_DEBUG("REGION-PRIO, save region code %s\n", text);
}

void CKovMSService::GetCachedRegionCode() {
    char code[256] = {};
    try {
        CKovRegKey settings("Settings", 1);
        if (settings.GetRegValue("regioncode", code, sizeof code) != 0)
            code[0] = '\0';
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot read regioncode, error 0x%X: %s\n", error.code(), error.what());
        code[0] = '\0';
    }
    {
        std::lock_guard lock(m_csDiscoveryTexts);
        m_strRegionCode = code;
    }
    KOV_DEBUG("REGION-PRIO, cached region code is %s\n", code);
}

CString CKovMSService::GetRegionCode() const {
    std::lock_guard lock(m_csDiscoveryTexts);
    return m_strRegionCode;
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

char* CKovMSService::GetNewPassword(char* buffer) {
    if (!buffer)
        return buffer;
    std::lock_guard lock(m_csDiscoveryTexts);
    kov_strlcpy(buffer, m_strNewPassword.c_str(), kPasswordTextMax + 1);
    return buffer;
}

void CKovMSService::SetNewPassword(const char* password) {
    std::lock_guard lock(m_csDiscoveryTexts);
    kov_wipe_text(m_strNewPassword);
    m_strNewPassword = password ? password : "";
}

void CKovMSService::SetChangePasswordStatus(const char* status) {
    std::string newPassword;
    bool success = false;
    {
        std::lock_guard lock(m_csDiscoveryTexts);
        std::string text = status ? status : "";
        if (text.size() > kPasswordTextMax)
            text.resize(kPasswordTextMax);
        m_strChangePasswordStatus = text.c_str();
        // Only the gateway's exact success answer counts: an answer such as
        // "not successful" must not replace the password.
        success = status && std::strcmp(status, kPasswordChangeSuccess) == 0;
        if (success)
            newPassword = m_strNewPassword.c_str();
        kov_wipe_text(m_strNewPassword);
    }
    if (success)
        ApplyChangedPassword(newPassword.c_str());
    if (!newPassword.empty())
        kov_wipe_bytes(newPassword.data(), newPassword.size());
}

CString CKovMSService::GetChangePasswordStatus() const {
    std::lock_guard lock(m_csDiscoveryTexts);
    return m_strChangePasswordStatus;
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
    return m_proxyRecord.HasHost();
}

void CKovMSService::SetProxyParams(const ProxyParams& proxy) {
    m_proxyRecord.Set(proxy);
}

KovProxyTexts CKovMSService::GetActiveProxyTexts() const {
    std::lock_guard lock(m_csDiscoveryTexts);
    return m_proxySettings.active;
}

ProxyParams CKovMSService::GetProxyParamsFor(const char* address, const char* host) const {
    std::string bypass;
    {
        std::lock_guard lock(m_csDiscoveryTexts);
        bypass = m_proxySettings.active.bypass.c_str();
    }
    if (!bypass.empty() && (kov_proxy_bypassed(bypass, address ? address : "") || kov_proxy_bypassed(bypass, host ? host : "")))
        return ProxyParams{};
    return m_proxyRecord.Get();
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
    return m_proxyRecord.Get();
}
