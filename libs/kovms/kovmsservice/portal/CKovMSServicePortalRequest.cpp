// The service's portal stage entries: each call is one portal run.
#include "service/CKovMSService.h"
#include "portal/kov_portal_run.h"

int CKovMSService::ProcessServerPortal(int socket, CObjDB* request, int source) {
    return KovPortalRun(*this).ProcessRequest(socket, request, source);
}

bool CKovMSService::PreloginPortal(void* session, const char* portal, unsigned char* addressChanged) {
    return KovPortalRun(*this).Prelogin(session, portal, addressChanged);
}

bool CKovMSService::LoginToPortal(void* session, int* challenge, int checkUpdate) {
    return KovPortalRun(*this).Login(session, challenge, checkUpdate);
}
