// How the portal login authenticated: the method and source the service
// keeps in its troubleshooting record, and the user type the replies carry.
#include "tunnel/CControlManager.h"
#include "service/CKovMSService.h"
#include "kov_os_types.h"
#include "kov_log.h"

// Works out from the sign-in state how the portal login authenticated, once as method and source
// pairs for the diagnostics and once as a number. Both methods test in a fixed order with Kerberos
// first and stop at the first match, so the order decides the result when several hold.
// GetAuthMethodSrc keeps the client certificate in a pair of its own, because it can accompany any
// of the login methods.
void CKovMSService::GetAuthMethodSrc() {
    KovDiagnosticState::AuthPair cert, login;
    if (m_portalStage.autosubmit)
        cert = {"cert", "user store"};  // no machine store on this platform
    const int osType = g_controlManager ? g_controlManager->GetOsType() : 0;
    const bool ssoOs = osType != KOV_OS_TYPE_ANDROID && osType != KOV_OS_TYPE_ANDROID_OTHER && osType != KOV_OS_TYPE_CHROME;
    if (m_signIn.PortalKerberos())
        login = {"kerberos", "kerberos"};
    else if (m_credentials.m_bUseSso.load() && ssoOs)
        login = {"credential", "SSO"};
    else if (IsPortalSamlAuth())
        login = {"saml", "IDP"};
    else if (IsPortalCasAuth())
        login = {"cas", "IDP"};
    else
        login = {"credential", m_signIn.PortalPrompt().authApi          ? "RSA"
                               : !m_credentials.m_savedPasswordSlot.empty() ? "saved credential"
                                                              : "user input"};
    {
        // Both pairs change under one lock, so a reader that takes it never sees the certificate
        // of one login beside the method of another.
        std::lock_guard lock(m_diag.portalAuthLock);
        m_diag.portalCertAuth = cert;
        m_diag.portalLoginAuth = login;
    }
    KOV_DEBUG("Portal auth method: %s, auth src: %s\n", login.method, login.source);
}

// The certificate is a type of its own here and outranks SSO: with autosubmit and SSO both set the
// answer is 2, not 1. SSO counts without the OS test that GetAuthMethodSrc makes.
int CKovMSService::GetPortalUserType() const {
    if (m_signIn.PortalKerberos())
        return 3;
    if (m_portalStage.autosubmit)
        return 2;
    if (m_credentials.m_bUseSso.load())
        return 1;
    if (IsPortalSamlAuth())
        return 4;
    if (IsPortalCasAuth())
        return 7;
    return 0;
}

bool CKovMSService::IsPortalSamlAuth() const { return m_signIn.PortalSamlAuth(); }
