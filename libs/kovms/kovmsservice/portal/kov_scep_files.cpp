// The SCEP certificate's files: the pair named after the certificate, their
// "cc" copies, and loading them back with the remaining validity; each step
// handed on to the platform's store.
#include "portal/kov_scep_files.h"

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
#include "certs/kov_scep_state.h"
#include "kov_credential_store.h"
#include "kov_file_exists.h"
#include "kov_service_mode.h"
#include "portal/kov_scep_settings.h"
#include "portal/kov_scep_store.h"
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
        // An end time equal to now counts as expired, so a valid certificate gives at least 1 and
        // 0 is free to mean unusable.
        if (cert.not_before() > now || cert.not_after() <= now)
            return 0;
        int64_t left = cert.not_after() - now;
        // Capped to fit the result: 3,000,000,000 seconds left are returned as 2,147,483,647
        // instead of wrapping to a negative number.
        return left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left);
    } catch (const kovplatform::PlatformError& e) {
        KOV_ERROR("The SCEP certificate cannot be read: %s\n", e.what());
        return 0;
    }
}

// Deletes one SCEP file; true only when it existed and is gone.
bool delete_scep_file(const char* path) {
    if (!kov_file_exists(path))
        return false;
    KOV_DEBUG("Delete the previous client cert file %s\n", path);
    if (unlink(path) == 0)
        return true;
    // ENOENT means the file vanished after the check above; that is not logged, but the result is
    // still false.
    if (errno != ENOENT)
        KOV_ERROR("Failed to delete old file %s. Error: %u\n", path, static_cast<unsigned>(errno));
    return false;
}

// Copies source to destination; false (logged) when it cannot.
bool copy_file(const char* source, const char* destination) {
    // The copies hold the key: private files, every write and the close checked.
    static constexpr KovFileCopyTexts kCopyTexts = {"Failed to open source file %s.\n",
                                                    "Failed to open destination file %s.\n"};
    if (!source || !destination || kov_util_copy_file(source, destination, &kCopyTexts) != 0) {
        KOV_ERROR("Failed to copy %s to %s.\n", source ? source : "(null)", destination ? destination : "(null)");
        return false;
    }
    return true;
}

}  // namespace

// certificate is the owner's slot, held by reference. A reset here replaces the object for
// everyone who uses the slot, so a plain pointer taken from it does not outlive Clean or
// DeleteFiles.
KovScepFiles::KovScepFiles(KovScepState& scep, std::unique_ptr<CKovClientCert>& certificate,
                           KovCertificateState& certificates, KovCredentialStore& credentials,
                           const KovServiceMode& mode, IKovScepStore& store)
    : scep_(scep),
      certificate_(certificate),
      certificates_(certificates),
      credentials_(credentials),
      mode_(mode),
      store_(store) {}

// A missing certificate or one without PEM text is no failure here: the writing is skipped and the
// "cc" copies are made from the files already on disk.
bool KovScepFiles::ExportFiles() {
    if (!certificate_) {
        KOV_ERROR("m_pScepCert is NULL\n");
    } else if (!certificate_->m_pem) {
        KOV_DEBUG("Scep pem has not been set.\n");
    } else {
        // The PEM file is written first because the PKCS#12 export reads it; the copies come last,
        // from the finished pair.
        if (certificate_->SerializePem(scep_.certPath.c_str()) != 0) {
            KOV_ERROR("Failed to serialize client certficateto %s\n", scep_.certPath.c_str());
            return false;
        }
        if (certificate_->SerializePkcs12(scep_.pkcs12Path.c_str()) != 0) {
            KOV_ERROR("Failed to serialize PKCS12 client certficate to %s\n", scep_.pkcs12Path.c_str());
            return false;
        }
    }
    if (!copy_file(scep_.certPath.c_str(), scep_.ccCertPath.c_str())) {
        KOV_ERROR("Failed to copy scep pem to cc pem\n");
        return false;
    }
    if (!copy_file(scep_.pkcs12Path.c_str(), scep_.ccPkcs12Path.c_str())) {
        KOV_ERROR("Failed to copy scep pkcs12 to cc pkcs12\n");
        return false;
    }
    KOV_DEBUG("Scep cert files exported.\n");
    return true;
}

bool KovScepFiles::ImportFiles() {
    // Starts from a blank object with the used flag off, so an early return below leaves no
    // earlier certificate marked as used.
    Clean();
    KovScepSettings(scep_, certificate_).ReadIssuer();
    if (mode_.InPrelogon()) {
        KOV_DEBUG("In prelogon, do not import scep cert.\n");
        return false;
    }
    // Both files of the pair must be there; a path that is not set counts as missing.
    for (const CString* path : {&scep_.certPath, &scep_.pkcs12Path}) {
        if (path->IsEmpty() || !kov_file_exists(path->c_str())) {
            KOV_DEBUG("SCEP cert file %s does not exist.\n", path->c_str());
            return false;
        }
    }
    std::string pem;
    // The file is read first in this condition, so pem is filled for the validity check below even
    // when the slot is empty.
    if (read_whole(scep_.certPath.c_str(), pem) && certificate_) {
        if (certificate_->SetPem(pem.c_str()) == 0) {
            KOV_DEBUG("m_pScepCert SetPem\n");
            // SetPem does not name the file; the PKCS#12 export reads it.
            delete[] certificate_->m_pemPath;
            certificate_->m_pemPath = kov_strdup(scep_.certPath.c_str());
            // A passphrase that cannot be retrieved is only logged; the import goes on.
            if (certificate_->GetEncryptedPassphraseFromRegistry(scep_.passSetting.c_str()) == 0)
                KOV_DEBUG("Retrieved encrypted scep cert passphrase from registry.\n");
            else
                KOV_DEBUG("Failed to retrieved encrypted scep cert passphrase from registry.\n");
        } else {
            KOV_ERROR("m_pScepCert SetPem failed.\n");
        }
    }
    // A clock set in the state takes the place of the system time.
    const int64_t now = scep_.clock ? scep_.clock() : static_cast<int64_t>(time(nullptr));
    scep_.remainingValidity = pem.empty() ? 0 : remaining_validity(pem, now);
    kov_wipe_bytes(pem.data(), pem.size());
    // Covers an expired, a not yet valid, an unreadable and an empty certificate alike: the files
    // and the store's entry are deleted, not just passed over.
    if (scep_.remainingValidity == 0) {
        KOV_DEBUG("SCEP cert %s is invalid.\n", scep_.certPath.c_str());
        if (DeleteCert())
            KOV_DEBUG("Scep cert is deleted\n");
        else
            KOV_ERROR("Failed to delete scep cert\n");
        Clean();
        return false;
    }
    copy_file(scep_.certPath.c_str(), scep_.ccCertPath.c_str());
    copy_file(scep_.pkcs12Path.c_str(), scep_.ccPkcs12Path.c_str());
    // The gateways open "cc.pfx" with the client-certificate passphrase.
    if (certificate_ && certificate_->m_passphraseLen <= sizeof credentials_.m_clientCertPassphrase) {
        // Copied by length, not as text up to a NUL, so buffer and length must change together. A
        // passphrase longer than the destination is not copied, and the earlier one stays.
        std::memcpy(credentials_.m_clientCertPassphrase, certificate_->m_passphrase, certificate_->m_passphraseLen);
        credentials_.m_nClientCertPassphraseLen = certificate_->m_passphraseLen;
    }
    // Set only after the checks have passed; RenewIfDue does nothing without it.
    certificates_.SetScepCertificateUsed(true);
    KOV_DEBUG("SCEP cert file %s exists.\n", scep_.certPath.c_str());
    return true;
}

bool KovScepFiles::DeleteFiles() {
    // Two separate statements, so that both files are tried; joined by && the second would be left
    // alone whenever the first was missing.
    bool certDeleted = delete_scep_file(scep_.certPath.c_str());
    bool pkcs12Deleted = delete_scep_file(scep_.pkcs12Path.c_str());
    unlink(scep_.ccCertPath.c_str());
    unlink(scep_.ccPkcs12Path.c_str());
    if (certificate_)
        certificate_.reset(new (std::nothrow) CKovClientCert());
    // Saved after the reset, so the settings are written from the blank object and not from the
    // deleted certificate.
    KovScepSettings(scep_, certificate_).Save();
    certificates_.SetScepCertificateUsed(false);
    // A file that was already missing counts as not deleted: with the PEM removed and no PKCS#12
    // file there, the result is false although neither remains.
    return certDeleted && pkcs12Deleted;
}

bool KovScepFiles::Export() {
    if (!ExportFiles())
        return false;
    // Still needed here, because ExportFiles succeeds with an empty slot.
    if (!certificate_) {
        KOV_ERROR("m_pScepCert is NULL\n");
        return false;
    }
    scep_.issuerName = certificate_->m_issuerCN ? certificate_->m_issuerCN : "";
    if (scep_.issuerName.IsEmpty()) {
        KOV_ERROR("Scep cert issuer is empty when importing scep cert.\n");
        return false;
    }
    // By now the files are written, but the platform store is not told. Parse takes the false as a
    // failure and puts the old certificate back.
    if (mode_.InPrelogon()) {
        KOV_DEBUG("Do not ScepExport for pre-logon\n");
        return false;
    }
    return store_.ScepStoreExported();
}

bool KovScepFiles::Import() {
    if (!ImportFiles())
        return false;
    // ImportFiles has already refused pre-logon; this check matters when the mode changes in
    // between.
    if (mode_.InPrelogon()) {
        KOV_DEBUG("Do not ScepImport for pre-logon\n");
        return false;
    }
    return store_.ScepStoreImported();
}

bool KovScepFiles::DeleteCert() {
    // The files are deleted even with an empty slot, but the result stays false, since the store's
    // entry was not removed.
    if (!certificate_) {
        if (!DeleteFiles())
            KOV_DEBUG("Delete scep cert file(s) return false.\n");
        KOV_ERROR("m_pScepCert is NULL\n");
        return false;
    }
    if (mode_.InPrelogon()) {
        KOV_DEBUG("Do not delete scep cert for prelogon.\n");
        return false;
    }
    // The store goes first, while the slot still holds the certificate that DeleteFiles will
    // replace. Each step runs whatever the other returns, and both must succeed.
    bool storeDone = store_.ScepStoreRemove();
    bool filesDone = DeleteFiles();
    if (!filesDone)
        KOV_DEBUG("Delete scep cert file(s) return false.\n");
    return storeDone && filesDone;
}

// Resets what is held in memory and lets the store forget it; the files stay on disk, so
// ImportFiles can call this and then load them.
void KovScepFiles::Clean() {
    KOV_DUMP("Scep clean\n");
    if (certificate_) {
        KOV_DUMP("Clean m_pScepCert\n");
        // If memory runs out the slot becomes null, and as a null slot is not filled here, later
        // steps report the missing certificate.
        certificate_.reset(new (std::nothrow) CKovClientCert());
    }
    certificates_.SetScepCertificateUsed(false);
    store_.ScepStoreForget();
}

void KovScepFiles::ForgetReplaced(const std::string& thumbprint) {
    store_.ScepForgetReplaced(thumbprint);
}
