// What the gateway sessions need of the service: deciphering an enciphered
// slot, the VPN events and their pending error texts, and the certificate
// the user accepted for a server.
#include "service/CKovMSService.h"

#include <cstring>
#include <vector>

#include "tunnel/CControlManager.h"
#include "gateway/kov_preferred_ip_name.h"
#include "CKovRegKey.h"
#include "kovplatform/platform_error.h"
#include "CTranslate.h"
#include "kov_log.h"
#include "kov_util.h"
#include "kov_os_types.h"

int CKovMSService::GetPassword(char* buffer, int size, const unsigned char* cipher, int cipherLength) const {
    if (!buffer || size <= 0 || !cipher || cipherLength <= 0) {
        KOV_ERROR("GetPassword(): invalid parameter.\n");
        if (buffer && size > 0)
            buffer[0] = '\0';
        return 0;
    }
    int length = size;
    if (m_translatePassword->dec_safe(cipher, cipherLength, reinterpret_cast<unsigned char*>(buffer), &length) != 0 ||
        length <= 0 || length > size || buffer[length - 1] != '\0') {
        kov_wipe_bytes(buffer, static_cast<size_t>(size));
        std::memset(buffer, 0, static_cast<size_t>(size));
        KOV_DEBUG("Failed to decrypt data\n");
        return 0;
    }
    return 1;
}

void CKovMSService::SetClientCertPassphrase(const char* passphrase) {
    std::lock_guard lock(m_csDiscoveryTexts);
    if (!m_clientCertPassphraseSlot.empty())
        kov_wipe_bytes(m_clientCertPassphraseSlot.data(), m_clientCertPassphraseSlot.size());
    m_clientCertPassphraseSlot.clear();
    if (!passphrase)
        return;
    const int length = static_cast<int>(std::strlen(passphrase)) + 1;
    std::vector<unsigned char> slot(static_cast<size_t>(kov_translate_cipher_length(length)) + 1);
    int out = static_cast<int>(slot.size());
    if (m_translatePassword->enc_safe(reinterpret_cast<const unsigned char*>(passphrase), length, slot.data(),
                                      &out) != 0) {
        KOV_ERROR("Failed to encrypt the client certificate passphrase\n");
        return;
    }
    slot.resize(static_cast<size_t>(out));
    m_clientCertPassphraseSlot = std::move(slot);
}

bool CKovMSService::GetClientCertPassphrase(std::string& out) const {
    std::lock_guard lock(m_csDiscoveryTexts);
    out.clear();
    if (m_clientCertPassphraseSlot.empty())
        return false;
    std::vector<char> plain(m_clientCertPassphraseSlot.size() + 1);
    bool ok = GetPassword(plain.data(), static_cast<int>(plain.size()), m_clientCertPassphraseSlot.data(),
                          static_cast<int>(m_clientCertPassphraseSlot.size())) == 1;
    if (ok)
        out = plain.data();
    kov_wipe_bytes(plain.data(), plain.size());
    return ok;
}

uint8_t CKovMSService::ExecuteVpnEvent(const char* event) {
    const char* name = event ? event : "";
    CControlManager* manager = g_controlManager;
    int osType = manager ? manager->GetOsType() : KOV_OS_TYPE_UWP;
    if (kov_os_type_is_mobile(osType)) {
        KOV_DEBUG("Ignore vpn event %s for mobile OS. \n", name);
        return 1;
    }
    // No VPN event definitions are read on the platforms this build serves.
    KOV_DUMP("Vpn event %s does not exist\n", name);
    return 255;
}

CString CKovMSService::GetVpnEventErrorMessage(const char* /*event*/) {
    return CString();
}

std::string CKovMSService::GetAcceptedServerCertificate(const char* /*connectHost*/, uint16_t /*port*/) const {
    return std::string();
}

std::string CKovMSService::GetPinnedServerCertificate(const char* connectHost, uint16_t port) const {
    return GetAcceptedServerCertificate(connectHost, port);
}

void CKovMSService::SetLastLogoutTime(int64_t seconds, const char* reason) {
    m_settings.lastLogoutTime = seconds;
    KOV_DEBUG("Set last logout time %lld, reason %s\n", static_cast<long long>(seconds), reason ? reason : "");
    try {
        CKovRegKey key("KovQvS", 1);
        key.SetRegValue("LastLogoutTime", std::to_string(seconds).c_str());
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot write the last logout time, error 0x%X: %s\n", error.code(), error.what());
    }
}

std::string CKovMSService::PreferredIPValueName(const char* prefix, const char* user, const char* gateway) {
    return kov_preferred_ip_value_name(prefix, user, gateway);
}
