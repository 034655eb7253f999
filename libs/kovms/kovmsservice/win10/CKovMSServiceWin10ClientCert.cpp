// The client certificate of the configuration imported into the platform's
// private "MY" store.
#include <fstream>
#include <iterator>
#include <string>

#include "CKovMSServiceWin10.h"
#include "kov_log.h"
#include "kov_password.h"
#include "kov_paths.h"
#include "kov_util.h"
#include "kovplatform/cert_store.h"
#include "kovplatform/platform_error.h"

// Works in stages, each needed by the next: the portable export, the passphrase, then the import
// of cc.pfx; the first that fails makes the result false.
bool CKovMSServiceWin10::ExportClientCert() {
    if (!CKovMSService::ExportClientCert(false))
        return false;
    char passphrase[256] = {};
    uint32_t length = sizeof passphrase;
    if (!kov_get_password(m_clientCertPassphrase, m_nClientCertPassphraseLen, passphrase, &length)) {
        KOV_ERROR("failed to retrieve client certificate passphrase. return false.\n");
        return false;
    }
    // Stays false unless the import returns without throwing, so the result outlives the try block
    // and the wipe below can come before the return.
    bool imported = false;
    try {
        std::ifstream file(kov_full_path("cc.pfx"), std::ios::binary);
        // The parentheses around the first iterator keep this from being parsed as a function
        // declaration.
        std::string pkcs12((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // A failed open sets failbit without eofbit, so a missing cc.pfx throws here and is logged
        // below like a failed import.
        if (!file.good() && !file.eof())
            throw kovplatform::PlatformError(kovplatform::kErrorInvalidArg, "cc.pfx cannot be read");
        kovplatform::CertStore::my().import_pkcs12(pkcs12, passphrase);
        KOV_INFO("Client Certificate has been imported into store successfully.\n");
        imported = true;
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Excpetion happens when importing client certificate, error 0x%x: %s.\n", error.code(),
                  error.what());
    }
    kov_wipe_bytes(passphrase, sizeof passphrase);
    return imported;
}
