// The service's side of the SCEP enrolment (portal/kov_scep_enrolment.h):
// its named operations and what the enrolment reaches through the portal
// host (the HTTP session, the certificate and its files, the waits).
#include <memory>
#include <string>

#include "service/CKovMSServicePortalHost.h"
#include "portal/kov_scep_enrolment.h"

bool CKovMSService::ScepGetCertFromPortal(bool deleteOld) {
    PortalHost host(*this);
    return KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger, *this, m_certificates).GetCertFromPortal(deleteOld);
}

bool CKovMSService::ScepGetCertFromPortal(void* session, bool deleteOld) {
    PortalHost host(*this);
    return KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger, *this, m_certificates)
        .GetCertFromPortal(session, deleteOld);
}

std::string CKovMSService::ScepGetCert(void* session, const char* user) {
    PortalHost host(*this);
    return KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger, *this, m_certificates).GetCert(session, user);
}

bool CKovMSService::ScepParse(const char* answer) {
    PortalHost host(*this);
    return KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger, *this, m_certificates).Parse(answer);
}

void CKovMSService::ScepRestore() {
    PortalHost host(*this);
    KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger, *this, m_certificates).Restore();
}

void CKovMSService::ScepRetry() {
    PortalHost host(*this);
    KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger, *this, m_certificates).Retry();
}

void CKovMSService::ScepRenewIfDue() {
    PortalHost host(*this);
    KovScepEnrolment(host, m_device, m_portal, Signals(), m_discoveryTrigger, *this, m_certificates).RenewIfDue();
}

std::unique_ptr<CKovClientCert>& CKovMSService::PortalHost::ScepCertificate() {
    return svc_.m_pScepCert;
}

KovScepState& CKovMSService::PortalHost::ScepState() {
    return svc_.m_scep;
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

bool CKovMSService::PortalHost::ScepSaveSettings() {
    return svc_.ScepSetToRegistry();
}

void CKovMSService::PortalHost::ScepForgetReplaced(const std::string& thumbprint) {
    svc_.ScepForgetReplaced(thumbprint);
}
