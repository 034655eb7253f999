// The portal login: the credentials and cookies it sends to
// "/tavro/getconfig.esp", and what the answer is (a configuration, the
// configuration-unchanged marker, a challenge, or an error).
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>
#include <algorithm>

#include "CKovMSService.h"
#include "CKovTSLog.h"
#include "CObjDB.h"
#include "kov_host_text.h"
#include "kov_log.h"
#include "kov_portal_forms.h"
#include "kov_protected_file.h"
#include "kov_secret_mask.h"
#include "kov_server_msg.h"
#include "kov_util.h"

namespace {

constexpr char kDigestMatched[] = "<config-digest-matched/>";
constexpr char kConfigCriteria[] = "<config-criteria>";
constexpr char kPrelogonUser[] = "pre-logon";

void wipe(std::string& secret) {
    if (!secret.empty())
        kov_wipe_bytes(secret.data(), secret.size());
    secret.clear();
}

void wipe(CString& secret) {
    if (!secret.IsEmpty())
        kov_wipe_string(secret.GetBuffer());
    secret.Empty();
}

// The answer's first element after the XML declaration.
bool first_element_is(const std::string& answer, const char* tag) {
    size_t declarationEnd = answer.find("?>");
    size_t start = answer.find('<', declarationEnd == std::string::npos ? 0 : declarationEnd + 2);
    return start != std::string::npos && answer.compare(start, std::strlen(tag), tag) == 0;
}

}  // namespace

bool CKovMSService::LoginToPortal(void* session, int* challenge, int checkUpdate) {
    KovPortalStage& stage = m_portalStage;
    KOV_DEBUG("----Portal Login starts----\n");
    SetCurrentStage("Portal login");
    stage.loginIssue = false;
    KOV_DEBUG("m_szSavedUserName is %s\n", m_savedUserName);

    // SAML or CAS: go on only with a saved cookie or a certificate user.
    if (IsPortalSamlAuth() || IsPortalCasAuth()) {
        CString cookie;
        GetPortalUserAuthCookie(m_savedUserName, cookie);
        const bool hasCookie = !cookie.IsEmpty() && !IsAuthCookieEmpty(cookie.c_str());
        const bool hasCcUser = stage.autosubmit && !m_bOverrideCcUserName && !stage.ccUserName.IsEmpty();
        wipe(cookie);
        if (hasCookie || hasCcUser) {
            if (m_saml.authStatus != 1) {
                if (hasCcUser) {
                    KOV_DEBUG("ccUsername exists. Continue for saml\n");
                } else {
                    KOV_DEBUG("Cookie exists for saved user %s. Update saved user to user. Continue for saml\n",
                              m_savedUserName);
                    ApplySavedUserCredential();
                }
            } else {
                KOV_DEBUG("Saml auth status is successful. Continue for saml\n");
            }
        } else if (IsPortalCasAuth() && m_nCasAuthStatus != 1) {
            KOV_DEBUG("Cas auth\n");
            return false;
        } else if (IsPortalSamlAuth() && m_saml.authStatus != 1) {
            KOV_DEBUG("Saml auth\n");
            return false;
        }
    }

    stage.domainAndUsername.Empty();
    std::string user;
    std::string password;
    if (checkUpdate) {
        user = stage.lastLoginUser.c_str();
        password.resize(stage.lastLoginPasswordSlot.size() + 1);
        if (stage.lastLoginPasswordSlot.empty() ||
            !GetPassword(password.data(), static_cast<int>(password.size()), stage.lastLoginPasswordSlot.data(),
                         static_cast<int>(stage.lastLoginPasswordSlot.size()))) {
            KOV_ERROR("Failed to get portal user password.\n");
            wipe(password);
            password = GetSavedPasswordText();
            user = m_savedUserName;
            KOV_DEBUG("Using saved user %s for check update\n", m_savedUserName);
        } else {
            password.resize(std::strlen(password.c_str()));
        }
    } else {
        user = stage.autosubmit ? stage.ccUserNameEncoded.c_str() : m_userName;
        password = GetPasswordText();
        if (m_bRefreshInProgress.load() && m_bOtpPortal && (m_nSaveUserCredentials == 0 || m_nSaveUserCredentials == 2)) {
            KOV_DEBUG("Refresh config with portal otp yes\n");
            wipe(password);
        }
    }
    GetCachedPortalCfgOldNewFileName(GetPortal().c_str(), user.c_str());

    if (stage.ccUserName.IsEmpty() && std::strcmp(m_userNameRaw, KOV_EMPTY_USER_NAME) == 0 && !stage.autosubmit &&
        m_saml.preloginCookie.IsEmpty() && stage.casToken.IsEmpty()) {
        CString cookie;
        GetPortalUserAuthCookie(user.c_str(), cookie);
        const bool hasCookie = !cookie.IsEmpty() && !IsAuthCookieEmpty(cookie.c_str());
        wipe(cookie);
        if (!hasCookie) {
            KOV_DEBUG("\"%s\" and empty cc user name and empty portal user auth cookie.\n", KOV_EMPTY_USER_NAME);
            m_bUserAuthentication = false;
            KOV_DEBUG("Set skip next switch off flag.\n");
            m_bPreviousSwitchOffMsg = true;
            m_bUseSso = false;
            stage.passwordEmpty = password.empty();
            m_portalAuth.passwordEmpty = stage.passwordEmpty;
            wipe(password);
            return false;
        }
    }
    if (!IsInPrelogon() && user.find(kPrelogonUser) != std::string::npos) {
        KOV_ERROR("Invalid user name that contains pre-logon\n");
        m_bUserAuthentication = false;
        wipe(password);
        return false;
    }

    // "user": the encoded domain, a backslash and the user.
    if (!m_bUseSso.load() && m_domainName[0] && !stage.autosubmit) {
        std::string joined = std::string(m_domainName) + "%5c" + user;
        stage.domainAndUsername = joined.substr(0, 4608).c_str();
    } else {
        stage.domainAndUsername = user.substr(0, 4608).c_str();
    }
    CString configDigest = UnserializePortalConfigDigest();
    CString userAuthCookie;
    CString prelogonAuthCookie;
    GetPortalUserAuthCookie(user.c_str(), userAuthCookie);
    UnserializePortalPrelogonAuthCookie(prelogonAuthCookie);
    if (IsAuthCookieEmpty(userAuthCookie.c_str()))
        wipe(userAuthCookie);
    if (IsAuthCookieEmpty(prelogonAuthCookie.c_str()))
        wipe(prelogonAuthCookie);
    KOV_DEBUG("IsInPrelogon() %d, GetPrelogonStatus() %d\n", IsInPrelogon() ? 1 : 0, GetPrelogonStatus());

    const bool send = stage.autosubmit || !m_saml.preloginCookie.IsEmpty() || !stage.casToken.IsEmpty() ||
                      (IsInPrelogon() && !prelogonAuthCookie.IsEmpty()) || !userAuthCookie.IsEmpty() ||
                      (!user.empty() && std::strcmp(m_userNameRaw, KOV_EMPTY_USER_NAME) != 0 &&
                       (!password.empty() || IsInPrelogon() || m_bPortalChallengeInProgress.load()));
    if (!send) {
        KOV_DEBUG("Skip portal login - autosubmit: %d, username:\"%s\", password: \"%s\".\n", stage.autosubmit ? 1 : 0,
                  user.c_str(), password.empty() ? "<empty>" : "<defined>");
        m_bUserAuthentication = false;
        m_bUseSso = false;
        KOV_DEBUG("Set skip next switch off flag.\n");
        m_bPreviousSwitchOffMsg = true;
        stage.passwordEmpty = password.empty();
        m_portalAuth.passwordEmpty = stage.passwordEmpty;
        wipe(userAuthCookie);
        wipe(prelogonAuthCookie);
        wipe(password);
        return false;
    }

    // A challenge answer is the password of this one login.
    if (m_bPortalChallengeInProgress.load()) {
        wipe(password);
        password = m_strGatewayPassword.c_str();
        wipe(m_strGatewayPassword);
        m_bPortalChallengeInProgress = false;
    }

    KovLoginForm form;
    form.userEncoded = stage.domainAndUsername.c_str();
    form.passwordEncoded = password;
    wipe(password);
    form.inputStrEncoded = m_szInputStr.c_str();
    form.userAuthCookie = IsInPrelogon() ? "" : userAuthCookie.c_str();
    form.prelogonAuthCookie = prelogonAuthCookie.c_str();
    form.clientOs = m_strPredefinedOsType.c_str();
    form.clientVersion = m_clientVersion;
    form.computer = GetComputerName();
    form.osVersion = GetOsVersion();
    form.hostId = m_strHostId.c_str();
    CString preloginCookie = GetPreloginCookieEncoded(m_saml.preloginCookie.c_str(), m_saml.preloginCookie.GetLength());
    form.preloginCookieEncoded = preloginCookie.c_str();
    wipe(preloginCookie);
    form.serialNumber = GetSerialNumber().c_str();
    form.configDigest = configDigest.c_str();
    form.cscSupport = false;
    if (m_nCasAuthStatus == 1 && stage.casAuth == "yes" && !m_bRefreshInProgress.load())
        form.token = stage.casToken.c_str();
    form.host = GetPortal().c_str();
    form.passwordChange = stage.passwordChangePending;
    if (form.passwordChange) {
        char buffer[768] = {};
        form.newPasswordEncoded = GetNewPassword(buffer);
        kov_wipe_bytes(buffer, sizeof buffer);
    }
    form.prelogon = IsInPrelogon();
    KovFormFields fields = kov_login_fields(form);
    form.Wipe();
    std::string body = kov_form_join(fields);
    kov_form_wipe(fields);
    wipe(userAuthCookie);
    wipe(prelogonAuthCookie);
    KOV_DEBUG("Login...\n");
    KOV_DEBUG("m_szDomainAndUsername is %s\n", stage.domainAndUsername.c_str());
    GetAuthMethodSrc();
    m_szInputStr.Empty();
    m_szInputstrRaw.Empty();
    stage.digestMatched = false;
    m_bPortalCfgDigestMatched = false;
    stage.clearUserAuthCookie = false;
    m_nPasswdExpireDays = 0;

    // Send: to the portal's address, under its host name.
    CString target;
    CString host;
    uint16_t port = 443;
    {
        std::lock_guard lock(m_csDiscoveryTexts);
        target = m_strPortalConnectAddress.IsEmpty() ? m_strPortalHost : m_strPortalConnectAddress;
        // The address the portal saw this client come to (an IPv6 one in
        // brackets); the certificate is still checked against the name.
        if (!stage.connectedIp.IsEmpty())
            target = kov_is_ipv6_address(stage.connectedIp.c_str()) && stage.connectedIp.c_str()[0] != '['
                         ? CString(("[" + std::string(stage.connectedIp.c_str()) + "]").c_str())
                         : stage.connectedIp;
        host = m_strPortalHost;
        port = m_nPortalPort > 0 && m_nPortalPort <= 65535 ? static_cast<uint16_t>(m_nPortalPort) : 443;
    }
    KOV_DEBUG("GetHttpResponse()...\n");
    int status = 0;
    unsigned char unusedCertRequired = 0;
    std::unique_ptr<char[]> answer(GetHttpResponse(
        session, host.c_str(), target.c_str(), port, "/tavro/getconfig.esp", body.c_str(),
        static_cast<int>(body.size()), m_nPortalTimeout, &status, 0, &stage.proxyAuthOk,
        stage.clientCertRequired ? &unusedCertRequired : &stage.clientCertRequired, nullptr, 0));
    wipe(body);
    if (stage.clearUserAuthCookie) {
        KOV_DEBUG("Clear user auth cookie for portal user %s\n", user.c_str());
        ClearPortalUserAuthCookie(user.c_str());
    }
    if (!answer) {
        KOV_DEBUG("Portal config is NULL.\n");
        if (m_bUserAuthentication.load()) {
            KOV_DEBUG("Portal login issue\n");
            stage.loginIssue = true;
        }
        return false;
    }
    struct WipeAnswer {
        char* text;
        ~WipeAnswer() { kov_wipe_string(text); }
    } wipeAnswer{answer.get()};
    std::string text = answer.get();
    struct WipeText {
        std::string& text;
        ~WipeText() { wipe(text); }
    } wipeText{text};

    bool result = false;
    if (kov_starts_as_xml_document(text)) {
        stage.lastAnswerTime = static_cast<int64_t>(time(nullptr));
        if (first_element_is(text, kConfigCriteria)) {
            KOV_DEBUG("Process config criteria\n");
            // This client keeps no criteria object: the criteria answer is
            // never taken as a configuration.
            ProcessConfigCriteria(text.c_str());
            return false;
        }
        std::string configText = text;
        struct WipeConfig {
            std::string& text;
            ~WipeConfig() { wipe(text); }
        } wipeConfig{configText};
        if (text.find(kDigestMatched) != std::string::npos) {
            int days = kov_password_expiry_days(text);
            if (days >= 0)
                m_nPasswdExpireDays = days;
            else if (text.find("password-exp-days") != std::string::npos)
                KOV_DEBUG("Failed to find close tag of %s\n", "password-exp-days");
            KOV_DEBUG("Portal config digest matched\n");
            char* cached = nullptr;
            if (m_strCachedPortalCfgFile.IsEmpty() ||
                !kov_read_text_from_file(m_strCachedPortalCfgFile.c_str(), 0, 0, nullptr, &cached) || !cached) {
                KOV_ERROR("Failed to load cached portal config\n");
                if (!m_strCachedPortalDigestFile.IsEmpty() && !m_strCachedPortalCfgFile.IsEmpty()) {
                    KOV_DEBUG("Delete portal config digest file %s\n", m_strCachedPortalDigestFile.c_str());
                    unlink(kov_protected_file_path(m_strCachedPortalDigestFile.c_str()).c_str());
                }
            } else {
                std::unique_ptr<char[]> holder(cached);
                struct WipeCached {
                    char* text;
                    ~WipeCached() { kov_wipe_string(text); }
                } wipeCached{cached};
                if (!ValidateCachedPortal(m_strCachedPortalCfgFile.c_str(), cached)) {
                    KOV_ERROR("Cached portal configuration is tampered.\n");
                    if (IsPortalSamlAuth())
                        stage.samlAuthError = true;
                    return false;
                }
                KOV_DEBUG("Restored cached portal config\n");
                stage.digestMatched = true;
                m_bPortalCfgDigestMatched = true;
                for (const char* tag : {"portal-userauthcookie", "portal-prelogonuserauthcookie", "scep-cert-auth-cookie"})
                    UpdateNewCookie(text.c_str(), cached, tag);
                wipe(configText);
                configText = cached;
            }
        }
        if (ProcessPortalConfig(configText.c_str())) {
            if (!stage.digestMatched)
                m_nPasswdExpireDays = std::min(std::max(GetConfigAttrValueInteger("password-exp-days", 0), 0), 36500);
            else
                KOV_DEBUG("Skip parsing password expiration days because portal config digest matched\n");
            result = true;
            if (stage.passwordChangePending) {
                char buffer[768] = {};
                std::string newPassword = GetNewPassword(buffer);
                kov_wipe_bytes(buffer, sizeof buffer);
                SetChangePasswordStatus("successful");
                SetPassword(newPassword.c_str());
                SetSavedPassword(newPassword.c_str());
                wipe(newPassword);
            }
            if (!m_strScepProfileName.IsEmpty())
                KOV_DEBUG("Scep profile is %s\n", m_strScepProfileName.c_str());
            else
                KOV_DEBUG("No scep profile\n");
        }
    } else {
        // A challenge.
        CObjDB document(m_memStats);
        if (text.find("</html>") != std::string::npos || !document.SetDoc(text.c_str())) {
            KOV_ERROR("Unexpected portal config: %.100s\n", kov_mask_secrets_for_log(text).c_str());
            if (text == "errors getting Tavro config") {
                // The portal cannot build a configuration: neither the
                // cached one nor its digest is offered again.
                ClearCachedPortalConfiguration();
                if (!m_strCachedPortalDigestFile.IsEmpty())
                    unlink(kov_protected_file_path(m_strCachedPortalDigestFile.c_str()).c_str());
            }
        } else {
            const char* input = document.GetString("inputstr");
            const char* message = document.GetString("respmsg");
            if (!input || !message) {
                KOV_ERROR("cannot parse %s from %s.\n", input ? "respmsg" : "inputstr", "challenge");
                KOV_DEBUG("pszXmlConfig is \n%.100s\n", kov_mask_secrets_for_log(text).c_str());
            } else {
                m_szInputstrRaw = std::string(input, strnlen(input, 255)).c_str();
                char encoded[768] = {};
                m_szInputStr = UrlEncode(m_szInputstrRaw.c_str(), encoded, sizeof encoded) ? encoded : "";
                m_strChallengeMsg = std::string(message, strnlen(message, 3071)).c_str();
                SetResponseMsg(m_strChallengeMsg.c_str());
                KOV_DEBUG("******* input raw=%s, after URLEncode inputStrStr=%s\n", m_szInputstrRaw.c_str(),
                          m_szInputStr.c_str());
                if (challenge)
                    *challenge = 1;
                m_bPortalChallengePending = 1;
            }
        }
    }
    return result;
}

void CKovMSService::GetAuthMethodSrc() {
    const char* method = "credential";
    const char* source = m_portalAuth.authApi ? "RSA" : "";
    if (m_bPortalKerberos) {
        method = "kerberos";
        source = "kerberos";
    } else if (m_portalStage.autosubmit) {
        method = "cert";
        source = "user store";
    } else if (m_bUseSso.load()) {
        source = "SSO";
    } else if (IsPortalSamlAuth()) {
        method = "saml";
        source = "IDP";
    } else if (IsPortalCasAuth()) {
        method = "cas";
        source = "IDP";
    }
    KOV_DEBUG("Portal auth method: %s, auth src: %s\n", method, source);
}

int CKovMSService::GetPortalUserType() const {
    if (m_bPortalKerberos)
        return 3;
    if (m_portalStage.autosubmit)
        return 2;
    if (m_bUseSso.load())
        return 1;
    if (IsPortalSamlAuth())
        return 4;
    if (IsPortalCasAuth())
        return 7;
    return 0;
}

bool CKovMSService::IsPortalSamlAuth() const {
    return m_saml.InSamlLogin() || !m_saml.authMethod.IsEmpty();
}
