// The user's credentials for the portal and gateway logins: taking apart a
// credential the agent sends, the saved and temporarily saved copies, and
// the enciphered password slots.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kov_gateway_answer.h"
#include "kov_prelogon_user.h"
#include "service/CKovMSService.h"
#include "config/CKovPortalCfg.h"
#include "CObjDB.h"
#include "CTranslate.h"
#include "kov_cred_text.h"
#include "kov_log.h"
#include "kov_password.h"
#include "kov_util.h"

namespace {

constexpr size_t kSlotRoom = 768;
// Enciphers the text (with its NUL) into the slot; false on failure (the
// slot is then empty). The slot grows as the text needs.
bool encipher_into(CTranslate& cipher, const char* text, std::vector<unsigned char>& slot) {
    if (!slot.empty())
        kov_wipe_bytes(slot.data(), slot.size());
    slot.clear();
    const int length = static_cast<int>(std::strlen(text)) + 1;
    std::vector<unsigned char> out(std::max<size_t>(kSlotRoom, static_cast<size_t>(kov_translate_cipher_length(length)) + 1), 0);
    int room = static_cast<int>(out.size());
    if (cipher.enc_safe(reinterpret_cast<const unsigned char*>(text), length, out.data(), &room) != 0)
        return false;
    out.resize(static_cast<size_t>(room));
    slot.swap(out);
    return true;
}

std::string decipher(CTranslate& cipher, const std::vector<unsigned char>& slot) {
    if (slot.empty())
        return std::string();
    std::string plain(slot.size() + 1, '\0');
    int room = static_cast<int>(plain.size());
    if (cipher.dec_safe(slot.data(), static_cast<int>(slot.size()), reinterpret_cast<unsigned char*>(plain.data()),
                        &room) != 0) {
        kov_wipe_text(plain);
        return std::string();
    }
    plain.resize(std::strlen(plain.c_str()));
    return plain;
}

}  // namespace

void CKovMSService::UpdateUserCredential(const KovGatewayAnswer& answer) {
    KOV_DEBUG("ServerThread: UpdateUserCredential. Clear user credential.\n");
    CKovRequestLockGuard lock(m_csRequest);
    std::memset(m_domainNameRaw, 0, sizeof m_domainNameRaw);
    std::memset(m_userNameRaw, 0, sizeof m_userNameRaw);
    std::memset(m_domainName, 0, sizeof m_domainName);

    char domain[256] = {};
    char user[256] = {};
    std::string password;
    const char* cas = kov_answer_text(answer.casUserName);
    const char* saml = cas ? nullptr : kov_answer_text(answer.samlUserName);
    m_bCasCredential = cas != nullptr;
    if (cas || saml) {
        const char* kindText = cas ? "cas" : "saml";
        const char* name = cas ? cas : saml;
        KOV_DEBUG("gets %s user name %s.\n", kindText, name);
        kov_split_domain_user(name, domain, user);
        if (kov_answer_text(answer.preloginCookie)) {
            const char* cookie = kov_answer_text(cas ? answer.token : answer.preloginCookie);
            m_saml.preloginCookie = cookie ? cookie : "";
        } else {
            m_saml.preloginCookie.Empty();
        }
        const KovGatewayAnswer::Text& statusText = cas ? answer.casAuthStatus : answer.samlAuthStatus;
        const char* status = statusText ? statusText->c_str() : nullptr;
        if (status) {
            m_saml.authStatus = atoi(status);
            if (cas)
                m_nCasAuthStatus = m_saml.authStatus;
            KOV_DEBUG("%s auth status is %s.\n", kindText, status);
        }
    } else {
        m_saml.authStatus = KOV_SAML_NOT_SAML;
        const char* name = kov_answer_text(answer.user);
        if (name) {
            KOV_DEBUG("gets user name %s.\n", name);
            kov_split_domain_user(name, domain, user);
        } else {
            KOV_ERROR("No user name is provided.\n");
        }
        if (answer.password)
            password = answer.password->text;
        else
            KOV_ERROR("No password is provided.\n");
    }

    if (domain[0])
        kov_strlcpy(m_domainNameRaw, kov_util_xml_escape(domain).c_str(), 256);
    else
        KOV_DEBUG("empty domain name.\n");
    kov_strlcpy(m_userNameRaw, kov_util_xml_escape(user).c_str(), sizeof m_userNameRaw);

    if (m_bPrelogonRenameAuthFail && IsVPNConnected()) {
        kov_strlcpy(m_preUsername, kPrelogonUser, sizeof m_preUsername);
        kov_strlcpy(m_preUsernameRaw, kPrelogonUser, sizeof m_preUsernameRaw);
        KOV_DEBUG("Connected and IsPrelogonRenameAuthFail. m_preUsername %s\n", m_preUsername);
    } else {
        kov_strlcpy(m_preUsername, m_userName, sizeof m_preUsername);
        kov_strlcpy(m_preUsernameRaw, m_userNameRaw, sizeof m_preUsernameRaw);
        KOV_DEBUG("Not IsPrelogonRenameAuthFail. m_preUsername %s\n", m_preUsername);
    }
    if (!UrlEncode(m_userNameRaw, m_userName, sizeof m_userName))
        m_userName[0] = '\0';

    std::string encoded = kov_url_encoded(password.c_str());
    kov_wipe_text(password);
    if (GetConfigAttrValueBool("save-gateway-password", false)) {
        KOV_DEBUG("Update to gateway password\n");
        SetPassword(encoded.c_str());
    } else {
        KOV_DEBUG("Not remember gateway password\n");
    }
    m_strGatewayPassword = std::move(encoded);
    if (!UrlEncode(m_domainNameRaw, m_domainName, sizeof m_domainName))
        m_domainName[0] = '\0';
}

void CKovMSService::UpdateSavedCredential() {
    bool save = false;
    const int network = m_dwNetworkType.load();
    if (m_nManualGatewayState == 1 && !GetConfigAttrValueBool("manual-only-gateway-2fa", false)) {
        save = true;
    } else if ((network == KOV_NETWORK_INTERNAL || m_nIPv6NetworkResult == 1) &&
               !GetConfigAttrValueBool("internal-gateway-2fa", false)) {
        save = true;
    } else if ((network == KOV_NETWORK_EXTERNAL || m_nIPv6NetworkResult == 0) &&
               !GetConfigAttrValueBool("auto-discovery-external-gateway-2fa", false)) {
        save = true;
    }
    if (!save) {
        KOV_DEBUG("Skip update saved credential\n");
        return;
    }
    int mode = GetConfigAttrValueInteger("save-user-credentials", 1);
    if (mode == 1) {
        if (!m_strGatewayPassword.empty()) {
            SetSavedPassword(m_strGatewayPassword.c_str());
        } else {
            KOV_DEBUG("No saved-passwd\n");
            m_savedPasswordSlot.clear();
        }
    }
    if (mode != 1 && mode != 2) {
        KOV_DEBUG("Do not update saved user credential\n");
        return;
    }
    KOV_DEBUG("Update saved-user name.\n");
    kov_strlcpy(m_savedUserNameRaw, m_userNameRaw, sizeof m_savedUserNameRaw);
    kov_strlcpy(m_savedUserName, m_userName, sizeof m_savedUserName);
    kov_strlcpy(m_savedDomainRaw, m_domainNameRaw, sizeof m_savedDomainRaw);
    kov_strlcpy(m_savedDomain, m_domainName, sizeof m_savedDomain);
}

void CKovMSService::UpdateTempSavedGatewayCredential() {
    const int network = m_dwNetworkType.load();
    bool save = (m_nManualGatewayState == 1 && !GetConfigAttrValueBool("manual-only-gateway-2fa", false)) ||
                (network == KOV_NETWORK_INTERNAL && !GetConfigAttrValueBool("internal-gateway-2fa", false)) ||
                (network == KOV_NETWORK_EXTERNAL && !GetConfigAttrValueBool("auto-discovery-external-gateway-2fa", false));
    if (!save)
        return;
    if (!m_strGatewayPassword.empty()) {
        if (!encipher_into(*m_translatePassword, m_strGatewayPassword.c_str(), m_tempSavedGatewayPasswordSlot))
            KOV_ERROR("Failed to encrypt temp saved gateway password\n");
    } else {
        KOV_DEBUG("No temp saved gateway passwd\n");
        m_tempSavedGatewayPasswordSlot.clear();
    }
    kov_strlcpy(m_tempSavedUserNameRaw, m_userNameRaw, sizeof m_tempSavedUserNameRaw);
    kov_strlcpy(m_tempSavedUserName, m_userName, sizeof m_tempSavedUserName);
    kov_strlcpy(m_tempSavedDomainRaw, m_domainNameRaw, sizeof m_tempSavedDomainRaw);
    kov_strlcpy(m_tempSavedDomain, m_domainName, sizeof m_tempSavedDomain);
}

void CKovMSService::ResetTempSavedGatewayCredential() {
    KOV_DEBUG("Reset temprorarily saved gateway user.\n");
    if (!m_tempSavedGatewayPasswordSlot.empty())
        kov_wipe_bytes(m_tempSavedGatewayPasswordSlot.data(), m_tempSavedGatewayPasswordSlot.size());
    m_tempSavedGatewayPasswordSlot.clear();
    std::memset(m_tempSavedUserNameRaw, 0, sizeof m_tempSavedUserNameRaw);
    std::memset(m_tempSavedUserName, 0, sizeof m_tempSavedUserName);
    std::memset(m_tempSavedDomainRaw, 0, sizeof m_tempSavedDomainRaw);
    std::memset(m_tempSavedDomain, 0, sizeof m_tempSavedDomain);
}

void CKovMSService::ApplyChangedPassword(const char* password) {
    KOV_DEBUG("The changed password becomes the current and the saved password\n");
    // The slots hold the form-encoded password, as UpdateUserCredential
    // stores it.
    std::string encoded = kov_url_encoded(password);
    SetPassword(encoded.c_str());
    SetSavedPassword(encoded.c_str());
    kov_wipe_text(encoded);
}

int CKovMSService::SetPassword(const char* password) {
    if (!password) {
        KOV_ERROR("SetPassword(): invalid parameter.\n");
        return 0;
    }
    if (!password[0]) {
        if (!m_passwordSlot.empty())
            kov_wipe_bytes(m_passwordSlot.data(), m_passwordSlot.size());
        m_passwordSlot.clear();
        KOV_DEBUG("Password is empty.\n");
        return 1;
    }
    if (!encipher_into(*m_translatePassword, password, m_passwordSlot)) {
        KOV_ERROR("SetPassword: Failed to encrypt password\n");
        return 0;
    }
    return 1;
}

int CKovMSService::SetPassword(const char* password, unsigned char* buffer, int* length) {
    if (!password || !buffer || !length || *length < 0) {
        KOV_ERROR("SetPassword(): invalid parameter.\n");
        return 0;
    }
    std::memset(buffer, 0, static_cast<size_t>(*length));
    if (!password[0]) {
        *length = 0;
        KOV_DUMP("Password is empty.\n");
        return 1;
    }
    if (m_translatePassword->enc_safe(reinterpret_cast<const unsigned char*>(password),
                                      static_cast<int>(std::strlen(password)) + 1, buffer, length) != 0) {
        KOV_ERROR("SetPassword: Failed to encrypt password\n");
        return 0;
    }
    return 1;
}

int CKovMSService::SetSavedPassword(const char* password) {
    if (!password) {
        KOV_ERROR("SetSavedPassword(): invalid parameter.\n");
        return 0;
    }
    m_savedPasswordSlot.clear();
    if (!password[0]) {
        KOV_DEBUG("Saved password is empty.\n");
        return 1;
    }
    if (!encipher_into(*m_translatePassword, password, m_savedPasswordSlot)) {
        KOV_ERROR("SetSavedPassword: Failed to encrypt saved password\n");
        return 0;
    }
    return 1;
}

int CKovMSService::SetSsoPassword(const char* password) {
    if (!password) {
        KOV_ERROR("SetSsoPassword(): invalid parameter.\n");
        return 0;
    }
    m_ssoPasswordSlot.clear();
    if (!password[0]) {
        KOV_DEBUG("SSO password is empty\n");
        return 1;
    }
    if (!encipher_into(*m_translatePassword, password, m_ssoPasswordSlot)) {
        KOV_ERROR("SetSsoPassword: Failed to encrypt saved password\n");
        return 0;
    }
    return 1;
}

std::string CKovMSService::GetPasswordText() const {
    return decipher(*m_translatePassword, m_passwordSlot);
}

std::string CKovMSService::GetSavedPasswordText() const {
    return decipher(*m_translatePassword, m_savedPasswordSlot);
}

std::string CKovMSService::GetTempSavedGatewayPasswordText() const {
    return decipher(*m_translatePassword, m_tempSavedGatewayPasswordSlot);
}
