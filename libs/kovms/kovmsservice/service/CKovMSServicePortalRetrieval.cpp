// The service's side of the portal retrieval: the portal failure's cause
// (worked out by the portal stage from the service's texts) and the last
// login's credential copy.
#include <cstring>
#include <mutex>
#include <string>

#include "service/CKovMSService.h"
#include "portal/kov_portal_failure.h"

void CKovMSService::NoteHttpFailure(const char* path, uint32_t code) {
    kov_portal_note_http_failure(m_portalStage, path, code);
}

std::string CKovMSService::PortalFailureCause() {
    CString host;
    KovPortalFailureFacts facts;
    {
        std::lock_guard lock(m_csDiscoveryTexts);
        host = m_strPortalHost;
        facts.port = m_nPortalPort;
        facts.errorDetail = m_strErrorDetail;
    }
    facts.portalName = host.IsEmpty() ? std::string(GetPortal().c_str()) : std::string(host.c_str());
    facts.samlFailed = IsPortalSamlAuth() && m_saml.authStatus == 1;
    return kov_portal_failure_cause(m_portalStage, facts);
}

void CKovMSService::SaveLastPortalCredential() {
    m_portalStage.lastLoginUser = std::string(m_user.m_userName, strnlen(m_user.m_userName, 3839)).c_str();
    m_portalStage.lastLoginPasswordSlot = m_passwordSlot;
}
