// The portal connect request: what the plug-in, the pre-logon thread or the
// agent listener asks for, copied into the service, and the form of the
// connect it selects (reconnect to the gateways, SAML error, check for an
// upgrade, cached configuration only, or a full portal login).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "CClientConfig.h"
#include "CKovGatewayList.h"
#include "CKovHipCollect.h"
#include "CKovMSService.h"
#include "CKovPortalCfg.h"
#include "CKovRegKey.h"
#include "CObjDB.h"
#include "kov_cred_text.h"
#include "kov_paths.h"
#include "kov_log.h"
#include "kov_password.h"
#include "kov_protected_file.h"
#include "kov_server_msg.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

namespace {

constexpr size_t kPasswordMax = 767;

// The element's text, or null when the request has no such element.
const char* element(CObjDB* request, const char* name) {
    return request ? request->GetString(name) : nullptr;
}

bool is_text(const char* text, const char* value) {
    return text && std::strcmp(text, value) == 0;
}

CString text_or_empty(const char* text) {
    return CString(text ? text : "");
}

// At most max characters of the text.
CString bounded(const char* text, size_t max) {
    if (!text)
        return CString();
    return CString(std::string(text, strnlen(text, max)).c_str());
}

void wipe(std::string& secret) {
    if (!secret.empty())
        kov_wipe_bytes(secret.data(), secret.size());
    secret.clear();
}

// A password element without its one marker character.
std::string without_marker(const char* text) {
    if (!text || !text[0])
        return std::string();
    return std::string(text + 1, strnlen(text + 1, kPasswordMax));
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
        local = kov_get_local_folder_path();
    } catch (const kovplatform::PlatformError&) {
        return false;
    }
    std::string given = path;
    while (given.size() > 1 && (given.back() == '/' || given.back() == '\\'))
        given.pop_back();
    while (local.size() > 1 && local.back() == '/')
        local.pop_back();
    return !local.empty() && given == local;
}

}  // namespace

int CKovMSService::ProcessServerPortal(int socket, CObjDB* request, int source) {
    KovPortalStage& stage = m_portalStage;
    m_nManualGatewayState = 0;
    {
        std::lock_guard lock(m_csDiscoveryTexts);
        m_strErrorDetail.Empty();
    }
    if (!m_bAgentEnabled.load())
        AddDisableHistory();
    KOV_DEBUG("----Portal Processing starts----\n");
    SetCurrentStage("Portal pre-login");

    stage.autosubmit = false;
    m_bPortalClientCert = false;
    m_bNoPortalConfig = 0;
    m_bUserGroupNotLoaded = 0;
    stage.defaultBrowser = text_or_empty(element(request, "default-browser"));

    if (const char* type = element(request, "user-profile-type")) {
        m_nUserProfileType = atoi(type);
        KOV_DEBUG("User profile type is %d(%s)\n", m_nUserProfileType, m_nUserProfileType == 2 ? "roaming" : "not roaming");
        char text[16];
        snprintf(text, sizeof text, "%d", m_nUserProfileType);
        try {
            if (CKovRegKey("KovQvS", 1).SetRegValue("UserProfileType", text) == -1)
                KOV_ERROR("Failed to set registry value for user profile type.\n");
        } catch (const kovplatform::PlatformError& error) {
            KOV_ERROR("Failed to set registry value for user profile type.\n");
        }
    } else {
        KOV_DEBUG("no %s tag.\n", "user-profile-type");
        m_nUserProfileType = 2;
    }

    // Preferred gateway.
    KOV_DEBUG("pg, source = %d, old source is %d\n", source, prefergatewaysource);
    if (source == 2)
        prefergatewaysource = prefergatewaysource == 1 ? 1 : 0;
    else
        prefergatewaysource = source;
    const char* preferred = element(request, "preferred-gateway");
    const char* preferredAddress = element(request, "preferred-gateway-address");
    if (preferred && preferred[0] && preferredAddress && preferredAddress[0]) {
        KOV_DEBUG("pg, name is %s, address is %s\n", preferred, preferredAddress);
        SetPreferredGateway(preferred);
        m_strPreferredGatewayAddress = preferredAddress;
    } else {
        KOV_DEBUG("pg, preferred gateway not set in message, old prefergateway=%s:)\n", preferred ? preferred : "NULL");
        if (source == 0 && (!preferred || preferred[0]))
            prefergatewaysource = 1;
    }

    if (is_text(element(request, "reconnect-gateway-only"), "yes")) {
        if (const char* cert = element(request, "cert-name")) {
            CString name = bounded(cert, 259);
            if (!name.IsEmpty())
                m_strChosenCertName = name;
        }
        if (!m_bRefreshInProgress.load())
            m_nPortalStatus = 1;
        KOV_DEBUG("In processing reconnect-gateway-only\n");
        CKovRequestLockGuard lock(m_csRequest);
        if (m_bOnDemand.load())
            ProcessManualSetGateway(nullptr, element(request, "select_gateway_ip"), true, true);
        else
            NetworkRediscoverGateways();
        return 0;
    }

    bool checkUpdate = false;
    if (const char* value = element(request, "checkupdate")) {
        KOV_DUMP("%s tag exists with value %s\n", "checkupdate", value);
        checkUpdate = is_text(value, "yes");
        KOV_DEBUG("CheckUpdate is %s.\n)", checkUpdate ? "true" : "false");
    } else {
        KOV_DEBUG("no %s tag.\n", "checkupdate");
    }

    stage.verifyCertificate = true;
    stage.additionalCheck = true;
    if (const char* value = element(request, "portal-certificate-verification")) {
        KOV_DEBUG("%s is %s\n", "portal-certificate-verification", value);
        if (is_text(value, "no")) {
            // Relaxed checking only lets the certificate the user accepted in
            // this connect pass; the transport never takes any certificate.
            stage.verifyCertificate = false;
            stage.additionalCheck = false;
        }
    } else {
        KOV_DEBUG("no %s tag.\n", "portal-certificate-verification");
    }
    m_bVerifyPortalCertificate = stage.verifyCertificate;
    // A new connect starts with no verified or accepted certificate; the
    // login that follows the user's acceptance asks for no verification and
    // keeps it.
    if (stage.verifyCertificate)
        ForgetServerCertificates();
    KOV_DUMP("m_bVerifyPortalCertificate and m_bAdditionalCheck are %s.\n)", stage.verifyCertificate ? "true" : "false");

    // CAS.
    char loginDomain[256] = {};
    char loginUser[256] = {};
    if (const char* status = element(request, "cas-auth-status")) {
        m_nCasAuthStatus = atoi(status);
        kov_wipe_string(stage.casToken.GetBuffer());
        stage.casToken = text_or_empty(element(request, "token"));
        stage.casUserName = text_or_empty(element(request, "cas-username"));
        KOV_DEBUG("Get cas user name %s\n", stage.casUserName.c_str());
        if (element(request, "cas-username"))
            kov_split_domain_user(stage.casUserName.c_str(), loginDomain, loginUser);
        m_bUseSso = false;
    } else {
        kov_wipe_string(stage.casToken.GetBuffer());
        stage.casToken.Empty();
        stage.casUserName.Empty();
        m_nCasAuthStatus = 0;
    }

    // SAML.
    const char* samlStatus = element(request, "saml-auth-status");
    m_saml.authStatus = samlStatus ? atoi(samlStatus) : KOV_SAML_NOT_SAML;
    kov_wipe_string(m_saml.preloginCookie.GetBuffer());
    m_saml.preloginCookie = text_or_empty(element(request, "prelogin-cookie"));
    const char* samlUser = element(request, "saml-username");
    if (samlUser && samlUser[0]) {
        KOV_DEBUG("gets saml user name %s.\n", samlUser);
        kov_split_domain_user(samlUser, loginDomain, loginUser);
        m_bUseSso = false;
    }
    stage.samlAuthError = false;
    if (const char* value = element(request, "saml-load-cache")) {
        KOV_DEBUG("%s exists with value %s\n", "saml-load-cache", value);
        stage.samlLoadCache = atoi(value);
    } else {
        KOV_DEBUG("No %s tag.\n", "saml-load-cache");
        stage.samlLoadCache = 0;
    }
    stage.samlErrorText.Empty();
    if (const char* value = element(request, "saml-auth-error")) {
        KOV_DEBUG("%s is %s\n", "saml-auth-error", value);
        stage.samlErrorText = value;
    } else {
        KOV_DEBUG("no %s tag.\n", "saml-auth-error");
    }

    if (!stage.samlErrorText.IsEmpty() && stage.samlLoadCache == 0) {
        {
            std::lock_guard lock(m_csLastError);
            m_strLastError = stage.samlErrorText;
        }
        if (!checkUpdate && !m_bRefreshInProgress.load()) {
            m_nPortalStatus = 0;
            SetState("Disconnected");
        }
        KOV_DEBUG("Send portal because there is saml auth error.\n");
        return SendResponseToClient(socket, KOV_SERVER_PORTAL);
    }
    if (checkUpdate)
        return ProcessPortalLogin(socket, 0, 1, 1);

    // ---- normal form ----
    stage.allowCached = true;
    if (const char* value = element(request, "allow-cached-portal")) {
        KOV_DEBUG("%s is %s\n", "allow-cached-portal", value);
        stage.allowCached = !is_text(value, "no");
    } else {
        KOV_DEBUG("no %s tag.\n", "allow-cached-portal");
    }
    stage.forceUseCached = is_text(element(request, "use-cached-portal"), "yes");
    if (stage.forceUseCached)
        KOV_DEBUG("ForceUseCachedConfig is true.\n");
    stage.newWinUser.Empty();
    if (const char* value = element(request, "win-user"))
        stage.newWinUser = bounded(value, 1279);
    else
        KOV_DEBUG("No %s attribute in portal/user_credential message.\n", "win-user");

    std::unique_lock<CKovRequestLock> lock(m_csRequest);
    stage.fromPrelogonThread = element(request, "prelogon-portal-msg") != nullptr;
    if (stage.fromPrelogonThread)
        KOV_DEBUG("This portal message is from prelogon thread\n");
    else
        KOV_DUMP("This portal message is not from prelogon thread\n");
    m_nPrelogonRetryIntervalMs = 5000;
    KOV_DEBUG("NewWinUser is %s, WinUser is %s, PreviousSwitchOffMsg is %s\n", stage.newWinUser.c_str(),
             stage.winUser.c_str(), m_bPreviousSwitchOffMsg ? "true" : "false");
    KOV_DEBUG("GetPrelogonStatus() %d, m_userName %s, m_preUsername %s\n", GetPrelogonStatus(), m_userName,
             m_preUsername);
    if (!m_bPreviousSwitchOffMsg && !IsInPreserveTunnel() && !IsInRDPGracePeriod(true)) {
        if (m_hNetworkDiscoverReadyEvent)
            m_hNetworkDiscoverReadyEvent->reset();
        m_bNetworkDiscoverDone = false;
        StopThreads();
        if (m_dwVpnStatus.load() == QV_VPN_STATUS_CONNECTED)
            SetVpnStatus(QV_VPN_STATUS_DISCONNECTED, 0);
    }
    KOV_DUMP("Clear lastErrStr\n");
    SetLastError("", 1, nullptr, nullptr);
    StartThreads();
    stage.needsUpgrade = false;
    m_bClientNeedsUpgrade = false;
    m_strPortalClientVersion = m_clientVersion;
    if (!stage.fromPrelogonThread) {
        KOV_DEBUG("Update QV disable status to false\n");
        UpdateDisableQv(0);
        if (!m_bAgentEnabled.load()) {
            KOV_DEBUG("QV is enabled\n");
            m_bAgentEnabled = true;
            ControlQvEnforcer();
        }
        UpdateDisableQvSetting(0);
    }
    if (const char* portal = element(request, "portal"))
        SetPortal(portal);

    // Clear the login credentials.
    kov_wipe_bytes(m_userNameRaw, sizeof m_userNameRaw);
    std::memset(m_userNameRaw, 0, sizeof m_userNameRaw);
    std::memset(m_domainNameRaw, 0, sizeof m_domainNameRaw);
    std::memset(m_domainName, 0, sizeof m_domainName);
    SetNewPassword("");
    SetPassword("");
    stage.passwordChangePending = false;
    stage.ccUserName.Empty();
    stage.ccUserNameEncoded.Empty();

    if (const char* path = element(request, "path")) {
        if (!valid_home_path(path))
            KOV_ERROR("User home path in portal message is invalid [%s].\n", path);
        // Bare file names lie in the local folder.
        m_strUserHomePath.Empty();
    } else {
        KOV_DEBUG("No user home path in portal message.\n");
    }
    if (const char* domain = element(request, "domain")) {
        (void)domain;  // the logon domain of this platform stays empty
    } else {
        KOV_DEBUG("No domain in portal or user credential message.\n");
    }
    if (const char* pid = element(request, "pid")) {
        if (GetListener())
            KOV_DEBUG("pid is %s\n", pid);
    }

    // Login user.
    const char* user = element(request, "user");
    if (samlUser && samlUser[0]) {
        KOV_DEBUG("Skip parsing user because saml user name is not empty\n");
    } else if (!stage.casUserName.IsEmpty() && m_nCasAuthStatus == 1) {
        KOV_DEBUG("Skip parsing user because cas user name is not empty\n");
    } else if (user) {
        m_bUseSso = false;
        kov_split_domain_user(user, loginDomain, loginUser);
    } else if (m_settings.ssoForceDisabled) {
        KOV_DEBUG("No user, skip SSO since it's force disabled\n");
        m_bUseSso = false;
    } else {
        KOV_DEBUG("No user, using SSO\n");
        m_bUseSso = true;
    }

    std::string password;
    if (!m_bUseSso.load()) {
        if (const char* passwd = element(request, "passwd"))
            password = without_marker(passwd);
        if (const char* newPassword = element(request, "new-password")) {
            std::string plain = without_marker(newPassword);
            std::string encoded = kov_url_encoded(plain.c_str());
            SetNewPassword(encoded.c_str());
            stage.passwordChangePending = true;
            wipe(plain);
            wipe(encoded);
        }
    }

    // Saved credentials.
    if (const char* savedUser = element(request, "saved-user")) {
        char savedDomain[256] = {};
        char savedName[256] = {};
        kov_split_domain_user(savedUser, savedDomain, savedName);
        kov_strlcpy(m_savedUserNameRaw, savedName, sizeof m_savedUserNameRaw);
        kov_strlcpy(m_savedDomainRaw, savedDomain, sizeof m_savedDomainRaw);
        if (!UrlEncode(savedName, m_savedUserName, sizeof m_savedUserName))
            m_savedUserName[0] = '\0';
        if (!UrlEncode(savedDomain, m_savedDomain, sizeof m_savedDomain))
            m_savedDomain[0] = '\0';
    } else {
        KOV_DEBUG("No saved-user\n");
    }
    if (const char* savedPassword = element(request, "saved-passwd")) {
        std::string encoded = kov_url_encoded(savedPassword);
        SetSavedPassword(encoded.c_str());
        wipe(encoded);
    } else {
        KOV_DEBUG("No saved-passwd\n");
        m_savedPasswordSlot.clear();
    }

    stage.allowLocalAccess = is_text(element(request, "allowlocalaccess"), "yes");
    KOV_DEBUG("Portal %s, user %s, logonDomain %s, saved user %s, path %s\n", GetPortal().c_str(),
             samlUser ? samlUser : (!stage.casUserName.IsEmpty() ? stage.casUserName.c_str() : (user ? user : "")),
             m_domainNameRaw, m_savedUserName, m_strUserHomePath.c_str());

    if (const char* mdm = element(request, "mdm-enrolled")) {
        m_bMdmEnrolled = is_text(mdm, "yes");
        KOV_DEBUG("mdm-enrolled is %d\n", m_bMdmEnrolled ? 1 : 0);
        if (const char* jail = element(request, "jailbroken")) {
            stage.jailBroken = is_text(jail, "yes") ? "yes" : "no";
            KOV_DEBUG("jail-broken is %s\n", stage.jailBroken.c_str());
        }
        if (const char* mobile = element(request, "mobile-id")) {
            KOV_DEBUG("Get mobile-id %s\n", mobile);
            stage.mobileId = mobile;
        }
    }
    stage.mdmConnectMethod = text_or_empty(element(request, "connect-method"));
    if (element(request, "connect-method"))
        KOV_DEBUG("MDM connect method is %s\n", stage.mdmConnectMethod.c_str());
    const char* partner = element(request, "partnerapp");
    if (partner && partner[0]) {
        char encoded[256] = {};
        stage.partnerApp = UrlEncode(partner, encoded, sizeof encoded) ? encoded : "";
        KOV_DEBUG("Partner app %s triggered VPN\n", stage.partnerApp.c_str());
    } else {
        stage.partnerApp.Empty();
    }

    // Proxy record: the portal requests go through the agent's proxy when
    // the settings allow one.
    KOV_DEBUG("use proxy is %d\n", m_bUseProxy ? 1 : 0);
    {
        const char* proxyText = m_bUseProxy ? element(request, "proxy") : nullptr;
        std::string proxyUser = m_bUseProxy ? std::string(bounded(element(request, "proxyuser"), 127).c_str()) : "";
        std::string proxyPassword =
            m_bUseProxy ? std::string(bounded(element(request, "proxypasswd"), 127).c_str()) : "";
        ProxyParams record{};
        if ((proxyText && proxyText[0]) || !proxyUser.empty()) {
            std::string text = bounded(proxyText, 255).c_str();
            if (CClientConfig::SetProxyParams(&record, text.c_str(), proxyUser.c_str(), proxyPassword.c_str()) != 0)
                record = ProxyParams{};
        }
        SetProxyParams(record);
        kov_wipe_bytes(record.password, sizeof record.password);
        wipe(proxyPassword);
    }

    if (const char* cert = element(request, "cert-name")) {
        CString name = bounded(cert, 127);
        if (!name.IsEmpty())
            m_strChosenCertName = name;
    }
    if (m_bClientCertUsed && (m_strChosenCertName.IsEmpty() || m_strChosenCertName == "kov-none-cert-selected")) {
        KOV_DEBUG("Reset m_bCCUsed\n");
        m_bClientCertUsed = false;
    }
    if (const char* value = element(request, "pre-logon-then-on-demand")) {
        KOV_DEBUG("Pre-logon-then-on-demand value is %s\n", value);
        stage.preLogonThenOnDemand = is_text(value, "yes");
    } else {
        stage.preLogonThenOnDemand = false;
    }

    // Single sign-on: the platform supplies no logon credentials.
    if (m_bUseSso.load())
        SetSsoPassword("");

    // Final user and password.
    if (!loginUser[0]) {
        KOV_DEBUG("Empty username\n");
        kov_strlcpy(loginUser, KOV_EMPTY_USER_NAME, sizeof loginUser);
    }
    if (loginDomain[0]) {
        kov_strlcpy(m_domainNameRaw, loginDomain, sizeof m_domainNameRaw);
    } else {
        KOV_DUMP("empty domain name.\n");
        m_domainNameRaw[0] = '\0';
    }
    kov_strlcpy(m_userNameRaw, loginUser, sizeof m_userNameRaw);
    SetPreUsername(m_userName);
    kov_strlcpy(m_preUsernameRaw, m_userNameRaw, sizeof m_preUsernameRaw);
    if (!UrlEncode(m_userNameRaw, m_userName, sizeof m_userName))
        m_userName[0] = '\0';
    {
        std::string encoded = kov_url_encoded(password.c_str());
        wipe(password);
        SetPassword(encoded.c_str());
        wipe(encoded);
    }
    if (!UrlEncode(m_domainNameRaw, m_domainName, sizeof m_domainName))
        m_domainName[0] = '\0';
    kov_wipe_bytes(loginUser, sizeof loginUser);

    GetCachedPortalCfgOldNewFileName(GetPortal().c_str(), GetPortalUserName().c_str());

    if (is_text(element(request, "retrieve-cache-only"), "yes") &&
        !(stage.preLogonThenOnDemand && IsVPNConnected()))
        return ProcessCachedOnlyPortalRequest(socket, lock);

    const char* manualGateway = element(request, "manual-select-gateway-ip");
    if (manualGateway && manualGateway[0]) {
        KOV_INFO("Received manual select gateway portal message\n");
        m_bConnectManualOnly = 1;
        m_strManualGateway = manualGateway;
    } else if (m_bConnectManualOnly.load()) {
        KOV_INFO("Reset connet manual only flag\n");
        m_bConnectManualOnly = 0;
    }
    m_bManualGatewayChallengeNeeded = false;
    if (const char* ssl = element(request, "use-ssl-tunnel")) {
        m_bUseSslTunnel = is_text(ssl, "yes");
        KOV_DEBUG("Use ssl tunnel is %s\n", m_bUseSslTunnel ? "yes" : "no");
    } else {
        KOV_DEBUG("no %s tag.\n", "use-ssl-tunnel");
    }
    kov_wipe_string(m_strGatewayUserAuthCookie.GetBuffer());
    m_strGatewayUserAuthCookie.Empty();
    lock.unlock();
    KOV_DEBUG("bCheckCachedPortalForPrelogon: %d, m_bOnDemand: %d\n", 0, m_bOnDemand.load() ? 1 : 0);
    return ProcessPortalLogin(socket, stage.allowCached ? 1 : 0, 0, 1);
}

int CKovMSService::ProcessCachedOnlyPortalRequest(int socket, std::unique_lock<CKovRequestLock>& lock) {
    KOV_INFO("Received retrieve cache only portal message\n");
    m_dwNetworkType = KOV_NETWORK_EXTERNAL;
    m_bOnDemand = true;
    m_bPreviousSwitchOffMsg = true;  // the next switch-off check keeps it once
    auto fail = [&]() {
        if (!m_bRefreshInProgress.load())
            SetState("Disconnected");
        lock.unlock();
        KOV_DEBUG("Send failure response for cache only portal message\n");
        return SendResponseToClient(socket, KOV_SERVER_PORTAL);
    };
    if (!m_portalStage.allowCached) {
        KOV_INFO("Skip reading cached portal config.\n");
        return fail();
    }
    CString user = GetPortalUserName();
    if (user.IsEmpty() || user == KOV_EMPTY_USER_NAME) {
        if (!m_savedUserName[0]) {
            KOV_DEBUG("Skip retrieve cached portal configuration for empty user\n");
            return fail();
        }
        KOV_DEBUG("Empty user. Apply saved user credential\n");
        ApplySavedUserCredential();
        GetCachedPortalCfgOldNewFileName(GetPortal().c_str(), GetPortalUserName().c_str());
    }
    char* text = nullptr;
    if (m_strCachedPortalCfgFile.IsEmpty() ||
        !kov_read_text_from_file(m_strCachedPortalCfgFile.c_str(), 0, 0, nullptr, &text) || !text) {
        KOV_ERROR("cannot restore last portal config from file %s.\n", m_strCachedPortalCfgFile.c_str());
        return fail();
    }
    std::unique_ptr<char[]> holder(text);
    struct Wipe {
        char* text;
        ~Wipe() { kov_wipe_string(text); }
    } wipeText{text};
    if (!ValidateCachedPortal(m_strCachedPortalCfgFile.c_str(), text)) {
        KOV_ERROR("Cached portal is tampered. Skip\n");
        return fail();
    }
    KOV_DEBUG("last portal config is restored from file %s.\n", m_strCachedPortalCfgFile.c_str());
    GetCachedRegionCode();
    m_portalStage.domainAndUsername = bounded(GetPortalUserName().c_str(), 4608);
    const bool processed = ProcessPortalConfig(text);
    if (m_bOnDemand.load() && m_gwList && m_gwList->GetNetworkType() == KOV_NETWORK_UNKNOWN) {
        KOV_DEBUG("Set network type to external for on-demand mode\n");
        m_gwList->SetNetworkType(KOV_NETWORK_EXTERNAL);
    }
    if (!processed)
        return fail();
    if (!m_bRefreshInProgress.load())
        m_nPortalStatus = 2;
    if (m_nPortalConfigVersion > KOV_PORTAL_CLIENT_VERSION) {
        KOV_ERROR("Expected portal config version %d. Portal config version is %d. This version of portal config is "
                  "not supported.\n",
                  KOV_PORTAL_CLIENT_VERSION, m_nPortalConfigVersion);
        if (!m_bRefreshInProgress.load())
            m_nPortalStatus = 5;
        return fail();
    }
    KOV_DUMP("this version of portal config is supported.\n");
    if (!IsInPrelogon() && !IsUserJustLoginInPrelogon()) {
        std::shared_ptr<CKovPortalCfg> cfg = GetPortalConfig();
        if (m_gwList && cfg)
            m_gwList->ParseCfg(cfg.get());
        if (cfg && cfg->SerializeHipPolicy() == 0) {
            m_bHipPolicyReady = true;
            if (m_hipCollect) {
                KOV_DEBUG("Set check hip event\n");
                m_hipCollect->SetHipCheckEvent();
            } else {
                KOV_ERROR("m_hipCollect is NULL\n");
            }
        }
    }
    m_bOnDemand = true;
    if (!m_bRefreshInProgress.load())
        SetState("OnDemand mode.");
    KOV_DEBUG("Send success response for cache only portal message\n");
    lock.unlock();
    return SendResponseToClient(socket, KOV_SERVER_STATUS);
}

void CKovMSService::ApplySavedUserCredential() {
    kov_strlcpy(m_userNameRaw, m_savedUserNameRaw, sizeof m_userNameRaw);
    kov_strlcpy(m_userName, m_savedUserName, sizeof m_userName);
    kov_strlcpy(m_domainNameRaw, m_savedDomainRaw, sizeof m_domainNameRaw);
    kov_strlcpy(m_domainName, m_savedDomain, sizeof m_domainName);
    std::string saved = GetSavedPasswordText();
    SetPassword(saved.c_str());
    wipe(saved);
    KOV_DEBUG("Saved user %s becomes the login user\n", m_userName);
}
