// The run's portal login: the credentials and cookies it sends to
// "/tavro/getconfig.esp", and what the answer is (a configuration, the
// configuration-unchanged marker, a challenge, or an error).
#include "portal/kov_portal_run.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>

#include "kov_prelogon_user.h"
#include "CObjDB.h"
#include "kov_credential_store.h"
#include "kov_host_text.h"
#include "config/kov_configuration.h"
#include "kov_init_settings.h"
#include "kov_service_mode.h"
#include "kov_log.h"
#include "kov_portal_notices.h"
#include "kov_sign_in_prompts.h"
#include "kov_login_form.h"
#include "kov_parse_statistics.h"
#include "gateway/kov_discovery_state.h"
#include "portal/kov_portal_cache.h"
#include "config/kov_portal_config_attributes.h"
#include "portal/kov_portal_forms.h"
#include "portal/kov_portal_stage.h"
#include "portal/kov_portal_config_values.h"
#include "portal/kov_portal_intake_settings.h"
#include "portal/kov_portal_stage.h"
#include "portal/kov_scep_enrolment.h"
#include "portal/kov_scep_files.h"
#include "portal/kov_scep_settings.h"
#include "kov_protected_file.h"
#include "kov_log_text.h"
#include "kov_server_msg.h"
#include "kov_device_identity.h"
#include "kov_user_identity.h"
#include "kov_user_switch_state.h"
#include "kov_util.h"

namespace {

// The digest marker is looked for anywhere in the answer, while the criteria tag counts only as
// the first element, so a configuration that merely contains the criteria text further down is
// still read as a configuration.
constexpr char kDigestMatched[] = "<config-digest-matched/>";
constexpr char kConfigCriteria[] = "<config-criteria>";

// The answer's first element after the XML declaration.
bool first_element_is(const std::string& answer, const char* tag) {
    // Without a declaration the search starts at offset 0. With one it starts two characters past
    // "?>", so the '<' that opens the declaration is not taken for the element. A comment or
    // DOCTYPE placed before the root would be the thing compared.
    size_t declarationEnd = answer.find("?>");
    size_t start = answer.find('<', declarationEnd == std::string::npos ? 0 : declarationEnd + 2);
    return start != std::string::npos && answer.compare(start, std::strlen(tag), tag) == 0;
}

}  // namespace

// Runs one login in a fixed order: decide whether SAML or CAS allows it, choose the user and
// password, gather cookies and digest, build the body, send it, read the answer. The steps hand
// their results on through members, so none can be moved or skipped alone. True means a
// configuration was taken in; a challenge returns false with *challenge set.
bool KovPortalRun::Login(void* session, int* challenge, int checkUpdate) {
    // A password change this login carries ends with it, made or not: the
    // agent hears how on every way out.
    struct ChangeEnd {
        KovCredentialStore& credentials;
        IKovAgentNotifier& agent;
        int socket;
        // Read once at construction, so the destructor acts on how the login began even if the
        // state changes meanwhile. The credentials reference must stay declared above this member,
        // because members are initialised in declaration order.
        const bool changing = credentials.IsChangingPassword();
        ~ChangeEnd() {
            if (!changing)
                return;
            // Runs after ReadLoginAnswer has returned, so the "successful" status set in
            // TakeConfig is already in place when the agent is answered. The change is ended only
            // after the reply.
            agent.SendResponseToClient(socket, KOV_SERVER_CHANGE_PASSWORD_RESULT);
            credentials.EndPasswordChange();
        }
    } changeEnd{credentials_, agent_, socket_};
    KOV_DEBUG("----Portal Login starts----\n");
    KovCredentialStore& credentials = credentials_;
    connectNotes_.SetCurrentStage("Portal login");
    stage_.loginIssue = false;
    KOV_DEBUG("m_szSavedUserName is %s\n", credentials.m_savedUserName);
    // Comes before the credential choice because it may make the saved user the login's user,
    // which ChooseLoginCredential then reads.
    if (!SamlOrCasCanGoOn())
        return false;
    ChooseLoginCredential(checkUpdate);
    // More than a test: it also fills domainAndUsername, both auth cookies and the configuration
    // digest that BuildLoginBody sends.
    if (!CredentialPresent())
        return false;
    // A challenge answer is the password of this one login.
    if (credentials_.m_bPortalChallengeInProgress.load()) {
        // The flag is cleared here and not earlier, because CredentialPresent accepts a login
        // without a password while a challenge is being answered.
        loginPassword_ = credentials.TakeGatewayPassword();
        credentials_.m_bPortalChallengeInProgress = false;
    } else if (signIn_.PortalSamlAuth() || signIn_.PortalCasAuth()) {
        // The portal signs its users in with SAML or CAS: the login goes
        // with the user and the sign-in's cookie or token (or the saved
        // cookie), and no stored password or password change goes with it.
        KOV_DEBUG("The portal signs in with SAML or CAS: the login carries no password\n");
        kov_wipe_text(loginPassword_);
        credentials_.SetNewPassword("");
    }

    std::string body = BuildLoginBody();
    KOV_DEBUG("Login...\n");
    KOV_DEBUG("m_szDomainAndUsername is %s\n", stage_.domainAndUsername.c_str());
    serviceHost_.GetAuthMethodSrc();
    // Must follow BuildLoginBody, which sends the challenge input back to the portal. A new
    // challenge in this login's answer stores its own input later.
    credentials_.ClearChallengeInput();
    // What the answer may set is reset before sending. A digest flag left from an earlier login
    // would make TakeConfig skip the expiry days of a full configuration, and an old cookie flag
    // would make SendLogin clear a cookie for no reason.
    stage_.digestMatched = false;
    portalValues_.m_bPortalCfgDigestMatched = false;
    stage_.clearUserAuthCookie = false;
    portalNotices_.SetPasswordExpiryDays(0);

    // Takes ownership of the delete[] buffer. ReadLoginAnswer wipes the text before returning, and
    // the buffer is freed after that.
    std::unique_ptr<char[]> answer(SendLogin(session, body));
    if (!answer) {
        KOV_DEBUG("Portal config is NULL.\n");
        if (transport_.PortalCertificateRefused()) {
            // The certificate, not the network: the user hears of it, and
            // the cached configuration does not stand in.
            stage_.certErrorFlag = 1;
            // The error bits are added to those already noted in the stage, not put in their
            // place.
            stage_.certErrorBits |= transport_.PortalCertificateErrors();
        }
        // No answer counts as a login issue only while user authentication is still flagged;
        // otherwise the login just fails.
        if (discoveryState_.GetUserAuthentication()) {
            KOV_DEBUG("Portal login issue\n");
            stage_.loginIssue = true;
        }
        return false;
    }
    return ReadLoginAnswer(answer.get(), challenge);
}

bool KovPortalRun::SamlOrCasCanGoOn() {
    // SAML or CAS: go on only with a saved cookie or a certificate user.
    KovCredentialStore& credentials = credentials_;
    // A portal that uses neither method passes at once. Otherwise a saved cookie or a certificate
    // user is enough, and failing both, the sign-in itself must have finished with status 1.
    if (!signIn_.PortalSamlAuth() && !signIn_.PortalCasAuth())
        return true;
    CString cookie;
    KovPortalCache(serviceHost_, sharedPortal_, credentials_, mode_, stage_)
        .GetPortalUserAuthCookie(credentials.m_savedUserName, cookie);
    const bool hasCookie = !cookie.IsEmpty() && !KovCredentialStore::IsAuthCookieEmpty(cookie.c_str());
    // The certificate user counts only when the login is autosubmitted, no override of the user
    // name is in force and a name was found.
    const bool hasCcUser =
        stage_.autosubmit && !certificates_.UserNameOverridden() && !stage_.ccUserName.IsEmpty();
    // Only the presence of the cookie matters here, so its text is wiped at once.
    // CredentialPresent looks the cookie up again for the user finally chosen.
    kov_wipe_text(cookie);
    if (hasCookie || hasCcUser) {
        if (signIn_.PortalSaml().authStatus != 1) {
            if (hasCcUser) {
                KOV_DEBUG("ccUsername exists. Continue for saml\n");
            } else {
                KOV_DEBUG("Cookie exists for saved user %s. Update saved user to user. Continue for saml\n",
                          credentials.m_savedUserName);
                // The cookie was found under the saved user's name, so that user must become the
                // login's user, or the later lookup would use another name. A certificate user
                // takes precedence, and a finished SAML sign-in keeps its own user.
                ApplySavedUserCredential();
            }
        } else {
            KOV_DEBUG("Saml auth status is successful. Continue for saml\n");
        }
    } else if (signIn_.PortalCasAuth()) {
        // A CAS portal names its sign-in in the SAML fields as well; after a
        // CAS sign-in the login goes on with its token, whatever they say.
        if (signIn_.CasAuthStatus() != 1) {
            KOV_DEBUG("Cas auth\n");
            return false;
        }
    } else if (signIn_.PortalSamlAuth() && signIn_.PortalSaml().authStatus != 1) {
        KOV_DEBUG("Saml auth\n");
        return false;
    }
    return true;
}

void KovPortalRun::ChooseLoginCredential(int checkUpdate) {
    // Emptied first, so a login refused in CredentialPresent before the name is joined does not
    // leave the previous login's name in the stage.
    stage_.domainAndUsername.Empty();
    if (checkUpdate) {
        // A check for updates repeats the last login's user and password instead of reading the
        // current request's.
        loginUserName_ = stage_.lastLoginUser.c_str();
        // One byte more than the enciphered slot leaves room for a terminator: a slot of 64 bytes
        // gives a buffer of 65.
        loginPassword_.text.resize(stage_.lastLoginPasswordSlot.size() + 1);
        if (!credentials_.Decipher(loginPassword_.text.data(), static_cast<int>(loginPassword_.size()),
                                   stage_.lastLoginPasswordSlot.data(),
                                   static_cast<int>(stage_.lastLoginPasswordSlot.size()))) {
            KOV_ERROR("Failed to get portal user password.\n");
            // User and password are replaced as a pair. Keeping the last login's user with the
            // saved password could join credentials of two different users.
            kov_wipe_text(loginPassword_);
            loginPassword_ = credentials_.GetSavedPasswordText();
            loginUserName_ = credentials_.m_savedUserName;
            KOV_DEBUG("Using saved user %s for check update\n", credentials_.m_savedUserName);
        } else {
            // Cuts the buffer to the deciphered text. A 3-character password in a 65-byte buffer
            // becomes length 3; otherwise the trailing bytes would be sent in the form and an
            // empty password would not test as empty.
            loginPassword_.text.resize(std::strlen(loginPassword_.c_str()));
        }
    } else {
        loginUserName_ = stage_.autosubmit ? stage_.ccUserNameEncoded.c_str() : userIdentity_.m_userName;
        std::string password;
        // A missing password does not end the login here, since a cookie, a token or a certificate
        // user may carry it. CredentialPresent decides.
        if (!credentials_.GetPassword(password))
            KOV_DEBUG("Failed to get portal login password.\n");
        loginPassword_ = std::move(password);
        // A refresh of an OTP portal with either of these save settings drops the stored password,
        // so the login then depends on a cookie or another of the grounds CredentialPresent
        // accepts.
        if (portalNotices_.RefreshInProgress() && portalSettings_.m_bOtpPortal &&
            (portalSettings_.m_nSaveUserCredentials == 0 || portalSettings_.m_nSaveUserCredentials == 2)) {
            KOV_DEBUG("Refresh config with portal otp yes\n");
            kov_wipe_text(loginPassword_);
        }
    }
    // The cache file names and the SCEP settings depend on portal and user, so both are set only
    // once loginUserName_ is final, and before the digest and the cached configuration are used.
    KovPortalCache(serviceHost_, sharedPortal_, credentials_, mode_, stage_)
        .GetCachedPortalCfgOldNewFileName(sharedPortal_.Name().c_str(), loginUserName_.c_str());
    KovScepSettings(serviceHost_.ScepFiles().State(), serviceHost_.ScepFiles().Certificate())
        .SetUser(sharedPortal_.Name().c_str(), loginUserName_.c_str());
}

bool KovPortalRun::CredentialPresent() {
    KovPortalCache cache(serviceHost_, sharedPortal_, credentials_, mode_, stage_);
    // With the placeholder user name and no certificate user, autosubmit, pre-login cookie or CAS
    // token, only a stored auth cookie can identify the user. Without one the login is given up
    // before anything is sent.
    if (stage_.ccUserName.IsEmpty() && std::strcmp(userIdentity_.m_userNameRaw, KOV_EMPTY_USER_NAME) == 0 &&
        !stage_.autosubmit && signIn_.PortalSaml().preloginCookie.IsEmpty() && stage_.casToken.empty()) {
        CString cookie;
        cache.GetPortalUserAuthCookie(loginUserName_.c_str(), cookie);
        const bool hasCookie = !cookie.IsEmpty() && !KovCredentialStore::IsAuthCookieEmpty(cookie.c_str());
        kov_wipe_text(cookie);
        if (!hasCookie) {
            KOV_DEBUG("\"%s\" and empty cc user name and empty portal user auth cookie.\n", KOV_EMPTY_USER_NAME);
            discoveryState_.SetUserAuthentication(false);
            KOV_DEBUG("Set skip next switch off flag.\n");
            userSwitch_.SetPreviousSwitchOffMsg(true);
            credentials_.m_bUseSso = false;
            // Noted before the wipe on the next line, after which the password would always look
            // empty.
            signIn_.PortalPrompt().passwordEmpty = loginPassword_.empty();
            kov_wipe_text(loginPassword_);
            return false;
        }
    }
    // The match is on any part of the name, so a name that merely contains the pre-logon user's is
    // also refused outside pre-logon.
    if (!mode_.InPrelogon() && loginUserName_.find(kPrelogonUser) != std::string::npos) {
        KOV_ERROR("Invalid user name that contains pre-logon\n");
        discoveryState_.SetUserAuthentication(false);
        kov_wipe_text(loginPassword_);
        return false;
    }

    // "user": the encoded domain, a backslash and the user.
    if (!credentials_.m_bUseSso.load() && userIdentity_.m_domainName[0] && !stage_.autosubmit) {
        // The separator is already URL-encoded, like the domain: domain "corp" and user "ann" give
        // "corp%5cann". With single sign-on, autosubmit or no domain, the user name goes alone.
        std::string joined = std::string(userIdentity_.m_domainName) + "%5c" + loginUserName_;
        // The stored name is cut at 4608 characters, in both forms.
        stage_.domainAndUsername = joined.substr(0, 4608).c_str();
    } else {
        stage_.domainAndUsername = loginUserName_.substr(0, 4608).c_str();
    }
    configDigest_ = cache.CheckedConfigDigest();
    CString cookie;
    cache.GetPortalUserAuthCookie(loginUserName_.c_str(), cookie);
    userAuthCookie_ = cookie.c_str();
    kov_wipe_text(cookie);
    // The same local serves for both cookies and is wiped between and after, so neither stays in
    // it once copied to its member.
    cache.UnserializePortalPrelogonAuthCookie(cookie);
    prelogonAuthCookie_ = cookie.c_str();
    kov_wipe_text(cookie);
    // A stored cookie can be non-empty text that still means no cookie. Wiping such a value lets
    // the send test below rely on a plain empty().
    if (KovCredentialStore::IsAuthCookieEmpty(userAuthCookie_.c_str()))
        kov_wipe_text(userAuthCookie_);
    if (KovCredentialStore::IsAuthCookieEmpty(prelogonAuthCookie_.c_str()))
        kov_wipe_text(prelogonAuthCookie_);
    KOV_DEBUG("IsInPrelogon() %d, GetPrelogonStatus() %d\n", mode_.InPrelogon() ? 1 : 0,
              mode_.PrelogonStatus());

    // A user name alone is not enough. User "ann" with no password and no cookie is skipped
    // outside pre-logon unless a challenge is being answered; the same user with an auth cookie is
    // sent even without a password.
    const bool send = stage_.autosubmit || !signIn_.PortalSaml().preloginCookie.IsEmpty() || !stage_.casToken.empty() ||
                      (mode_.InPrelogon() && !prelogonAuthCookie_.empty()) || !userAuthCookie_.empty() ||
                      (!loginUserName_.empty() && std::strcmp(userIdentity_.m_userNameRaw, KOV_EMPTY_USER_NAME) != 0 &&
                       (!loginPassword_.empty() || mode_.InPrelogon() ||
                        credentials_.m_bPortalChallengeInProgress.load()));
    if (!send) {
        KOV_DEBUG("Skip portal login - autosubmit: %d, username:\"%s\", password: \"%s\".\n", stage_.autosubmit ? 1 : 0,
                  loginUserName_.c_str(), loginPassword_.empty() ? "<empty>" : "<defined>");
        discoveryState_.SetUserAuthentication(false);
        credentials_.m_bUseSso = false;
        KOV_DEBUG("Set skip next switch off flag.\n");
        userSwitch_.SetPreviousSwitchOffMsg(true);
        // Recorded while the password is still there. The wipes that follow keep this refused
        // login's secrets from staying in the run.
        signIn_.PortalPrompt().passwordEmpty = loginPassword_.empty();
        kov_wipe_text(userAuthCookie_);
        kov_wipe_text(prelogonAuthCookie_);
        kov_wipe_text(loginPassword_);
        return false;
    }
    return true;
}

// Uses up the login's secrets: the password and both cookies are wiped once copied into the form,
// so a second call would build a body without them. The caller must wipe the returned body, as
// SendLogin does.
std::string KovPortalRun::BuildLoginBody() {
    const bool prelogon = mode_.InPrelogon();
    KovLoginForm form(KovLogin::Portal);
    form.Set("user", stage_.domainAndUsername.c_str()).Set("passwd", loginPassword_.text);
    kov_wipe_text(loginPassword_);
    // Returns the inputstr of the portal's last challenge, stored encoded by ReadChallenge; this
    // ties the answer to that challenge.
    form.Set("inputStr", credentials_.ChallengeInputEncoded().c_str());
    // In pre-logon the user's cookie is sent empty, and the pre-logon cookie on the next line
    // stands for the login.
    form.Set("portal-userauthcookie", prelogon ? "" : userAuthCookie_.c_str());
    form.Set("portal-prelogonuserauthcookie", prelogonAuthCookie_.c_str());
    const char* clientOs = settings_.m_strPredefinedOsType.c_str();
    form.Set("clientos", clientOs[0] ? clientOs : kKovDefaultClientOs);
    form.Set("clientqvversion", device_.m_clientVersion).Set("computer", device_.GetComputerName());
    form.Set("os-version", device_.GetOsVersion()).Set("host-id", device_.GetHostId().c_str());
    CString preloginCookie = KovCredentialStore::EncodePreloginCookie(signIn_.PortalSaml().preloginCookie.c_str(),
                                                                      signIn_.PortalSaml().preloginCookie.GetLength());
    form.Set("prelogin-cookie", preloginCookie.c_str());
    kov_wipe_text(preloginCookie);
    form.Set("serialno", device_.GetSerialNumber().c_str());
    // This digest lets the portal answer with the configuration-unchanged marker instead of the
    // whole text; TakeCachedConfig then supplies the configuration.
    form.Set("config-digest", configDigest_.c_str()).Set("csc-support", "no");
    // The CAS token goes along only after a finished CAS sign-in and not on a refresh.
    if (signIn_.CasAuthStatus() == 1 && stage_.casAuth == "yes" && !portalNotices_.RefreshInProgress())
        form.Set("token", stage_.casToken.text);
    form.Set("host", sharedPortal_.Name().c_str());
    if (credentials_.IsChangingPassword()) {
        char buffer[768] = {};
        const char* newPassword = credentials_.GetNewPassword(buffer);
        // A null new password is sent as an empty field. The local buffer is wiped after the form
        // has been given the value.
        form.Set("new-passwd", newPassword ? newPassword : "");
        kov_wipe_bytes(buffer, sizeof buffer);
    }
    if (prelogon)
        form.Set("prelogon", "yes");
    std::string body = form.Join();
    kov_wipe_text(userAuthCookie_);
    kov_wipe_text(prelogonAuthCookie_);
    return body;
}

char* KovPortalRun::SendLogin(void* session, std::string& body) {
    // Send: to the portal's address, under its host name.
    const KovPortalAddress::Target portal = address_.RequestTarget();
    CString target = portal.address;
    const CString& host = portal.host;
    const uint16_t port = portal.port;
    {
        // Held only while the connected address is read, not during the request, so a slow portal
        // does not block others that need this lock. An IPv6 address that already starts with a
        // bracket is not bracketed twice.
        std::lock_guard lock(signals_.AddressLock());
        // The address the portal saw this client come to (an IPv6 one in
        // brackets); the certificate is still checked against the name.
        if (!stage_.connectedIp.IsEmpty())
            target = kov_is_ipv6_address(stage_.connectedIp.c_str()) && stage_.connectedIp.c_str()[0] != '['
                         ? CString(("[" + std::string(stage_.connectedIp.c_str()) + "]").c_str())
                         : stage_.connectedIp;
    }
    KOV_DEBUG("GetHttpResponse()...\n");
    std::unique_ptr<char[]> answer(
        SendToPortal(session, host.c_str(), target.c_str(), port, "/tavro/getconfig.esp", body, false, nullptr));
    // The body holds the password and cookies in plain text, so it is wiped as soon as the
    // exchange ends, answered or not.
    kov_wipe_text(body);
    // Login reset this flag before sending, so a true value was set since then. The stored cookie
    // is cleared even when no answer came.
    if (stage_.clearUserAuthCookie) {
        KOV_DEBUG("Clear user auth cookie for portal user %s\n", loginUserName_.c_str());
        KovPortalCache(serviceHost_, sharedPortal_, credentials_, mode_, stage_)
            .ClearPortalUserAuthCookie(loginUserName_.c_str());
    }
    return answer.release();
}

char* KovPortalRun::SendToPortal(void* session, const char* host, const char* target, uint16_t port, const char* path,
                                 std::string_view body, bool strict, int* status) {
    KovHttpsRequest request;
    request.hostName = host;
    // The connection goes to target while hostName keeps the portal's name, so a connect by
    // address does not change the name the request is made under.
    request.connectHost = target;
    request.port = port;
    request.path = path;
    // The body is a view of the caller's string, which must stay unchanged until Post returns.
    request.body = body;
    request.timeoutSeconds = portalSettings_.m_nPortalTimeout;
    request.strict = strict;
    request.proxyAuthOk = &stage_.proxyAuthOk;
    return transport_.Post(session, request, status);
}

// Sorts the answer by its form: an XML document goes to ReadConfigAnswer, anything else to
// ReadChallenge. The second path returns false even for a valid challenge, since another login
// must answer it. The answer must not be null.
bool KovPortalRun::ReadLoginAnswer(char* answer, int* challenge) {
    struct WipeAnswer {
        char* text;
        ~WipeAnswer() { kov_wipe_string(text); }
    } wipeAnswer{answer};
    std::string text = answer;
    struct WipeText {
        // The string is a second copy of the answer, with any cookies in it, so it is wiped as
        // well as the caller's buffer.
        std::string& text;
        ~WipeText() { kov_wipe_text(text); }
    } wipeText{text};

    if (kov_starts_as_xml_document(text))
        return ReadConfigAnswer(text);
    ReadChallenge(text, challenge);
    return false;
}

bool KovPortalRun::ReadConfigAnswer(const std::string& text) {
    // Set for any XML answer, even one that is then refused.
    stage_.lastAnswerTime = static_cast<int64_t>(time(nullptr));
    if (first_element_is(text, kConfigCriteria)) {
        KOV_DEBUG("Process config criteria\n");
        // This client keeps no criteria object: the criteria answer is
        // never taken as a configuration.
        if (!portalValues_.m_portalCC)
            KOV_ERROR("Failed to create m_portalCC\n");
        return false;
    }
    // A separate copy, because the cached text may replace it while the portal's original answer
    // is still needed for its cookies.
    std::string configText = text;
    struct WipeConfig {
        std::string& text;
        ~WipeConfig() { kov_wipe_text(text); }
    } wipeConfig{configText};
    if (text.find(kDigestMatched) != std::string::npos && !TakeCachedConfig(text, configText))
        return false;
    // Must come before TakeConfig, which reads the expiry days and the SCEP profile from the
    // configuration taken in here.
    if (!TakeConfigText(configText.c_str())) {
        // The portal's own text did not parse (a cached one stands for
        // itself).
        stage_.configMalformed = stage_.configUnparsable && !stage_.digestMatched;
        return false;
    }
    TakeConfig();
    return true;
}

bool KovPortalRun::TakeCachedConfig(const std::string& text, std::string& configText) {
    KovPortalCache cache(serviceHost_, sharedPortal_, credentials_, mode_, stage_);
    // The days come from the portal's short answer, not from the cached text, whose count may be
    // out of date. TakeConfig leaves them alone when the digest matched.
    int days = kov_password_expiry_days(text);
    if (days >= 0)
        portalNotices_.SetPasswordExpiryDays(days);
    else if (text.find("password-exp-days") != std::string::npos)
        KOV_DEBUG("Failed to find close tag of %s\n", "password-exp-days");
    KOV_DEBUG("Portal config digest matched\n");
    char* cached = nullptr;
    if (stage_.cachedCfgFile.IsEmpty() ||
        !kov_read_text_from_file(stage_.cachedCfgFile.c_str(), 0, 0, nullptr, &cached) || !cached) {
        KOV_ERROR("Failed to load cached portal config\n");
        if (!stage_.cachedDigestFile.IsEmpty() && !stage_.cachedCfgFile.IsEmpty()) {
            KOV_DEBUG("Delete portal config digest file %s\n", stage_.cachedDigestFile.c_str());
            // The digest is removed so that it is not offered again for a configuration that
            // cannot be loaded.
            unlink(kov_protected_file_path(stage_.cachedDigestFile.c_str()).c_str());
        }
    } else {
        // Declared before the wiper below, so destruction in reverse order wipes the text first
        // and frees it afterwards.
        std::unique_ptr<char[]> holder(cached);
        struct WipeCached {
            char* text;
            ~WipeCached() { kov_wipe_string(text); }
        } wipeCached{cached};
        // The cached text is checked before either digest flag is set, so a refused cache leaves
        // no sign of a match and none of its text is taken.
        if (!cache.ValidateCachedPortal(stage_.cachedCfgFile.c_str(), cached)) {
            KOV_ERROR("Cached portal configuration is tampered.\n");
            if (signIn_.PortalSamlAuth())
                stage_.samlAuthError = true;
            return false;
        }
        KOV_DEBUG("Restored cached portal config\n");
        stage_.digestMatched = true;
        portalValues_.m_bPortalCfgDigestMatched = true;
        for (const char* tag : {"portal-userauthcookie", "portal-prelogonuserauthcookie", "scep-cert-auth-cookie"})
            cache.UpdateNewCookie(text.c_str(), cached, tag);
        // The old text is wiped before the assignment, which could otherwise release its storage
        // with the contents still in it. The cached text is copied only after the cookie updates.
        kov_wipe_text(configText);
        configText = cached;
    }
    return true;
}

void KovPortalRun::TakeConfig() {
    // Keeps the days within 0 to 36500: -5 becomes 0, 40000 becomes 36500, and a missing value is
    // 0. On a digest match the value set by TakeCachedConfig stays.
    if (!stage_.digestMatched)
        portalNotices_.SetPasswordExpiryDays(
            std::min(std::max(configuration_.Number("password-exp-days", 0), 0), 36500));
    else
        KOV_DEBUG("Skip parsing password expiration days because portal config digest matched\n");
    // Reached only after a configuration was taken in, which is what marks the password change as
    // accepted.
    if (credentials_.IsChangingPassword()) {
        char buffer[768] = {};
        std::string newPassword = credentials_.GetNewPassword(buffer);
        kov_wipe_bytes(buffer, sizeof buffer);
        credentials_.SetChangePasswordStatus("successful");
        // Both the current and the saved password are replaced, so that a later login from either
        // does not send the old one.
        credentials_.SetPassword(newPassword.c_str());
        credentials_.SetSavedPassword(newPassword.c_str());
        kov_wipe_text(newPassword);
    }
    TakeScepCertificate();
}

KovScepEnrolment KovPortalRun::ScepEnrolment() {
    // Makes a new object on each call, so GetCertFromPortal and Retry run on separate ones and
    // anything held only inside the first is not there for the second.
    return KovScepEnrolment(serviceHost_, device_, sharedPortal_, signals_, discovery_, transport_, certificates_,
                            portalSettings_);
}

void KovPortalRun::TakeScepCertificate() {
    if (portalSettings_.m_strScepProfileName.IsEmpty()) {
        KOV_DEBUG("No scep profile\n");
        return;
    }
    KOV_DEBUG("Scep profile is %s\n", kov_log_text(portalSettings_.m_strScepProfileName.c_str()).c_str());
    // A certificate already on hand is imported first, so the portal is asked only when that
    // fails. A fetched certificate needs a second import; a failed fetch goes to Retry. None of
    // these outcomes changes the login's result.
    if (serviceHost_.ScepFiles().Import()) {
        KOV_DEBUG("Scep cert exists.\n");
    } else if (ScepEnrolment().GetCertFromPortal(false)) {
        serviceHost_.ScepFiles().Import();
    } else {
        ScepEnrolment().Retry();
    }
}

void KovPortalRun::ReadChallenge(const std::string& text, int* challenge) {
    // A challenge.
    CObjDB document(kov_parse_statistics());
    // The HTML test comes first, so an error page is rejected without being handed to the document
    // parser.
    if (text.find("</html>") != std::string::npos || !document.SetDoc(text.c_str())) {
        KOV_ERROR("Unexpected portal config: %.100s\n", kov_log_text(text).c_str());
        // Neither a configuration nor a challenge: unreadable, unless it is
        // the portal's own word that it has none.
        stage_.configMalformed = text != "errors getting Tavro config";
        if (text == "errors getting Tavro config") {
            // The portal cannot build a configuration: neither the
            // cached one nor its digest is offered again.
            KovPortalCache(serviceHost_, sharedPortal_, credentials_, mode_, stage_).ClearCachedPortalConfiguration();
            if (!stage_.cachedDigestFile.IsEmpty())
                unlink(kov_protected_file_path(stage_.cachedDigestFile.c_str()).c_str());
        }
    } else {
        const char* input = document.GetString("inputstr");
        const char* message = document.GetString("respmsg");
        // Both fields are required. When both are missing, the log names inputstr.
        if (!input || !message) {
            KOV_ERROR("cannot parse %s from %s.\n", input ? "respmsg" : "inputstr", "challenge");
            stage_.configMalformed = true;
            KOV_DEBUG("pszXmlConfig is \n%.100s\n", kov_log_text(text).c_str());
        } else {
            // Input is cut at 255 bytes. At three characters for each encoded byte that makes at
            // most 765, plus the terminator 766, which fits the 768-byte buffer. If encoding
            // fails, the encoded form is empty.
            const CString raw = std::string(input, strnlen(input, 255)).c_str();
            char encoded[768] = {};
            const CString encodedInput = serviceHost_.UrlEncode(raw.c_str(), encoded, sizeof encoded) ? encoded : "";
            credentials_.SetChallengeInput(raw, encodedInput);
            // The message is cut at 3071 bytes, and the agent is given this stored text.
            signIn_.SetChallengeMessage(std::string(message, strnlen(message, 3071)).c_str());
            agent_.SetResponseMsg(signIn_.ChallengeMessage().c_str());
            KOV_DEBUG("******* input raw=%s, after URLEncode inputStrStr=%s\n", kov_log_text(raw.c_str()).c_str(),
                      encodedInput.c_str());
            if (challenge)
                *challenge = 1;
            // Set only once the input and message are stored, so a pending challenge has both
            // behind it. The caller's challenge pointer may be null; this flag is set either way.
            credentials_.m_bPortalChallengePending = 1;
        }
    }
}
