// The service of this platform: construction, the platform overrides and the
// agent-side settings.
#include "service/win10/CKovMSServiceWin10.h"
#include "kov_connect_cancel.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/socket.h>

#include "tunnel/CControlManager.h"
#include "gateway/CKovGatewayList.h"
#include "hip/win10/CKovHipCollectWin10.h"
#include "config/CKovPortalCfg.h"
#include "CKovRegKey.h"
#include "CTranslate.h"
#include "service/IKovAgentSink.h"
#include "kov_file_exists.h"
#include "kov_log.h"
#include "kov_process_texts.h"
#include "kov_translate_setting.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/secret_text.h"
#include "kovplatform/settings_store.h"
#include "service/kov_running_service.h"

namespace {

// Marker of a finished first run. RunFirstRunCheck tests whether the entry exists and does not
// compare its value.
constexpr char kAppSaveId[] = "AppSaveId";
constexpr char kAppSaveIdValue[] = "1099";
// 32 is 0x20, so without a stored mask LoadStoredCredential takes its first branch and passes on
// both name and password.
constexpr int kAuthTypesDefault = 32;

}  // namespace

// Two empty strings are equal before their pointers are looked at. Otherwise the lengths must
// match first, then the letters without regard to case: "Alice" equals "ALICE" but not "Alice1".
bool CKovMSServiceWin10::compare_nocase::operator()(const CString& a, const CString& b) const {
    if (a.IsEmpty() && b.IsEmpty())
        return true;
    return a.GetLength() == b.GetLength() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Returns the first match in order, or end when there is none, so compare the result with end
// before using it.
std::vector<CString>::const_iterator CKovMSServiceWin10::FindNoCase(
    std::vector<CString>::const_iterator begin, std::vector<CString>::const_iterator end,
    const CString& value) {
    compare_nocase equal;
    for (auto it = begin; it != end; ++it)
        if (equal(*it, value))
            return it;
    return end;
}

CKovMSServiceWin10::CKovMSServiceWin10() {
    // Comes first so that an unreadable settings file ends the construction before the collector
    // is allocated or the first-run marker is written.
    RequireReadableSettings();
    // The platform's service is not the system's daemon and has no pre-logon.
    Mode().SetDaemon(false);
    // Computer name: XML-escaped, then URL-encoded from there.
    char hostName[KOV_COMPUTER_NAME_SIZE];
    kov_strlcpy(hostName, kov_host_name, sizeof hostName);
    kov_strlcpy(m_device.m_computerName, kov_util_xml_escape(hostName).c_str(), sizeof m_device.m_computerName);
    UrlEncode(m_device.m_computerName, m_device.m_computerNameEncoded, sizeof m_device.m_computerNameEncoded);

    m_device.m_strProductCode = CKovRegKey::ReadText("KovInstaller", "ProductCode", 512).c_str();
    SetProductVersion();

    m_hipCollect = new CKovHipCollectWin10(this, &m_hostInformation, &m_portal, &Mode());
    m_hipCollect->Init();
    m_issuers.clear();
    ScepInit();

    // Must come before LoadStoredCredential: on a new installation it clears the saved credential,
    // which would otherwise be loaded first and stay in use for this run.
    RunFirstRunCheck();
    std::string authTypes = CKovRegKey::ReadText("KovSetup", "AuthTypes", 256);
    // Read before LoadStoredCredential, which picks by these bits what the agent side receives.
    // Text that does not start with a number counts as 0, with no bit set.
    m_nAuthTypes = authTypes.empty() ? kAuthTypesDefault : atoi(authTypes.c_str());
    KOV_DEBUG("The previous Auth Type is %d.\n", m_nAuthTypes);
    LoadStoredCredential();
    m_bCanSavePassword = true;

    std::string canIgnore = CKovRegKey::ReadText("KovSetup", "CanIgnoreInvalidServerCert", 256);
    m_bCanIgnoreInvalidServerCert = canIgnore.empty() || atoi(canIgnore.c_str()) != 0;
}

CKovMSServiceWin10::~CKovMSServiceWin10() {
    m_issuers.clear();
}

// Reads two settings just to see whether their files can be read. The returned status is not
// looked at; a PlatformError leaves the constructor and is caught in
// CControlManagerWin10::StartServer, which keeps its text as the start failure. The value is wiped
// since nothing here needs it.
void CKovMSServiceWin10::RequireReadableSettings() {
    std::string value;
    kovplatform::read_setting_string(kovplatform::kRootContainer, kAppSaveId, value);
    kovplatform::read_setting_string(KOV_TRANSLATE_SETTING_CONTAINER, KOV_TRANSLATE_SETTING_NAME, value);
    kov_wipe_text(value);
}

void CKovMSServiceWin10::RunFirstRunCheck() {
    // A new installation (or cleared data) has no marker: forget the
    // credentials saved in the vault, once.
    std::string value;
    kovplatform::SettingStatus status =
        kovplatform::read_setting_string(kovplatform::kRootContainer, kAppSaveId, value);
    // An entry of the wrong type still proves an earlier run, so the saved credentials are kept.
    if (status == kovplatform::SettingStatus::Ok || status == kovplatform::SettingStatus::WrongType)
        return;
    // A settings file that cannot be read is damaged, not new: the saved
    // credentials stay, and the write below keeps the damaged file aside
    // (the settings store says so).
    if (status == kovplatform::SettingStatus::Broken)
        KOV_ERROR("The settings marker %s cannot be read; the saved credentials are kept\n", kAppSaveId);
    else if (IKovAgentSink* sink = kov_running_agent_sink())
        sink->ClearCredential();
    // The exception is caught here because this runs inside the constructor, where it would
    // otherwise end the start of the whole service.
    try {
        kovplatform::write_setting_string(kovplatform::kRootContainer, kAppSaveId, kAppSaveIdValue);
    } catch (const kovplatform::PlatformError& error) {
        // A damaged file that cannot be kept aside stays (the user was
        // told); the service works without the marker, and the next start
        // checks again.
        KOV_ERROR("The settings marker %s cannot be saved, error 0x%X: %s\n", kAppSaveId, error.code(), error.what());
    }
}

// Fills the stored and agent credentials at start. The plug-in's credential counts only when both
// name and password are present; otherwise the password is dropped and the name comes from
// GetSavedUserName, which may be empty too.
void CKovMSServiceWin10::LoadStoredCredential() {
    CString user;
    CString password;
    IKovAgentSink* sink = kov_running_agent_sink();
    if (sink && sink->GetCredential(user, password) && !user.IsEmpty() && !password.IsEmpty()) {
        KOV_DEBUG("Retrieve full credential successfully.\n");
        SetStoredCredential(user.c_str(), password.c_str());
    } else {
        // GetCredential may have filled the password while the name was empty, so it is wiped
        // before it is emptied.
        kov_wipe_string(password.GetBuffer());
        password.Empty();
        user = GetSavedUserName();
        KOV_DEBUG(user.IsEmpty() ? "Retrieve none credential.\n" : "Retrieve username successfully.\n");
    }
    // With mask 32 (0x20) name and password are both passed on. With 33 (0x21) bit 0x01 blocks
    // this and nothing is passed; with 97 (0x61) it is blocked too, but bit 0x40 passes the name
    // alone. When both 0x20 and 0x40 are set without 0x01, the first branch wins.
    if ((m_nAuthTypes & 0x20) && !(m_nAuthTypes & 0x01))
        SetAgentCredential(user.c_str(), password.c_str());
    else if (m_nAuthTypes & 0x40)
        SetAgentUserName(user.c_str());
    // Clears the local copy on both paths; the setters above have taken the text by now.
    kov_wipe_string(password.GetBuffer());
}

// Both texts change under one lock, so no getter can run between the two writes. A null user is
// stored as empty text.
void CKovMSServiceWin10::SetAgentCredential(const char* user, const char* password) {
    std::lock_guard lock(m_csCredentialTexts);
    m_strAgentUserName = user ? user : "";
    m_strAgentPassword = password;
}

// Replaces the password alone and leaves the agent user name as it was.
void CKovMSServiceWin10::SetAgentPassword(const char* password) {
    std::lock_guard lock(m_csCredentialTexts);
    m_strAgentPassword = password;
}

void CKovMSServiceWin10::SetAgentUserName(const char* user) {
    std::lock_guard lock(m_csCredentialTexts);
    m_strAgentUserName = user ? user : "";
}

// Returns a copy made under the lock, so the caller's text does not change when a setter runs
// later.
CString CKovMSServiceWin10::GetAgentUserName() const {
    std::lock_guard lock(m_csCredentialTexts);
    return m_strAgentUserName;
}

// The secret is built while the lock is held; a reference to the member would be read after the
// lock is gone.
KovSecretText CKovMSServiceWin10::GetAgentPassword() const {
    std::lock_guard lock(m_csCredentialTexts);
    return KovSecretText(m_strAgentPassword.text);
}

CString CKovMSServiceWin10::GetStoredUserName() const {
    std::lock_guard lock(m_csCredentialTexts);
    return m_strStoredUserName;
}

KovSecretText CKovMSServiceWin10::GetStoredPassword() const {
    std::lock_guard lock(m_csCredentialTexts);
    return KovSecretText(m_strStoredPassword.text);
}

// ---- Overrides ---------------------------------------------------------------------

int CKovMSServiceWin10::SetProductVersion() {
    // Longer version texts are limited by this buffer, terminator included.
    char version[128];
    kov_strlcpy(version, kov_app_version, sizeof version);
    m_device.m_strProductVersion = version;
    return 0;
}

// Ready means on demand with exactly one gateway of the current kind. An external network counts
// the external gateways, while every other kind, unknown included, counts the internal ones. With
// two external gateways the answer is false, as it is with none.
bool CKovMSServiceWin10::IsNetworkDiscoverReady() {
    if (!IsOnDemand() || !m_gwList)
        return false;
    int kind = m_gwList->GetNetworkType();
    int count = kind == KOV_NETWORK_EXTERNAL ? m_gwList->GetExternalCount() : m_gwList->GetInternalCount();
    return count == 1;
}

bool CKovMSServiceWin10::IsFileExist(const char* fullPath) {
    return kov_file_exists(fullPath);
}

// Decides between internal and external by resolving the configured host name and looking for the
// configured IPv4 address among the results; one match is enough. Without both a host and an
// address the kind is unknown. An address that does not parse, a failed lookup and a lookup
// without a match all count as external.
int CKovMSServiceWin10::GetNetworkType() {
    // The local shared pointer keeps the configuration alive while ihd points into it, even if the
    // service takes a new one during the lookup.
    std::shared_ptr<CKovPortalCfg> cfg = GetPortalConfig();
    const CKovInternalHostDetection* ihd = cfg ? &cfg->GetInternalHostDetection() : nullptr;
    if (!ihd || !ihd->GetHost() || !ihd->GetHost()[0] || !ihd->GetIpAddress() || !ihd->GetIpAddress()[0]) {
        KOV_ERROR("m_portalCfg is NULL\n");
        return KOV_NETWORK_UNKNOWN;
    }
    KOV_DEBUG("IP %s \n", ihd->GetIpAddress());
    in_addr expected{};
    bool validIp = inet_pton(AF_INET, ihd->GetIpAddress(), &expected) == 1;
    KOV_DEBUG("host %s \n", ihd->GetHost());
    addrinfo hints{};
    // Restricts the lookup to IPv4, which the cast to sockaddr_in below relies on.
    hints.ai_family = AF_INET;
    addrinfo* results = nullptr;
    if (validIp && kov_getaddrinfo_abortable(ihd->GetHost(), nullptr, &hints, &results) == 0) {
        bool internal = false;
        for (addrinfo* it = results; it && !internal; it = it->ai_next)
            internal = reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr.s_addr == expected.s_addr;
        // Released before the result is used, so both the internal and the external way out leave
        // nothing allocated.
        freeaddrinfo(results);
        if (internal) {
            KOV_INFO("Resolved to internal\n");
            return KOV_NETWORK_INTERNAL;
        }
    }
    KOV_DEBUG("Resolve to external\n");
    return KOV_NETWORK_EXTERNAL;
}

void CKovMSServiceWin10::HandleGetHostByNameError(const char* host) {
    KOV_ERROR("gethostbyname failed: host %s, h_errno %d\n", host ? host : "", errno);
}

// Supplies no command on this platform: the text is emptied, so nothing the caller put there
// remains, and the result is 1 in every case.
int CKovMSServiceWin10::RunVpnEventCommand(CString& command) {
    command.Empty();
    return 1;
}

// Passes the status to the plug-in, which hears "connected" only if it has a tunnel transport.
// Without one, a connected status is reported to it as disconnected, while m_dwVpnStatus keeps the
// value given. Every status other than connected also sets the state text to "Disconnected".
void CKovMSServiceWin10::SetVpnStatus(int status, int /*flag*/) {
    m_dwVpnStatus = status;
    // The last error doubles as the message for the plug-in, so an error must be set before the
    // status that it explains.
    CString message = GetLastError();
    if (message.IsEmpty())
        message = "Cannot setup VPN connection!";
    IKovAgentSink* sink = kov_running_agent_sink();
    if (status == QV_VPN_STATUS_CONNECTED) {
        if (sink && sink->HasTunnelTransport()) {
            KOV_DEBUG("Set VPN status as connected.\n");
            sink->SetVpnStatus(QV_VPN_STATUS_CONNECTED, message.c_str());
            return;
        }
        KOV_DEBUG("Set VPN status as disconnect.\n");
        // On an internal network this text replaces the last error, as it names the reason for the
        // missing tunnel.
        if (m_location.Kind() == KOV_NETWORK_INTERNAL)
            message = "Internal GW is not supported.";
        if (sink)
            sink->SetVpnStatus(QV_VPN_STATUS_DISCONNECTED, message.c_str());
        return;
    }
    KOV_DEBUG("Set VPN status as disconnect.\n");
    SetState("Disconnected");
    if (sink)
        sink->SetVpnStatus(QV_VPN_STATUS_DISCONNECTED, message.c_str());
}

// Narrows the base result to 0 to 255, so 257 would become 1 and -1 would become 255.
int CKovMSServiceWin10::GetPolicyForClient() {
    return static_cast<unsigned char>(CKovMSService::GetPolicyForClient());
}

// Looks in the cache, then in the stored DeviceID, and only then makes a new id, which is stored
// so that later starts return the same one. An id found or made is cached for the life of the
// service.
CString CKovMSServiceWin10::RetrieveHostId() {
    if (!m_strHostIdCache.IsEmpty())
        return m_strHostIdCache;
    std::string stored = CKovRegKey::ReadText("KovQvS", "DeviceID", 512);
    if (!stored.empty()) {
        m_strHostIdCache = stored.c_str();
        return m_strHostIdCache;
    }
    // A new GUID in decimal parts without separators or leading zeros.
    unsigned char guid[16];
    if (RAND_bytes(guid, sizeof guid) != 1) {
        KOV_ERROR("Cannot create a device id\n");
        // Neither cached nor stored, so the next call tries again to make a real id.
        return CString("invalid-host-id");
    }
    // The bytes are widened to unsigned types before shifting; a byte of 128 or more shifted by 24
    // would not fit in a signed int. The bytes 0, 0, 1, 0 give 256.
    uint32_t first = (uint32_t{guid[0]} << 24) | (uint32_t{guid[1]} << 16) | (uint32_t{guid[2]} << 8) | guid[3];
    unsigned second = (unsigned{guid[4]} << 8) | guid[5];
    unsigned third = (unsigned{guid[6]} << 8) | guid[7];
    CString id;
    // One number of up to 10 digits, two of up to 5 and eight of up to 3 make at most 44 digits.
    id.Format("%u%u%u%u%u%u%u%u%u%u%u", first, second, third, guid[8], guid[9], guid[10], guid[11],
              guid[12], guid[13], guid[14], guid[15]);
    CKovRegKey qvs("KovQvS", 1);
    qvs.SetRegValue("DeviceID", id.c_str());
    m_strHostIdCache = id;
    return m_strHostIdCache;
}

// Sets both modes without looking at what was configured, so it has to run after whatever else
// sets them to have the last word.
void CKovMSServiceWin10::OverrideConnectMethod() {
    Mode().SetOnDemand(true);
    Mode().SetPrelogonEnabled(false);
    KOV_DEBUG("Connect method is force set as OnDemand\n");
}

// Short form for a text alone: the base call gets code 0 and no context or detail. SetVpnStatus
// later reads the last error for its message.
void CKovMSServiceWin10::SetLastError(const char* text) {
    CKovMSService::SetLastError(text, 0, nullptr, nullptr);
    KOV_DEBUG("Last Error is \"%s\".\n", text ? text : "");
}

// ---- Agent-side settings -----------------------------------------------------------

CString CKovMSServiceWin10::GetSavedUserName() {
    std::string cipher;
    try {
        CKovRegKey setup("KovSetup", 1);
        if (setup.GetRegBinary("Username", cipher) != 0 || cipher.empty())
            return CString();
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot read the saved user name, error 0x%X: %s\n", error.code(), error.what());
        return CString();
    }
    // The whole stored value is read (binary-safe); the plain name fits in
    // the room of its ciphertext.
    std::string plain(cipher.size() + 1, '\0');
    int length = static_cast<int>(plain.size());
    if (m_credentials.PasswordCipher().dec_safe(reinterpret_cast<const unsigned char*>(cipher.data()),
                                      static_cast<int>(cipher.size()),
                                      reinterpret_cast<unsigned char*>(plain.data()), &length) != 0) {
        KOV_ERROR("Cannot decipher the saved user name\n");
        return CString();
    }
    return CString(plain.c_str());
}

// Enciphers the name and stores it as binary data for GetSavedUserName. A null name is treated as
// empty text, and if the enciphering fails, the value saved before stays.
void CKovMSServiceWin10::SetSavedUserName(const char* userName) {
    const char* text = userName ? userName : "";
    int length = static_cast<int>(std::strlen(text));
    std::string cipher(static_cast<size_t>(kov_translate_cipher_length(length)) + 1, '\0');
    // Goes in as the size of the buffer and comes back as the length of the ciphertext; just that
    // many bytes are stored.
    int room = static_cast<int>(cipher.size());
    if (m_credentials.PasswordCipher().enc_safe(reinterpret_cast<const unsigned char*>(text), length,
                                      reinterpret_cast<unsigned char*>(cipher.data()), &room) != 0) {
        KOV_ERROR("Cannot encipher the saved user name\n");
        return;
    }
    CKovRegKey setup("KovSetup", 1);
    setup.SetRegBinary("Username", cipher.data(), static_cast<size_t>(room));
}

CString CKovMSServiceWin10::GetChangePasswordMessage() {
    return CString(CKovRegKey::ReadText("Settings", "change-password-message", 2048).c_str());
}

void CKovMSServiceWin10::SetChangePasswordMessage(const char* message) {
    if (!message)
        return;
    CKovRegKey setup("KovSetup", 1);
    setup.SetRegValue("change-password-message", message);
}

// Changes the mask in memory and stores it as decimal text, the form the constructor reads back.
// The longest int has 11 characters, which fit in the 16.
void CKovMSServiceWin10::SetAuthTypes(int mask) {
    m_nAuthTypes = mask;
    char text[16];
    kov_snprintf(text, sizeof text, "%d", mask);
    CKovRegKey setup("KovSetup", 1);
    setup.SetRegValue("AuthTypes", text);
}

// Stored as "1" or "0", so the constructor finds the same choice at the next start.
void CKovMSServiceWin10::SetCanIgnoreInvalidServerCert(bool canIgnore) {
    m_bCanIgnoreInvalidServerCert = canIgnore;
    CKovRegKey setup("KovSetup", 1);
    setup.SetRegValue("CanIgnoreInvalidServerCert", canIgnore ? "1" : "0");
}
