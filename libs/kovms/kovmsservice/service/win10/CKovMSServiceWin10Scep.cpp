// The SCEP certificate in the platform's private "MY" store: imported from
// its PKCS#12 file, found again by its thumbprint, presented by the
// SCEP-flagged requests and removed with the certificate.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "CKovClientCert.h"
#include "service/win10/CKovMSServiceWin10.h"
#include "certs/kov_client_cert_thumbprint.h"
#include "kov_log.h"
#include "kov_password.h"
#include "kov_util.h"
#include "kovplatform/cert_store.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/secret_text.h"

namespace {

// The certificate of the store with the thumbprint; throws when none.
kovplatform::Certificate find_in_store(const std::string& thumbprint) {
    if (thumbprint.empty())
        throw kovplatform::PlatformError(kovplatform::kErrorInvalidArg, "Cannot find scep certificate in store.\n");
    std::optional<kovplatform::Certificate> found = kovplatform::CertStore::my().find_by_thumbprint(thumbprint);
    if (!found)
        throw kovplatform::PlatformError(kovplatform::kErrorInvalidArg, "Cannot find scep certificate in store.\n");
    return *found;
}

// How the log names a certificate the store held: the leading 32 bits of
// its thumbprint; 0 when none was held.
unsigned store_reference(const std::optional<kovplatform::Certificate>& held) {
    if (!held)
        return 0;
    const std::string thumbprint = held->thumbprint();
    return static_cast<unsigned>(std::strtoul(thumbprint.substr(0, 8).c_str(), nullptr, 16));
}

}  // namespace

void CKovMSServiceWin10::ClearScepCertificate() {
    std::lock_guard lock(m_csServerCerts);
    m_scepCertificate.reset();
}

std::optional<kovplatform::Certificate> CKovMSServiceWin10::GetScepCertificate() const {
    std::lock_guard lock(m_csServerCerts);
    return m_scepCertificate;
}

int CKovMSServiceWin10::ScepInit() {
    CKovMSService::ScepInit();
    m_szScepCertKovName.Empty();
    return 0;
}

bool CKovMSServiceWin10::ScepIsExistInStore() {
    if (!m_pScepCert) {
        KOV_ERROR("m_pScepCert is NULL\n");
        return false;
    }
    try {
        find_in_store(kov_client_cert_thumbprint(m_pScepCert.get()));
        return true;
    } catch (const kovplatform::PlatformError& e) {
        KOV_ERROR("Exception found when serach scep certificate, error %d: %s.\n", static_cast<int>(e.code()), e.what());
        return false;
    }
}

bool CKovMSServiceWin10::ScepGetCertFromStore() {
    if (!m_pScepCert) {
        KOV_ERROR("m_pScepCert is NULL\n");
        return false;
    }
    try {
        kovplatform::Certificate found = find_in_store(kov_client_cert_thumbprint(m_pScepCert.get()));
        m_szScepCertKovName = found.issuer().c_str();
        SetScepCertificate(found);
        return true;
    } catch (const kovplatform::PlatformError& e) {
        KOV_ERROR("Exception found when serach scep certificate, error %d: %s.\n", static_cast<int>(e.code()), e.what());
        return false;
    }
}

bool CKovMSServiceWin10::ScepImportCertToStore() {
    char passphrase[256] = {};
    uint32_t length = sizeof passphrase;
    if (!kov_get_password(m_pScepCert->m_passphrase, m_pScepCert->m_passphraseLen, passphrase, &length)) {
        KOV_ERROR("failed to retrieve scep cert passphrase. return false.\n");
        return false;
    }
    bool result = false;
    try {
        std::ifstream file(m_scep.pkcs12Path.c_str(), std::ios::binary);
        std::string pkcs12((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (!file.good() && !file.eof())
            throw kovplatform::PlatformError(kovplatform::kErrorInvalidArg, "the SCEP PKCS#12 file cannot be read");
        kovplatform::CertStore::my().import_pkcs12(pkcs12, passphrase);
        KOV_INFO("Scep Client Certificate has been imported into store successfully.\n");
        KOV_DEBUG("Refresh scep cert, pCertCtx %X\n", store_reference(GetScepCertificate()));
        result = ScepGetCertFromStore();
    } catch (const kovplatform::PlatformError& e) {
        KOV_ERROR("Excpetion happen when import client certificate, error is %s.\n", e.what());
    }
    kov_wipe_bytes(passphrase, sizeof passphrase);
    return result;
}

bool CKovMSServiceWin10::ScepStoreExported() {
    KOV_DEBUG("Import scep cert to user store for user %s.\n", GetPortalUserName().c_str());
    return ScepImportCertToStore();
}

bool CKovMSServiceWin10::ScepStoreImported() {
    KOV_DEBUG("Scep get cert from user store for user %s.\n", GetPortalUserName().c_str());
    if (ScepGetCertFromStore())
        return true;
    // Files without their store entry (the store was emptied): import the
    // PKCS#12 file again rather than present no certificate.
    return ScepImportCertToStore();
}

bool CKovMSServiceWin10::ScepStoreRemove() {
    bool storeDone = false;
    try {
        kovplatform::Certificate found = find_in_store(kov_client_cert_thumbprint(m_pScepCert.get()));
        storeDone = kovplatform::CertStore::my().remove(found.thumbprint());
    } catch (const kovplatform::PlatformError& e) {
        KOV_ERROR("Exception found when serach scep certificate, error %d: %s.\n", static_cast<int>(e.code()), e.what());
    }
    ClearScepCertificate();
    return storeDone;
}

void CKovMSServiceWin10::ScepStoreForget() {
    KOV_DEBUG("Clean m_szScepCertKovName\n");
    m_szScepCertKovName.Empty();
    if (GetScepCertificate()) {
        KOV_DEBUG("Clean m_pScepCertCtx\n");
        ClearScepCertificate();
    }
}

void CKovMSServiceWin10::ScepForgetReplaced(const std::string& thumbprint) {
    try {
        if (kovplatform::CertStore::my().remove(thumbprint))
            KOV_DEBUG("The replaced scep certificate left the store.\n");
    } catch (const kovplatform::PlatformError& e) {
        KOV_ERROR("Failed to remove the replaced scep certificate: %s.\n", e.what());
    }
}
