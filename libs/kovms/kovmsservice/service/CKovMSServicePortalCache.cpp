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

// Gives the name under which the portal's user cookie is kept: apply_cookies saves the cookie
// under it, and PortalHost passes it on to portal runs. With autosubmit it is the encoded name
// from the portal stage, otherwise the service's own user name. If the choice changes between
// saving and reading, the cookie is looked for under another name.
CString CKovMSService::GetPortalUserName() const {
    if (m_portalStage.autosubmit)
        return m_portalStage.ccUserNameEncoded;
    return CString(m_user.m_userName);
}

void CKovMSService::GetCachedPortalCfgOldNewFileName(const char* portal, const char* user) {
    // The cache object is made anew for each call and works on the service's own objects, so
    // nothing may be kept in it between calls. The host must be declared first, since the cache
    // uses it. This call returns nothing: what it works out has to be left in the objects handed
    // over.
    PortalHost host(*this);
    KovPortalCache(host, m_portal, m_credentials, m_mode, m_portalStage).GetCachedPortalCfgOldNewFileName(portal, user);
}

CString CKovMSService::GetPortalPrelogonAuthCookieFileName(const char* portal) {
    PortalHost host(*this);
    return KovPortalCache(host, m_portal, m_credentials, m_mode, m_portalStage).GetPortalPrelogonAuthCookieFileName(portal);
}

// Called by apply_cookies when the policy carries a user cookie and the configuration's digest did
// not match the cached one.
void CKovMSService::SerializePortalUserAuthCookie(const char* user, const char* cookie) {
    PortalHost host(*this);
    KovPortalCache(host, m_portal, m_credentials, m_mode, m_portalStage).SerializePortalUserAuthCookie(user, cookie);
}

bool CKovMSService::UnserializePortalUserAuthCookie(const char* user, CString& cookie) {
    // The result is the success flag and the cookie comes back through the reference, so callers
    // should look at the flag before they use the text.
    PortalHost host(*this);
    return KovPortalCache(host, m_portal, m_credentials, m_mode, m_portalStage).UnserializePortalUserAuthCookie(user, cookie);
}

// The cookie may be null: apply_cookies passes null when the policy has no pre-logon cookie, so
// the call has to be made, and handled, in that case too.
void CKovMSService::SerializePortalPrelogonAuthCookie(const char* cookie) {
    PortalHost host(*this);
    KovPortalCache(host, m_portal, m_credentials, m_mode, m_portalStage).SerializePortalPrelogonAuthCookie(cookie);
}

bool CKovMSService::UnserializePortalPrelogonAuthCookie(CString& cookie) {
    PortalHost host(*this);
    return KovPortalCache(host, m_portal, m_credentials, m_mode, m_portalStage).UnserializePortalPrelogonAuthCookie(cookie);
}

bool CKovMSService::GetPortalUserAuthCookie(const char* user, CString& cookie) {
    PortalHost host(*this);
    return KovPortalCache(host, m_portal, m_credentials, m_mode, m_portalStage).GetPortalUserAuthCookie(user, cookie);
}

void CKovMSService::SetPortalUserAuthCookie(const char* user, const char* cookie) {
    PortalHost host(*this);
    KovPortalCache(host, m_portal, m_credentials, m_mode, m_portalStage).SetPortalUserAuthCookie(user, cookie);
}

void CKovMSService::ClearPortalUserAuthCookie(const char* user) {
    PortalHost host(*this);
    KovPortalCache(host, m_portal, m_credentials, m_mode, m_portalStage).ClearPortalUserAuthCookie(user);
}

CString CKovMSService::UnserializePortalConfigDigest() {
    PortalHost host(*this);
    return KovPortalCache(host, m_portal, m_credentials, m_mode, m_portalStage).UnserializePortalConfigDigest();
}

// ApplyPortalConfig calls this only once the stage has a name for the digest file, and passes the
// digest that came with the reading, not the MD5 it computes itself.
void CKovMSService::SerializePortalConfigDigest(const char* digest) {
    PortalHost host(*this);
    KovPortalCache(host, m_portal, m_credentials, m_mode, m_portalStage).SerializePortalConfigDigest(digest);
}

bool CKovMSService::ValidateCachedPortal(const char* file, const char* text) {
    PortalHost host(*this);
    return KovPortalCache(host, m_portal, m_credentials, m_mode, m_portalStage).ValidateCachedPortal(file, text);
}

char* CKovMSService::UpdateNewCookie(const char* newText, char* cachedText, const char* tag) {
    // The pointer the cache returns is passed on unchanged; this layer neither copies nor frees
    // it.
    PortalHost host(*this);
    return KovPortalCache(host, m_portal, m_credentials, m_mode, m_portalStage).UpdateNewCookie(newText, cachedText, tag);
}

// ApplyPortalConfig calls this when the portal has no configuration although the user's group is
// loaded. When the group is not loaded the cache is kept.
void CKovMSService::ClearCachedPortalConfiguration() {
    PortalHost host(*this);
    KovPortalCache(host, m_portal, m_credentials, m_mode, m_portalStage).ClearCachedPortalConfiguration();
}

bool CKovMSService::RestoreCachedPortalConfig() {
    PortalHost host(*this);
    // This goes to a portal run and not to the cache alone, because the restored text has to be
    // taken in like one from the portal, which needs the run's services.
    return KovPortalRun(host, PortalServices()).RestoreCachedPortalConfig();
}
