// How the portal login authenticated: the method and source for the
// troubleshooting record, and the user type the replies carry.
#include "CKovMSService.h"
#include "kov_log.h"

// Tells how the portal login authenticated by the first state that applies: Kerberos, autosubmit,
// SSO, SAML, CAS. The logged method and the number from GetPortalUserType use the same order and
// must be changed together.
void CKovMSService::GetAuthMethodSrc() {
    const char* method = "credential";
    const char* source = m_portalAuth.authApi ? "RSA" : "";
    if (m_bPortalKerberos) {
        method = "kerberos";
        source = "kerberos";
    } else if (m_portalStage.autosubmit) {
        method = "cert";
        source = "user store";
    } else if (m_bUseSso.load()) {
        source = "SSO";
    } else if (IsPortalSamlAuth()) {
        method = "saml";
        source = "IDP";
    } else if (IsPortalCasAuth()) {
        method = "cas";
        source = "IDP";
    }
    KOV_DEBUG("Portal auth method: %s, auth src: %s\n", method, source);
}

int CKovMSService::GetPortalUserType() const {
    if (m_bPortalKerberos)
        return 3;
    if (m_portalStage.autosubmit)
        return 2;
    if (m_bUseSso.load())
        return 1;
    if (IsPortalSamlAuth())
        return 4;
    if (IsPortalCasAuth())
        return 7;
    return 0;
}

// PreloginPortal refreshes authMethod from the answer, so this can hold before a SAML login has
// started.
bool CKovMSService::IsPortalSamlAuth() const {
    return m_saml.InSamlLogin() || !m_saml.authMethod.IsEmpty();
}
