// The SCEP certificate's files: the pair named after the certificate, their
// "cc" copies, and loading them back with the remaining validity; the
// certificate's start and clean-up.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <unistd.h>

#include "CKovClientCert.h"
#include "service/CKovMSService.h"
#include "portal/kov_scep_settings.h"
#include "kov_log.h"
#include "kov_password.h"
#include "kov_util.h"
#include "kovplatform/certificate.h"
#include "kovplatform/platform_error.h"

namespace {

// The whole file, or false (logged) when it cannot be read or is empty.
bool read_whole(const char* path, std::string& out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        KOV_ERROR("Failed to open file %s\n", path);
        return false;
    }
    KOV_DEBUG("Opened file to read: %s\n", path);
    out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // An empty file counts as a failure, just like a read error, so success guarantees at least
    // one byte.
    if (file.bad() || out.empty()) {
        KOV_ERROR("Incorrect file size. File: %s, size: %lu.\n", path, static_cast<unsigned long>(out.size()));
        return false;
    }
    KOV_DEBUG("File: %s, file size: %lu, read bytes: %u.\n", path, static_cast<unsigned long>(out.size()),
              static_cast<unsigned>(out.size()));
    return true;
}

// Seconds the certificate stays valid at now; 0 when it is not valid yet,
// has expired or cannot be read.
int32_t remaining_validity(const std::string& pem, int64_t now) {
    try {
        kovplatform::Certificate cert = kovplatform::Certificate::from_pem(pem);
        // The end time itself counts as expired: with now at 1000, a not_after of 1000 gives 0 and
        // 1001 gives 1. The result for a valid certificate is therefore at least 1, which lets
        // callers use 0 as "not usable".
        if (cert.not_before() > now || cert.not_after() <= now)
            return 0;
        int64_t left = cert.not_after() - now;
        // Capped because the result is 32 bits wide: anything above 2147483647 seconds, about 68
        // years, would not fit and could turn negative.
        return left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left);
    } catch (const kovplatform::PlatformError& e) {
        KOV_ERROR("The SCEP certificate cannot be read: %s\n", e.what());
        return 0;
    }
}

// Deletes one SCEP file; true only when it existed and is gone.
bool delete_scep_file(CKovMSService& svc, const char* path) {
    // A file that was not there gives false as well, which ScepDeleteCert passes on as its own
    // result.
    if (!svc.IsFileExist(path))
        return false;
    KOV_DEBUG("Delete the previous client cert file %s\n", path);
    if (unlink(path) == 0)
        return true;
    // ENOENT means the file vanished between the check and the unlink. That is not logged as an
    // error, but the result is still false.
    if (errno != ENOENT)
        KOV_ERROR("Failed to delete old file %s. Error: %u\n", path, static_cast<unsigned>(errno));
    return false;
}

}  // namespace

// The paths are emptied here, and ScepImport treats an empty path like a missing file, so nothing
// is imported until they have been set.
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

// Logs each failure itself, null names included, so a caller that carries on regardless still
// leaves a trace.
bool CKovMSService::CopyFileW(const char* source, const char* destination) {
    // The copies hold the key: private files, every write and the close checked.
    if (!source || !destination || kov_util_copy_file(source, destination) != 0) {
        KOV_ERROR("Failed to copy %s to %s.\n", source ? source : "(null)", destination ? destination : "(null)");
        return false;
    }
    return true;
}

// Writes the certificate in memory to its two files, then refreshes their "cc" copies. Having no
// certificate or no PEM text is not a failure in itself: the writing is skipped and the files
// already on disk are copied.
bool CKovMSService::ScepExport() {
    if (!m_pScepCert) {
        KOV_ERROR("m_pScepCert is NULL\n");
    } else if (!m_pScepCert->m_pem) {
        KOV_DEBUG("Scep pem has not been set.\n");
    } else {
        // If either file cannot be written the method returns before the copies, so the "cc" files
        // stay as they were.
        if (m_pScepCert->SerializePem(m_scep.certPath.c_str()) != 0) {
            KOV_ERROR("Failed to serialize client certficateto %s\n", m_scep.certPath.c_str());
            return false;
        }
        if (m_pScepCert->SerializePkcs12(m_scep.pkcs12Path.c_str()) != 0) {
            KOV_ERROR("Failed to serialize PKCS12 client certficate to %s\n", m_scep.pkcs12Path.c_str());
            return false;
        }
    }
    if (!CopyFileW(m_scep.certPath.c_str(), m_scep.ccCertPath.c_str())) {
        KOV_ERROR("Failed to copy scep pem to cc pem\n");
        return false;
    }
    if (!CopyFileW(m_scep.pkcs12Path.c_str(), m_scep.ccPkcs12Path.c_str())) {
        KOV_ERROR("Failed to copy scep pkcs12 to cc pkcs12\n");
        return false;
    }
    KOV_DEBUG("Scep cert files exported.\n");
    return true;
}

bool CKovMSService::ScepImport() {
    // Starts from an empty certificate and a cleared in-use flag, so each early return below
    // leaves no earlier certificate in use.
    ScepClean();
    KovScepSettings(m_scep, m_pScepCert).ReadIssuer();
    // Returns without touching the files, so they remain for an import after pre-logon.
    if (IsInPrelogon()) {
        KOV_DEBUG("In prelogon, do not import scep cert.\n");
        return false;
    }
    // Both files must exist. One alone ends the import, and the other is left on disk.
    for (const CString* path : {&m_scep.certPath, &m_scep.pkcs12Path}) {
        if (path->IsEmpty() || !IsFileExist(path->c_str())) {
            KOV_DEBUG("SCEP cert file %s does not exist.\n", path->c_str());
            return false;
        }
    }
    std::string pem;
    if (read_whole(m_scep.certPath.c_str(), pem) && m_pScepCert) {
        if (m_pScepCert->SetPem(pem.c_str()) == 0) {
            KOV_DEBUG("m_pScepCert SetPem\n");
            // SetPem does not name the file; the PKCS#12 export reads it.
            delete[] m_pScepCert->m_pemPath;
            m_pScepCert->m_pemPath = kov_strdup(m_scep.certPath.c_str());
            // A missing passphrase does not stop the import; it is only logged.
            if (m_pScepCert->GetEncryptedPassphraseFromRegistry(m_scep.passSetting.c_str()) == 0)
                KOV_DEBUG("Retrieved encrypted scep cert passphrase from registry.\n");
            else
                KOV_DEBUG("Failed to retrieved encrypted scep cert passphrase from registry.\n");
        } else {
            KOV_ERROR("m_pScepCert SetPem failed.\n");
        }
    }
    // The clock can be supplied from outside; without one the system time is used.
    const int64_t now = m_scep.clock ? m_scep.clock() : static_cast<int64_t>(time(nullptr));
    m_scep.remainingValidity = pem.empty() ? 0 : remaining_validity(pem, now);
    // The PEM text is wiped as soon as the validity check, its last reader, is done. That covers
    // the failure path below too.
    kov_wipe_bytes(pem.data(), pem.size());
    // Zero covers a certificate that is expired, not yet valid or unreadable. All of these delete
    // the files, so the next import stops at the existence check.
    if (m_scep.remainingValidity == 0) {
        KOV_DEBUG("SCEP cert %s is invalid.\n", m_scep.certPath.c_str());
        if (ScepDeleteCert())
            KOV_DEBUG("Scep cert is deleted\n");
        else
            KOV_ERROR("Failed to delete scep cert\n");
        ScepClean();
        return false;
    }
    CopyFileW(m_scep.certPath.c_str(), m_scep.ccCertPath.c_str());
    CopyFileW(m_scep.pkcs12Path.c_str(), m_scep.ccPkcs12Path.c_str());
    // The gateways open "cc.pfx" with the client-certificate passphrase.
    if (m_pScepCert && m_pScepCert->m_passphraseLen <= sizeof m_credentials.m_clientCertPassphrase) {
        std::memcpy(m_credentials.m_clientCertPassphrase, m_pScepCert->m_passphrase, m_pScepCert->m_passphraseLen);
        m_credentials.m_nClientCertPassphraseLen = m_pScepCert->m_passphraseLen;
    }
    // Set last, so the flag is true only after the files were found and the certificate is valid
    // now.
    m_bScepCertUsed = true;
    KOV_DEBUG("SCEP cert file %s exists.\n", m_scep.certPath.c_str());
    return true;
}

// Removes the files, the copies and the certificate in memory. True means that both main files
// existed and were deleted, so a half-present pair gives false although the clean-up was done. The
// results for the "cc" copies are not checked.
bool CKovMSService::ScepDeleteCert() {
    bool certDeleted = delete_scep_file(*this, m_scep.certPath.c_str());
    bool pkcs12Deleted = delete_scep_file(*this, m_scep.pkcs12Path.c_str());
    unlink(m_scep.ccCertPath.c_str());
    unlink(m_scep.ccPkcs12Path.c_str());
    if (m_pScepCert)
        m_pScepCert.reset(new (std::nothrow) CKovClientCert());
    // Comes after the reset, so the settings are saved with the fresh certificate object and not
    // with the deleted one.
    KovScepSettings(m_scep, m_pScepCert).Save();
    m_bScepCertUsed = false;
    return certDeleted && pkcs12Deleted;
}

// Clears memory only; unlike ScepDeleteCert it leaves the files and saved settings alone. A null
// certificate pointer stays null, since it is replaced only where one existed.
void CKovMSService::ScepClean() {
    KOV_DUMP("Scep clean\n");
    if (m_pScepCert) {
        KOV_DUMP("Clean m_pScepCert\n");
        m_pScepCert.reset(new (std::nothrow) CKovClientCert());
    }
    m_bScepCertUsed = false;
}
