// The service's side of the configuration's certificate files: the calls
// into the portal stage's certificate files and what they reach of the
// service (the SCEP certificate in use, the passphrase slots).
#include "CKovClientCert.h"
#include "service/CKovMSServicePortalHost.h"
#include "portal/kov_portal_certificate_files.h"
#include "kov_password.h"

int CKovMSService::ImportRootCA(const char* pem, int length) {
    return KovPortalCertificateFiles::ImportRootCA(pem, length);
}

bool CKovMSService::ExportTrustedCA() {
    PortalHost host(*this);
    return KovPortalCertificateFiles(host).ExportTrustedCA();
}

bool CKovMSService::ExportClientCert(bool lmx) {
    PortalHost host(*this);
    return KovPortalCertificateFiles(host).ExportClientCert(lmx);
}

CKovClientCert* CKovMSService::PortalHost::ScepCertificateInUse() {
    return svc_.m_certificates.ScepCertificateUsed() && svc_.m_pScepCert ? svc_.m_pScepCert.get() : nullptr;
}

void CKovMSService::PortalHost::KeepClientCertPassphrase(bool lmx, const char* plain) {
    unsigned char* slot = lmx ? svc_.m_lmxCertPassphrase : svc_.m_clientCertPassphrase;
    uint32_t& slotLength = lmx ? svc_.m_nLmxCertPassphraseLen : svc_.m_nClientCertPassphraseLen;
    slotLength = 256;
    if (!kov_set_password(plain, slot, &slotLength))
        slotLength = 0;
}
