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

// Puts the SCEP state back to its starting values, with empty paths and a fresh certificate
// object. It returns 0 even if that object could not be allocated, so the pointer has to be tested
// before use.
int CKovMSService::ScepInit() {
    m_certificates.SetScepCertificateUsed(false);
    m_scep.retried = false;
    m_scep.remainingValidity = 0;
    m_portalSettings.m_nScepRenewalPeriod = 604800;
    m_scep.ccCertPath.Empty();  // set with the names, in the local folder of that time
    m_scep.ccPkcs12Path.Empty();
    m_scep.certPath.Empty();
    m_scep.pkcs12Path.Empty();
    m_pScepCert.reset(new (std::nothrow) CKovClientCert());
    if (!m_pScepCert)
        KOV_ERROR("Failed to create m_pScepCert.\n");
    return 0;
}

// Like the other operations below, this builds a host and an enrolment object for a single call.
// Nothing is kept in them: what must last lives in the service members handed over here. The host
// is a local declared first, so it outlives the temporary enrolment that uses it.
bool CKovMSService::ScepGetCertFromPortal(bool deleteOld) {
    PortalHost host(*this);
    return KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger, *this, m_certificates,
                            m_portalSettings)
        .GetCertFromPortal(deleteOld);
}

// The same operation over an HTTP session that the caller already holds and passes through.
bool CKovMSService::ScepGetCertFromPortal(void* session, bool deleteOld) {
    PortalHost host(*this);
    return KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger, *this, m_certificates,
                            m_portalSettings)
        .GetCertFromPortal(session, deleteOld);
}

// Returns the enrolment's result by value, so it stays valid after the temporary objects are gone.
std::string CKovMSService::ScepGetCert(void* session, const char* user) {
    PortalHost host(*this);
    return KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger, *this, m_certificates,
                            m_portalSettings)
        .GetCert(session, user);
}

bool CKovMSService::ScepParse(const char* answer) {
    PortalHost host(*this);
    return KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger, *this, m_certificates,
                            m_portalSettings)
        .Parse(answer);
}

// This and the next two operations return nothing, so a caller cannot learn from the call itself
// whether it succeeded.
void CKovMSService::ScepRestore() {
    PortalHost host(*this);
    KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger, *this, m_certificates, m_portalSettings)
        .Restore();
}

void CKovMSService::ScepRetry() {
    PortalHost host(*this);
    KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger, *this, m_certificates, m_portalSettings)
        .Retry();
}

void CKovMSService::ScepRenewIfDue() {
    PortalHost host(*this);
    KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger, *this, m_certificates, m_portalSettings)
        .RenewIfDue();
}
