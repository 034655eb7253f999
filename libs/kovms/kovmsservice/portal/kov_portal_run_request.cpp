// The run's connect request: what the plug-in, the pre-logon thread or the
// agent listener asks for, copied into the service and the portal stage, and
// the form of the connect it selects (reconnect to the gateways, SAML error,
// check for an upgrade, cached configuration only, or a full portal login).
#include "portal/kov_portal_run.h"
#include "gateway/kov_traffic_enforcer.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "kov_text.h"
#include "tunnel/CClientConfig.h"
#include "gateway/CKovGatewayList.h"
#include "gateway/kov_hip_report_schedule.h"
#include "kov_hip_state.h"
#include "gateway/kov_discovery_state.h"
#include "config/CKovPortalCfg.h"
#include "CKovRegKey.h"
#include "kov_cred_text.h"
#include "kov_credential_store.h"
#include "kov_init_settings.h"
#include "kov_service_mode.h"
#include "kov_paths.h"
#include "kov_log.h"
#include "kov_portal_notices.h"
#include "kov_sign_in_prompts.h"
#include "kov_password.h"
#include "kov_service_signals.h"
#include "kov_device_identity.h"
#include "kov_user_identity.h"
#include "kov_user_switch_state.h"
#include "kov_vpn_status.h"
#include "portal/kov_portal_cache.h"
#include "portal/kov_portal_stage.h"
#include "portal/kov_portal_config_values.h"
#include "portal/kov_portal_intake_settings.h"
#include "portal/kov_portal_stage.h"
#include "portal/kov_proxy_settings.h"
#include "kov_protected_file.h"
#include "kov_server_msg.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

namespace {

// Counted in bytes without the terminating zero; a longer password is cut, not refused.
constexpr size_t kPasswordMax = 767;

// The input's text, or null when the connect does not give it.
const char* text(const KovLoginInputs::Text& value) {
    // The pointer leads into the request and is not a copy. Members such as samlUser_ and user_
    // keep it, so the inputs must outlive the whole ProcessRequest call.
    return value ? value->c_str() : nullptr;
}

const char* text(const KovLoginInputs::Secret& value) {
    return value ? value->c_str() : nullptr;
}

// The match is exact: a missing value is false, and "Yes" does not match "yes".
bool is_text(const char* text, const char* value) {
    return text && std::strcmp(text, value) == 0;
}

// At most max characters of the text.
CString bounded(const char* text, size_t max) {
    if (!text)
        return CString();
    // strnlen stops at max, so text longer than the limit is neither scanned to its end nor copied
    // whole. With a limit of 127, a text of 200 characters keeps its first 127.
    return CString(std::string(text, strnlen(text, max)).c_str());
}

// At most the longest password the service keeps.
std::string bounded_password(const KovSecretText& password) {
    // The result is an ordinary string holding the plain password. The caller has to wipe it:
    // ReadPasswords does so for the new password, SetLoginCredentials for the login password.
    return std::string(password.text, 0, strnlen(password.c_str(), kPasswordMax));
}

// The user's home folder for the cached configuration and cookies. Files
// the client writes stay inside the state directory: the only folder taken
// is the local folder itself (as the plug-in sends it); any other path is
// refused and the files go to the local folder.
bool valid_home_path(const char* path) {
    if (!path[0])
        return true;
    std::string local;
    try {
        // If the local folder cannot be found, no path can be compared with it, so the path is
        // refused.
        local = kov_get_local_folder_path();
    } catch (const kovplatform::PlatformError&) {
        return false;
    }
    std::string given = path;
    // Trailing separators are dropped on both sides, so that a folder given with a final slash
    // equals the same folder without one. The size test keeps a lone "/" from becoming empty.
    while (given.size() > 1 && (given.back() == '/' || given.back() == '\\'))
        given.pop_back();
    while (local.size() > 1 && local.back() == '/')
        local.pop_back();
    return !local.empty() && given == local;
}

}  // namespace

// Keeps the request in members, lets ReadRequest choose the form and then runs that form. in_ is a
// plain pointer to the caller's object, so it is valid only during this call.
int KovPortalRun::ProcessRequest(int socket, const KovLoginInputs& inputs, int source) {
    socket_ = socket;
    in_ = &inputs;
    source_ = source;
    switch (ReadRequest()) {
    case Form::ReconnectGatewayOnly:
        return ReconnectGatewayOnly();
    case Form::SamlError:
        return ReportSamlError();
    case Form::CheckUpdate:
        // The work is done by a fresh run object that shares the services but not this run's
        // members. This form also bypasses Connect, so the request's user, passwords and proxy are
        // not copied into the service.
        return KovPortalRun(serviceHost_, services_).Retrieve(socket_, 0, 1, 1);
    case Form::Connect:
        break;
    }
    return Connect();
}

// The order decides what each form gets. The profile type and preferred gateway are read for all
// forms. A gateway reconnect returns before the certificate switch and the sign-in data are
// touched, so those keep their values from the earlier connect.
KovPortalRun::Form KovPortalRun::ReadRequest() {
    choice_.SetManualState(0);
    address_.ClearErrorDetail();
    if (!mode_.AgentEnabled())
        enforcer_.AddDisableHistory(false);
    KOV_DEBUG("----Portal Processing starts----\n");
    connectNotes_.SetCurrentStage("Portal pre-login");

    stage_.autosubmit = false;
    signIn_.ClearPortalAutosubmit();
    portalSettings_.m_bNoPortalConfig = 0;
    stage_.userGroupNotLoaded = 0;
    stage_.defaultBrowser = text_or_empty(text(in_->defaultBrowser));

    ReadProfileType();
    ReadPreferredGateway();
    if (is_text(text(in_->reconnectGatewayOnly), "yes"))
        return Form::ReconnectGatewayOnly;

    if (const char* value = text(in_->checkUpdate)) {
        KOV_DUMP("%s tag exists with value %s\n", "checkupdate", value);
        checkUpdate_ = is_text(value, "yes");
        KOV_DEBUG("CheckUpdate is %s.\n)", checkUpdate_ ? "true" : "false");
    } else {
        KOV_DEBUG("no %s tag.\n", "checkupdate");
    }
    ReadCertificateSwitch();
    ReadCasAndSaml();
    // ReadCasAndSaml has just set both fields. A SAML error takes precedence over an update check,
    // but a non-zero samlLoadCache lets the request continue in spite of the error.
    if (!stage_.samlErrorText.IsEmpty() && stage_.samlLoadCache == 0)
        return Form::SamlError;
    return checkUpdate_ ? Form::CheckUpdate : Form::Connect;
}

void KovPortalRun::ReadProfileType() {
    if (const char* type = text(in_->userProfileType)) {
        // A given type is stored in the registry too, while the default of 2 below is set in
        // memory only.
        userIdentity_.m_nUserProfileType = atoi(type);
        KOV_DEBUG("User profile type is %d(%s)\n", userIdentity_.m_nUserProfileType,
                  userIdentity_.m_nUserProfileType == 2 ? "roaming" : "not roaming");
        // This array hides the helper text() inside the block. Sixteen bytes are enough for any
        // 32-bit number: the longest, -2147483648, takes 11 characters and the terminating zero.
        char text[16];
        snprintf(text, sizeof text, "%d", userIdentity_.m_nUserProfileType);
        // A failed write is only logged; the connect goes on with the value already in
        // userIdentity_.
        try {
            if (CKovRegKey("KovQvS", 1).SetRegValue("UserProfileType", text) == -1)
                KOV_ERROR("Failed to set registry value for user profile type.\n");
        } catch (const kovplatform::PlatformError& error) {
            KOV_ERROR("Failed to set registry value for user profile type.\n");
        }
    } else {
        KOV_DEBUG("no %s tag.\n", "user-profile-type");
        userIdentity_.m_nUserProfileType = 2;
    }
}

void KovPortalRun::ReadPreferredGateway() {
    KOV_DEBUG("pg, source = %d, old source is %d\n", source_, choice_.PreferredSource());
    // Source 2 does not set a source of its own. It keeps a stored 1 and turns any other stored
    // value into 0; all other sources are stored as they come.
    if (source_ == 2)
        choice_.SetPreferredSource(choice_.PreferredSource() == 1 ? 1 : 0);
    else
        choice_.SetPreferredSource(source_);
    const char* preferred = text(in_->preferredGateway);
    const char* preferredAddress = text(in_->preferredGatewayAddress);
    // The name and address are replaced as a pair. If either is missing or empty, both old values
    // stay, so a name never gets combined with the address of another gateway.
    if (preferred && preferred[0] && preferredAddress && preferredAddress[0]) {
        KOV_DEBUG("pg, name is %s, address is %s\n", preferred, preferredAddress);
        choice_.SetPreferredName(preferred);
        choice_.SetPreferredAddress(preferredAddress);
    } else {
        KOV_DEBUG("pg, preferred gateway not set in message, old prefergateway=%s:)\n", preferred ? preferred : "NULL");
        // For source 0 without a full pair, a missing name changes the source just stored from 0
        // to 1, and so does a name without an address. A name that is present but empty leaves it
        // at 0.
        if (source_ == 0 && (!preferred || preferred[0]))
            choice_.SetPreferredSource(1);
    }
}

// Uses the portal configuration already in the service and does no portal login. It sends no
// response itself and returns 0 whatever the gateway step does.
int KovPortalRun::ReconnectGatewayOnly() {
    if (const char* cert = text(in_->certName)) {
        CString name = bounded(cert, 259);
        if (!name.IsEmpty())
            certificates_.ChooseClientCertificate(name);
    }
    if (!portalNotices_.RefreshInProgress())
        sharedPortal_.SetStatus(1);
    KOV_DEBUG("In processing reconnect-gateway-only\n");
    // The lock is held until the gateway step returns, so no other request holding this lock can
    // change the shared state meanwhile.
    CKovRequestLockGuard lock(signals_.RequestLock());
    if (mode_.OnDemand())
        serviceHost_.ProcessManualSetGateway(text(in_->selectGatewayIp), true, true);
    else
        serviceHost_.NetworkRediscoverGateways();
    return 0;
}

// Verification is on by default, and only the exact text "no" turns it off. A missing tag
// therefore counts as a normal, verified connect.
void KovPortalRun::ReadCertificateSwitch() {
    stage_.verifyCertificate = true;
    stage_.additionalCheck = true;
    if (const char* value = text(in_->portalCertificateVerification)) {
        KOV_DEBUG("%s is %s\n", "portal-certificate-verification", value);
        if (is_text(value, "no")) {
            // Relaxed checking only lets the certificate the user accepted in
            // this connect pass; the transport never takes any certificate.
            stage_.verifyCertificate = false;
            stage_.additionalCheck = false;
        }
    } else {
        KOV_DEBUG("no %s tag.\n", "portal-certificate-verification");
    }
    // This copy is the working switch, which CheckPortalCertificate may turn off during the run.
    // stage_.verifyCertificate keeps what the request asked for.
    portalValues_.m_bVerifyPortalCertificate = stage_.verifyCertificate;
    // A new connect starts with no verified or accepted certificate; the
    // login that follows the user's acceptance asks for no verification and
    // keeps it.
    if (stage_.verifyCertificate)
        transport_.ForgetServerCertificates();
    KOV_DUMP("m_bVerifyPortalCertificate and m_bAdditionalCheck are %s.\n)", stage_.verifyCertificate ? "true" : "false");
}

// Takes over a sign-in finished outside the service. Values missing from the request are cleared,
// because a token or cookie left from an earlier connect would make PreloginNeeded skip the
// pre-login.
void KovPortalRun::ReadCasAndSaml() {
    // CAS.
    if (const char* status = text(in_->casAuthStatus)) {
        signIn_.SetCasAuthStatus(atoi(status));
        stage_.casToken = text(in_->token);
        stage_.casUserName = text_or_empty(text(in_->casUserName));
        KOV_DEBUG("Get cas user name %s\n", stage_.casUserName.c_str());
        // The name goes to loginDomain_ and loginUser_, where SetLoginCredentials later picks it
        // up. Single sign-on is turned off because the user is now known from the CAS sign-in.
        if (text(in_->casUserName))
            kov_split_domain_user(stage_.casUserName.c_str(), loginDomain_, loginUser_);
        credentials_.m_bUseSso = false;
    } else {
        stage_.casToken.Wipe();
        stage_.casUserName.Empty();
        signIn_.SetCasAuthStatus(0);
    }

    // SAML.
    const char* samlStatus = text(in_->samlAuthStatus);
    signIn_.PortalSaml().authStatus = samlStatus ? atoi(samlStatus) : KOV_SAML_NOT_SAML;
    // The old cookie is overwritten in its own buffer first. Assigning the new text alone could
    // leave the old secret in memory.
    kov_wipe_string(signIn_.PortalSaml().preloginCookie.GetBuffer());
    signIn_.PortalSaml().preloginCookie = text_or_empty(text(in_->preloginCookie));
    samlUser_ = text(in_->samlUserName);
    // This runs after the CAS part, so if the request carries both names the SAML name replaces
    // the CAS name in the login fields.
    if (samlUser_ && samlUser_[0]) {
        KOV_DEBUG("gets saml user name %s.\n", samlUser_);
        kov_split_domain_user(samlUser_, loginDomain_, loginUser_);
        credentials_.m_bUseSso = false;
    }
    stage_.samlAuthError = false;
    if (const char* value = text(in_->samlLoadCache)) {
        KOV_DEBUG("%s exists with value %s\n", "saml-load-cache", value);
        stage_.samlLoadCache = atoi(value);
    } else {
        KOV_DEBUG("No %s tag.\n", "saml-load-cache");
        stage_.samlLoadCache = 0;
    }
    // The text is emptied first because ReadRequest takes any text found here as an error of the
    // current request.
    stage_.samlErrorText.Empty();
    if (const char* value = text(in_->samlAuthError)) {
        KOV_DEBUG("%s is %s\n", "saml-auth-error", value);
        stage_.samlErrorText = value;
    } else {
        KOV_DEBUG("no %s tag.\n", "saml-auth-error");
    }
}

// An update check or a background refresh must not change what the user sees, so the status and
// state are left alone for those. The error text and the response go out in every case.
int KovPortalRun::ReportSamlError() {
    agent_.ReplaceLastError(stage_.samlErrorText.c_str());
    if (!checkUpdate_ && !portalNotices_.RefreshInProgress()) {
        sharedPortal_.SetStatus(0);
        agent_.SetState("Disconnected");
    }
    KOV_DEBUG("Send portal because there is saml auth error.\n");
    return agent_.SendResponseToClient(socket_, KOV_SERVER_PORTAL);
}

// Copies the request into the service under the request lock and then starts the login without it.
// The order matters: old credentials are cleared before new ones are read, ReadLoginUser decides
// on single sign-on before ReadPasswords tests it, and SetLoginCredentials runs last because it
// needs the results of all of them.
int KovPortalRun::Connect() {
    ReadCacheSwitches();
    // A unique_lock is used because it has to be released before the end of the function: here
    // before Retrieve, and in ProcessCachedOnly before the response is sent.
    std::unique_lock<CKovRequestLock> lock(signals_.RequestLock());
    PrepareConnect();
    ClearLoginCredentials();
    ReadHomeAndDomain();
    ReadLoginUser();
    ReadPasswords();
    ReadSavedCredential();
    stage_.allowLocalAccess = is_text(text(in_->allowLocalAccess), "yes");
    KOV_DEBUG(
        "Portal %s, user %s, logonDomain %s, saved user %s, path %s\n", sharedPortal_.Name().c_str(),
        samlUser_ ? samlUser_ : (!stage_.casUserName.IsEmpty() ? stage_.casUserName.c_str() : (user_ ? user_ : "")),
        userIdentity_.m_domainNameRaw, credentials_.m_savedUserName, stage_.userHomePath.c_str());
    ReadDevice();
    ReadProxy();
    ReadCertificateChoice();
    SetLoginCredentials();
    // The cache file name is built from the portal name and the user name, so this has to follow
    // PrepareConnect and SetLoginCredentials, which set them. ProcessCachedOnly reads the
    // resulting cachedCfgFile.
    KovPortalCache(serviceHost_, sharedPortal_, credentials_, mode_, stage_)
        .GetCachedPortalCfgOldNewFileName(sharedPortal_.Name().c_str(), serviceHost_.PortalUserName().c_str());

    // A cached-only request is handled as a full connect when pre-logon-then-on-demand is set and
    // the VPN is already up.
    if (is_text(text(in_->retrieveCacheOnly), "yes") &&
        !(stage_.preLogonThenOnDemand && agent_.IsVPNConnected()))
        return ProcessCachedOnly(socket_, lock);
    ReadGatewayChoice();
    // The lock is released before the portal login, so that other requests do not wait for the
    // network.
    lock.unlock();
    KOV_DEBUG("bCheckCachedPortalForPrelogon: %d, m_bOnDemand: %d\n", 0, mode_.OnDemand() ? 1 : 0);
    return KovPortalRun(serviceHost_, services_).Retrieve(socket_, stage_.allowCached ? 1 : 0, 0, 1);
}

void KovPortalRun::ReadCacheSwitches() {
    // The cache is allowed unless the request says exactly "no", whereas its forced use below
    // needs an exact "yes".
    stage_.allowCached = true;
    if (const char* value = text(in_->allowCachedPortal)) {
        KOV_DEBUG("%s is %s\n", "allow-cached-portal", value);
        stage_.allowCached = !is_text(value, "no");
    } else {
        KOV_DEBUG("no %s tag.\n", "allow-cached-portal");
    }
    stage_.forceUseCached = is_text(text(in_->useCachedPortal), "yes");
    if (stage_.forceUseCached)
        KOV_DEBUG("ForceUseCachedConfig is true.\n");
    stage_.newWinUser.Empty();
    if (const char* value = text(in_->winUser))
        stage_.newWinUser = bounded(value, 1279);
    else
        KOV_DEBUG("No %s attribute in portal/user_credential message.\n", "win-user");
}

void KovPortalRun::PrepareConnect() {
    // The presence of the tag is what counts; its value is not looked at.
    stage_.fromPrelogonThread = text(in_->prelogonPortalMsg) != nullptr;
    if (stage_.fromPrelogonThread)
        KOV_DEBUG("This portal message is from prelogon thread\n");
    else
        KOV_DUMP("This portal message is not from prelogon thread\n");
    mode_.SetPrelogonRetryIntervalMs(5000);
    KOV_DEBUG("NewWinUser is %s, WinUser is %s, PreviousSwitchOffMsg is %s\n", stage_.newWinUser.c_str(),
             stage_.winUser.c_str(), userSwitch_.PreviousSwitchOffMsg() ? "true" : "false");
    KOV_DEBUG("GetPrelogonStatus() %d, m_userName %s, m_preUsername %s\n", mode_.PrelogonStatus(),
              userIdentity_.m_userName, userIdentity_.m_preUsername);
    // The running discovery and tunnel state are dropped, except after a switch-off message, in a
    // preserved tunnel or in the RDP grace period, when the existing tunnel has to survive this
    // login. The ready marks are reset before the threads stop, so that the threads started below
    // begin with fresh discovery.
    if (!userSwitch_.PreviousSwitchOffMsg() && !mode_.InPreservedTunnel() &&
        !serviceHost_.InRdpGracePeriod()) {
        discovery_.ResetReady();
        discoveryState_.SetNetworkDiscoverDone(false);
        serviceHost_.StopThreads();
        if (agent_.GetVpnStatus() == QV_VPN_STATUS_CONNECTED)
            agent_.SetVpnStatus(QV_VPN_STATUS_DISCONNECTED, 0);
    }
    KOV_DUMP("Clear lastErrStr\n");
    // The old error is cleared before anything is sent, or the client could be shown an error from
    // the previous connect.
    agent_.SetLastError("", 1, nullptr, nullptr);
    AnnounceGraceCountDown();
    serviceHost_.StartThreads();
    stage_.needsUpgrade = false;
    portalNotices_.SetClientNeedsUpgrade(false);
    stage_.portalClientVersion = device_.m_clientVersion;
    // A connect that does not come from the pre-logon thread turns a disabled agent on again. One
    // from that thread leaves the disabled state as it is.
    if (!stage_.fromPrelogonThread) {
        KOV_DEBUG("Update QV disable status to false\n");
        enforcer_.UpdateDisableQv(0);
        if (!mode_.AgentEnabled()) {
            KOV_DEBUG("QV is enabled\n");
            mode_.SetAgentEnabled(true);
            enforcer_.ControlQvEnforcer();
        }
        enforcer_.UpdateDisableQvSetting(0);
    }
    if (const char* portal = text(in_->portal)) {
        // The portal name is changed under the address lock. If the request names no portal, the
        // previous name stays in use.
        std::lock_guard addressLock(signals_.AddressLock());
        sharedPortal_.SetName(portal);
    }
}

// A login after a user switch while the tunnel is still up: the agent
// shows the count-down, and the grace monitor takes the tunnel down when the
// period ends without a rename.
void KovPortalRun::AnnounceGraceCountDown() {
    // All three conditions are needed. The first and the last also make PrepareConnect skip its
    // disconnect step, so the tunnel has not been marked as down just before this test.
    if (!userSwitch_.PreviousSwitchOffMsg() || !agent_.IsVPNConnected() ||
        !serviceHost_.InRdpGracePeriod())
        return;
    KOV_DEBUG("Send grace period count down message to KovQvA\n");
    agent_.SendResponseToClient(socket_, KOV_SERVER_SWITCH_ON_RENAME_GRACE_PERIOD);
    serviceHost_.StartGracePeriodMonitorThread();
}

// Clears the login names and passwords of the previous connect. The encoded m_userName is
// deliberately absent from the list: SetLoginCredentials still needs it as the previous user name.
// The saved credential is not touched either.
void KovPortalRun::ClearLoginCredentials() {
    kov_wipe_bytes(userIdentity_.m_userNameRaw, sizeof userIdentity_.m_userNameRaw);
    std::memset(userIdentity_.m_userNameRaw, 0, sizeof userIdentity_.m_userNameRaw);
    std::memset(userIdentity_.m_domainNameRaw, 0, sizeof userIdentity_.m_domainNameRaw);
    std::memset(userIdentity_.m_domainName, 0, sizeof userIdentity_.m_domainName);
    credentials_.SetNewPassword("");
    credentials_.SetPassword("");
    stage_.ccUserName.Empty();
    stage_.ccUserNameEncoded.Empty();
}

void KovPortalRun::ReadHomeAndDomain() {
    if (const char* path = text(in_->path)) {
        // The check only decides whether an error is logged. The home path is emptied for a valid
        // path as well, which directs the files to the local folder.
        if (!valid_home_path(path))
            KOV_ERROR("User home path in portal message is invalid [%s].\n", path);
        // Bare file names lie in the local folder.
        stage_.userHomePath.Empty();
    } else {
        KOV_DEBUG("No user home path in portal message.\n");
    }
    if (const char* domain = text(in_->domain)) {
        (void)domain;  // the logon domain of this platform stays empty
    } else {
        KOV_DEBUG("No domain in portal or user credential message.\n");
    }
    if (const char* pid = text(in_->pid)) {
        if (serviceHost_.HasListener())
            KOV_DEBUG("pid is %s\n", pid);
    }
}

// The first match wins: SAML name, CAS name with status 1, the user in the request, and then
// single sign-on unless it is disabled. In the first two cases ReadCasAndSaml has already filled
// the login fields and turned single sign-on off.
void KovPortalRun::ReadLoginUser() {
    user_ = text(in_->user);
    if (samlUser_ && samlUser_[0]) {
        KOV_DEBUG("Skip parsing user because saml user name is not empty\n");
    } else if (!stage_.casUserName.IsEmpty() && signIn_.CasAuthStatus() == 1) {
        KOV_DEBUG("Skip parsing user because cas user name is not empty\n");
    } else if (user_) {
        credentials_.m_bUseSso = false;
        kov_split_domain_user(user_, loginDomain_, loginUser_);
    } else if (settings_.m_settings.ssoForceDisabled) {
        KOV_DEBUG("No user, skip SSO since it's force disabled\n");
        credentials_.m_bUseSso = false;
    } else {
        KOV_DEBUG("No user, using SSO\n");
        credentials_.m_bUseSso = true;
    }
}

void KovPortalRun::ReadPasswords() {
    // Under single sign-on, passwords in the request are ignored. Otherwise the login password
    // waits in password_ until SetLoginCredentials encodes it, while the new password is encoded
    // here and both working copies are wiped at once.
    if (!credentials_.m_bUseSso.load()) {
        if (in_->password)
            password_ = bounded_password(*in_->password);
        if (in_->newPassword) {
            std::string plain = bounded_password(*in_->newPassword);
            std::string encoded = kov_url_encoded(plain.c_str());
            credentials_.SetNewPassword(encoded.c_str());
            kov_wipe_text(plain);
            kov_wipe_text(encoded);
        }
    }
}

// The two parts treat a missing value differently: without a saved user the earlier name stays,
// but without a saved password the stored one is cleared.
void KovPortalRun::ReadSavedCredential() {
    if (const char* savedUser = text(in_->savedUser)) {
        char savedDomain[256] = {};
        char savedName[256] = {};
        kov_split_domain_user(savedUser, savedDomain, savedName);
        kov_strlcpy(credentials_.m_savedUserNameRaw, savedName, sizeof credentials_.m_savedUserNameRaw);
        kov_strlcpy(credentials_.m_savedDomainRaw, savedDomain, sizeof credentials_.m_savedDomainRaw);
        // A failed encoding empties the field. ProcessCachedOnly tests its first character and
        // then treats the saved user as absent.
        if (!serviceHost_.UrlEncode(savedName, credentials_.m_savedUserName,
                                    sizeof credentials_.m_savedUserName))
            credentials_.m_savedUserName[0] = '\0';
        if (!serviceHost_.UrlEncode(savedDomain, credentials_.m_savedDomain, sizeof credentials_.m_savedDomain))
            credentials_.m_savedDomain[0] = '\0';
    } else {
        KOV_DEBUG("No saved-user\n");
    }
    if (const char* savedPassword = text(in_->savedPassword)) {
        std::string encoded = kov_url_encoded(savedPassword);
        credentials_.SetSavedPassword(encoded.c_str());
        kov_wipe_text(encoded);
    } else {
        KOV_DEBUG("No saved-passwd\n");
        credentials_.m_savedPasswordSlot.clear();
    }
}

void KovPortalRun::ReadDevice() {
    // The jailbreak state and the mobile id are looked at only when the enrolment tag is present;
    // without it all three keep their earlier values.
    if (const char* mdm = text(in_->mdmEnrolled)) {
        portalNotices_.SetMdmEnrolled(is_text(mdm, "yes"));
        KOV_DEBUG("mdm-enrolled is %d\n", portalNotices_.MdmEnrolled() ? 1 : 0);
        if (const char* jail = text(in_->jailbroken)) {
            // Anything other than "yes" is stored as "no", so the device record holds one of two
            // known texts.
            const char* jailBroken = is_text(jail, "yes") ? "yes" : "no";
            device_.SetJailBroken(jailBroken);
            KOV_DEBUG("jail-broken is %s\n", jailBroken);
        }
        if (const char* mobile = text(in_->mobileId)) {
            KOV_DEBUG("Get mobile-id %s\n", mobile);
            device_.SetMobileId(mobile);
        }
    }
    stage_.mdmConnectMethod = text_or_empty(text(in_->connectMethod));
    if (text(in_->connectMethod))
        KOV_DEBUG("MDM connect method is %s\n", stage_.mdmConnectMethod.c_str());
    const char* partner = text(in_->partnerApp);
    if (partner && partner[0]) {
        char encoded[256] = {};
        stage_.partnerApp = serviceHost_.UrlEncode(partner, encoded, sizeof encoded) ? encoded : "";
        KOV_DEBUG("Partner app %s triggered VPN\n", stage_.partnerApp.c_str());
    } else {
        stage_.partnerApp.Empty();
    }
}

// Sorts the proxy data into three places: the active settings, used while the portal configuration
// has the proxy on; the proxy record with user and password; and the pending settings, filled only
// while the proxy is off.
void KovPortalRun::ReadProxy() {
    const bool useProxy = portalSettings_.m_bUseProxy;
    const bool enforcer = mode_.EnforcerEnabled();
    const char* autoDetectText = text(in_->proxyAutoDetect);
    // Any non-empty text except "0" turns detection on: "1" and "yes" do, while a missing tag, an
    // empty text and "0" do not.
    const bool autoDetect = autoDetectText && autoDetectText[0] && std::strcmp(autoDetectText, "0") != 0;
    KOV_DEBUG("use proxy is %d\n", useProxy ? 1 : 0);

    // The active settings.
    KovProxyTexts active;
    active.autoDetect = useProxy && autoDetect;
    if (enforcer) {
        KOV_DUMP("enforcer is on, set autodetect to false now, was %d\n", active.autoDetect ? 1 : 0);
        active.autoDetect = false;
    }
    if (useProxy) {
        active.pacUrl = bounded(text(in_->proxyConfigUrl), 1023);
        if (enforcer) {
            KOV_DUMP("enforcer is on, ignore .pac proxy settings\n");
            // With the enforcer on, detection, the PAC address and the static proxy are dropped
            // from the active settings, but the bypass list remains.
            active.pacUrl.Empty();
        }
        active.bypass = bounded(text(in_->proxyBypass), 2047);
        active.staticProxy = bounded(text(in_->proxy), 1023);
        if (enforcer) {
            KOV_DUMP("enforcer is on, ignore static proxy settings\n");
            active.staticProxy.Empty();
        }
    }

    // The proxy record, from the request's proxy text even when the
    // enforcer emptied the stored copy.
    {
        const char* proxyText = useProxy ? text(in_->proxy) : nullptr;
        std::string proxyUser = useProxy ? std::string(bounded(text(in_->proxyUser), 127).c_str()) : "";
        std::string proxyPassword =
            useProxy ? std::string(bounded(text(in_->proxyPassword), 127).c_str()) : "";
        ProxyParams record{};
        // A user name without a proxy address is enough to build a record; bounded() then turns
        // the null address into an empty text. With the enforcer on, a proxy given in the request
        // still reaches the record although active.staticProxy is empty.
        if ((proxyText && proxyText[0]) || !proxyUser.empty()) {
            std::string text = bounded(proxyText, 255).c_str();
            if (CClientConfig::SetProxyParams(&record, text.c_str(), proxyUser.c_str(), proxyPassword.c_str()) != 0) {
                KOV_ERROR("Invalid Proxy Configuration, ignore!\n");
                // Invalid data discards everything: the half-filled record is replaced by an empty
                // one, and the active settings are cleared as well.
                record = ProxyParams{};
                active.Clear();
            }
        }
        // This is called even for an empty record, so the proxy of an earlier connect does not
        // linger. The local copies of the password may be wiped only after it.
        proxyRecord_.Set(record);
        kov_wipe_bytes(record.password, sizeof record.password);
        kov_wipe_text(proxyPassword);
    }

    // The pending settings, for a portal that turns the proxy on.
    KovProxySettings pending;
    // While the proxy is on, pending stays empty and is still handed over below, which replaces
    // any older pending values.
    if (!useProxy) {
        pending.pending.autoDetect = !enforcer && autoDetect;
        if (!enforcer)
            pending.pending.pacUrl = bounded(text(in_->proxyConfigUrl), 1023);
        pending.pending.bypass = bounded(text(in_->proxyBypass), 2047);
        pending.pending.staticProxy = bounded(text(in_->proxy), 1023);
        pending.pendingUser = text_or_empty(text(in_->proxyUser));
        pending.pendingPassword = text_or_empty(text(in_->proxyPassword));
    }
    serviceHost_.SetProxySettings(active, pending);
}

void KovPortalRun::ReadCertificateChoice() {
    if (const char* cert = text(in_->certName)) {
        CString name = bounded(cert, 127);
        // An empty or missing name leaves the earlier choice of certificate in place.
        if (!name.IsEmpty())
            certificates_.ChooseClientCertificate(name);
    }
    if (const char* value = text(in_->preLogonThenOnDemand)) {
        KOV_DEBUG("Pre-logon-then-on-demand value is %s\n", value);
        stage_.preLogonThenOnDemand = is_text(value, "yes");
    } else {
        stage_.preLogonThenOnDemand = false;
    }
}

// Turns the collected login fields into the identity and password used from here on. The plain
// password and the login user are wiped as soon as their encoded or copied forms are stored.
void KovPortalRun::SetLoginCredentials() {
    // Single sign-on: the platform supplies no logon credentials.
    if (credentials_.m_bUseSso.load())
        credentials_.SetSsoPassword("");

    // Final user and password.
    if (!loginUser_[0]) {
        KOV_DEBUG("Empty username\n");
        // The placeholder stands for "no user". ProcessCachedOnly compares with it and switches to
        // the saved user if there is one.
        kov_strlcpy(loginUser_, KOV_EMPTY_USER_NAME, sizeof loginUser_);
    }
    if (loginDomain_[0]) {
        kov_strlcpy(userIdentity_.m_domainNameRaw, loginDomain_, sizeof userIdentity_.m_domainNameRaw);
    } else {
        KOV_DUMP("empty domain name.\n");
        userIdentity_.m_domainNameRaw[0] = '\0';
    }
    kov_strlcpy(userIdentity_.m_userNameRaw, loginUser_, sizeof userIdentity_.m_userNameRaw);
    // m_userName still holds the name of the previous connect here. It must be saved before the
    // UrlEncode below overwrites it, because the later test for a user who has just logged on
    // compares the two.
    userIdentity_.SetPreUsername(userIdentity_.m_userName);
    kov_strlcpy(userIdentity_.m_preUsernameRaw, userIdentity_.m_userNameRaw, sizeof userIdentity_.m_preUsernameRaw);
    if (!serviceHost_.UrlEncode(userIdentity_.m_userNameRaw, userIdentity_.m_userName, sizeof userIdentity_.m_userName))
        userIdentity_.m_userName[0] = '\0';
    {
        std::string encoded = kov_url_encoded(password_.c_str());
        // The plain password is wiped once its encoded form exists. Under single sign-on password_
        // was not filled from the request, so an empty password is stored.
        kov_wipe_text(password_);
        credentials_.SetPassword(encoded.c_str());
        kov_wipe_text(encoded);
    }
    if (!serviceHost_.UrlEncode(userIdentity_.m_domainNameRaw, userIdentity_.m_domainName, sizeof userIdentity_.m_domainName))
        userIdentity_.m_domainName[0] = '\0';
    kov_wipe_bytes(loginUser_, sizeof loginUser_);
}

// A manually chosen gateway switches the service to manual-only connects, and the next full
// connect without one ends that mode. This runs only for a full connect; the cached-only form
// returns before it.
void KovPortalRun::ReadGatewayChoice() {
    const char* manualGateway = text(in_->manualSelectGatewayIp);
    if (manualGateway && manualGateway[0]) {
        KOV_INFO("Received manual select gateway portal message\n");
        discoveryState_.SetConnectManualOnly(true);
        choice_.SetManualGateway(manualGateway);
    } else if (discoveryState_.IsConnectManualOnly()) {
        KOV_INFO("Reset connet manual only flag\n");
        discoveryState_.SetConnectManualOnly(false);
    }
    choice_.SetManualChallengeNeeded(false);
    if (const char* ssl = text(in_->useSslTunnel)) {
        choice_.SetUseSslTunnel(is_text(ssl, "yes"));
        KOV_DEBUG("Use ssl tunnel is %s\n", choice_.UseSslTunnel() ? "yes" : "no");
    } else {
        KOV_DEBUG("no %s tag.\n", "use-ssl-tunnel");
    }
    // The gateway cookie belongs to the earlier login, so it must not be carried into the new one.
    credentials_.m_strGatewayUserAuthCookie.Wipe();
}

// Sets up on-demand mode from the cached configuration without contacting the portal. The caller
// passes the request lock held, and each way out releases it before sending the response. The mode
// changes made at the top stay in place even if the cache turns out to be unusable.
int KovPortalRun::ProcessCachedOnly(int socket, std::unique_lock<CKovRequestLock>& lock) {
    KOV_INFO("Received retrieve cache only portal message\n");
    location_.SetKind(KOV_NETWORK_EXTERNAL);
    mode_.SetOnDemand(true);
    userSwitch_.SetPreviousSwitchOffMsg(true);  // the next switch-off check keeps it once
    // The early returns go through this helper, so that the state, the unlocking and the failure
    // response stay the same for all of them.
    auto fail = [&]() {
        if (!portalNotices_.RefreshInProgress())
            agent_.SetState("Disconnected");
        lock.unlock();
        KOV_DEBUG("Send failure response for cache only portal message\n");
        return agent_.SendResponseToClient(socket, KOV_SERVER_PORTAL);
    };
    if (!stage_.allowCached) {
        KOV_INFO("Skip reading cached portal config.\n");
        return fail();
    }
    CString user = serviceHost_.PortalUserName();
    if (user.IsEmpty() || user == KOV_EMPTY_USER_NAME) {
        if (!credentials_.m_savedUserName[0]) {
            KOV_DEBUG("Skip retrieve cached portal configuration for empty user\n");
            return fail();
        }
        KOV_DEBUG("Empty user. Apply saved user credential\n");
        ApplySavedUserCredential();
        // The user name has just changed, so the cache file name worked out in Connect no longer
        // fits and has to be built again.
        KovPortalCache(serviceHost_, sharedPortal_, credentials_, mode_, stage_)
            .GetCachedPortalCfgOldNewFileName(sharedPortal_.Name().c_str(), serviceHost_.PortalUserName().c_str());
    }
    char* text = nullptr;
    if (stage_.cachedCfgFile.IsEmpty() ||
        !kov_read_text_from_file(stage_.cachedCfgFile.c_str(), 0, 0, nullptr, &text) || !text) {
        KOV_ERROR("cannot restore last portal config from file %s.\n", stage_.cachedCfgFile.c_str());
        return fail();
    }
    std::unique_ptr<char[]> holder(text);
    // This object is declared after holder and is therefore destroyed before it, so the text is
    // wiped while the memory is still owned. Swapping the two declarations would make it write to
    // freed memory.
    struct Wipe {
        char* text;
        ~Wipe() { kov_wipe_string(text); }
    } wipeText{text};
    // The check has to come before TakeConfigText, so that a cache file that fails it is not
    // applied.
    if (!KovPortalCache(serviceHost_, sharedPortal_, credentials_, mode_, stage_)
             .ValidateCachedPortal(stage_.cachedCfgFile.c_str(), text)) {
        KOV_ERROR("Cached portal is tampered. Skip\n");
        return fail();
    }
    KOV_DEBUG("last portal config is restored from file %s.\n", stage_.cachedCfgFile.c_str());
    sharedPortal_.RestoreRegionCode();
    stage_.domainAndUsername = bounded(serviceHost_.PortalUserName().c_str(), 4608);
    const bool processed = TakeConfigText(text);
    CKovGatewayList* gateways = choice_.List();
    // An on-demand connect runs no discovery here, so an unknown network type is set to external.
    // The list may be null, and this is done before the processing result is tested.
    if (mode_.OnDemand() && gateways && gateways->GetNetworkType() == KOV_NETWORK_UNKNOWN) {
        KOV_DEBUG("Set network type to external for on-demand mode\n");
        gateways->SetNetworkType(KOV_NETWORK_EXTERNAL);
    }
    if (!processed)
        return fail();
    if (!portalNotices_.RefreshInProgress())
        sharedPortal_.SetStatus(2);
    // A configuration of the same version or an older one is accepted; one version higher is
    // refused. The status set to 2 just above is then replaced by 5.
    if (portalNotices_.ConfigVersion() > KOV_PORTAL_CLIENT_VERSION) {
        KOV_ERROR(
            "Expected portal config version %d. Portal config version is %d. This version of portal config is "
            "not supported.\n",
            KOV_PORTAL_CLIENT_VERSION, portalNotices_.ConfigVersion());
        if (!portalNotices_.RefreshInProgress())
            sharedPortal_.SetStatus(5);
        return fail();
    }
    KOV_DUMP("this version of portal config is supported.\n");
    // In pre-logon, or when the user has only just logged on from it, the gateway list and the HIP
    // policy are left as they are.
    if (!mode_.InPrelogon() && !mode_.UserJustLoggedOnInPrelogon(userIdentity_.m_userName, userIdentity_.m_preUsername)) {
        // The shared pointer keeps this configuration alive while it is parsed, even if another
        // thread puts a new one in its place.
        std::shared_ptr<CKovPortalCfg> cfg = sharedPortal_.Config();
        if (gateways && cfg)
            gateways->ParseCfg(cfg.get());
        if (cfg && cfg->SerializeHipPolicy() == 0) {
            // The policy is marked ready before the check is triggered, so the check does not
            // start and find it not ready.
            hipState_.SetPolicyReady(true);
            if (serviceHost_.HipReportSchedule().CheckNow())
                KOV_DEBUG("Set check hip event\n");
            else
                KOV_ERROR("m_hipCollect is NULL\n");
        }
    }
    // On-demand mode is set again after the configuration has been taken in, so the connect ends
    // in that mode whatever the steps in between did.
    mode_.SetOnDemand(true);
    if (!portalNotices_.RefreshInProgress())
        agent_.SetState("OnDemand mode.");
    KOV_DEBUG("Send success response for cache only portal message\n");
    lock.unlock();
    return agent_.SendResponseToClient(socket, KOV_SERVER_STATUS);
}

// Makes the saved user the login user. ReadSavedCredential has already stored the raw and the
// encoded forms, so they are copied as they are; encoding again would turn a "%" into "%25" and
// spoil the name.
void KovPortalRun::ApplySavedUserCredential() {
    kov_strlcpy(userIdentity_.m_userNameRaw, credentials_.m_savedUserNameRaw, sizeof userIdentity_.m_userNameRaw);
    kov_strlcpy(userIdentity_.m_userName, credentials_.m_savedUserName, sizeof userIdentity_.m_userName);
    kov_strlcpy(userIdentity_.m_domainNameRaw, credentials_.m_savedDomainRaw, sizeof userIdentity_.m_domainNameRaw);
    kov_strlcpy(userIdentity_.m_domainName, credentials_.m_savedDomain, sizeof userIdentity_.m_domainName);
    std::string saved;
    if (!credentials_.GetSavedPassword(saved))
        KOV_DEBUG("Failed to get portal saved password.\n");
    // The saved password was encoded when it was stored and goes in unchanged. If it cannot be
    // read, this is logged and the connect continues.
    credentials_.SetPassword(saved.c_str());
    kov_wipe_text(saved);
    KOV_DEBUG("Saved user %s becomes the login user\n", userIdentity_.m_userName);
}
