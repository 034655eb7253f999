// The service's side of the portal cache: the calls into the portal
// stage's cache (portal/kov_portal_cache.h), the user of its files and the
// restore of the cached configuration, which the service takes in as the
// portal's.
#include <memory>

#include "service/CKovMSServicePortalHost.h"
#include "config/CKovPortalCfg.h"
#include "portal/kov_portal_cache.h"
#include "kov_log.h"
#include "kov_protected_file.h"
#include "kov_util.h"

CString CKovMSService::GetPortalUserName() const {
    if (m_portalStage.autosubmit)
        return m_portalStage.ccUserNameEncoded;
    return CString(m_userName);
}

void CKovMSService::GetCachedPortalCfgOldNewFileName(const char* portal, const char* user) {
    PortalHost host(*this);
    KovPortalCache(host, m_mode).GetCachedPortalCfgOldNewFileName(portal, user);
}

CString CKovMSService::GetPortalPrelogonAuthCookieFileName(const char* portal) {
    PortalHost host(*this);
    return KovPortalCache(host, m_mode).GetPortalPrelogonAuthCookieFileName(portal);
}

void CKovMSService::SerializePortalUserAuthCookie(const char* user, const char* cookie) {
    PortalHost host(*this);
    KovPortalCache(host, m_mode).SerializePortalUserAuthCookie(user, cookie);
}

bool CKovMSService::UnserializePortalUserAuthCookie(const char* user, CString& cookie) {
    PortalHost host(*this);
    return KovPortalCache(host, m_mode).UnserializePortalUserAuthCookie(user, cookie);
}

void CKovMSService::SerializePortalPrelogonAuthCookie(const char* cookie) {
    PortalHost host(*this);
    KovPortalCache(host, m_mode).SerializePortalPrelogonAuthCookie(cookie);
}

bool CKovMSService::UnserializePortalPrelogonAuthCookie(CString& cookie) {
    PortalHost host(*this);
    return KovPortalCache(host, m_mode).UnserializePortalPrelogonAuthCookie(cookie);
}

bool CKovMSService::GetPortalUserAuthCookie(const char* user, CString& cookie) {
    PortalHost host(*this);
    return KovPortalCache(host, m_mode).GetPortalUserAuthCookie(user, cookie);
}

void CKovMSService::SetPortalUserAuthCookie(const char* user, const char* cookie) {
    PortalHost host(*this);
    KovPortalCache(host, m_mode).SetPortalUserAuthCookie(user, cookie);
}

void CKovMSService::ClearPortalUserAuthCookie(const char* user) {
    PortalHost host(*this);
    KovPortalCache(host, m_mode).ClearPortalUserAuthCookie(user);
}

CString CKovMSService::UnserializePortalConfigDigest() {
    PortalHost host(*this);
    return KovPortalCache(host, m_mode).UnserializePortalConfigDigest();
}

void CKovMSService::SerializePortalConfigDigest(const char* digest) {
    PortalHost host(*this);
    KovPortalCache(host, m_mode).SerializePortalConfigDigest(digest);
}

bool CKovMSService::ValidateCachedPortal(const char* file, const char* text) {
    PortalHost host(*this);
    return KovPortalCache(host, m_mode).ValidateCachedPortal(file, text);
}

char* CKovMSService::UpdateNewCookie(const char* newText, char* cachedText, const char* tag) {
    PortalHost host(*this);
    return KovPortalCache(host, m_mode).UpdateNewCookie(newText, cachedText, tag);
}

CString CKovMSService::GetPreloginCookieEncoded(const char* cookie, int length) {
    PortalHost host(*this);
    return KovPortalCache(host, m_mode).GetPreloginCookieEncoded(cookie, length);
}

void CKovMSService::ClearCachedPortalConfiguration() {
    PortalHost host(*this);
    KovPortalCache(host, m_mode).ClearCachedPortalConfiguration();
}

bool CKovMSService::RestoreCachedPortalConfig() {
    KOV_DEBUG("Try to restore last portal config from file.\n");
    CString user = GetPortalUserName();
    ScepSetUser(user.c_str());
    if (user.IsEmpty() || user == KOV_EMPTY_USER_NAME) {
        KOV_DEBUG("Skip retrieve cached portal configuration for empty user\n");
        return false;
    }
    if (m_portalStage.cachedCfgFile.IsEmpty())
        GetCachedPortalCfgOldNewFileName(GetPortal().c_str(), user.c_str());
    char* text = nullptr;
    if (!kov_read_text_from_file(m_portalStage.cachedCfgFile.c_str(), 0, 0, nullptr, &text) || !text) {
        KOV_ERROR("cannot restore last portal config from file %s.\n", m_portalStage.cachedCfgFile.c_str());
        return false;
    }
    std::unique_ptr<char[]> holder(text);
    struct Wipe {
        char* text;
        ~Wipe() { kov_wipe_string(text); }
    } wipe{text};
    if (!ValidateCachedPortal(m_portalStage.cachedCfgFile.c_str(), text)) {
        KOV_ERROR("Cahced portal is tampered. Ignore\n");
        return false;
    }
    KOV_DEBUG("last portal config is restored from file %s.\n", m_portalStage.cachedCfgFile.c_str());
    GetCachedRegionCode();
    if (!ProcessPortalConfig(text))
        return false;
    ScepRestore();
    m_nPortalStatus = 2;
    if (m_nPortalConfigVersion > KOV_MAX_SUPPORTED_PORTAL_CONFIG_VERSION) {
        KOV_ERROR("Expected portal config version %d. This version of portal config is not supported.\n",
                  KOV_MAX_SUPPORTED_PORTAL_CONFIG_VERSION);
        m_nPortalStatus = 5;
        return false;
    }
    KOV_DEBUG("this version of portal config is supported.\n");
    return true;
}
