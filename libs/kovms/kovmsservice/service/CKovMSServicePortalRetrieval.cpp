// The service's side of the portal retrieval: the portal failure's cause
// (worked out by the portal stage from the service's texts) and the last
// login's credential copy.
#include <cstring>
#include <mutex>
#include <string>

#include "service/CKovMSServicePortalHost.h"
#include "portal/kov_portal_run.h"
#include "portal/kov_portal_failure.h"

void CKovMSService::NoteHttpFailure(const char* path, uint32_t code) {
    kov_portal_note_http_failure(m_portalStage, path, code);
}

std::string CKovMSService::PortalFailureCause() {
    PortalHost host(*this);
    return KovPortalRun(host, PortalServices()).PortalFailureCause();
}

