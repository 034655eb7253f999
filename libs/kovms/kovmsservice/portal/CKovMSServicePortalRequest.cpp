// The service's portal stage entries: each call is one portal run.
#include "portal/CKovMSServicePortalHost.h"
#include "portal/kov_portal_run.h"

// Runs each portal stage through a KovPortalRun over a PortalHost, both made for that one call.
// Neither object outlives it, so lasting state has to live elsewhere, such as in the service given
// to the host.
int CKovMSService::ProcessServerPortal(int socket, CObjDB* request, int source) {
    PortalHost host(*this);
    return KovPortalRun(host).ProcessRequest(socket, request, source);
}

bool CKovMSService::PreloginPortal(void* session, const char* portal, unsigned char* addressChanged) {
    PortalHost host(*this);
    return KovPortalRun(host).Prelogin(session, portal, addressChanged);
}

bool CKovMSService::LoginToPortal(void* session, int* challenge, int checkUpdate) {
    PortalHost host(*this);
    return KovPortalRun(host).Login(session, challenge, checkUpdate);
}
