// The configuration's certificates as files and store entries: the root CAs
// to "tca.cer" and the private "ROOT" store, the client certificates to
// "cc.cer"/"cc.pfx" and "lmx_cc.cer"/"lmx_cc.pfx". The system's trust store
// is never written.
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "portal/kov_portal_certificate_files.h"

#include "CKovClientCert.h"
#include "config/CKovPortalCfg.h"
#include "kov_credential_store.h"
#include "portal/kov_portal_host.h"
#include "portal/kov_portal_config_values.h"
#include "portal/kov_scep_files.h"
#include "CKovRegKey.h"
#include "kov_file_exists.h"
#include "kov_log.h"
#include "kov_portal.h"
#include "kov_password.h"
#include "kov_paths.h"
#include "kov_profile_trust.h"
#include "kov_util.h"
#include "kovplatform/cert_store.h"
#include "kovplatform/platform_error.h"

namespace {

// Thumbprints of the root CAs the portal configuration put into "ROOT".
constexpr char kInstalledRootCAs[] = "PortalInstalledRootCAs";

// A missing local folder is logged and comes back as an empty path instead of an exception, so
// callers need no try block of their own; delete_previous takes an empty path as nothing to
// delete.
std::string local_cert_path(const char* name) {
    try {
        return kov_full_path(name);
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("local folder unavailable, error 0x%X: %s\n", error.code(), error.what());
        return std::string();
    }
}

// The flag trustedCa only picks the wording of the log line; the deletion is the same for both
// kinds of file.
void delete_previous(const std::string& path, bool trustedCa) {
    if (path.empty() || !kov_file_exists(path.c_str()))
        return;
    if (trustedCa)
        KOV_DEBUG("Delete the previous trusted root ca file %s\n", path.c_str());
    else
        KOV_DEBUG("Delete the previous client cert file %s\n", path.c_str());
    // ENOENT is no failure: the file can vanish between the existence check above and this call,
    // and its absence is what was wanted.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        KOV_ERROR("failed to delete old file %s. Error: %u\n", path.c_str(), static_cast<unsigned>(errno));
}

// Reads back the comma-joined list that retire_stale_root_cas writes. Empty pieces are dropped, so
// "A,,B," gives {A, B}, and an empty text gives an empty set because the loop never starts.
std::set<std::string> split_thumbprints(const std::string& text) {
    std::set<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        std::string item = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!item.empty())
            out.insert(item);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

// Removes from "ROOT" what an earlier configuration installed and this one
// does not carry, then records this configuration's set.
void retire_stale_root_cas(const std::set<std::string>& installed) {
    try {
        CKovRegKey key("KovQvS", 1);
        std::string previous;
        // With no recorded list nothing counts as stale: no certificate is removed, and the list
        // written below becomes the first one.
        if (key.GetRegBinary(kInstalledRootCAs, previous) != 0)
            previous.clear();
        kovplatform::CertStore root = kovplatform::CertStore::root();
        // Only thumbprints found in the recorded list are candidates, so a certificate that
        // reached the store some other way stays. With "A,B" recorded and {B, C} installed now, A
        // is removed and "B,C" is recorded.
        for (const std::string& thumbprint : split_thumbprints(previous))
            if (!installed.count(thumbprint) && root.remove(thumbprint))
                KOV_DEBUG("Removed root ca %s that the portal no longer lists.\n", thumbprint.c_str());
        std::string now;
        for (const std::string& thumbprint : installed)
            now += (now.empty() ? "" : ",") + thumbprint;
        // Written last on purpose: if the store throws during the removals, the earlier list stays
        // recorded and the next export compares against it again.
        key.SetRegValue(kInstalledRootCAs, now.c_str());
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot update the root ca store, error 0x%X: %s\n", error.code(), error.what());
    }
}

}  // namespace

// Turns the store's exceptions into a return code, so that ExportTrustedCA can go on with the next
// CA after one that fails.
int KovPortalCertificateFiles::ImportRootCA(const char* pem, int length) {
    // The length check must come before the cast below: a negative length cast to size_t would
    // make the view run far past the text.
    if (!pem || length <= 0) {
        KOV_ERROR("Failed to decode root ca certifcate.\n");
        return -1;
    }
    try {
        kovplatform::CertStore::root().add_encoded_certificate(std::string_view(pem, static_cast<size_t>(length)));
    } catch (const kovplatform::PlatformError& error) {
        if (error.code() == kovplatform::kErrorInvalidArg)
            KOV_ERROR("Failed to decode root ca certifcate.\n");
        else
            KOV_ERROR("Failed to import root ca, error %d\n", static_cast<int>(error.code()));
        return -1;
    }
    KOV_INFO("Imported root ca.\n");
    return 0;
}

KovPortalCertificateFiles::KovPortalCertificateFiles(IKovPortalHost& host, KovCredentialStore& credentials,
                                                     KovPortal& portal, const KovPortalConfigValues& values)
    : host_(host), credentials_(credentials), portal_(portal), values_(values) {}

// Rebuilds the CA file from the current configuration and brings the private store into line with
// it. Both ways out return true; a failed write or import does not change the result.
bool KovPortalCertificateFiles::ExportTrustedCA() {
    KOV_DUMP("entering ExportTrustedCA.\n");
    std::string path = kov_profile_root_ca_path();
    // Deleted before the configuration is looked at, so that a configuration without root CAs does
    // not leave the previous one's file in use.
    delete_previous(path, true);
    // The shared pointer is held for the whole method, which keeps the CA texts read in the loop
    // alive even if the portal takes on another configuration meanwhile.
    std::shared_ptr<CKovPortalCfg> cfg = portal_.Config();
    std::set<std::string> installed;
    if (!cfg || !cfg->m_bRootCAPresent) {
        KOV_INFO("Optional tag %s does not exist.\n", "root-ca");
        // The set is still empty here, so every CA recorded by an earlier export is stale and the
        // recorded list becomes empty.
        retire_stale_root_cas(installed);
        return true;
    }
    CString disable(CKovRegKey::ReadText("KovQvS", "DisableImportCA", 256).c_str());
    // Only a text that atoi reads as 1 disables the import; an absent or empty value, "0" or "yes"
    // (read as 0) leaves it on.
    bool importDisabled = !disable.IsEmpty() && atoi(disable.c_str()) == 1;
    if (importDisabled)
        KOV_DEBUG("Importing CA certificate to trusted store is disabled\n");

    // The whole file is written at once (temporary file, then rename), so a
    // CA of an earlier configuration never survives in it.
    std::string all;
    // One pass serves both targets: each CA with text goes into the file, while the store takes
    // only those that are marked for it and pass the checks below.
    for (const auto& ca : cfg->m_rootCAs) {
        if (!ca || !ca->m_trimmed || !ca->m_trimmed[0])
            continue;
        all += ca->m_trimmed;
        // The trimmed text ends at "-----" with no line end: without one the
        // next CA's header would join the footer and neither would read.
        all += '\n';
        if (!importDisabled && ca->m_installInCertStore) {
            // A portal whose own certificate was not verified may not add roots to the store. Its
            // CAs still go into the file, but the set stays empty, so the retire step also removes
            // those recorded earlier.
            if (values_.m_bVerifyPortalCertificate) {
                int length = static_cast<int>(std::strlen(ca->m_trimmed));
                if (ImportRootCA(ca->m_trimmed, length) == 0) {
                    try {
                        // The set is filled only after a successful import, as it becomes the
                        // record of what this service itself put into the store.
                        installed.insert(kovplatform::Certificate::from_pem(ca->m_trimmed).thumbprint());
                    } catch (const kovplatform::PlatformError&) {
                    }
                }
            } else {
                KOV_DEBUG("Skip importing trusted root CA to store because portal's server certificate is not "
                          "verified\n");
            }
        }
    }
    // When no CA had any text nothing is written, and the file deleted above stays absent rather
    // than being replaced by an empty one.
    if (!path.empty() && !all.empty() &&
        kov_util_buf_to_file(path.c_str(), all.data(), static_cast<uint32_t>(all.size()), "w") == 0)
        KOV_DEBUG("Saved root CA(%u bytes) into file %s.\n", static_cast<unsigned>(all.size()), path.c_str());
    // With import disabled the store is left as it is.
    if (!importDisabled)
        retire_stale_root_cas(installed);
    KOV_DUMP("quits.\n");
    return true;
}

// Having no certificate to export counts as success, with the old files gone; false means that one
// of the two files could not be written.
bool KovPortalCertificateFiles::ExportClientCert(bool lmx) {
    std::string cerPath = local_cert_path(lmx ? "lmx_cc.cer" : "cc.cer");
    std::string pfxPath = local_cert_path(lmx ? "lmx_cc.pfx" : "cc.pfx");
    // Both old files go first, so a certificate that is no longer configured does not linger and a
    // new .cer is not paired with an old .pfx.
    delete_previous(cerPath, false);
    delete_previous(pfxPath, false);

    std::shared_ptr<CKovPortalCfg> cfg = portal_.Config();
    // Borrowed, not owned: it points into the configuration, which cfg keeps alive until the
    // method returns, or to the certificate held by the SCEP files.
    CKovClientCert* source = nullptr;
    // For LMX the configuration decides: its own element's certificate if there was one, else the
    // ordinary client certificate, without asking for a SCEP one. Otherwise a SCEP certificate in
    // use wins over the configured one.
    if (lmx)
        source = cfg ? (cfg->m_bLmxCertFromLmxElement ? &cfg->m_lmxClientCert : &cfg->m_clientCert) : nullptr;
    else if (CKovClientCert* scep = host_.ScepFiles().CertificateInUse())
        source = scep;
    else
        source = cfg ? &cfg->m_clientCert : nullptr;
    // Leaves before the passphrase step, so the credential store's slot is not touched when there
    // is no certificate.
    if (!source || !source->m_pem) {
        KOV_DEBUG("client cert is empty in portal config\n");
        KOV_DUMP("returns true.\n");
        return true;
    }
    if (source->SerializePem(cerPath.c_str()) < 0) {
        KOV_ERROR("Failed to serialize client certficateto %s\n", cerPath.c_str());
        return false;
    }
    KOV_DEBUG("Saved client cert to %s\n", cerPath.c_str());
    if (source->SerializePkcs12(pfxPath.c_str()) < 0) {
        KOV_ERROR("Failed to serialize PKCS12 client certficate to %s\n", pfxPath.c_str());
        return false;
    }
    KOV_DEBUG("Saved client cert to %s\n", pfxPath.c_str());

    // Zero-filled so that it reads as an empty string if no passphrase is written into it.
    char plain[256] = {};
    uint32_t plainLength = sizeof plain;
    if (!kov_get_password(source->m_passphrase, source->m_passphraseLen, plain, &plainLength))
        KOV_ERROR("Failed to get client cert passphrase.\n");
    credentials_.KeepCertPassphrase(lmx, plain);
    // The clear passphrase must not remain on the stack once the credential store has been given
    // it.
    kov_wipe_bytes(plain, sizeof plain);
    KOV_DUMP("returns true.\n");
    return true;
}
