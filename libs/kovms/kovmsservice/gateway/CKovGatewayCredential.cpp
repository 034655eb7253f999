// The choice of the credential a gateway login round sends: single sign-on,
// the saved credential, the portal's credential, the gateway credential the
// user gave before, or a prompt.
#include "gateway/CKovGateway.h"

#include <cstring>

#include "tunnel/CControlManager.h"
#include "service/CKovMSService.h"
#include "kov_log.h"
#include "kov_util.h"

namespace {

constexpr const char kEmptyUser[] = "___empty_username___";

// Single sign-on needs the logged-on user's credential, which only the
// desktop client has.
bool sso_enabled() {
    CControlManager* manager = CControlManager::GetInstance();
    return manager && manager->IsClientOsWindows();
}

const char* save_mode_text(int mode) {
    switch (mode) {
    case 1:
        return "save_credential";
    case 2:
        return "save_username";
    default:
        return "save_none";
    }
}

// Whether the gateway asks for a one-time password in this connect: then
// a prompt is needed and the gateway counts as an OTP gateway.
bool asks_one_time_password(CKovGateway& gateway, CKovMSService& service, bool* promptNeeded) {
    const int state = service.GetStateInDword();
    bool otp = false;
    if (gateway.m_nPriority == 0) {
        KOV_DEBUG("Connecting to manual only gateway. m_msp->GetStateInDword() %s CONNECTING_MANUAL_SELECTED_GATEWAY\n",
                  state == 1 ? "==" : "!=");
        otp = service.m_bOtpManualGateway;
        *promptNeeded = otp;
        if (otp)
            gateway.m_bOtpGateway = 1;
    } else {
        if (state == 1) {
            otp = service.m_bOtpExternalGateway;
            if (otp)
                KOV_DEBUG("Manually connecting to non-ManualOnly auto external gateway with OTP authentication\n");
        } else if (service.IsInternalNetwork()) {
            otp = service.m_bOtpInternalGateway;
            KOV_DEBUG(otp ? "Internal network gateway with OTP authentication\n"
                          : "Internal network gateway without OTP authentication\n");
        } else if (service.IsExternalNetwork()) {
            otp = service.m_bOtpExternalGateway;
            KOV_DEBUG(otp ? "External network gateway with OTP authentication\n"
                          : "External network gateway without OTP authentication\n");
        } else {
            KOV_DEBUG("Unknown network.\n");
        }
        if (otp) {
            *promptNeeded = true;
            gateway.m_bOtpGateway = 1;
        }
    }
    return otp;
}

}  // namespace

void CKovGateway::DetermineUser(bool* promptNeeded, bool* credentialCollected, bool* savedCredentialUsed,
                                bool* portalCredentialUsed, bool* portalRetry, bool challenge) {
    if (!m_msp || !promptNeeded || !credentialCollected || !savedCredentialUsed || !portalCredentialUsed ||
        !portalRetry) {
        KOV_ERROR("Invalid parameter for DetermineUser\n");
        return;
    }
    CKovMSService& service = *m_msp;
    if (service.m_bOtpOptions)
        *credentialCollected = false;
    const int saveMode = service.m_nSaveUserCredentials;
    KOV_DEBUG("OtpSaveCredential is %s\n", save_mode_text(saveMode));

    const bool otp = asks_one_time_password(*this, service, promptNeeded);

    if (m_bSkipDetermineUser) {
        KOV_DEBUG("Skip determine user\n");
        return;
    }
    if (service.TakeKeepGatewayUserForChallenge()) {
        KOV_DEBUG("Keep gateway user for challenge\n");
        return;
    }

    const bool answeringPrompt = service.IsManualGatewayChallenge();
    if (((!m_bInvalidUserCredential && !m_bSso) || challenge || answeringPrompt) && sso_enabled() &&
        service.m_savedPasswordSlot.empty() && !service.m_ssoPasswordSlot.empty() &&
        (service.IsUsingSso() ||
         (service.m_bOtpPortal && (!service.IsInternalNetwork() || service.m_bOtpInternalGateway)))) {
        KOV_DEBUG("SSO is enabled. Using SSO credential to login to gateway.\n");
        SetGatewayUserCredential(0);
        m_bSso = 1;
        m_pszAuthMethod = "credential";
        m_pszAuthSrc = "SSO";
        return;
    }

    if (!m_bInvalidUserCredential && saveMode == 1 && !*savedCredentialUsed && !service.m_savedPasswordSlot.empty()) {
        KOV_DEBUG("Can save user and password. Use saved user credential\n");
        SetGatewayUserCredential(2);
        *savedCredentialUsed = true;
        m_bSso = 0;
        m_pszAuthMethod = "credential";
        m_pszAuthSrc = "saved credential";
        return;
    }

    const char* portalUser = service.GetUserName();
    const bool hasPortalUser = portalUser && portalUser[0] && std::strcmp(portalUser, kEmptyUser) != 0;
    if (!service.m_bOtpPortal && !*portalCredentialUsed && hasPortalUser && !service.m_passwordSlot.empty()) {
        KOV_DEBUG("Using portal's user credential to login to gateway.\n");
        KOV_DEBUG("otp portal is %d\n", service.m_bOtpPortal ? 1 : 0);
        SetGatewayUserCredential(1);
        *portalCredentialUsed = true;
        m_bSso = 0;
        m_pszAuthMethod = "credential";
        m_pszAuthSrc = nullptr;
        return;
    }

    if (!otp && !service.m_tempSavedGatewayPasswordSlot.empty() && service.m_tempSavedUserName[0]) {
        KOV_DEBUG("Use existing gateway user credential.\n");
        if (!bUseCCUser) {
            kov_strlcpy(m_szUserNameRaw, service.m_tempSavedUserNameRaw, sizeof m_szUserNameRaw);
            kov_strlcpy(m_userName, service.m_tempSavedUserName, sizeof m_userName);
            kov_strlcpy(m_szDomainRaw, service.m_tempSavedDomainRaw, sizeof m_szDomainRaw);
            kov_strlcpy(m_szDomain, service.m_tempSavedDomain, sizeof m_szDomain);
        }
        const std::vector<unsigned char>& slot = service.m_tempSavedGatewayPasswordSlot;
        kov_wipe_bytes(m_encPassword, sizeof m_encPassword);
        if (slot.size() <= sizeof m_encPassword) {
            std::memcpy(m_encPassword, slot.data(), slot.size());
            m_nEncryptedPasswordLen = static_cast<int32_t>(slot.size());
        } else {
            KOV_ERROR("m_nEncryptedPasswordLen is %d which is great than buffer size %u\n",
                      static_cast<int>(slot.size()), static_cast<unsigned>(sizeof m_encPassword));
            m_nEncryptedPasswordLen = 0;
        }
        return;
    }

    if (!m_bKerberos && !*portalRetry && !challenge && !bUseCCUser && m_saml.authStatus == -1) {
        KOV_DEBUG("Need to prompt user enter gateway credential. Set dpgc to true.\n");
        *promptNeeded = true;
    } else if (!service.m_bOtpPortal) {
        KOV_DEBUG("Fallback portal user credential.\n");
        SetGatewayUserCredential(1);
        *portalCredentialUsed = true;
        m_bSso = 0;
        m_pszAuthMethod = "credential";
        m_pszAuthSrc = nullptr;
    } else {
        KOV_DEBUG("There is no available user credential.\n");
        m_pszAuthMethod = nullptr;
        m_pszAuthSrc = nullptr;
    }
}
