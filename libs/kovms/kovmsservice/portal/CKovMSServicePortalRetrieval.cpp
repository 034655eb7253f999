// One whole portal login for the agent: the configuration from the portal
// (or the cache when the portal cannot be used), the portal status, the
// settings it carries, the gateways to discover and the agent's reply.
#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "CAgentRegConf.h"
#include "CKovGatewayList.h"
#include "CKovHipCollect.h"
#include "CKovMSService.h"
#include "CKovPortalCfg.h"
#include "kov_connect_causes.h"
#include "kov_host_text.h"
#include "kov_log.h"
#include "kov_server_msg.h"
#include "kov_util.h"
#include "kovplatform/clock.h"
#include "kovplatform/http_client.h"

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

void CKovMSService::NoteHttpFailure(const char* path, uint32_t code) {
    if (path && (std::strcmp(path, "/tavro/prelogin.esp") == 0 || std::strcmp(path, "/tavro/getconfig.esp") == 0))
        m_portalStage.transportFailure = code;
}

std::string CKovMSService::PortalFailureCause() {
    CString host;
    int port = 443;
    CString detail;
    {
        std::lock_guard lock(m_csDiscoveryTexts);
        host = m_strPortalHost;
        port = m_nPortalPort;
        detail = m_strErrorDetail;
    }
    const std::string name = host.IsEmpty() ? std::string(GetPortal().c_str()) : std::string(host.c_str());
    if (IsPortalSamlAuth())
        return kov_cause_portal_saml(name);
    const KovPortalStage& stage = m_portalStage;
    if (stage.transportFailure) {
        std::string cause = kov_cause_portal_transport(stage.transportFailure, name, port);
        if (!cause.empty())
            return cause;
    }
    if (stage.answerMalformed)
        return kov_cause_portal_answer_malformed(name);
    if (detail == "DNS resolve failed")
        return kov_cause_portal_transport(kovplatform::kHttpErrorNameNotResolved, name, port);
    return std::string();
}

void CKovMSService::SaveLastPortalCredential() {
    m_portalStage.lastLoginUser = std::string(m_userName, strnlen(m_userName, 3839)).c_str();
    m_portalStage.lastLoginPasswordSlot = m_passwordSlot;
}

bool CKovMSService::GetConfigFromPortal(const char* portal, CKovMSService* self, int* challenge, int checkUpdate,
                                        int allowCached) {
    KOV_DEBUG("entering.\n");
    const uint64_t start = kovplatform::monotonic_ms();
    if (!self) {
        KOV_ERROR("pThis is NULL. Portal is %s. Returns false.\n", portal ? portal : "(null)");
        return false;
    }
    if (!portal || !portal[0]) {
        KOV_ERROR("pszPortal is %s. Returns false.\n", portal ? portal : "(null)");
        return false;
    }
    CKovMSService& s = *self;
    KovPortalStage& stage = s.m_portalStage;
    const bool refresh = s.m_bRefreshInProgress.load();
    if (!checkUpdate && !refresh)
        s.m_nPortalStatus = 0;

    s.m_bPortalIsIpv6 = kov_is_ipv6_address(portal) || portal[0] == '[';
    s.SetPortalAddress(portal);
    if (!s.ResolvePortal() && stage.fromPrelogonThread) {
        KOV_ERROR("Fail to resolve portal address in preLogon...\n");
        return false;
    }
    KOV_DEBUG("SSO enable status is %d, user name is %s, domain name is %s. \n", s.m_bUseSso.load() ? 1 : 0,
              s.m_userName, s.m_domainNameRaw);
    KOV_DEBUG("reset user authentication status to true.\n");
    s.m_bUserAuthentication = true;
    stage.passwordEmpty = false;
    s.m_portalAuth.passwordEmpty = false;
    s.m_portalAuth.passwordExpired = false;
    s.m_bPortalPasswordExpired = false;
    s.m_bPortalPasswordEmpty = false;
    s.m_bPortalInvalidCookie = false;
    stage.certErrorBits = 0;
    stage.certErrorFlag = 0;
    stage.clientCertRequired = 0;
    stage.clientCertRequiredMessage = false;
    stage.transportFailure = 0;
    stage.answerMalformed = false;
    s.m_bClientCertRequired = false;
    s.ResetPortalCertificateRefused();

    bool obtained = false;
    if (stage.forceUseCached) {
        stage.proxyAuthOk = 1;
        KOV_DEBUG("Will use cached portal config\n");
        obtained = s.RestoreCachedPortalConfig();
    } else {
        SessionGuard guard{&s, s.CreateHTTPSession()};
        if (guard.session) {
            CString host;
            uint16_t port = 443;
            {
                std::lock_guard lock(s.m_csDiscoveryTexts);
                host = s.m_strPortalHost;
                port = s.m_nPortalPort > 0 && s.m_nPortalPort <= 65535 ? static_cast<uint16_t>(s.m_nPortalPort) : 443;
            }
            // The host name stays the portal's name: the certificate is
            // checked against it, whatever address the name resolves to.
            s.ProbePortalForIssuers(host.c_str(), port);
            unsigned char addressChanged = 0;
            bool loadedFromCache = false;
            if (stage.samlLoadCache != 0) {
                loadedFromCache = s.RestoreCachedPortalConfig();
                obtained = loadedFromCache;
                if (!loadedFromCache) {
                    if (stage.samlLoadCache == 1) {
                        KOV_DEBUG("Saml load cache failed. Value 1.\n");
                    } else if (stage.samlLoadCache == 2) {
                        KOV_DEBUG("Saml load cache failed. Value 2.\n");
                        stage.samlAuthError = true;
                    } else {
                        KOV_DEBUG("Saml load cache failed. Value %d unknown.\n", stage.samlLoadCache);
                    }
                }
            }
            if (!loadedFromCache && (stage.samlLoadCache == 0 || stage.samlLoadCache == 1) &&
                s.PreloginPortal(guard.session, portal, &addressChanged))
                obtained = s.LoginToPortal(guard.session, challenge, checkUpdate);
        }
    }
    if (stage.samlAuthError)
        return false;

    if (obtained) {
        stage.lastConfigTime = static_cast<int64_t>(time(nullptr));
        stage.lastConnectedPortal = portal;
        stage.clientUpgrade = s.GetConfigAttrValue("client-upgrade", "");
        CString version = s.GetConfigAttrValue("version", "");
        if (checkUpdate) {
            s.m_strPortalClientVersion = version;
            if (!version.IsEmpty() && version != s.m_clientVersion && s.m_nPortalStatus.load() == 5) {
                KOV_DEBUG("Tavro agent software needs upgrade.\n");
                stage.needsUpgrade = true;
            }
            KOV_DEBUG("returns true.\n");
            return true;
        }
        if (s.m_nPortalConfigVersion > KOV_PORTAL_CLIENT_VERSION) {
            KOV_ERROR("Expected portal config version %d. Portal config version is %d. This version of portal config "
                      "is not supported.\n",
                      KOV_PORTAL_CLIENT_VERSION, s.m_nPortalConfigVersion);
            s.m_nPortalStatus = 5;
            obtained = false;
        } else {
            KOV_DEBUG("this version of portal config is supported.\n");
            s.m_strPortalClientVersion = version;
        }
    } else if (stage.loginIssue && !s.m_bNoPortalConfig && (s.IsPortalSamlAuth() || s.IsPortalCasAuth())) {
        KOV_DEBUG("Return false for saml/cas auth\n");
        return false;
    }

    if (stage.certErrorFlag && !obtained) {
        // The portal's certificate was refused: the user decides first. The
        // cache stands in only when the user may not be asked.
        if (s.m_nPortalStatus.load() == 5)
            return false;
    }

    bool result = obtained;
    const bool clientCertCase = stage.clientCertRequired != 0;
    if (obtained) {
        if (!checkUpdate && s.m_nPortalStatus.load() != 2 && !refresh)
            s.m_nPortalStatus = 1;
    } else if (checkUpdate) {
        KOV_DEBUG("Failed to retrieved portal config for check update.\n");
    } else if (s.m_nPortalStatus.load() == 9) {
        KOV_DEBUG("Kerberos, stop on PORTAL_KERBEROS_AUTH_FAILED\n");
    } else if (s.m_nPortalStatus.load() == 5) {
        // a configuration version this client does not know
    } else if (!stage.proxyAuthOk) {
        if (!refresh)
            s.m_nPortalStatus = 4;
    } else if (clientCertCase && s.m_bOnDemand.load()) {
        if (!refresh)
            s.m_nPortalStatus = 6;
    } else if (challenge && *challenge) {
        KOV_DEBUG("challenge\n");
    } else if (s.m_bUserAuthentication.load() || clientCertCase) {
        if (clientCertCase)
            KOV_DEBUG("Non-OnDemand mode valid client cert is required.\n");
        if (s.m_bNoPortalConfig && !s.m_bUserGroupNotLoaded && !clientCertCase) {
            if (!refresh)
                s.m_nPortalStatus = 8;
            s.SetLastError("You are not authorized to connect to Tavro Portal.", 0, nullptr, nullptr);
        } else if (stage.certErrorFlag) {
            KOV_DEBUG("Skip reading cached portal config.\n");
        } else if (!allowCached || stage.needsUpgrade) {
            KOV_DEBUG("Skip reading cached portal config.\n");
        } else {
            KOV_DEBUG("Failed to get portal config from portal %s.\n", portal);
            result = s.RestoreCachedPortalConfig();
            if (result && !refresh)
                s.m_nPortalStatus = 2;
        }
        if (clientCertCase && !s.m_bOnDemand.load() && !result) {
            KOV_DEBUG("Set portal status to valid client cert needed.\n");
            if (!refresh)
                s.m_nPortalStatus = 6;
        }
    }

    KOV_DEBUG("portal status is %d.\n", s.m_nPortalStatus.load());
    if (s.m_nPortalStatus.load() == 0 && s.m_bUserAuthentication.load() && !(challenge && *challenge) &&
        !stage.certErrorFlag) {
        s.LogEventError("No Network Connectivity. Please verify your network connection and try again.\n");
        CString detail;
        {
            std::lock_guard lock(s.m_csDiscoveryTexts);
            detail = s.m_strErrorDetail;
        }
        if (detail.IsEmpty())
            detail = kovplatform::monotonic_ms() - start >= static_cast<uint64_t>(s.m_nPortalTimeout) * 1000
                         ? "TCP connection timed-out"
                         : "Server is not reachable";
        // The real cause when it is known, else the generic text.
        const std::string cause = s.PortalFailureCause();
        s.SetLastError(cause.empty() ? "The network connection is unreachable or the portal is unresponsive. Check "
                                       "the network connection and reconnect."
                                     : cause.c_str(),
                       0, nullptr, detail.c_str());
    }
    KOV_DEBUG("returns %d.\n", result ? 1 : 0);
    return result;
}

int CKovMSService::ProcessPortalLogin(int socket, int allowCached, int checkUpdate, int normalConnect) {
    KovPortalStage& stage = m_portalStage;
    const bool refresh = m_bRefreshInProgress.load();
    CString savedState;
    if (!normalConnect)
        savedState = GetState();
    if (!checkUpdate && !refresh)
        SetState("Retrieving configuration...");

    CString portal = GetPortal();
    if (!IsValidPortalAddress(portal.c_str())) {
        KOV_ERROR("Portal address is invalid. %s\n", portal.c_str());
        SetLastError("Invalid portal address. Try connecting with a new portal address.", 0, nullptr, nullptr);
        if (!checkUpdate && !refresh) {
            m_nPortalStatus = 0;
            SetState(IsVPNConnected() ? "Connected" : "Disconnected");
        }
        m_bPortalChallengePending = 0;
        return SendResponseToClient(socket, KOV_SERVER_PORTAL);
    }

    std::unique_lock<CKovRequestLock> lock(m_csRequest);
    m_strHostId = RetrieveHostId();
    stage.loginIssue = false;
    int challenge = 0;
    m_bPortalChallengePending = 0;
    if (m_agentRegConf)
        m_agentRegConf->LoadFromRegistry();

    const bool obtained = GetConfigFromPortal(portal.c_str(), this, &challenge, checkUpdate, allowCached);
    m_bPortalInvalid = false;
    if (obtained || stage.needsUpgrade) {
        AgentRegConfEntry rows[std::size(kPortalSettings)] = {};
        for (size_t i = 0; i < std::size(kPortalSettings); ++i)
            kov_strlcpy(rows[i].name, kPortalSettings[i], sizeof rows[i].name);
        UpdateConfigAttrValue(rows);
        KOV_DEBUG("Reload Agent Reg Config.\n");
        if (m_agentRegConf)
            m_agentRegConf->LoadFromRegistry();
        ControlQvEnforcer();

        if (checkUpdate) {
            LogEventInfo("Successfully checked the agent version %s hosted on the Portal %s. Current  version is %s.\n",
                         m_strPortalClientVersion.c_str(), portal.c_str(), m_clientVersion);
            lock.unlock();
            return SendResponseToClient(socket, KOV_SERVER_CHECKUPDATE);
        }

        SaveLastPortalCredential();
        if (normalConnect)
            ResetTempSavedGatewayCredential();
        const bool useSso = GetConfigAttrValueBool("use-sso", false) && !m_settings.ssoForceDisabled;
        if (m_settings.ssoForceDisabled)
            KOV_DEBUG("SSO is force disabled locally\n");
        (void)useSso;
        if (ExportTrustedCA())
            KOV_DEBUG("Exported trusted CA.\n");
        else
            KOV_ERROR("Failed to export trusted CA.\n");
        m_bExit = false;
        GetPolicyForClient();
        if (refresh)
            LogEventInfo("The latest Portal configuration was fetched from address %s with connect method of %s.\n",
                         portal.c_str(), GetConnectMethod());
        else
            LogEventInfo("Portal login completed with address %s and conect method of %s.\n", portal.c_str(),
                         GetConnectMethod());

        if (stage.needsUpgrade) {
            SetState("Tavro client needs upgrade");
        } else {
            const bool changed = std::memcmp(m_prevPortalCfgDigest, m_portalCfgDigest, sizeof m_portalCfgDigest) != 0;
            m_bPortalConfigChanged = changed;
            if (!normalConnect) {
                if (changed && NeedToDoDiscoveryWithNewConfig()) {
                    SetPreUsername(m_userName);
                    KOV_DEBUG("Gateway list changed, set NetworkDiscoverEvent. m_preUsername %s\n", m_preUsername);
                    SetNetworkDiscoverEvent();
                } else {
                    KOV_DEBUG("Gateway list not changed, no need to do network discovery\n");
                }
                if (!refresh)
                    SetState(savedState.c_str());
            } else {
                KOV_DEBUG("Force discovery, set NetworkDiscoverEvent\n");
                SetNetworkDiscoverEvent();
            }
            std::memcpy(m_prevPortalCfgDigest, m_portalCfgDigest, sizeof m_portalCfgDigest);
        }
        lock.unlock();
        KOV_DEBUG("SendResponseToClient KOV_SERVER_HIP\n");
        return SendResponseToClient(socket, KOV_SERVER_HIP);
    }
    // Status 0 reads "Invalid portal" while the user was not refused.
    m_bPortalInvalid = m_bUserAuthentication.load();
    lock.unlock();

    // Failure: the first matching case answers the agent.
    if (stage.samlAuthError) {
        if (!checkUpdate && !refresh) {
            m_nPortalStatus = 0;
            SetState("Disconnected");
        }
        KOV_DEBUG("Send portal because there is saml auth error %s.\n", stage.samlErrorText.c_str());
        return SendResponseToClient(socket, KOV_SERVER_PORTAL);
    }
    if (stage.certErrorFlag) {
        KOV_DEBUG("Need to send portal certificate verification message to KovQvA.\n");
        if (!checkUpdate && !refresh && !IsVPNConnected())
            SetState("Disconnected");
        if (refresh)
            return 0;
        if (!stage.verifyCertificate) {
            // The certificate the user accepted did not pass (or another one
            // came): it is not offered again in this connect.
            KOV_ERROR("The portal's certificate is refused.\n");
            SetLastError("The portal's certificate is not valid. Check the portal address and reconnect.", 0, nullptr,
                         nullptr);
            return SendResponseToClient(socket, KOV_SERVER_PORTAL);
        }
        m_nServerCertError = static_cast<int>(stage.certErrorBits);
        return SendResponseToClient(socket, KOV_SERVER_PORTAL_CERTIFICATE_VERIFICATION);
    }
    if (!refresh && !stage.fromPrelogonThread && !stage.loginIssue && (IsPortalSamlAuth() || IsPortalCasAuth())) {
        if (m_bUserAuthentication.load() || (m_saml.authStatus != 1 && m_nCasAuthStatus != 1))
            return SendResponseToClient(socket, KOV_SERVER_SAML_PRE_LOGIN);
        KOV_DEBUG("Portal auth failed but SAML/CAS auth is successful\n");
        return SendResponseToClient(socket, KOV_SERVER_PORTAL);
    }
    if (refresh) {
        LogEventError("Unable to fetch the latest Portal configuration from address %s.\n", portal.c_str());
        SendResponseToClient(socket, KOV_SERVER_STATUS);
        return -2;
    }
    if (stage.clientCertRequired) {
        KOV_DEBUG("Portal required client certificate is not found.\n");
        if (!IsVPNConnected())
            SetState("Disconnected");
        SetLastError("A valid client certificate is required for authentication. If the issue persists, contact "
                     "your administrator.",
                     0, nullptr, nullptr);
        return SendResponseToClient(socket, KOV_SERVER_STATUS);
    }
    if (checkUpdate) {
        KOV_DEBUG("Failed to get portal config for check update.\n");
        return SendResponseToClient(socket, KOV_SERVER_PORTAL);
    }
    if (!challenge) {
        if (!normalConnect)
            SetState(savedState.c_str());
        else if (!IsVPNConnected())
            SetState("Disconnected");
    }
    if (IsInPrelogon()) {
        KOV_DEBUG("In prelogon, failed to get portal configuration.\n");
        return -1;
    }
    if (challenge)
        return SendResponseToClient(socket, KOV_SERVER_CHALLENGE);
    if (m_bUserAuthentication.load() || stage.loginIssue)
        return SendResponseToClient(socket, KOV_SERVER_PORTAL);
    return SendResponseToClient(socket, KOV_SERVER_USER_CREDENTIAL);
}

int CKovMSService::getPortalConfigAndRediscoverIfChanged() {
    const int result = ProcessPortalLogin(0, 1, 0, 0);
    if (result < 0) {
        KOV_ERROR("ProcessPortalLogin failed %d\n", result);
        return 0;
    }
    return m_bPortalConfigChanged ? 1 : 0;
}
