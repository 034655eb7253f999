// The service's side of the portal cache: the calls into the portal
// stage's cache (portal/kov_portal_cache.h), the user of its files and the
// restore of the cached configuration, which the service takes in as the
// portal's.
#include <memory>

#include "service/CKovMSServicePortalHost.h"
#include "config/CKovPortalCfg.h"
#include "portal/kov_portal_cache.h"
#include "portal/kov_portal_run.h"
#include "kov_log.h"
#include "kov_protected_file.h"
#include "kov_util.h"

CString CKovMSService::GetPortalUserName() const {
    if (m_portalStage.autosubmit)
        return m_portalStage.ccUserNameEncoded;
    return CString(m_user.m_userName);
}

void CKovMSService::GetCachedPortalCfgOldNewFileName(const char* portal, const char* user) {
    PortalHost host(*this);
    KovPortalCache(host, m_credentials).GetCachedPortalCfgOldNewFileName(portal, user);
}

CString CKovMSService::GetPortalPrelogonAuthCookieFileName(const char* portal) {
    PortalHost host(*this);
    return KovPortalCache(host, m_credentials).GetPortalPrelogonAuthCookieFileName(portal);
}

void CKovMSService::SerializePortalUserAuthCookie(const char* user, const char* cookie) {
    PortalHost host(*this);
    KovPortalCache(host, m_credentials).SerializePortalUserAuthCookie(user, cookie);
}

bool CKovMSService::UnserializePortalUserAuthCookie(const char* user, CString& cookie) {
    PortalHost host(*this);
    return KovPortalCache(host, m_credentials).UnserializePortalUserAuthCookie(user, cookie);
}

void CKovMSService::SerializePortalPrelogonAuthCookie(const char* cookie) {
    PortalHost host(*this);
    KovPortalCache(host, m_credentials).SerializePortalPrelogonAuthCookie(cookie);
}

bool CKovMSService::UnserializePortalPrelogonAuthCookie(CString& cookie) {
    PortalHost host(*this);
    return KovPortalCache(host, m_credentials).UnserializePortalPrelogonAuthCookie(cookie);
}

bool CKovMSService::GetPortalUserAuthCookie(const char* user, CString& cookie) {
    PortalHost host(*this);
    return KovPortalCache(host, m_credentials).GetPortalUserAuthCookie(user, cookie);
}

void CKovMSService::SetPortalUserAuthCookie(const char* user, const char* cookie) {
    PortalHost host(*this);
    KovPortalCache(host, m_credentials).SetPortalUserAuthCookie(user, cookie);
}

void CKovMSService::ClearPortalUserAuthCookie(const char* user) {
    PortalHost host(*this);
    KovPortalCache(host, m_credentials).ClearPortalUserAuthCookie(user);
}

CString CKovMSService::UnserializePortalConfigDigest() {
    PortalHost host(*this);
    return KovPortalCache(host, m_credentials).UnserializePortalConfigDigest();
}

void CKovMSService::SerializePortalConfigDigest(const char* digest) {
    PortalHost host(*this);
    KovPortalCache(host, m_credentials).SerializePortalConfigDigest(digest);
}

bool CKovMSService::ValidateCachedPortal(const char* file, const char* text) {
    PortalHost host(*this);
    return KovPortalCache(host, m_credentials).ValidateCachedPortal(file, text);
}

char* CKovMSService::UpdateNewCookie(const char* newText, char* cachedText, const char* tag) {
    PortalHost host(*this);
    return KovPortalCache(host, m_credentials).UpdateNewCookie(newText, cachedText, tag);
}

void CKovMSService::ClearCachedPortalConfiguration() {
    PortalHost host(*this);
    KovPortalCache(host, m_credentials).ClearCachedPortalConfiguration();
}

bool CKovMSService::RestoreCachedPortalConfig() {
    PortalHost host(*this);
    return KovPortalRun(host, m_credentials, m_portal, m_device, m_user, *this, m_eventLog, m_connectNotes, *this,
                        m_certificates, m_proxyRecord)
        .RestoreCachedPortalConfig();
}
