// The service's side of the configuration's certificate files: the calls
// into the portal stage's certificate files.
#include "service/CKovMSServicePortalHost.h"
#include "portal/kov_portal_certificate_files.h"
#include "kov_password.h"

int CKovMSService::ImportRootCA(const char* pem, int length) {
    return KovPortalCertificateFiles::ImportRootCA(pem, length);
}

bool CKovMSService::ExportTrustedCA() {
    PortalHost host(*this);
    return KovPortalCertificateFiles(host, m_credentials, m_portal, m_portalValues).ExportTrustedCA();
}

bool CKovMSService::ExportClientCert(bool lmx) {
    PortalHost host(*this);
    return KovPortalCertificateFiles(host, m_credentials, m_portal, m_portalValues).ExportClientCert(lmx);
}

