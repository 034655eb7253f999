// The service's side of the SCEP enrolment (portal/kov_scep_enrolment.h):
// the certificate's start, its named operations and what the enrolment
// reaches through the portal host (the HTTP session, the certificate in use).
#include <memory>
#include <new>
#include <string>

#include "CKovClientCert.h"
#include "service/CKovMSServicePortalHost.h"
#include "portal/kov_scep_enrolment.h"
#include "kov_log.h"

int CKovMSService::ScepInit() {
    m_bScepCertUsed = false;
    m_scep.retried = false;
    m_scep.remainingValidity = 0;
    m_nScepRenewalPeriod = 604800;
    m_scep.ccCertPath.Empty();  // set with the names, in the local folder of that time
    m_scep.ccPkcs12Path.Empty();
    m_scep.certPath.Empty();
    m_scep.pkcs12Path.Empty();
    m_pScepCert.reset(new (std::nothrow) CKovClientCert());
    if (!m_pScepCert)
        KOV_ERROR("Failed to create m_pScepCert.\n");
    return 0;
}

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

bool CKovMSService::PortalHost::ScepCertificateUsed() const {
    return svc_.m_bScepCertUsed;
}
