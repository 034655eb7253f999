// The run's configuration retrieval: the configuration from the portal (or
// the cache when the portal cannot be used), the portal status, the
// settings it carries, the gateways to discover and the agent's reply.
#include "config/CKovPortalCfg.h"
#include "portal/kov_portal_run.h"

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "CAgentRegConf.h"
#include "gateway/CKovGatewayList.h"
#include "hip/CKovHipCollect.h"
#include "service/CKovMSService.h"
#include "kov_host_text.h"
#include "kov_log.h"
#include "portal/kov_portal_stage.h"
#include "portal/kov_portal_state.h"
#include "kov_server_msg.h"
#include "kov_util.h"
#include "kovplatform/clock.h"

namespace {

// The settings the portal's configuration writes into "Settings".
constexpr const char* kPortalSettings[] = {
    "enforce-tavro",
    "captive-portal-exception-timeout",
    "traffic-blocking-notification-delay",
    "traffic-blocking-notification-msg",
    "captive-portal-detection-msg",
    "allow-traffic-blocking-notification-dismissal",
    "display-traffic-blocking-notification-msg",
    "display-captive-portal-detection-msg",
    "captive-portal-notification-delay",
    "enforcer-exception-list",
    "captive-portal-login-url",
    "enforcer-exception-list-domain",
    "enforcer-exception-application",
    "split-tunnel-option",
    "use-sso-pin",
};

// Destroys the HTTP session when the login leaves.
struct SessionGuard {
    CKovMSService* service;
    void* session;
    ~SessionGuard() {
        if (session)
            service->DestroyHTTPSession(session);
    }
};

}  // namespace

KovPortalRun::KovPortalRun(IKovPortalHost& host)
    : serviceHost_(host), svc_(host.Service()), state_(host.PortalState()), stage_(state_.m_portalStage) {}

KovPortalRun::~KovPortalRun() {
    // The password and cookie texts wipe themselves.
    kov_wipe_bytes(loginUser_, sizeof loginUser_);
}

void KovPortalRun::ResetLoginFlags() {
    KOV_DEBUG("SSO enable status is %d, user name is %s, domain name is %s. \n", svc_.m_bUseSso.load() ? 1 : 0,
              svc_.m_userName, svc_.m_domainNameRaw);
    KOV_DEBUG("reset user authentication status to true.\n");
    svc_.m_bUserAuthentication = true;
    stage_.passwordEmpty = false;
    svc_.m_portalAuth.passwordEmpty = false;
    svc_.m_portalAuth.passwordExpired = false;
    svc_.m_bPortalPasswordExpired = false;
    svc_.m_bPortalPasswordEmpty = false;
    stage_.invalidCookie = false;
    stage_.certErrorBits = 0;
    stage_.certErrorFlag = 0;
    stage_.clientCertRequired = 0;
    stage_.clientCertRequiredMessage = false;
    stage_.transportFailure = 0;
    stage_.answerMalformed = false;
    stage_.configMalformed = false;
    svc_.m_bClientCertRequired = false;
    svc_.ResetPortalCertificateRefused();
}

bool KovPortalRun::ObtainConfig(const char* portal, int* challenge, int checkUpdate) {
    if (stage_.forceUseCached) {
        stage_.proxyAuthOk = 1;
        KOV_DEBUG("Will use cached portal config\n");
        return svc_.RestoreCachedPortalConfig();
    }
    SessionGuard guard{&svc_, svc_.CreateHTTPSession()};
    if (!guard.session)
        return false;
    CString host;
    uint16_t port = 443;
    {
        std::lock_guard lock(serviceHost_.AddressLock());
        host = state_.m_strPortalHost;
        port = state_.m_nPortalPort > 0 && state_.m_nPortalPort <= 65535 ? static_cast<uint16_t>(state_.m_nPortalPort) : 443;
    }
    // The host name stays the portal's name: the certificate is
    // checked against it, whatever address the name resolves to.
    svc_.ProbePortalForIssuers(host.c_str(), port);
    svc_.ScepClean();
    unsigned char addressChanged = 0;
    bool obtained = false;
    bool loadedFromCache = false;
    if (stage_.samlLoadCache != 0) {
        loadedFromCache = svc_.RestoreCachedPortalConfig();
        obtained = loadedFromCache;
        if (!loadedFromCache) {
            if (stage_.samlLoadCache == 1) {
                KOV_DEBUG("Saml load cache failed. Value 1.\n");
            } else if (stage_.samlLoadCache == 2) {
                KOV_DEBUG("Saml load cache failed. Value 2.\n");
                stage_.samlAuthError = true;
            } else {
                KOV_DEBUG("Saml load cache failed. Value %d unknown.\n", stage_.samlLoadCache);
            }
        }
    }
    if (!loadedFromCache && (stage_.samlLoadCache == 0 || stage_.samlLoadCache == 1) &&
        Prelogin(guard.session, portal, &addressChanged))
        obtained = Login(guard.session, challenge, checkUpdate);
    return obtained;
}

bool KovPortalRun::CheckObtainedConfig(const char* portal, bool& obtained, int checkUpdate) {
    stage_.lastConfigTime = static_cast<int64_t>(time(nullptr));
    stage_.lastConnectedPortal = portal;
    stage_.clientUpgrade = svc_.GetConfigAttrValue("client-upgrade", "");
    CString version = svc_.GetConfigAttrValue("version", "");
    if (checkUpdate) {
        stage_.portalClientVersion = version;
        if (!version.IsEmpty() && version != svc_.m_clientVersion && svc_.m_nPortalStatus.load() == 5) {
            KOV_DEBUG("Tavro agent software needs upgrade.\n");
            stage_.needsUpgrade = true;
        }
        KOV_DEBUG("returns true.\n");
        return false;
    }
    if (svc_.m_nPortalConfigVersion > KOV_PORTAL_CLIENT_VERSION) {
        KOV_ERROR("Expected portal config version %d. Portal config version is %d. This version of portal config "
                  "is not supported.\n",
                  KOV_PORTAL_CLIENT_VERSION, svc_.m_nPortalConfigVersion);
        svc_.m_nPortalStatus = 5;
        obtained = false;
    } else {
        KOV_DEBUG("this version of portal config is supported.\n");
        stage_.portalClientVersion = version;
    }
    return true;
}

bool KovPortalRun::FallBack(const char* portal, bool obtained, int* challenge, int checkUpdate, int allowCached) {
    bool result = obtained;
    const bool clientCertCase = stage_.clientCertRequired != 0;
    if (obtained) {
        if (!checkUpdate && svc_.m_nPortalStatus.load() != 2 && !refresh_)
            svc_.m_nPortalStatus = 1;
    } else if (checkUpdate) {
        KOV_DEBUG("Failed to retrieved portal config for check update.\n");
        svc_.ScepRestore();
    } else if (svc_.m_nPortalStatus.load() == 9) {
        KOV_DEBUG("Kerberos, stop on PORTAL_KERBEROS_AUTH_FAILED\n");
    } else if (svc_.m_nPortalStatus.load() == 5) {
        // a configuration version this client does not know
    } else if (!stage_.proxyAuthOk) {
        if (!refresh_)
            svc_.m_nPortalStatus = 4;
    } else if (clientCertCase && svc_.m_bOnDemand.load()) {
        if (!refresh_)
            svc_.m_nPortalStatus = 6;
    } else if (challenge && *challenge) {
        KOV_DEBUG("challenge\n");
    } else if (svc_.m_bUserAuthentication.load() || clientCertCase) {
        if (clientCertCase)
            KOV_DEBUG("Non-OnDemand mode valid client cert is required.\n");
        if (state_.m_bNoPortalConfig && !stage_.userGroupNotLoaded && !clientCertCase) {
            if (!refresh_)
                svc_.m_nPortalStatus = 8;
            svc_.SetLastError("You are not authorized to connect to Tavro Portal.", 0, nullptr, nullptr);
        } else if (stage_.certErrorFlag) {
            KOV_DEBUG("Skip reading cached portal config.\n");
        } else if (!allowCached || stage_.needsUpgrade) {
            KOV_DEBUG("Skip reading cached portal config.\n");
            svc_.ScepRestore();
        } else {
            KOV_DEBUG("Failed to get portal config from portal %s.\n", portal);
            result = svc_.RestoreCachedPortalConfig();
            if (result && !refresh_)
                svc_.m_nPortalStatus = 2;
        }
        if (clientCertCase && !svc_.m_bOnDemand.load() && !result) {
            KOV_DEBUG("Set portal status to valid client cert needed.\n");
            if (!refresh_)
                svc_.m_nPortalStatus = 6;
        }
    }
    return result;
}

void KovPortalRun::ReportUnreachable(int* challenge, uint64_t start) {
    if (svc_.m_nPortalStatus.load() != 0 || !svc_.m_bUserAuthentication.load() || (challenge && *challenge) ||
        stage_.certErrorFlag)
        return;
    svc_.LogEventError("No Network Connectivity. Please verify your network connection and try again.\n");
    CString detail;
    {
        std::lock_guard lock(serviceHost_.AddressLock());
        detail = state_.m_strErrorDetail;
    }
    if (detail.IsEmpty())
        detail = kovplatform::monotonic_ms() - start >= static_cast<uint64_t>(state_.m_nPortalTimeout) * 1000
                     ? "TCP connection timed-out"
                     : "Server is not reachable";
    // The real cause when it is known, else the generic text.
    const std::string cause = svc_.PortalFailureCause();
    svc_.SetLastError(cause.empty() ? "The network connection is unreachable or the portal is unresponsive. Check "
                                      "the network connection and reconnect."
                                    : cause.c_str(),
                      0, nullptr, detail.c_str());
}

bool KovPortalRun::GetConfig(const char* portal, int* challenge, int checkUpdate, int allowCached) {
    KOV_DEBUG("entering.\n");
    const uint64_t start = kovplatform::monotonic_ms();
    if (!portal || !portal[0]) {
        KOV_ERROR("pszPortal is %s. Returns false.\n", portal ? portal : "(null)");
        return false;
    }
    refresh_ = svc_.m_bRefreshInProgress.load();
    if (!checkUpdate && !refresh_)
        svc_.m_nPortalStatus = 0;

    state_.m_bPortalIsIpv6 = kov_is_ipv6_address(portal) || portal[0] == '[';
    svc_.SetPortalAddress(portal);
    if (!svc_.ResolvePortal() && stage_.fromPrelogonThread) {
        KOV_ERROR("Fail to resolve portal address in preLogon...\n");
        return false;
    }
    ResetLoginFlags();
    bool obtained = ObtainConfig(portal, challenge, checkUpdate);
    if (stage_.samlAuthError)
        return false;

    if (obtained) {
        if (!CheckObtainedConfig(portal, obtained, checkUpdate))
            return true;
    } else if (stage_.loginIssue && !state_.m_bNoPortalConfig && (svc_.IsPortalSamlAuth() || svc_.IsPortalCasAuth())) {
        KOV_DEBUG("Return false for saml/cas auth\n");
        return false;
    }

    // The portal's certificate was refused: the user decides first. The
    // cache stands in only when the user may not be asked.
    if (stage_.certErrorFlag && !obtained && svc_.m_nPortalStatus.load() == 5)
        return false;

    const bool result = FallBack(portal, obtained, challenge, checkUpdate, allowCached);
    KOV_DEBUG("portal status is %d.\n", svc_.m_nPortalStatus.load());
    ReportUnreachable(challenge, start);
    KOV_DEBUG("returns %d.\n", result ? 1 : 0);
    return result;
}

int KovPortalRun::Retrieve(int socket, int allowCached, int checkUpdate, int normalConnect) {
    socket_ = socket;
    allowCached_ = allowCached;
    checkUpdate_ = checkUpdate != 0;
    normalConnect_ = normalConnect;
    refresh_ = svc_.m_bRefreshInProgress.load();
    if (!normalConnect)
        savedState_ = svc_.GetState();
    if (!checkUpdate && !refresh_) {
        svc_.SetState("Retrieving configuration...");
        // A new login asks for the federal mandate's acceptance again.
        if (!(stage_.fromPrelogonThread && svc_.IsInPrelogon())) {
            if (svc_.m_hFedMandateEvent)
                svc_.m_hFedMandateEvent->reset();
            if (svc_.m_hFedMandateCancelEvent)
                svc_.m_hFedMandateCancelEvent->reset();
        }
    }

    portal_ = svc_.GetPortal();
    if (!svc_.IsValidPortalAddress(portal_.c_str())) {
        KOV_ERROR("Portal address is invalid. %s\n", portal_.c_str());
        svc_.SetLastError("Invalid portal address. Try connecting with a new portal address.", 0, nullptr, nullptr);
        if (!checkUpdate && !refresh_) {
            svc_.m_nPortalStatus = 0;
            svc_.SetState(svc_.IsVPNConnected() ? "Connected" : "Disconnected");
        }
        svc_.m_bPortalChallengePending = 0;
        return svc_.SendResponseToClient(socket, KOV_SERVER_PORTAL);
    }

    std::unique_lock<CKovRequestLock> lock(serviceHost_.RequestLock());
    svc_.m_strHostId = svc_.RetrieveHostId();
    CKovHipCollect* collector = serviceHost_.HipCollector();
    if (!checkUpdate && !refresh_ && collector) {
        // A new login starts with no report: the next check builds it.
        collector->m_bReportChanged = true;
        collector->ClearHipReport();
    }
    stage_.loginIssue = false;
    challenge_ = 0;
    svc_.m_bPortalChallengePending = 0;
    if (CAgentRegConf* settings = serviceHost_.AgentSettings())
        settings->LoadFromRegistry();

    const bool refresh = refresh_;
    const bool obtained = GetConfig(portal_.c_str(), &challenge_, checkUpdate, allowCached);
    refresh_ = refresh;
    svc_.m_bPortalInvalid = false;
    if (obtained || stage_.needsUpgrade)
        return RetrievalSucceeded(lock);
    // Status 0 reads "Invalid portal" while the user was not refused.
    svc_.m_bPortalInvalid = svc_.m_bUserAuthentication.load();
    lock.unlock();
    return RetrievalFailed();
}

int KovPortalRun::RetrievalSucceeded(std::unique_lock<CKovRequestLock>& lock) {
    AgentRegConfEntry rows[std::size(kPortalSettings)] = {};
    for (size_t i = 0; i < std::size(kPortalSettings); ++i)
        kov_strlcpy(rows[i].name, kPortalSettings[i], sizeof rows[i].name);
    svc_.UpdateConfigAttrValue(rows);
    KOV_DEBUG("Reload Agent Reg Config.\n");
    if (CAgentRegConf* settings = serviceHost_.AgentSettings())
        settings->LoadFromRegistry();
    svc_.ControlQvEnforcer();

    if (checkUpdate_) {
        svc_.LogEventInfo("Successfully checked the agent version %s hosted on the Portal %s. Current  version is %s.\n",
                          stage_.portalClientVersion.c_str(), portal_.c_str(), svc_.m_clientVersion);
        lock.unlock();
        return svc_.SendResponseToClient(socket_, KOV_SERVER_CHECKUPDATE);
    }

    svc_.SaveLastPortalCredential();
    if (normalConnect_)
        svc_.ResetTempSavedGatewayCredential();
    const bool useSso = svc_.GetConfigAttrValueBool("use-sso", false) && !svc_.m_settings.ssoForceDisabled;
    if (svc_.m_settings.ssoForceDisabled)
        KOV_DEBUG("SSO is force disabled locally\n");
    (void)useSso;
    if (svc_.ExportTrustedCA())
        KOV_DEBUG("Exported trusted CA.\n");
    else
        KOV_ERROR("Failed to export trusted CA.\n");
    // The client certificates of the configuration: "cc.pfx" for the
    // gateways, "lmx_cc.pfx" for the log service.
    if (svc_.ExportClientCert(false))
        KOV_DEBUG("Exported client cert.\n");
    else
        KOV_ERROR("Failed to export client cert.\n");
    if (std::shared_ptr<CKovPortalCfg> cfg = svc_.GetPortalConfig(); cfg && cfg->m_bLmxCertAvailable) {
        if (svc_.ExportClientCert(true))
            KOV_DEBUG("Exported LMX client cert.\n");
        else
            KOV_ERROR("Failed to export LMX client cert.\n");
    }
    svc_.m_bExit = false;
    svc_.GetPolicyForClient();
    if (refresh_)
        svc_.LogEventInfo("The latest Portal configuration was fetched from address %s with connect method of %s.\n",
                          portal_.c_str(), svc_.GetConnectMethod());
    else
        svc_.LogEventInfo("Portal login completed with address %s and conect method of %s.\n", portal_.c_str(),
                          svc_.GetConnectMethod());

    if (stage_.needsUpgrade) {
        svc_.SetState("Tavro client needs upgrade");
    } else {
        const bool changed =
            std::memcmp(stage_.prevCfgDigest, stage_.cfgDigest, sizeof stage_.cfgDigest) != 0;
        stage_.configChanged = changed;
        if (svc_.GetPreviousSwitchOffMsg() || svc_.IsInRDPGracePeriod(true) || svc_.IsInPreserveTunnel()) {
            RenameAfterUserSwitch(changed);
        } else if (!normalConnect_) {
            KOV_DEBUG("Previous message is not switch-off\n");
            if (changed && svc_.NeedToDoDiscoveryWithNewConfig()) {
                svc_.SetPreUsername(svc_.m_userName);
                KOV_DEBUG("Gateway list changed, set NetworkDiscoverEvent. m_preUsername %s\n", svc_.m_preUsername);
                svc_.SetNetworkDiscoverEvent();
            } else {
                KOV_DEBUG("Gateway list not changed, no need to do network discovery\n");
            }
            if (!refresh_)
                svc_.SetState(savedState_.c_str());
        } else {
            KOV_DEBUG("Force discovery, set NetworkDiscoverEvent\n");
            svc_.SetNetworkDiscoverEvent();
        }
        std::memcpy(stage_.prevCfgDigest, stage_.cfgDigest, sizeof stage_.cfgDigest);
    }
    lock.unlock();
    KOV_DEBUG("SendResponseToClient KOV_SERVER_HIP\n");
    int replied = svc_.SendResponseToClient(socket_, KOV_SERVER_HIP);
    svc_.ScepRenewIfDue();
    return replied;
}

int KovPortalRun::RetrievalFailed() {
    // The first matching case answers the agent.
    if (stage_.samlAuthError) {
        if (!checkUpdate_ && !refresh_) {
            svc_.m_nPortalStatus = 0;
            svc_.SetState("Disconnected");
        }
        KOV_DEBUG("Send portal because there is saml auth error %s.\n", stage_.samlErrorText.c_str());
        return svc_.SendResponseToClient(socket_, KOV_SERVER_PORTAL);
    }
    if (stage_.certErrorFlag) {
        KOV_DEBUG("Need to send portal certificate verification message to KovQvA.\n");
        if (!checkUpdate_ && !refresh_ && !svc_.IsVPNConnected())
            svc_.SetState("Disconnected");
        if (refresh_)
            return 0;
        if (!stage_.verifyCertificate) {
            // The certificate the user accepted did not pass (or another one
            // came): it is not offered again in this connect.
            KOV_ERROR("The portal's certificate is refused.\n");
            svc_.SetLastError("The portal's certificate is not valid. Check the portal address and reconnect.", 0,
                              nullptr, nullptr);
            return svc_.SendResponseToClient(socket_, KOV_SERVER_PORTAL);
        }
        svc_.m_nServerCertError = static_cast<int>(stage_.certErrorBits);
        return svc_.SendResponseToClient(socket_, KOV_SERVER_PORTAL_CERTIFICATE_VERIFICATION);
    }
    if (!refresh_ && !stage_.fromPrelogonThread && !stage_.loginIssue &&
        (svc_.IsPortalSamlAuth() || svc_.IsPortalCasAuth())) {
        if (svc_.m_bUserAuthentication.load() || (svc_.m_saml.authStatus != 1 && svc_.m_nCasAuthStatus != 1))
            return svc_.SendResponseToClient(socket_, KOV_SERVER_SAML_PRE_LOGIN);
        KOV_DEBUG("Portal auth failed but SAML/CAS auth is successful\n");
        return svc_.SendResponseToClient(socket_, KOV_SERVER_PORTAL);
    }
    if (refresh_) {
        svc_.LogEventError("Unable to fetch the latest Portal configuration from address %s.\n", portal_.c_str());
        svc_.SendResponseToClient(socket_, KOV_SERVER_STATUS);
        return -2;
    }
    if (stage_.clientCertRequired) {
        KOV_DEBUG("Portal required client certificate is not found.\n");
        if (!svc_.IsVPNConnected())
            svc_.SetState("Disconnected");
        svc_.SetLastError("A valid client certificate is required for authentication. If the issue persists, contact "
                          "your administrator.",
                          0, nullptr, nullptr);
        return svc_.SendResponseToClient(socket_, KOV_SERVER_STATUS);
    }
    if (checkUpdate_) {
        KOV_DEBUG("Failed to get portal config for check update.\n");
        return svc_.SendResponseToClient(socket_, KOV_SERVER_PORTAL);
    }
    if (!challenge_) {
        if (!normalConnect_)
            svc_.SetState(savedState_.c_str());
        else if (!svc_.IsVPNConnected())
            svc_.SetState("Disconnected");
    }
    if (svc_.IsInPrelogon()) {
        KOV_DEBUG("In prelogon, failed to get portal configuration.\n");
        return -1;
    }
    if (challenge_)
        return svc_.SendResponseToClient(socket_, KOV_SERVER_CHALLENGE);
    if (svc_.m_bUserAuthentication.load() || stage_.loginIssue)
        return svc_.SendResponseToClient(socket_, KOV_SERVER_PORTAL);
    return svc_.SendResponseToClient(socket_, KOV_SERVER_USER_CREDENTIAL);
}

void KovPortalRun::RenameAfterUserSwitch(bool digestChanged) {
    if (svc_.GetPreviousSwitchOffMsg())
        KOV_DEBUG("win-user switched from %s to %s.\n", svc_.GetPreUsername(), svc_.GetUserName());
    const bool grace = svc_.IsInRDPGracePeriod(true);
    bool preserve = svc_.IsInPreserveTunnel();
    if ((grace || preserve) && digestChanged && svc_.NeedToDoDiscoveryWithNewConfig()) {
        if (preserve)
            svc_.QuitPreserveTunnelMonitoring();
        svc_.SetNetworkDiscoverEvent();
        preserve = false;
    }
    if (grace || preserve) {
        KOV_DEBUG("Still in grace period. Update name to gateway\n");
        if (refresh_) {
            svc_.UpdateStateAfterDiscovery();
            KOV_DEBUG("Skip tunnel rename for auto refresh config\n");
            return;
        }
        if (CKovGatewayList* gateways = serviceHost_.GatewayList())
            gateways->UpdateUsernameToGateway();
        svc_.UpdateStateAfterDiscovery();
        svc_.PostTunnelRenameHandling(socket_, grace, preserve);
        return;
    }
    KOV_DEBUG("Tunnel rename is not needed for switching user\n");
    if (refresh_) {
        KOV_DEBUG("Skip disconnect tunnel for refresh config\n");
        return;
    }
    KOV_DEBUG("Disconnect tunnel\n");
    if (CKovGatewayList* gateways = serviceHost_.GatewayList())
        gateways->Disconnect(1, "");
    svc_.SetNetworkDiscoverEvent();
}
