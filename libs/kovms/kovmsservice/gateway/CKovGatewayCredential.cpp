// The choice of the credential a gateway login round sends: single sign-on,
// the saved credential, the portal's credential, the gateway credential the
// user gave before, or a prompt.
#include "gateway/CKovGateway.h"

#include <cstring>

#include "tunnel/CControlManager.h"
#include "gateway/kov_gateway_record_host.h"
#include "kov_log.h"
#include "kov_util.h"
#include "gateway/kov_gateway_login_support.h"
#include "kov_user_identity.h"

namespace {

// A portal user of this name counts as no user when DetermineUser first considers the portal
// credential; its last fallback does not look at the name.
constexpr const char kEmptyUser[] = "___empty_username___";

// Whether the service holds no password for a credential kind.
bool credential_empty(IKovGatewayRecordHost& host, int kind) {
    KovGatewayCredentialSource source;
    return !kov_gateway_credential_source(host, kind, source) || source.passwordSlot->empty();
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
bool asks_one_time_password(CKovGateway& gateway, IKovGatewayRecordHost& host, const KovGatewayOtpSettings& otpSettings,
                             bool* promptNeeded) {
    const int state = host.GatewayChoice().ManualState();
    bool otp = false;
    if (gateway.m_nPriority == 0) {
        KOV_DEBUG("Connecting to manual only gateway. m_msp->GetStateInDword() %s CONNECTING_MANUAL_SELECTED_GATEWAY\n",
                  state == 1 ? "==" : "!=");
        // For priority 0 the prompt flag is overwritten either way, so a true passed in becomes
        // false when manualGateway is off. The other branch only ever raises the flag.
        otp = otpSettings.manualGateway;
        *promptNeeded = otp;
        if (otp)
            gateway.m_bOtpGateway = 1;
    } else {
        // Manual state 1 is tested before the location: a gateway picked by hand on the internal
        // network follows externalGateway, not internalGateway.
        if (state == 1) {
            otp = otpSettings.externalGateway;
            if (otp)
                KOV_DEBUG("Manually connecting to non-ManualOnly auto external gateway with OTP authentication\n");
        } else if (host.Location().Internal()) {
            otp = otpSettings.internalGateway;
            KOV_DEBUG(otp ? "Internal network gateway with OTP authentication\n"
                          : "Internal network gateway without OTP authentication\n");
        } else if (host.Location().External()) {
            otp = otpSettings.externalGateway;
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

bool kov_gateway_credential_source(IKovGatewayRecordHost& host, int kind, KovGatewayCredentialSource& out) {
    const KovCredentialStore& credentials = host.Credentials();
    switch (kind) {
    case KOV_GW_CREDENTIAL_SSO:
    case KOV_GW_CREDENTIAL_PORTAL:
        // Both kinds share the user and domain of the host's user identity and differ only in the
        // password slot. The slot is a pointer into the host's credential store, not a copy.
        out.passwordSlot = kind == KOV_GW_CREDENTIAL_SSO ? &credentials.m_ssoPasswordSlot : &credentials.m_passwordSlot;
        out.userRaw = host.UserIdentity().GetUserNameRaw();
        out.domainRaw = host.UserIdentity().GetDomainNameRaw();
        out.user = host.UserIdentity().GetUserName();
        out.domain = host.UserIdentity().GetDomainName();
        return true;
    case KOV_GW_CREDENTIAL_SAVED:
        out = credentials.SavedCredential();
        return true;
    case KOV_GW_CREDENTIAL_KEPT:
        out = credentials.TempSavedCredential();
        return true;
    default:
        return false;
    }
}

// The first credential that fits ends the search, so the order of the steps is their precedence.
// savedCredentialUsed and portalCredentialUsed, passed in again on the next round, keep the saved
// step and the first portal step from picking the same credential twice. With a null pointer or no
// host nothing is changed.
void CKovGateway::DetermineUser(bool* promptNeeded, bool* credentialCollected, bool* savedCredentialUsed,
                                bool* portalCredentialUsed, bool* portalRetry, bool challenge) {
    if (!m_host || !promptNeeded || !credentialCollected || !savedCredentialUsed || !portalCredentialUsed ||
        !portalRetry) {
        KOV_ERROR("Invalid parameter for DetermineUser\n");
        return;
    }
    IKovGatewayRecordHost& host = *m_host;
    const KovGatewayOtpSettings otpSettings = host.GatewayOtpSettings();
    if (otpSettings.options)
        *credentialCollected = false;
    const int saveMode = otpSettings.saveUserCredentials;
    KOV_DEBUG("OtpSaveCredential is %s\n", save_mode_text(saveMode));

    // Runs before the early returns below, so the prompt flag and m_bOtpGateway are set even when
    // the choice of a user is skipped.
    const bool otp = asks_one_time_password(*this, host, otpSettings, promptNeeded);

    if (m_bSkipDetermineUser) {
        KOV_DEBUG("Skip determine user\n");
        return;
    }
    if (host.Credentials().TakeKeepGatewayUserForChallenge()) {
        KOV_DEBUG("Keep gateway user for challenge\n");
        return;
    }

    const bool answeringPrompt = host.Credentials().IsManualGatewayChallenge();
    // An invalid credential, or m_bSso set by an earlier round, bars SSO unless a challenge or
    // prompt is being answered. A saved password bars it as well. Example: with IsUsingSso false,
    // portal on and internalGateway off, SSO can be taken on an external network but not on the
    // internal one.
    if (((!m_bInvalidUserCredential && !m_bSso) || challenge || answeringPrompt) && sso_enabled() &&
        credential_empty(host, KOV_GW_CREDENTIAL_SAVED) && !credential_empty(host, KOV_GW_CREDENTIAL_SSO) &&
        (host.Credentials().IsUsingSso() ||
         (otpSettings.portal && (!host.Location().Internal() || otpSettings.internalGateway)))) {
        KOV_DEBUG("SSO is enabled. Using SSO credential to login to gateway.\n");
        SetGatewayUserCredential(0);
        m_bSso = 1;
        m_pszAuthMethod = "credential";
        m_pszAuthSrc = "SSO";
        return;
    }

    // Needs mode 1, which saves the password too; under mode 2 this step is passed over.
    if (!m_bInvalidUserCredential && saveMode == 1 && !*savedCredentialUsed &&
        !credential_empty(host, KOV_GW_CREDENTIAL_SAVED)) {
        KOV_DEBUG("Can save user and password. Use saved user credential\n");
        SetGatewayUserCredential(2);
        *savedCredentialUsed = true;
        m_bSso = 0;
        m_pszAuthMethod = "credential";
        m_pszAuthSrc = "saved credential";
        return;
    }

    const char* portalUser = host.UserIdentity().GetUserName();
    const bool hasPortalUser = portalUser && portalUser[0] && std::strcmp(portalUser, kEmptyUser) != 0;
    // A one-time password serves a single login, so with portal set there is no portal password to
    // use again here.
    if (!otpSettings.portal && !*portalCredentialUsed && hasPortalUser &&
        !credential_empty(host, KOV_GW_CREDENTIAL_PORTAL)) {
        KOV_DEBUG("Using portal's user credential to login to gateway.\n");
        KOV_DEBUG("otp portal is %d\n", otpSettings.portal ? 1 : 0);
        SetGatewayUserCredential(1);
        *portalCredentialUsed = true;
        m_bSso = 0;
        m_pszAuthMethod = "credential";
        // Clears a source such as "SSO" left by an earlier round.
        m_pszAuthSrc = nullptr;
        return;
    }

    KovGatewayCredentialSource kept;
    kov_gateway_credential_source(host, KOV_GW_CREDENTIAL_KEPT, kept);
    // A gateway asking for a one-time password needs a fresh answer, so the kept credential is
    // passed over. passwordSlot can be read without testing the call above, because
    // KOV_GW_CREDENTIAL_KEPT is a kind it handles.
    if (!otp && !kept.passwordSlot->empty() && kept.user[0]) {
        KOV_DEBUG("Use existing gateway user credential.\n");
        if (!bUseCCUser) {
            kov_strlcpy(m_szUserNameRaw, kept.userRaw, sizeof m_szUserNameRaw);
            kov_strlcpy(m_userName, kept.user, sizeof m_userName);
            kov_strlcpy(m_szDomainRaw, kept.domainRaw, sizeof m_szDomainRaw);
            kov_strlcpy(m_szDomain, kept.domain, sizeof m_szDomain);
        }
        const std::vector<unsigned char>& slot = *kept.passwordSlot;
        // The whole buffer is wiped, not just the new length, so a shorter password leaves no tail
        // of a longer earlier one.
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

    // Any one of these conditions failing rules out asking the user: a challenge or a portal
    // retry, for example, goes on to the branches below.
    if (!m_bKerberos && !*portalRetry && !challenge && !bUseCCUser && m_saml.authStatus == -1) {
        KOV_DEBUG("Need to prompt user enter gateway credential. Set dpgc to true.\n");
        *promptNeeded = true;
    } else if (!otpSettings.portal) {
        KOV_DEBUG("Fallback portal user credential.\n");
        // Taken even when portalCredentialUsed is already true, unlike the earlier portal step.
        SetGatewayUserCredential(1);
        *portalCredentialUsed = true;
        m_bSso = 0;
        m_pszAuthMethod = "credential";
        m_pszAuthSrc = nullptr;
    } else {
        KOV_DEBUG("There is no available user credential.\n");
        // With portal set there is nothing to fall back on; clearing both members keeps an earlier
        // round's method from standing for this one.
        m_pszAuthMethod = nullptr;
        m_pszAuthSrc = nullptr;
    }
}
