// The service's side of the SCEP enrolment (portal/kov_scep_enrolment.h):
// its named operations and what the enrolment reaches through the portal
// host (the HTTP session, the certificate and its files, the waits).
#include <memory>
#include <string>

#include "service/CKovMSServicePortalHost.h"
#include "portal/kov_scep_enrolment.h"

bool CKovMSService::ScepGetCertFromPortal(bool deleteOld) {
    PortalHost host(*this);
    return KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger).GetCertFromPortal(deleteOld);
}

bool CKovMSService::ScepGetCertFromPortal(void* session, bool deleteOld) {
    PortalHost host(*this);
    return KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger)
        .GetCertFromPortal(session, deleteOld);
}

std::string CKovMSService::ScepGetCert(void* session, const char* user) {
    PortalHost host(*this);
    return KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger).GetCert(session, user);
}

bool CKovMSService::ScepParse(const char* answer) {
    PortalHost host(*this);
    return KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger).Parse(answer);
}

void CKovMSService::ScepRestore() {
    PortalHost host(*this);
    KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger).Restore();
}

void CKovMSService::ScepRetry() {
    PortalHost host(*this);
    KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger).Retry();
}

void CKovMSService::ScepRenewIfDue() {
    PortalHost host(*this);
    KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger).RenewIfDue();
}

void* CKovMSService::PortalHost::CreateHttpSession() {
    return svc_.CreateHTTPSession();
}

void CKovMSService::PortalHost::DestroyHttpSession(void* session) {
    svc_.DestroyHTTPSession(session);
}

char* CKovMSService::PortalHost::PostToPortal(void* session, const char* hostName, const char* connectHost,
                                              uint16_t port, const char* path, const std::string& body,
                                              int timeout) {
    int status = 0;
    unsigned char proxyOk = 1;
    unsigned char certRequested = 0;
    // Not strict: the transport takes only a verified or pinned portal
    // certificate, as for the portal's login.
    return svc_.GetHttpResponse(session, hostName, connectHost, port, path, body.c_str(),
                                static_cast<int>(body.size()), timeout, &status, 0, &proxyOk, &certRequested,
                                nullptr, 0);
}

std::unique_ptr<CKovClientCert>& CKovMSService::PortalHost::ScepCertificate() {
    return svc_.m_pScepCert;
}

KovScepState& CKovMSService::PortalHost::ScepState() {
    return svc_.m_scep;
}

bool CKovMSService::PortalHost::ScepCertificateUsed() const {
    return svc_.m_bScepCertUsed;
}

bool CKovMSService::PortalHost::ScepExport() {
    return svc_.ScepExport();
}

bool CKovMSService::PortalHost::ScepImport() {
    return svc_.ScepImport();
}

bool CKovMSService::PortalHost::ScepDeleteCert() {
    return svc_.ScepDeleteCert();
}

void CKovMSService::PortalHost::ScepClean() {
    svc_.ScepClean();
}

void CKovMSService::PortalHost::ScepForgetReplaced(const std::string& thumbprint) {
    svc_.ScepForgetReplaced(thumbprint);
}
