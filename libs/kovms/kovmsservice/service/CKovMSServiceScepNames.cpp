// The SCEP certificate's identity: its name per portal and user, the three
// settings that remember it and the paths of its files.
#include <cstring>
#include <new>
#include <string>

#include "CKovClientCert.h"
#include "service/CKovMSService.h"
#include "CKovRegKey.h"
#include "kov_log.h"
#include "kov_md5.h"
#include "kov_paths.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

namespace {

// Gives the client certificate a stable identity: a name derived from portal and user, three
// binary settings under one registry key, and four file paths. ScepSetUser hashes portal and user
// and passes the name to ScepSetRegistryName, which fills the setting names and paths in m_scep.
// ScepGetIssuerFromRegistry and ScepSetToRegistry use those names, so the user has to be set
// before them. The values to be stored come from m_pScepCert, which ScepInit creates and ScepClean
// replaces.
constexpr char kContainer[] = "KovQvS";

// A full path in the local folder; false (logged) when it cannot be had.
bool full_path(const std::string& name, CString& out) {
    char path[261] = {};
    // On failure out keeps its earlier value, so the caller has to look at the result before using
    // the path.
    if (!kov_get_full_path(name.c_str(), 0, path, sizeof path)) {
        KOV_ERROR("Failed to get full path for the file %s. Returns false.\n", name.c_str());
        return false;
    }
    out = path;
    return true;
}

// Stores bytes under a setting of "KovQvS"; false (logged) on failure.
bool write_scep_setting(const char* name, const void* bytes, size_t length) {
    // PlatformError is turned into false here, so ScepSetToRegistry has one kind of failure to
    // handle.
    try {
        CKovRegKey key(kContainer, 1);
        return key.SetRegBinary(name, bytes, length) == 0;
    } catch (const kovplatform::PlatformError& e) {
        KOV_ERROR("Failed to write %s: error 0x%X %s\n", name, static_cast<unsigned>(e.code()), e.what());
        return false;
    }
}

}  // namespace

// Returns 0 even when the certificate object could not be allocated; the methods that use
// m_pScepCert therefore test it first.
int CKovMSService::ScepInit() {
    m_certificates.SetScepCertificateUsed(false);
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

// The portal is read at the time of the call, so a later change of portal needs another call to
// get matching names. A null user leaves the names and both retry flags as they were.
void CKovMSService::ScepSetUser(const char* user) {
    if (!user) {
        KOV_ERROR("Invalid parameter for ScepSetUser\n");
        return;
    }
    m_scep.retried = false;
    m_bGatewayScepRetried = false;
    std::string joined = std::string(GetPortal().c_str()) + "_" + user;
    unsigned char digest[KOV_MD5_DIGEST_SIZE];
    kov_md5_string(joined.c_str(), digest);
    std::string name;
    for (unsigned char byte : digest) {
        char part[4];
        // There is no leading zero: byte 0x0A adds "a" and 0x1B adds "1b". The format is part of
        // the stored name, so padding it would miss settings and files saved earlier.
        kov_snprintf(part, sizeof part, "%x", byte);
        name += part;
    }
    m_scep.certName = name.c_str();
    ScepSetRegistryName(name.c_str());
}

// For the name "ab1" the settings are KovSCEP_ab1, KovSCEP_pass_ab1 and KovSCEP_thumbprint_ab1,
// and the files KovSCEP_ab1.cer and KovSCEP_ab1.pfx.
bool CKovMSService::ScepSetRegistryName(const char* name) {
    const std::string base = name ? name : "";
    m_scep.issuerSetting = ("KovSCEP_" + base).c_str();
    m_scep.passSetting = ("KovSCEP_pass_" + base).c_str();
    m_scep.thumbprintSetting = ("KovSCEP_thumbprint_" + base).c_str();
    const std::string file = m_scep.issuerSetting.c_str();
    // The first path that fails ends the chain: the later paths keep their old values although the
    // setting names are already new. The two cc files have the same name for every user.
    return full_path(file + ".cer", m_scep.certPath) && full_path(file + ".pfx", m_scep.pkcs12Path) &&
           full_path("cc.cer", m_scep.ccCertPath) && full_path("cc.pfx", m_scep.ccPkcs12Path);
}

CString CKovMSService::ScepGetIssuerFromRegistry() {
    KOV_DEBUG("Scep Certificate Registry %s\n", m_scep.issuerSetting.c_str());
    std::string value;
    try {
        CKovRegKey key(kContainer, 0);
        // A failed read ends as an empty issuer, just like a thrown error, so the caller cannot
        // tell the two apart.
        if (key.GetRegBinary(m_scep.issuerSetting.c_str(), value) != 0)
            value.clear();
    } catch (const kovplatform::PlatformError& e) {
        KOV_ERROR("Failed to read %s: error 0x%X %s\n", m_scep.issuerSetting.c_str(), static_cast<unsigned>(e.code()),
                  e.what());
        value.clear();
    }
    m_scep.issuerName = std::string(value.c_str()).c_str();  // a text up to its NUL
    KOV_DEBUG("Scep Certificate issuer name %s\n", m_scep.issuerName.c_str());
    return m_scep.issuerName;
}

// Writes issuer, passphrase and thumbprint in this order and stops at the first failure, without
// undoing what is already written.
bool CKovMSService::ScepSetToRegistry() {
    const char* issuer = m_pScepCert && m_pScepCert->m_issuerCN ? m_pScepCert->m_issuerCN : nullptr;
    if (!issuer) {
        KOV_ERROR("Failed to get scep cert issuer.\n");
        issuer = "";
    }
    KOV_DEBUG("Scep Certificate Registry %s\n", m_scep.issuerSetting.c_str());
    // The length leaves out the terminating NUL; the reader gets its end from the stored size.
    if (!write_scep_setting(m_scep.issuerSetting.c_str(), issuer, std::strlen(issuer))) {
        KOV_ERROR("Failed to set SCEP cert issuer registry name %s for certificate %s\n",
                  m_scep.issuerSetting.c_str(), issuer);
        return false;
    }
    // Without a certificate object the issuer is the one setting written, and that counts as
    // success.
    if (!m_pScepCert)
        return true;
    // Binary values with their lengths: a zero byte inside the enciphered
    // passphrase or the thumbprint does not cut them.
    if (!write_scep_setting(m_scep.passSetting.c_str(), m_pScepCert->m_passphrase, m_pScepCert->m_passphraseLen)) {
        KOV_ERROR("Failed to set SCEP cert registry passphrase name %s for scep certificate\n",
                  m_scep.passSetting.c_str());
        return false;
    }
    if (!write_scep_setting(m_scep.thumbprintSetting.c_str(), m_pScepCert->m_thumbprint, m_pScepCert->m_thumbprintLen)) {
        KOV_ERROR("Failed to set SCEP cert registry sha1 thumbprint name %s for scep certificate\n",
                  m_scep.thumbprintSetting.c_str());
        return false;
    }
    return true;
}

void CKovMSService::ScepClean() {
    KOV_DUMP("Scep clean\n");
    if (m_pScepCert) {
        KOV_DUMP("Clean m_pScepCert\n");
        // The new object is built before the old one is freed. Names, paths and stored settings
        // stay as they are.
        m_pScepCert.reset(new (std::nothrow) CKovClientCert());
    }
    m_certificates.SetScepCertificateUsed(false);
}
