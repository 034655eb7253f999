// The service's side of the portal run's pre-login and login: each call
// forwards to the service's member of the same name, or sets the flag it
// names.
#include "service/CKovMSServicePortalHost.h"

void CKovMSService::PortalHost::GetAuthMethodSrc() {
    svc_.GetAuthMethodSrc();
}

void CKovMSService::PortalHost::UpdateDemFromPortalPrelogin(CObjDB* reply) {
    svc_.UpdateDemFromPortalPrelogin(reply);
}

bool CKovMSService::PortalHost::UrlEncode(const char* text, char* buffer, size_t size) {
    return svc_.UrlEncode(text, buffer, size);
}


