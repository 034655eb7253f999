// The service's side of the portal retrieval: the portal failure's cause
// and the last login's credential copy.
#include <cstring>
#include <mutex>
#include <string>

#include "service/CKovMSService.h"
#include "kov_connect_causes.h"
#include "kovplatform/http_client.h"

// Records why a portal request failed and later turns the record into one cause text. Only
// failures of the pre-login and configuration paths are noted here; PortalFailureCause combines
// them with the flags left by PreloginPortal and ResolvePortal, and the first match wins.
void CKovMSService::NoteHttpFailure(const char* path, uint32_t code) {
    const bool login = path && std::strcmp(path, "/tavro/getconfig.esp") == 0;
    if (login || (path && std::strcmp(path, "/tavro/prelogin.esp") == 0))
        m_portalStage.transportFailure = code;
    // A configuration that cannot be read whole.
    if (login && (code == kovplatform::kHttpErrorInvalidResponse || code == kovplatform::kHttpErrorResponseTooLarge))
        m_portalStage.configMalformed = true;
}

std::string CKovMSService::PortalFailureCause() {
    CString host;
    int port = 443;
    CString detail;
    {
        std::lock_guard lock(m_csDiscoveryTexts);
        host = m_strPortalHost;
        port = m_nPortalPort;
        detail = m_strErrorDetail;
    }
    const std::string name = host.IsEmpty() ? std::string(GetPortal().c_str()) : std::string(host.c_str());
    const KovPortalStage& stage = m_portalStage;
    // Must come before the transport test: NoteHttpFailure sets both fields for an unreadable
    // configuration, and the transport cause would hide this one.
    if (stage.configMalformed)
        return kov_cause_portal_config_malformed(name);
    if (stage.transportFailure) {
        std::string cause = kov_cause_portal_transport(stage.transportFailure, name, port);
        // A code without a text of its own falls through to the later causes.
        if (!cause.empty())
            return cause;
    }
    if (stage.answerMalformed)
        return kov_cause_portal_answer_malformed(name);
    // This is the exact text that ResolvePortal stores.
    if (detail == "DNS resolve failed")
        return kov_cause_portal_transport(kovplatform::kHttpErrorNameNotResolved, name, port);
    if (IsPortalSamlAuth() && m_saml.authStatus == 1)
        return kov_cause_portal_saml(name);
    return std::string();
}

void CKovMSService::SaveLastPortalCredential() {
    // Reads at most 3839 characters, even if no terminating zero is found.
    m_portalStage.lastLoginUser = std::string(m_userName, strnlen(m_userName, 3839)).c_str();
    m_portalStage.lastLoginPasswordSlot = m_passwordSlot;
}
