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
#include "kov_cred_text.h"
#include "kov_log.h"
#include "kov_util.h"

// Takes a login answer apart into the user's identity and password, and keeps copies for later
// logins. UpdateUserCredential fills m_user and the gateway password; the two save methods
// afterwards copy from there into m_credentials, so they must run after it. Whether a copy may be
// kept depends on how the gateway was chosen, on the network kind and on the matching two-factor
// setting. Names are held in a raw form, which is XML-escaped, and in a form URL-encoded from it.
void CKovMSService::UpdateUserCredential(const KovGatewayAnswer& answer) {
    KOV_DEBUG("ServerThread: UpdateUserCredential. Clear user credential.\n");
    CKovRequestLockGuard lock(m_csRequest);
    // Clearing comes first because an answer without a domain writes nothing to the raw domain
    // further down. Without it the domain of the last user would stay with the new name.
    std::memset(m_user.m_domainNameRaw, 0, sizeof m_user.m_domainNameRaw);
    std::memset(m_user.m_userNameRaw, 0, sizeof m_user.m_userNameRaw);
    std::memset(m_user.m_domainName, 0, sizeof m_user.m_domainName);

    char domain[256] = {};
    char user[256] = {};
    std::string password;
    const char* cas = kov_answer_text(answer.casUserName);
    // CAS takes precedence: the SAML name is looked at only when there is no CAS name. On either
    // path password stays empty, and the gateway password is replaced with the encoding of that
    // empty text.
    const char* saml = cas ? nullptr : kov_answer_text(answer.samlUserName);
    if (cas || saml) {
        const char* kindText = cas ? "cas" : "saml";
        const char* name = cas ? cas : saml;
        KOV_DEBUG("gets %s user name %s.\n", kindText, name);
        kov_split_domain_user(name, domain, user);
        if (kov_answer_text(answer.preloginCookie)) {
            const char* cookie = kov_answer_text(cas ? answer.token : answer.preloginCookie);
            m_signIn.PortalSaml().preloginCookie = cookie ? cookie : "";
        } else {
            m_signIn.PortalSaml().preloginCookie.Empty();
        }
        const KovGatewayAnswer::Text& statusText = cas ? answer.casAuthStatus : answer.samlAuthStatus;
        const char* status = statusText ? statusText->c_str() : nullptr;
        if (status) {
            m_signIn.PortalSaml().authStatus = atoi(status);
            if (cas)
                m_signIn.SetCasAuthStatus(m_signIn.PortalSaml().authStatus);
            KOV_DEBUG("%s auth status is %s.\n", kindText, status);
        }
    } else {
        m_signIn.PortalSaml().authStatus = KOV_SAML_NOT_SAML;
        const char* name = kov_answer_text(answer.user);
        if (name) {
            KOV_DEBUG("gets user name %s.\n", name);
            kov_split_domain_user(name, domain, user);
        } else {
            KOV_ERROR("No user name is provided.\n");
        }
        // Tests whether a password element is present, not whether it has text. An empty password
        // is taken without an error message.
        if (answer.password)
            password = answer.password->text;
        else
            KOV_ERROR("No password is provided.\n");
    }

    if (domain[0])
        kov_strlcpy(m_user.m_domainNameRaw, kov_util_xml_escape(domain).c_str(), 256);
    else
        KOV_DEBUG("empty domain name.\n");
    kov_strlcpy(m_user.m_userNameRaw, kov_util_xml_escape(user).c_str(), sizeof m_user.m_userNameRaw);

    // While a pre-logon tunnel is still up after a failed rename, the previous name is held at the
    // pre-logon user. ProcessServerHello compares against that name and then does not clear the
    // user names.
    if (m_discoveryState.IsPrelogonRenameAuthFail() && IsVPNConnected()) {
        kov_strlcpy(m_user.m_preUsername, kPrelogonUser, sizeof m_user.m_preUsername);
        kov_strlcpy(m_user.m_preUsernameRaw, kPrelogonUser, sizeof m_user.m_preUsernameRaw);
        KOV_DEBUG("Connected and IsPrelogonRenameAuthFail. m_preUsername %s\n", m_user.m_preUsername);
    } else {
        kov_strlcpy(m_user.m_preUsername, m_user.m_userName, sizeof m_user.m_preUsername);
        kov_strlcpy(m_user.m_preUsernameRaw, m_user.m_userNameRaw, sizeof m_user.m_preUsernameRaw);
        KOV_DEBUG("Not IsPrelogonRenameAuthFail. m_preUsername %s\n", m_user.m_preUsername);
    }
    // A failed encoding leaves an empty name, so that later code never gets a partly encoded one.
    // The domain is treated the same way below.
    if (!UrlEncode(m_user.m_userNameRaw, m_user.m_userName, sizeof m_user.m_userName))
        m_user.m_userName[0] = '\0';

    std::string encoded = kov_url_encoded(password.c_str());
    // The local plain text is wiped as soon as the encoded form exists; only the encoded form is
    // used from here on.
    kov_wipe_text(password);
    // With the setting off, the password stored by an earlier SetPassword call is not removed
    // here. The gateway password below is set in both cases.
    if (GetConfigAttrValueBool("save-gateway-password", false)) {
        KOV_DEBUG("Update to gateway password\n");
        m_credentials.SetPassword(encoded.c_str());
    } else {
        KOV_DEBUG("Not remember gateway password\n");
    }
    // The move has to be the last use of encoded, since SetPassword above still needs its text.
    m_credentials.SetGatewayPassword(std::move(encoded));
    if (!UrlEncode(m_user.m_domainNameRaw, m_user.m_domainName, sizeof m_user.m_domainName))
        m_user.m_domainName[0] = '\0';
}

// Copies the current identity, and the password if allowed, into the saved credential. The first
// part decides whether saving is permitted, the second how much is saved.
void CKovMSService::UpdateSavedCredential() {
    bool save = false;
    const int network = m_location.Kind();
    // One matching case is enough. With a manual gateway whose two-factor setting is on, an
    // external network and the external two-factor setting off, the first two cases fail but the
    // third still saves. An IPv6 verdict of 1 counts as internal and 0 as external.
    if (m_gatewayChoice.ManualState() == 1 && !GetConfigAttrValueBool("manual-only-gateway-2fa", false)) {
        save = true;
    } else if ((network == KOV_NETWORK_INTERNAL || m_location.Ipv6Verdict() == 1) &&
               !GetConfigAttrValueBool("internal-gateway-2fa", false)) {
        save = true;
    } else if ((network == KOV_NETWORK_EXTERNAL || m_location.Ipv6Verdict() == 0) &&
               !GetConfigAttrValueBool("auto-discovery-external-gateway-2fa", false)) {
        save = true;
    }
    if (!save) {
        KOV_DEBUG("Skip update saved credential\n");
        return;
    }
    // Mode 1, the default, saves name and password, and mode 2 only the name. Any other value
    // saves nothing. Mode 2 leaves a password saved earlier in its slot.
    int mode = GetConfigAttrValueInteger("save-user-credentials", 1);
    if (mode == 1) {
        KovSecretText answer = m_credentials.GetGatewayPassword();
        if (!answer.empty()) {
            m_credentials.SetSavedPassword(answer.c_str());
        } else {
            KOV_DEBUG("No saved-passwd\n");
            // An empty gateway password clears the slot, so that the new user name is not paired
            // with an older password.
            m_credentials.m_savedPasswordSlot.clear();
        }
    }
    if (mode != 1 && mode != 2) {
        KOV_DEBUG("Do not update saved user credential\n");
        return;
    }
    KOV_DEBUG("Update saved-user name.\n");
    KovCredentialStore& saved = m_credentials;
    kov_strlcpy(saved.m_savedUserNameRaw, m_user.m_userNameRaw, sizeof saved.m_savedUserNameRaw);
    kov_strlcpy(saved.m_savedUserName, m_user.m_userName, sizeof saved.m_savedUserName);
    kov_strlcpy(saved.m_savedDomainRaw, m_user.m_domainNameRaw, sizeof saved.m_savedDomainRaw);
    kov_strlcpy(saved.m_savedDomain, m_user.m_domainName, sizeof saved.m_savedDomain);
}

// Applies the same three two-factor settings as UpdateSavedCredential, but goes by the network
// kind alone and not by the IPv6 verdict. With an unknown network kind and no manual gateway,
// nothing is kept. The save-user-credentials mode is not consulted here.
void CKovMSService::UpdateTempSavedGatewayCredential() {
    const int network = m_location.Kind();
    bool save = (m_gatewayChoice.ManualState() == 1 && !GetConfigAttrValueBool("manual-only-gateway-2fa", false)) ||
                (network == KOV_NETWORK_INTERNAL && !GetConfigAttrValueBool("internal-gateway-2fa", false)) ||
                (network == KOV_NETWORK_EXTERNAL && !GetConfigAttrValueBool("auto-discovery-external-gateway-2fa", false));
    if (!save)
        return;
    m_credentials.KeepTempSavedGatewayCredential(m_user.m_userNameRaw, m_user.m_userName, m_user.m_domainNameRaw,
                                                 m_user.m_domainName);
}
