// The SCEP certificate's identity: its name per portal and user, the three
// settings that remember it and the paths of its files.
#include "portal/kov_scep_settings.h"

#include <cstring>
#include <string>

#include "CKovClientCert.h"
#include "certs/kov_scep_state.h"
#include "CKovRegKey.h"
#include "kov_log.h"
#include "kov_md5.h"
#include "kov_paths.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

namespace {

// Turns a portal and a user into an MD5-based name and keeps what belongs to that name in the
// shared KovScepState. SetUser has to run first: through SetNames it fills in the setting names
// and file paths, which ReadIssuer and Save then use as they find them. ReadIssuer carries the
// issuer from its setting into the state, and Save carries the certificate's values into the
// settings. A PlatformError from the settings ends as a log line and a false or empty result, not
// as an exception.
constexpr char kContainer[] = "KovQvS";

// A full path in the local folder; false (logged) when it cannot be had.
bool full_path(const std::string& name, CString& out) {
    char path[261] = {};
    if (!kov_get_full_path(name.c_str(), 0, path, sizeof path)) {
        KOV_ERROR("Failed to get full path for the file %s. Returns false.\n", name.c_str());
        return false;
    }
    // Reached on success alone: after a failure the caller's earlier path is still in place.
    out = path;
    return true;
}

// Stores bytes under a setting of "KovQvS"; false (logged) on failure.
bool write_scep_setting(const char* name, const void* bytes, size_t length) {
    // A failure can come as a nonzero return or as a PlatformError; both become false here, so
    // Save has one case to test.
    try {
        CKovRegKey key(kContainer, 1);
        return key.SetRegBinary(name, bytes, length) == 0;
    } catch (const kovplatform::PlatformError& e) {
        KOV_ERROR("Failed to write %s: error 0x%X %s\n", name, static_cast<unsigned>(e.code()), e.what());
        return false;
    }
}

}  // namespace

// Both are held by reference and must outlive this object. The reference is to the owning pointer
// itself, so a certificate put there later is the one Save sees.
KovScepSettings::KovScepSettings(KovScepState& scep, const std::unique_ptr<CKovClientCert>& certificate)
    : scep_(scep), certificate_(certificate) {}

void KovScepSettings::SetUser(const char* portal, const char* user) {
    if (!user) {
        KOV_ERROR("Invalid parameter for ScepSetUser\n");
        return;
    }
    scep_.retried = false;
    scep_.gatewayRetried = false;
    // A null portal counts as empty, so user "ann" alone gives "_ann", and portal "p1" with "ann"
    // gives "p1_ann".
    std::string joined = std::string(portal ? portal : "") + "_" + user;
    unsigned char digest[KOV_MD5_DIGEST_SIZE];
    kov_md5_string(joined.c_str(), digest);
    std::string name;
    for (unsigned char byte : digest) {
        char part[4];
        // No zero padding: byte 0x0A adds "a" and 0xA5 adds "a5", so the name's length varies.
        // Another format would yield other setting names, and values already saved would no longer
        // be found.
        kov_snprintf(part, sizeof part, "%x", byte);
        name += part;
    }
    scep_.certName = name.c_str();
    SetNames(name.c_str());
}

bool KovScepSettings::SetNames(const char* name) {
    const std::string base = name ? name : "";
    scep_.issuerSetting = ("KovSCEP_" + base).c_str();
    scep_.passSetting = ("KovSCEP_pass_" + base).c_str();
    scep_.thumbprintSetting = ("KovSCEP_thumbprint_" + base).c_str();
    const std::string file = scep_.issuerSetting.c_str();
    // The chain stops at the first path that fails, leaving the later ones as they were. The "cc"
    // pair has fixed names, shared by every portal and user.
    return full_path(file + ".cer", scep_.certPath) && full_path(file + ".pfx", scep_.pkcs12Path) &&
           full_path("cc.cer", scep_.ccCertPath) && full_path("cc.pfx", scep_.ccPkcs12Path);
}

CString KovScepSettings::ReadIssuer() {
    KOV_DEBUG("Scep Certificate Registry %s\n", scep_.issuerSetting.c_str());
    std::string value;
    try {
        CKovRegKey key(kContainer, 0);
        if (key.GetRegBinary(scep_.issuerSetting.c_str(), value) != 0)
            value.clear();
    } catch (const kovplatform::PlatformError& e) {
        KOV_ERROR("Failed to read %s: error 0x%X %s\n", scep_.issuerSetting.c_str(), static_cast<unsigned>(e.code()),
                  e.what());
        value.clear();
    }
    scep_.issuerName = std::string(value.c_str()).c_str();  // a text up to its NUL
    KOV_DEBUG("Scep Certificate issuer name %s\n", scep_.issuerName.c_str());
    return scep_.issuerName;
}

bool KovScepSettings::Save() {
    const char* issuer = certificate_ && certificate_->m_issuerCN ? certificate_->m_issuerCN : nullptr;
    if (!issuer) {
        KOV_ERROR("Failed to get scep cert issuer.\n");
        issuer = "";
    }
    KOV_DEBUG("Scep Certificate Registry %s\n", scep_.issuerSetting.c_str());
    // The issuer goes first and the first failed write ends the method; settings written before it
    // keep their new values. Without a certificate just an empty issuer is written, and the other
    // two settings are not touched.
    if (!write_scep_setting(scep_.issuerSetting.c_str(), issuer, std::strlen(issuer))) {
        KOV_ERROR("Failed to set SCEP cert issuer registry name %s for certificate %s\n",
                  scep_.issuerSetting.c_str(), issuer);
        return false;
    }
    if (!certificate_)
        return true;
    // Binary values with their lengths: a zero byte inside the enciphered
    // passphrase or the thumbprint does not cut them.
    if (!write_scep_setting(scep_.passSetting.c_str(), certificate_->m_passphrase, certificate_->m_passphraseLen)) {
        KOV_ERROR("Failed to set SCEP cert registry passphrase name %s for scep certificate\n",
                  scep_.passSetting.c_str());
        return false;
    }
    if (!write_scep_setting(scep_.thumbprintSetting.c_str(), certificate_->m_thumbprint, certificate_->m_thumbprintLen)) {
        KOV_ERROR("Failed to set SCEP cert registry sha1 thumbprint name %s for scep certificate\n",
                  scep_.thumbprintSetting.c_str());
        return false;
    }
    return true;
}
