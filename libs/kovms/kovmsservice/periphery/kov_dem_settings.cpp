// DEM settings shared with the user experience agent: the user-id record,
// the cc-id, the agent's selection and the tunnel's state.
#include "periphery/kov_dem_settings.h"

#include <cstring>
#include <memory>
#include <openssl/evp.h>

#include "tunnel/CControlManager.h"
#include "tunnel/CClientConfig.h"
#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "CKovRegKey.h"
#include "periphery/kov_dem_record.h"
#include "kov_device_identity.h"
#include "kov_log.h"
#include "kov_password.h"
#include "kov_user_identity.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"
#include "kov_os_types.h"

namespace {

constexpr char kDemContainer[] = "DEM";

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// For records whose values have been copied elsewhere: the strings hold the deciphered identity
// and cc-id, which should not linger in freed memory.
void wipe_record(KovDemUserId& record) {
    kov_wipe_text(record.userName);
    kov_wipe_text(record.domain);
    kov_wipe_text(record.tenantId);
    kov_wipe_text(record.subTenantId);
    kov_wipe_text(record.ccId);
}

// A PlatformError is not caught here or in write_dem_value, so it passes on to whoever called the
// method using them.
std::string read_dem_value(const char* name, size_t size) {
    return CKovRegKey::ReadText(kDemContainer, name, size);
}

void write_dem_value(const char* name, const char* text) {
    CKovRegKey dem(kDemContainer, 1);
    dem.SetRegValue(name, text);
}

}  // namespace

// ---- Cipher of the user-id record ----------------------------------------------

int KovDemSettings::Cipher(bool encrypt, const unsigned char* in, int length, unsigned char* out, int* outLength,
                           int outSize) {
    // Enciphers or deciphers with AES-256-CBC and returns 0, or -1 on failure. The output is
    // NUL-terminated, with outLength not counting the NUL. The room test below asks for 17 bytes
    // more than the input, which is why the callers size their buffers as length + 17.
    if (!in || length < 0 || !out || !outLength || outSize <= 0)
        return -1;
    // Room for the result, its padding block and the terminating NUL.
    if (outSize < length + 16 + 1) {
        KOV_ERROR("AES256CBC_EncryDecryString: output of %d bytes is too small for %d bytes\n", outSize,
                  length);
        return -1;
    }
    char material[KOV_DEM_KEY_MATERIAL_MAX + 1] = {};
    {
        std::string stored = CKovRegKey::ReadText("KovQvS", KOV_DEM_KEY_SETTING_NAME, sizeof material);
        // The stored setting takes precedence; the built-in default serves only when the setting
        // is empty.
        kov_strlcpy(material, stored.empty() ? kov_dem_default_key_material : stored.c_str(), sizeof material);
        kov_wipe_text(stored);
    }
    // The serial number ties the key to the device, so a record copied to another one does not
    // decipher. The buffer holds 64 characters, of which the 15 of the default leave 49 for the
    // serial number.
    kov_strlcat(material, device_.GetSerialNumber().c_str(), sizeof material);
    unsigned char key[32];
    unsigned int keyLength = 0;
    // SHA-256 gives 32 bytes whatever the length of the material, exactly the key size AES-256
    // needs.
    if (EVP_Digest(material, std::strlen(material), key, &keyLength, EVP_sha256(), nullptr) != 1) {
        KOV_ERROR("EVP_Digest failed\n");
        return -1;
    }
    const unsigned char iv[16] = {};

    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context(EVP_CIPHER_CTX_new());
    if (!context) {
        KOV_ERROR("EVP_CIPHER_CTX_new failed\n");
        return -1;
    }
    int written = 0;
    int final = 0;
    if (encrypt) {
        if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1) {
            KOV_ERROR("EVP_EncryptInit_ex failed\n");
            return -1;
        }
        if (EVP_EncryptUpdate(context.get(), out, &written, in, length) != 1) {
            KOV_ERROR("EVP_EncryptUpdate failed\n");
            return -1;
        }
        // The update writes whole blocks only and the final call adds the padded rest behind them:
        // 20 bytes of input give 16 and then another 16.
        if (EVP_EncryptFinal_ex(context.get(), out + written, &final) != 1) {
            KOV_ERROR("EVP_EncryptFinal_ex failed\n");
            return -1;
        }
    } else {
        if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1) {
            KOV_ERROR("EVP_DecryptInit_ex failed\n");
            return -1;
        }
        if (EVP_DecryptUpdate(context.get(), out, &written, in, length) != 1) {
            KOV_ERROR("EVP_DecryptUpdate failed\n");
            return -1;
        }
        // The padding is checked here, so a wrong key or a damaged record usually shows up as this
        // failure.
        if (EVP_DecryptFinal_ex(context.get(), out + written, &final) != 1) {
            KOV_ERROR("EVP_DecryptFinal_ex failed\n");
            return -1;
        }
    }
    OPENSSL_cleanse(key, sizeof key);
    *outLength = written + final;
    // The room test at the top kept one byte for this NUL.
    out[*outLength] = '\0';
    return 0;
}

// ---- The cc-id, kept enciphered --------------------------------------------------

void KovDemSettings::SetCcId(const char* ccId) {
    // The old value goes first, so empty input or a failed encipherment leaves no cc-id at all,
    // never a stale one.
    state_.m_demCcIdCipher.clear();
    if (!ccId || !ccId[0])
        return;
    // Passed as the capacity and returned as the length used, to which the cipher text is then
    // cut.
    uint32_t room = static_cast<uint32_t>(std::strlen(ccId)) + 64;
    std::string cipher(room, '\0');
    if (kov_set_password(ccId, reinterpret_cast<unsigned char*>(cipher.data()), &room) != 1) {
        KOV_ERROR("DEM Agent: failed to protect the cc-id\n");
        return;
    }
    cipher.resize(room);
    state_.m_demCcIdCipher = std::move(cipher);
}

// Deciphers a new plain copy on each call, which the caller should wipe after use as UpdateUserId
// does. A missing cc-id and a failed decipherment both give empty text.
CString KovDemSettings::CcId() const {
    if (state_.m_demCcIdCipher.empty())
        return CString();
    // The buffer is zero-filled and has a spare byte for the NUL, so c_str() below ends at the end
    // of the text.
    uint32_t room = static_cast<uint32_t>(state_.m_demCcIdCipher.size()) + 1;
    std::string plain(room, '\0');
    if (kov_get_password(reinterpret_cast<const unsigned char*>(state_.m_demCcIdCipher.data()),
                         static_cast<uint32_t>(state_.m_demCcIdCipher.size()), plain.data(), &room) != 1)
        return CString();
    CString result(plain.c_str());
    kov_wipe_text(plain);
    return result;
}

// ---- The user-id record --------------------------------------------------------------

bool KovDemSettings::ReadStoredUserId(KovDemUserId& record) {
    // The stored text passes through Base64, the cipher and the record parser in that order. The
    // caller's record is assigned only at the end, so it stays untouched whenever false is
    // returned.
    std::string stored;
    try {
        CKovRegKey dem(kDemContainer, 1);
        if (dem.GetRegBinary("user-id", stored) != 0)
            return false;
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot read DEM user-id, error 0x%X: %s\n", error.code(), error.what());
        return false;
    }
    if (stored.empty())
        return false;
    std::string cipher;
    std::string plain;
    int plainLength = 0;
    if (kov_dem_base64_decode(stored, cipher))
        plain.assign(cipher.size() + 17, '\0');
    // plain is still empty when the Base64 text was malformed, and that skips the cipher.
    if (plain.empty() ||
        Cipher(false, reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size()),
               reinterpret_cast<unsigned char*>(plain.data()), &plainLength, static_cast<int>(plain.size())) != 0) {
        KOV_ERROR("DEM Agent: failed to decode DEM user-id\n");
        kov_wipe_text(plain);
        return false;
    }
    // Without this cut the zero fill would be parsed as part of the last value, the cc-id.
    plain.resize(static_cast<size_t>(plainLength));
    record = kov_dem_parse_user_id(plain);
    kov_wipe_text(plain);
    return true;
}

// Replaces all the identity fields in the state, with empty text too where the record has none; if
// no record can be read, the state stays as it is.
void KovDemSettings::ReadUserId() {
    KovDemUserId record;
    if (!ReadStoredUserId(record))
        return;
    state_.m_strDemUserName = record.userName.c_str();
    state_.m_strDemDomain = record.domain.c_str();
    state_.m_strDemTenantId = record.tenantId.c_str();
    state_.m_strDemSubTenantId = record.subTenantId.c_str();
    SetCcId(record.ccId.c_str());
    // Only the lengths are logged, which keeps the record's values out of this log line.
    KOV_DEBUG("DEM Agent: Read DEM user-id setting: %d, %d, %d, %d, %d\n",
              static_cast<int>(record.userName.size()), static_cast<int>(record.domain.size()),
              static_cast<int>(record.tenantId.size()), static_cast<int>(record.subTenantId.size()),
              static_cast<int>(record.ccId.size()));
    wipe_record(record);
}

// Merges the given values into the state and rewrites the shared record only if something differs.
// A null user or domain leaves that field alone, while a null tenant or sub-tenant empties it.
void KovDemSettings::UpdateUserId(const char* user, const char* domain, const char* tenantId,
                                  const char* subTenantId) {
    bool changed = false;
    // "pre-logon" is not taken as a user name, so the record keeps the name set before it.
    if (user && std::strcmp(user, "pre-logon") != 0 && state_.m_strDemUserName != user) {
        KOV_DEBUG("DEM Agent: DEM username changed from %s to %s\n", state_.m_strDemUserName.c_str(), user);
        state_.m_strDemUserName = user;
        changed = true;
    }
    if (domain && state_.m_strDemDomain != domain) {
        KOV_DEBUG("DEM Agent: DEM domain changed from %s to %s\n", state_.m_strDemDomain.c_str(), domain);
        state_.m_strDemDomain = domain;
        changed = true;
    }
    const char* tenant = tenantId ? tenantId : "";
    const char* subTenant = subTenantId ? subTenantId : "";
    if (state_.m_strDemTenantId != tenant || state_.m_strDemSubTenantId != subTenant) {
        KOV_DEBUG("DEM Agent: DEM tenantId changed\n");
        state_.m_strDemTenantId = tenant;
        state_.m_strDemSubTenantId = subTenant;
        changed = true;
    }
    // The cc-id is the agent's: it writes it into the shared record, which
    // is read again so that the record written below keeps the agent's.
    KovDemUserId stored;
    // If the record cannot be read, the cc-id in the state is kept. If it can, the stored cc-id
    // wins, even an empty one.
    if (ReadStoredUserId(stored)) {
        CString ccId = CcId();
        if (stored.ccId != ccId.c_str()) {
            KOV_DEBUG("DEM Agent: cc-id changed\n");
            SetCcId(stored.ccId.c_str());
            changed = true;
        }
        // Wipes the plain copy in place, through the string's own buffer.
        kov_wipe_string(ccId.GetBuffer());
        wipe_record(stored);
    }
    if (!changed)
        return;

    KovDemUserId record;
    record.userName = state_.m_strDemUserName.c_str();
    record.domain = state_.m_strDemDomain.c_str();
    record.tenantId = state_.m_strDemTenantId.c_str();
    record.subTenantId = state_.m_strDemSubTenantId.c_str();
    CString ccId = CcId();
    // Taken before the wipe, because the closing log line still needs the length.
    const int ccIdLength = ccId.GetLength();
    record.ccId = ccId.c_str();
    kov_wipe_string(ccId.GetBuffer());
    std::string plain = kov_dem_build_user_id(record);
    wipe_record(record);

    // A 40-byte record gets 57 bytes of room and is padded to 48 bytes of cipher text.
    std::string cipher(plain.size() + 17, '\0');
    int cipherLength = 0;
    if (Cipher(true, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()),
               reinterpret_cast<unsigned char*>(cipher.data()), &cipherLength, static_cast<int>(cipher.size())) != 0) {
        KOV_ERROR("DEM Agent: Failed to encry DEM user-id setting.\n");
        kov_wipe_text(plain);
        return;
    }
    // Only the real cipher text may be encoded: leftover buffer bytes would break the 16-byte
    // block length and the record could not be deciphered again.
    cipher.resize(static_cast<size_t>(cipherLength));
    write_dem_value("user-id", kov_dem_base64_encode(cipher).c_str());
    kov_wipe_text(plain);
    KOV_DEBUG("DEM Agent: Update DEM user-id setting: %d, %d, %d, %d, %d\n", state_.m_strDemUserName.GetLength(),
              state_.m_strDemDomain.GetLength(), state_.m_strDemTenantId.GetLength(), state_.m_strDemSubTenantId.GetLength(),
              ccIdLength);
}

// ---- Agent state ------------------------------------------------------------------------

int KovDemSettings::UpdateAgent() {
    // Brings the DEM state in line with the portal's configuration: tenant and identity first,
    // then the agent's selection.
    CString tenantId = host_.ConfigText("tenant-id", nullptr);
    CString superTenantId = host_.ConfigText("super-tenant-id", nullptr);
    CString userDomain = host_.ConfigText("user-domain", nullptr);
    CString demAgent = host_.ConfigText("dem-agent", nullptr);
    // Only the exact text "no" turns the notification off; a missing value leaves it on.
    state_.m_bDemNotification = host_.ConfigText("dem-notification", nullptr) != "no";

    // A known agent version keeps the update going even without a "dem-agent" value; the early
    // return needs both to be empty.
    if (!state_.m_strDemVersion.IsEmpty()) {
        host_.AgentNotifier().SendResponseToClient(0, 59);
    } else if (demAgent.IsEmpty()) {
        KOV_DEBUG("DEM Agent: feature not available in current portal config.\n");
        return 0;
    }
    if (tenantId.IsEmpty() && superTenantId.IsEmpty()) {
        KOV_DEBUG("DEM Agent: no tenant ID from portal\n");
        state_.m_strDemTenantId.Empty();
        state_.m_strDemSubTenantId.Empty();
        state_.m_bTenantPresent = false;
    } else {
        // UpdateTunnelSetting reads this flag to choose between "connected" and
        // "connected-non-zq".
        state_.m_bTenantPresent = true;
    }
    const CString userName = user_.GetUserNameRaw();
    const CString domainName = user_.GetDomainNameRaw();
    // The portal's user domain goes before the user's own. With super tenant S and tenant T the
    // record gets tenant S and sub-tenant T; with T alone, both are T.
    UpdateUserId(userName.c_str(), userDomain.IsEmpty() ? domainName.c_str() : userDomain.c_str(),
                    superTenantId.IsEmpty() ? tenantId.c_str() : superTenantId.c_str(), tenantId.c_str());
    if (!demAgent.IsEmpty()) {
        KOV_DEBUG("DEM Agent: DEM agent setting is %s\n", demAgent.c_str());
        // Has to be set before the refresh, since RefreshAgentSettings and AgentEnabled both
        // decide by it.
        state_.m_strDemAgent = demAgent;
        RefreshAgentSettings();
    } else {
        KOV_DEBUG("DEM Agent: No DEM agent setting\n");
        state_.m_strDemAgent.Empty();
    }
    return 0;
}

// Applies the portal's agent setting, falling back on the stored user selection where the portal
// does not force a state. Nothing is enabled or disabled while the agent's version is unknown.
void KovDemSettings::RefreshAgentSettings() {
    std::string selection = read_dem_value("user-selection", 128);
    if (state_.m_strDemAgent.IsEmpty()) {
        KOV_INFO("DEM Agent: No DEM agent settings from portal config.\n");
        return;
    }
    // Tested ahead of AgentEnabled, which is false for this value too and would return before the
    // version is copied.
    if (state_.m_strDemAgent == "not-install") {
        state_.m_strDemReportedVersion = state_.m_strDemVersion;
        return;
    }
    if (!AgentEnabled()) {
        KOV_INFO("DEM Agent: Dem agent has been disabled.\n");
        return;
    }
    if (state_.m_strDemVersion.IsEmpty()) {
        KOV_DEBUG("DEM Agent: version does not exist after install, need to check DEM agent install status.\n");
        return;
    }
    KOV_DEBUG("DEM Agent: starts to init status during portal logon.\n");
    // The portal's disable comes first, then its forced enable; only after these does the user's
    // selection count. A selection other than "enable" or "disable" changes nothing and sends
    // nothing.
    if (state_.m_strDemAgent == "dem-admin-disable") {
        Disable(0);
        host_.AgentNotifier().SendResponseToClient(0, 63);
    } else if (state_.m_strDemAgent == "install-with-admin-control" || selection == "enable") {
        Enable(0);
        host_.AgentNotifier().SendResponseToClient(0, 61);
    } else if (selection == "disable") {
        Disable(0);
        host_.AgentNotifier().SendResponseToClient(0, 62);
    }
}

// Answers the socket here only when the selection was already "enable"; the selection is written
// in either case. Disable works the same way with its own code.
int KovDemSettings::Enable(int socket) {
    if (read_dem_value("user-selection", 128) == "enable")
        host_.AgentNotifier().SendResponseToClient(socket, 61);
    write_dem_value("user-selection", "enable");
    return 0;
}

int KovDemSettings::Disable(int socket) {
    if (read_dem_value("user-selection", 128) == "disable")
        host_.AgentNotifier().SendResponseToClient(socket, 62);
    write_dem_value("user-selection", "disable");
    return 0;
}

bool KovDemSettings::AgentEnabled() {
    CControlManager* manager = g_controlManager;
    if (!manager)
        return false;
    // Despite its name the flag is also true for the macOS type; other systems count as having no
    // agent.
    bool windows = manager->IsClientOsWindows() || manager->GetOsType() == KOV_OS_TYPE_MAC;
    return windows && state_.m_strDemAgent != "not-install";
}

// On a disconnect only the status is rewritten; the stored addresses, region and gateway location
// keep their last values.
void KovDemSettings::UpdateTunnelSetting(bool connected) {
    if (!connected) {
        write_dem_value("tunnel-status", "disconnected");
        return;
    }
    CControlManager* manager = g_controlManager;
    CKovGatewayList* list = choice_.List();
    CKovGateway* gateway = list ? list->m_pBestGateway : nullptr;
    const char* status;
    // True only with a manager present, which is what allows the branch below to use the manager
    // without a null test.
    const bool tunnel = manager && manager->WithTunnel([](CKovMSVpn* vpn) { return vpn != nullptr; });
    // An internal status needs all four conditions. The tunnel kind then decides: none gives
    // "internal", any other "connected-internal".
    if (!mode_.OnDemand() && tunnel && host_.DiscoveryTrigger().Ready() && location_.Internal())
        status = manager->m_nTunnelKind == KOV_TUNNEL_NONE ? "internal" : "connected-internal";
    else
        status = state_.m_bTenantPresent ? "connected" : "connected-non-zq";
    KOV_DEBUG("DEM Agent: Update dem tunnel status as %s\n", status);
    write_dem_value("tunnel-status", status);

    // The keys are written even when there is nothing to report: a missing manager or
    // configuration gives "ipv4=,ipv6=", so the text keeps its form for the reader.
    CString text;
    if (manager)
        manager->WithConfig([&](CClientConfig* config) {
            text.Format("ipv4=%s,ipv6=%s", config ? config->m_strTunnelIPv4.c_str() : "",
                        config ? config->m_strTunnelIPv6.c_str() : "");
        });
    else
        text = "ipv4=,ipv6=";
    write_dem_value("tunnel-ip", text.c_str());
    text.Format("gateway=%s,ipv4=%s,ipv6=%s", gateway ? gateway->GetHost() : "",
                gateway && gateway->m_pszRemoteHost ? gateway->m_pszRemoteHost : "", gateway ? gateway->m_szRemoteHostV6 : "");
    write_dem_value("gateway-address", text.c_str());
    // An empty region leaves the stored one in place, whereas the gateway location below is
    // overwritten with empty text when there is no gateway.
    if (const CString region = host_.Portal().RegionCode(); !region.IsEmpty())
        write_dem_value("source-region", region.c_str());
    write_dem_value("gateway-location", gateway ? gateway->m_szDescription : "");
}

// Stores the caller's status as given, but only once an agent version is known;
// UpdateTunnelSetting has no such condition.
void KovDemSettings::UpdateTunnelStatus(const char* status) {
    if (!status || state_.m_strDemVersion.IsEmpty())
        return;
    write_dem_value("tunnel-status", status);
    KOV_DEBUG("DEM Agent: update tunnel state to %s\n", status);
}
