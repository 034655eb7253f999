// The run's configuration retrieval: the configuration from the portal (or
// the cache when the portal cannot be used), the portal status, the
// settings it carries, the gateways to discover and the agent's reply.
#include "config/CKovPortalCfg.h"
#include "portal/kov_portal_run.h"
#include "gateway/kov_traffic_enforcer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "CAgentRegConf.h"
#include "gateway/CKovGatewayList.h"
#include "gateway/kov_discovery_state.h"
#include "gateway/kov_hip_report_schedule.h"
#include "kov_credential_store.h"
#include "kov_host_text.h"
#include "kov_https_session.h"
#include "kov_init_settings.h"
#include "kov_service_mode.h"
#include "kov_log.h"
#include "kov_portal_notices.h"
#include "kov_sign_in_prompts.h"
#include "kov_protected_file.h"
#include "kov_service_signals.h"
#include "kov_device_identity.h"
#include "kov_user_identity.h"
#include "portal/kov_portal_cache.h"
#include "portal/kov_portal_certificate_files.h"
#include "config/kov_configuration.h"
#include "config/kov_portal_config_attributes.h"
#include "portal/kov_portal_failure.h"
#include "portal/kov_portal_stage.h"
#include "portal/kov_portal_config_values.h"
#include "portal/kov_portal_intake_settings.h"
#include "portal/kov_portal_stage.h"
#include "portal/kov_scep_enrolment.h"
#include "portal/kov_scep_files.h"
#include "portal/kov_scep_settings.h"
#include "kov_user_switch_state.h"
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

}  // namespace

// Nothing is contacted here: the body is empty, and the work starts with Retrieve. Values that
// belong to one run, such as socket_, portal_, refresh_ and savedState_, are set there and not
// from the services.
KovPortalRun::KovPortalRun(IKovPortalHost& host, const KovPortalServices& services)
    : serviceHost_(host),
      services_(services),
      agent_(services.agent),
      eventLog_(services.eventLog),
      connectNotes_(services.connectNotes),
      transport_(services.transport),
      certificates_(services.certificates),
      proxyRecord_(services.proxyRecord),
      address_(services.portal.Address()),
      portalSettings_(services.portalSettings),
      portalValues_(services.portalValues),
      stage_(services.stage),
      device_(services.device),
      userIdentity_(services.user),
      credentials_(services.credentials),
      sharedPortal_(services.portal),
      signIn_(services.signIn),
      portalNotices_(services.portalNotices),
      signals_(services.signals),
      discovery_(services.discovery),
      discoveryState_(services.discoveryState),
      hipState_(host.HipState()),
      mode_(services.mode),
      settings_(services.settings),
      configuration_(services.configuration),
      location_(services.location),
      choice_(services.choice),
      enforcer_(services.enforcer),
      captivePortalCheck_(services.captivePortalCheck),
      userSwitch_(services.userSwitch) {}

// loginUser_ is a plain buffer, so it must be wiped by hand, and over its full size rather than up
// to the terminator: a longer name held earlier could otherwise leave its tail in memory.
KovPortalRun::~KovPortalRun() {
    // The password and cookie texts wipe themselves.
    kov_wipe_bytes(loginUser_, sizeof loginUser_);
}

// Clears what an earlier attempt left behind, so that FallBack, ReportUnreachable and
// RetrievalFailed judge this attempt alone. It must run before ObtainConfig, whose steps set these
// flags again. stage_.loginIssue is not among them: Retrieve resets it.
void KovPortalRun::ResetLoginFlags() {
    KOV_DEBUG("SSO enable status is %d, user name is %s, domain name is %s. \n",
              credentials_.m_bUseSso.load() ? 1 : 0, userIdentity_.m_userName, userIdentity_.m_domainNameRaw);
    KOV_DEBUG("reset user authentication status to true.\n");
    // True stands for "not refused so far". While it holds, FallBack may turn to the cache, and a
    // failed run is answered as a portal problem; once it is false, RetrievalFailed can ask for
    // the user's credentials instead.
    discoveryState_.SetUserAuthentication(true);
    signIn_.PortalPrompt().passwordEmpty = false;
    credentials_.ForgetPortalPasswordState();
    stage_.invalidCookie = false;
    stage_.certErrorBits = 0;
    stage_.certErrorFlag = 0;
    stage_.clientCertRequired = 0;
    stage_.clientCertRequiredMessage = false;
    stage_.transportFailure = 0;
    stage_.answerMalformed = false;
    stage_.configMalformed = false;
    stage_.savedConfigCause.clear();
    signIn_.SetClientCertRequired(false);
    transport_.ResetPortalCertificateRefused();
}

// Gets the configuration from one of two sources: the cache, when forceUseCached or samlLoadCache
// asks for it, or the portal through Prelogin and then Login. False means that neither gave one;
// GetConfig then decides whether FallBack may still try the cache.
bool KovPortalRun::ObtainConfig(const char* portal, int* challenge, int checkUpdate) {
    if (stage_.forceUseCached) {
        // No Prelogin runs on this path, so the flag is set by hand. Left at 0, a failed restore
        // would be taken by FallBack for a proxy failure and end in status 4.
        stage_.proxyAuthOk = 1;
        KOV_DEBUG("Will use cached portal config\n");
        return RestoreCachedPortalConfig();
    }
    KovHttpsSession session(transport_);
    if (!session)
        return false;
    const KovPortalAddress::Target target = address_.RequestTarget();
    // The host name stays the portal's name: the certificate is
    // checked against it, whatever address the name resolves to.
    serviceHost_.ProbePortalForIssuers(target.host.c_str(), target.port);
    // The SCEP files are cleaned before the portal is asked. The paths that carry on without a new
    // configuration call ScepEnrolment().Restore() later, in FallBack and
    // RestoreCachedPortalConfig, so the cleaning has to stay ahead of both.
    serviceHost_.ScepFiles().Clean();
    unsigned char addressChanged = 0;
    bool obtained = false;
    bool loadedFromCache = false;
    // The value selects the source. With 0 the cache is skipped and the portal is asked; with 1
    // the cache is tried first and a miss goes on to the portal; with 2 a miss is a SAML error and
    // the portal is not asked; another value only tries the cache.
    if (stage_.samlLoadCache != 0) {
        loadedFromCache = RestoreCachedPortalConfig();
        obtained = loadedFromCache;
        if (!loadedFromCache) {
            if (stage_.samlLoadCache == 1) {
                KOV_DEBUG("Saml load cache failed. Value 1.\n");
            } else if (stage_.samlLoadCache == 2) {
                KOV_DEBUG("Saml load cache failed. Value 2.\n");
                // This flag makes GetConfig return at once, without FallBack, and makes
                // RetrievalFailed answer through its first case.
                stage_.samlAuthError = true;
            } else {
                KOV_DEBUG("Saml load cache failed. Value %d unknown.\n", stage_.samlLoadCache);
            }
        }
    }
    // Login needs a successful Prelogin on the same session. If Prelogin fails, obtained stays
    // false and the challenge is not touched by Login.
    if (!loadedFromCache && (stage_.samlLoadCache == 0 || stage_.samlLoadCache == 1) &&
        Prelogin(session.get(), portal, &addressChanged))
        obtained = Login(session.get(), challenge, checkUpdate);
    return obtained;
}

// The return value says whether GetConfig should go on, not whether the configuration is good.
// False ends a check for updates, which GetConfig reports as success. An unsupported version
// returns true but clears obtained, so that FallBack still runs and sees status 5.
bool KovPortalRun::CheckObtainedConfig(const char* portal, bool& obtained, int checkUpdate) {
    // Time and portal are recorded before the version is looked at, so a configuration that this
    // client cannot use updates them too.
    stage_.lastConfigTime = static_cast<int64_t>(time(nullptr));
    stage_.lastConnectedPortal = portal;
    const KovPortalConfigAttributes attributes = configuration_.Attributes();
    stage_.clientUpgrade = attributes.Text("client-upgrade", "");
    CString version = attributes.Text("version", "");
    if (checkUpdate) {
        stage_.portalClientVersion = version;
        // The version the portal offers is what the check-update reply
        // reports.
        portalNotices_.SetUpgradeVersion(version.c_str());
        // Status 5 is what an unsupported configuration version leaves behind. GetConfig does not
        // reset the status for a check of updates, so the 5 seen here comes from an earlier run. A
        // different version on the portal is therefore not enough by itself to set needsUpgrade.
        if (!version.IsEmpty() && version != device_.m_clientVersion && sharedPortal_.Status() == 5) {
            KOV_DEBUG("Tavro agent software needs upgrade.\n");
            stage_.needsUpgrade = true;
        }
        KOV_DEBUG("returns true.\n");
        return false;
    }
    // A configuration version equal to KOV_PORTAL_CLIENT_VERSION is accepted; one above it is
    // refused. Status 5 then keeps FallBack from replacing the refused configuration with the
    // cached one.
    if (portalNotices_.ConfigVersion() > KOV_PORTAL_CLIENT_VERSION) {
        KOV_ERROR(
            "Expected portal config version %d. Portal config version is %d. This version of portal config "
            "is not supported.\n",
            KOV_PORTAL_CLIENT_VERSION, portalNotices_.ConfigVersion());
        sharedPortal_.SetStatus(5);
        obtained = false;
    } else {
        KOV_DEBUG("this version of portal config is supported.\n");
        stage_.portalClientVersion = version;
        if (mode_.InPrelogon()) {
            KOV_DEBUG("check need update\n");
            serviceHost_.CheckTransparentUpgrade();
        }
    }
    return true;
}

// Settles the portal status and, in one case only, tries the cache. The first matching case wins,
// so their order is the rule: proxy failure, on-demand certificate and pending challenge all come
// before the cache. The result differs from obtained only when the cache was read. During a
// refresh this method sets no status itself.
bool KovPortalRun::FallBack(const char* portal, bool obtained, int* challenge, int checkUpdate, int allowCached) {
    bool result = obtained;
    const bool clientCertCase = stage_.clientCertRequired != 0;
    if (obtained) {
        // Status 2 marks a configuration that ObtainConfig already took from the cache.
        // Overwriting it with 1 would report a saved configuration as one fresh from the portal.
        if (!checkUpdate && sharedPortal_.Status() != 2 && !refresh_)
            sharedPortal_.SetStatus(1);
    } else if (checkUpdate) {
        KOV_DEBUG("Failed to retrieved portal config for check update.\n");
        // ObtainConfig may have cleaned the SCEP files before it failed, and a mere check for
        // updates must not leave the enrolment without them.
        ScepEnrolment().Restore();
    } else if (sharedPortal_.Status() == 9) {
        KOV_DEBUG("Kerberos, stop on PORTAL_KERBEROS_AUTH_FAILED\n");
    } else if (sharedPortal_.Status() == 5) {
        // a configuration version this client does not know
    } else if (!stage_.proxyAuthOk) {
        // Without proxy authentication the run ends here with status 4: neither the certificate
        // cases nor the cache are considered.
        if (!refresh_)
            sharedPortal_.SetStatus(4);
    } else if (clientCertCase && mode_.OnDemand()) {
        if (!refresh_)
            sharedPortal_.SetStatus(6);
    } else if (challenge && *challenge) {
        // A pending challenge is an unfinished login, not a failure. The status stays as it is,
        // and the cache must not stand in while the user still has to answer.
        KOV_DEBUG("challenge\n");
    } else if (discoveryState_.GetUserAuthentication() || clientCertCase) {
        if (clientCertCase)
            KOV_DEBUG("Non-OnDemand mode valid client cert is required.\n");
        // When m_bNoPortalConfig is set, an older cached configuration is not used in its place.
        // The exceptions are a user group that was not loaded and a missing client certificate,
        // which go on to the cases below.
        if (portalSettings_.m_bNoPortalConfig && !stage_.userGroupNotLoaded && !clientCertCase) {
            if (!refresh_)
                sharedPortal_.SetStatus(8);
            agent_.SetLastError("You are not authorized to connect to Tavro Portal.", 0, nullptr, nullptr);
        } else if (stage_.certErrorFlag) {
            KOV_DEBUG("Skip reading cached portal config.\n");
        } else if (!allowCached || stage_.needsUpgrade) {
            KOV_DEBUG("Skip reading cached portal config.\n");
            ScepEnrolment().Restore();
        } else {
            KOV_DEBUG("Failed to get portal config from portal %s.\n", portal);
            // The restore sets status 2 by itself, and 5 when the cached version is too new. The
            // cause is noted only after it succeeded. Where PortalFailureCause knows none, a
            // portal named "office" gives "portal office gave no configuration".
            result = RestoreCachedPortalConfig();
            if (result && !refresh_) {
                sharedPortal_.SetStatus(2);
                // The user hears why the connect goes on without the portal.
                const std::string cause = PortalFailureCause();
                stage_.savedConfigCause = cause.empty() ? "portal " + std::string(portal) + " gave no configuration"
                                                        : cause;
            }
        }
        // Outside on-demand mode the cache gets the first chance, and a missing client certificate
        // becomes status 6 only if that gave nothing. In on-demand mode the case further up sets 6
        // without trying the cache.
        if (clientCertCase && !mode_.OnDemand() && !result) {
            KOV_DEBUG("Set portal status to valid client cert needed.\n");
            if (!refresh_)
                sharedPortal_.SetStatus(6);
        }
    }
    return result;
}

// Writes the network error only when nothing more precise is known: status still 0, user not
// refused, no challenge pending and no certificate error. The start value is the time at which
// GetConfig began, so name resolution and login count towards the timeout.
void KovPortalRun::ReportUnreachable(int* challenge, uint64_t start) {
    if (sharedPortal_.Status() != 0 || !discoveryState_.GetUserAuthentication() ||
        (challenge && *challenge) || stage_.certErrorFlag)
        return;
    eventLog_.Error("No Network Connectivity. Please verify your network connection and try again.\n");
    CString detail = address_.ErrorDetail();
    // The timeout is in seconds and the clock in milliseconds. With a timeout of 30, a run of
    // 30000 ms or more reads as timed out and one of 29999 ms as not reachable. The cast comes
    // before the multiplication, so a large setting cannot overflow an int.
    if (detail.IsEmpty())
        detail = kovplatform::monotonic_ms() - start >= static_cast<uint64_t>(portalSettings_.m_nPortalTimeout) * 1000
                     ? "TCP connection timed-out"
                     : "Server is not reachable";
    // The real cause when it is known, else the generic text.
    const std::string cause = PortalFailureCause();
    agent_.SetLastError(cause.empty()
                                  ? "The network connection is unreachable or the portal is unresponsive. Check "
                                    "the network connection and reconnect."
                                  : cause.c_str(),
                              0, nullptr, detail.c_str());
}

void KovPortalRun::SetPortalAddress(const char* address) {
    address_.SetAddress(address);
}

// The IPv6 preference is read from mode_, handed to Resolve and stored again, even when Resolve
// fails, so that a choice made while resolving holds for later connects.
bool KovPortalRun::ResolvePortal() {
    bool preferIpv6 = mode_.PortalPrefersIpv6();
    const bool resolved = address_.Resolve(preferIpv6);
    mode_.SetPortalPrefersIpv6(preferIpv6);
    return resolved;
}

// Follows the same read, choose and store pattern as ResolvePortal, but starts from the shared
// portal name and not from the copy in portal_.
void KovPortalRun::DeterminePortalIP() {
    const CString portal = sharedPortal_.Name();
    bool preferIpv6 = mode_.PortalPrefersIpv6();
    address_.ChooseConnectAddress(portal, preferIpv6);
    mode_.SetPortalPrefersIpv6(preferIpv6);
}

// Collects the facts about this attempt and lets kov_portal_failure_cause turn them, with the
// stage flags, into a sentence. An empty result means that no cause is known, and both callers
// then supply a text of their own.
std::string KovPortalRun::PortalFailureCause() {
    KovPortalFailureFacts facts;
    const CString host = address_.Host();
    facts.port = address_.Port();
    facts.errorDetail = address_.ErrorDetail();
    const CString portal = sharedPortal_.Name();
    // The parsed host is preferred; the full portal name serves only when the address holds no
    // host.
    facts.portalName = host.IsEmpty() ? std::string(portal.c_str()) : std::string(host.c_str());
    facts.samlFailed = signIn_.PortalSamlAuth() && signIn_.PortalSaml().authStatus == 1;
    return kov_portal_failure_cause(stage_, facts);
}

// Reads the saved configuration, validates it and takes it over as if the portal had sent it.
// False comes back for an empty user, an unreadable file, a failed validation, a text that cannot
// be taken or a version that is too new. On success the portal status is 2, also during a refresh.
bool KovPortalRun::RestoreCachedPortalConfig() {
    KOV_DEBUG("Try to restore last portal config from file.\n");
    CString user = serviceHost_.PortalUserName();
    // The SCEP user is set ahead of every return below, so it is in place even when the restore
    // fails.
    KovScepSettings(serviceHost_.ScepFiles().State(), serviceHost_.ScepFiles().Certificate())
        .SetUser(sharedPortal_.Name().c_str(), user.c_str());
    // The cache file is looked up by portal and user, so without a user name there is nothing to
    // look for.
    if (user.IsEmpty() || user == KOV_EMPTY_USER_NAME) {
        KOV_DEBUG("Skip retrieve cached portal configuration for empty user\n");
        return false;
    }
    KovPortalCache cache(serviceHost_, sharedPortal_, credentials_, mode_, stage_);
    // A file name already held in stage_ is used as it stands; the lookup by portal and user runs
    // only when there is none.
    if (stage_.cachedCfgFile.IsEmpty())
        cache.GetCachedPortalCfgOldNewFileName(sharedPortal_.Name().c_str(), user.c_str());
    char* text = nullptr;
    if (!kov_read_text_from_file(stage_.cachedCfgFile.c_str(), 0, 0, nullptr, &text) || !text) {
        KOV_ERROR("cannot restore last portal config from file %s.\n", stage_.cachedCfgFile.c_str());
        return false;
    }
    // The order of these two objects matters. Locals are destroyed in reverse, so wipe clears the
    // text first and holder frees it afterwards, on every return path. Swapped, the wipe would
    // write to freed memory.
    std::unique_ptr<char[]> holder(text);
    struct Wipe {
        char* text;
        ~Wipe() { kov_wipe_string(text); }
    } wipe{text};
    // Validation has to come before TakeConfigText: a text that fails it must not reach the
    // settings.
    if (!cache.ValidateCachedPortal(stage_.cachedCfgFile.c_str(), text)) {
        KOV_ERROR("Cahced portal is tampered. Ignore\n");
        return false;
    }
    KOV_DEBUG("last portal config is restored from file %s.\n", stage_.cachedCfgFile.c_str());
    sharedPortal_.RestoreRegionCode();
    // Fills the name only if the login has not set one. At most 4608 characters are kept, so a
    // name of 5000 characters loses its last 392.
    if (stage_.domainAndUsername.IsEmpty()) {
        stage_.domainAndUsername =
            std::string(user.c_str(), std::min<size_t>(static_cast<size_t>(user.GetLength()), 4608)).c_str();
        KOV_DEBUG("Updated m_szDomainAndUsername to %s\n", stage_.domainAndUsername.c_str());
    }
    if (!TakeConfigText(text))
        return false;
    ScepEnrolment().Restore();
    // Set before the version check on purpose: a version that is too new replaces the 2 with 5,
    // and FallBack and the agent then see an unsupported configuration instead of a cached one.
    sharedPortal_.SetStatus(2);
    // This limit is a constant separate from the one in CheckObtainedConfig. A configuration that
    // ObtainConfig takes from the cache passes both checks, while one restored by FallBack passes
    // only this one.
    if (portalNotices_.ConfigVersion() > KOV_MAX_SUPPORTED_PORTAL_CONFIG_VERSION) {
        KOV_ERROR("Expected portal config version %d. This version of portal config is not supported.\n",
                  KOV_MAX_SUPPORTED_PORTAL_CONFIG_VERSION);
        sharedPortal_.SetStatus(5);
        return false;
    }
    KOV_DEBUG("this version of portal config is supported.\n");
    return true;
}

// Runs one attempt in a fixed order: resolve the address, reset the flags, obtain, check the
// version, fall back, report. True means that a configuration is in use or that a check for
// updates got its answer. On false the reason lies in the portal status, the challenge and the
// stage_ flags, which RetrievalFailed reads.
bool KovPortalRun::GetConfig(const char* portal, int* challenge, int checkUpdate, int allowCached) {
    KOV_DEBUG("entering.\n");
    const uint64_t start = kovplatform::monotonic_ms();
    if (!portal || !portal[0]) {
        KOV_ERROR("pszPortal is %s. Returns false.\n", portal ? portal : "(null)");
        return false;
    }
    // Status 0 is the starting point that ReportUnreachable looks for. A refresh or a check for
    // updates leaves the status of the running connection alone.
    refresh_ = portalNotices_.RefreshInProgress();
    if (!checkUpdate && !refresh_)
        sharedPortal_.SetStatus(0);

    // The test for '[' also covers a bracketed IPv6 literal, the form that allows a port to
    // follow.
    address_.SetNamedByIpv6(kov_is_ipv6_address(portal) || portal[0] == '[');
    SetPortalAddress(portal);
    // Only a run from the prelogon thread stops when the name does not resolve. Other runs go on,
    // since FallBack may still find a cached configuration.
    if (!ResolvePortal() && stage_.fromPrelogonThread) {
        KOV_ERROR("Fail to resolve portal address in preLogon...\n");
        return false;
    }
    ResetLoginFlags();
    bool obtained = ObtainConfig(portal, challenge, checkUpdate);
    // A SAML error must not be covered up by a cached configuration, so the run leaves before
    // FallBack and before a network error is written.
    if (stage_.samlAuthError)
        return false;

    if (obtained) {
        if (!CheckObtainedConfig(portal, obtained, checkUpdate))
            return true;
    } else if (stage_.loginIssue && !portalSettings_.m_bNoPortalConfig &&
               (signIn_.PortalSamlAuth() || signIn_.PortalCasAuth())) {
        // Here the sign-in itself went wrong. Going on to FallBack could load the cache and turn
        // the failed login into a successful connect.
        KOV_DEBUG("Return false for saml/cas auth\n");
        return false;
    }

    // The portal's certificate was refused: the user decides first. The
    // cache stands in only when the user may not be asked.
    if (stage_.certErrorFlag && !obtained && sharedPortal_.Status() == 5)
        return false;

    // Falling back comes before reporting, because the status it sets decides whether
    // ReportUnreachable speaks at all. After a cached configuration was loaded in a normal connect
    // the status is 2, and no network error appears.
    const bool result = FallBack(portal, obtained, challenge, checkUpdate, allowCached);
    KOV_DEBUG("portal status is %s.\n",
              KovPortal::StatusText(sharedPortal_.Status(), discoveryState_.GetUserAuthentication()));
    ReportUnreachable(challenge, start);
    KOV_DEBUG("returns %d.\n", result ? 1 : 0);
    return result;
}

// Entry point of a run: notes the request, checks the portal name, gets the configuration under
// the request lock and hands over to RetrievalSucceeded or RetrievalFailed. The result is mostly
// that of the reply to the agent, but RetrievalFailed can return 0, -1 or -2 in its place.
int KovPortalRun::Retrieve(int socket, int allowCached, int checkUpdate, int normalConnect) {
    socket_ = socket;
    allowCached_ = allowCached;
    checkUpdate_ = checkUpdate != 0;
    normalConnect_ = normalConnect;
    refresh_ = portalNotices_.RefreshInProgress();
    // The state must be saved before the "Retrieving configuration..." text replaces it; otherwise
    // a background run would later put that text back as if it were the old state.
    if (!normalConnect)
        savedState_ = agent_.GetState();
    if (!checkUpdate && !refresh_) {
        agent_.SetState("Retrieving configuration...");
        // A new login asks for the federal mandate's acceptance again.
        if (!(stage_.fromPrelogonThread && mode_.InPrelogon())) {
            if (signals_.m_hFedMandateEvent)
                signals_.m_hFedMandateEvent->reset();
            if (signals_.m_hFedMandateCancelEvent)
                signals_.m_hFedMandateCancelEvent->reset();
        }
    }

    portal_ = sharedPortal_.Name();
    if (!kov_is_valid_portal_address(portal_.c_str())) {
        KOV_ERROR("Portal address is invalid. %s\n", portal_.c_str());
        agent_.SetLastError("Invalid portal address. Try connecting with a new portal address.", 0, nullptr,
                                  nullptr);
        // Takes back the "Retrieving configuration..." text set above, which would otherwise stay
        // on display after this early return.
        if (!checkUpdate && !refresh_) {
            sharedPortal_.SetStatus(0);
            agent_.SetState(agent_.IsVPNConnected() ? "Connected" : "Disconnected");
        }
        credentials_.m_bPortalChallengePending = 0;
        return agent_.SendResponseToClient(socket, KOV_SERVER_PORTAL);
    }

    // The lock covers the whole retrieval. RetrievalSucceeded receives it and releases it before
    // it replies. On failure it is released first, because RetrievalFailed takes the same lock
    // itself in its client certificate case.
    std::unique_lock<CKovRequestLock> lock(signals_.RequestLock());
    device_.RetrieveHostId();
    if (!checkUpdate && !refresh_) {
        // A new login starts with no report: the next check builds it.
        serviceHost_.HipReportSchedule().ForgetReport();
    }
    stage_.loginIssue = false;
    challenge_ = 0;
    credentials_.m_bPortalChallengePending = 0;
    if (CAgentRegConf* settings = configuration_.AgentSettings())
        settings->LoadFromRegistry();

    // GetConfig reads refresh_ anew. Putting the first reading back keeps the rest of the run
    // consistent: if a refresh began or ended in between, the state text and the reply still
    // follow what was true at the start.
    const bool refresh = refresh_;
    const bool obtained = GetConfig(portal_.c_str(), &challenge_, checkUpdate, allowCached);
    refresh_ = refresh;
    portalNotices_.SetInvalid(false);
    // A needed upgrade counts as success even without a usable configuration, so that the agent is
    // told to upgrade rather than that the portal failed.
    if (obtained || stage_.needsUpgrade)
        return RetrievalSucceeded(lock);
    // Status 0 reads "Invalid portal" while the user was not refused.
    portalNotices_.SetInvalid(discoveryState_.GetUserAuthentication());
    lock.unlock();
    return RetrievalFailed();
}

// Applies a new configuration: settings, then certificates, then policy, then the decision about
// gateway discovery. It is entered with the request lock held and releases it on both return paths
// before it sends the reply.
int KovPortalRun::RetrievalSucceeded(std::unique_lock<CKovRequestLock>& lock) {
    // Each row carries only a name from kPortalSettings, the rest being zero. A further portal
    // setting needs just another name in that table, as the row count follows from it.
    AgentRegConfEntry rows[std::size(kPortalSettings)] = {};
    for (size_t i = 0; i < std::size(kPortalSettings); ++i)
        kov_strlcpy(rows[i].name, kPortalSettings[i], sizeof rows[i].name);
    configuration_.Attributes().UpdateAgentSettings(rows);
    KOV_DEBUG("Reload Agent Reg Config.\n");
    // The reload has to follow the update, or memory would keep the previous values, and it comes
    // before the enforcer is told to act.
    if (CAgentRegConf* settings = configuration_.AgentSettings())
        settings->LoadFromRegistry();
    enforcer_.ControlQvEnforcer();

    // A check for updates stops here: stored credentials, exported certificates, policy and
    // gateways stay as they were.
    if (checkUpdate_) {
        eventLog_.Info(
            "Successfully checked the agent version %s hosted on the Portal %s. Current  version is %s.\n",
            stage_.portalClientVersion.c_str(), portal_.c_str(), device_.m_clientVersion);
        lock.unlock();
        return agent_.SendResponseToClient(socket_, KOV_SERVER_CHECKUPDATE);
    }

    // The credential of this login, for the check of an update.
    stage_.lastLoginUser = std::string(userIdentity_.m_userName, strnlen(userIdentity_.m_userName, 3839)).c_str();
    stage_.lastLoginPasswordSlot = credentials_.m_passwordSlot;
    if (normalConnect_)
        credentials_.ResetTempSavedGatewayCredential();
    const bool useSso =
        configuration_.Flag("use-sso", false) &&
        !settings_.m_settings.ssoForceDisabled;
    if (settings_.m_settings.ssoForceDisabled)
        KOV_DEBUG("SSO is force disabled locally\n");
    (void)useSso;
    if (KovPortalCertificateFiles(serviceHost_, credentials_, sharedPortal_, portalValues_).ExportTrustedCA())
        KOV_DEBUG("Exported trusted CA.\n");
    else
        KOV_ERROR("Failed to export trusted CA.\n");
    // The client certificates of the configuration: "cc.pfx" for the
    // gateways, "lmx_cc.pfx" for the log service.
    if (serviceHost_.ExportClientCert(false))
        KOV_DEBUG("Exported client cert.\n");
    else
        KOV_ERROR("Failed to export client cert.\n");
    // The shared pointer is held for the whole block, so the configuration object stays alive
    // while it is in use, even if another one takes its place.
    if (std::shared_ptr<CKovPortalCfg> cfg = sharedPortal_.Config(); cfg && cfg->m_bLmxCertAvailable) {
        if (serviceHost_.ExportClientCert(true))
            KOV_DEBUG("Exported LMX client cert.\n");
        else
            KOV_ERROR("Failed to export LMX client cert.\n");
    }
    mode_.SetExiting(false);
    TakePolicy();
    if (refresh_)
        eventLog_.Info(
            "The latest Portal configuration was fetched from address %s with connect method of %s.\n", portal_.c_str(),
            serviceHost_.GetConnectMethod());
    else
        eventLog_.Info("Portal login completed with address %s and conect method of %s.\n", portal_.c_str(),
                       serviceHost_.GetConnectMethod());

    // With an upgrade pending no discovery starts and the digest is not stored, so the next full
    // run still compares with the last list that was acted on.
    if (stage_.needsUpgrade) {
        agent_.SetState("Tavro client needs upgrade");
    } else {
        // The gateway list decides, not the whole configuration: a new
        // cookie or setting alone starts no discovery.
        unsigned char gatewayDigest[sizeof stage_.gatewayDigest] = {};
        if (std::shared_ptr<CKovPortalCfg> cfg = sharedPortal_.Config())
            std::memcpy(gatewayDigest, cfg->GetGatewayDigest(), sizeof gatewayDigest);
        // The digest is copied into words only for the log line. The words have the machine's byte
        // order and no leading zeros: on a little-endian machine the bytes 01 02 03 04 print as
        // 4030201.
        uint32_t words[4];
        static_assert(sizeof words == sizeof gatewayDigest);
        std::memcpy(words, gatewayDigest, sizeof words);
        KOV_DEBUG("Gateway MD5 is %X-%X-%X-%X\n", words[0], words[1], words[2], words[3]);
        const bool changed = std::memcmp(stage_.gatewayDigest, gatewayDigest, sizeof gatewayDigest) != 0;
        // There are three ways on. After a user switch, in the RDP grace period or with a
        // preserved tunnel, RenameAfterUserSwitch decides. A background run starts discovery only
        // for a changed list. A normal connect starts it even when the list is the same.
        if (userSwitch_.PreviousSwitchOffMsg() || serviceHost_.InRdpGracePeriod() ||
            mode_.InPreservedTunnel()) {
            RenameAfterUserSwitch(changed);
        } else if (!normalConnect_) {
            KOV_DEBUG("Previous message is not switch-off\n");
            // A changed list alone is not enough: NeedToDoDiscoveryWithNewConfig can keep the
            // present tunnel, as the next case logs.
            if (changed && serviceHost_.NeedToDoDiscoveryWithNewConfig()) {
                userIdentity_.SetPreUsername(userIdentity_.m_userName);
                KOV_DEBUG("Gateway list changed, set NetworkDiscoverEvent. m_preUsername %s\n",
                          userIdentity_.m_preUsername);
                discovery_.Wanted();
            } else if (changed) {
                KOV_DEBUG("Gateway list changed, but the tunnel stays: no need to do network discovery\n");
            } else {
                KOV_DEBUG("Gateway list not changed, no need to do network discovery\n");
            }
            // A background run puts back the state that Retrieve saved. A refresh never replaced
            // it, so there is nothing to restore.
            if (!refresh_)
                agent_.SetState(savedState_.c_str());
        } else {
            KOV_DEBUG("Force discovery, set NetworkDiscoverEvent\n");
            discovery_.Wanted();
        }
        // Stored only after the comparison above; done earlier, the two digests would be equal
        // each time and no change would ever be noticed.
        std::memcpy(stage_.gatewayDigest, gatewayDigest, sizeof gatewayDigest);
    }
    // The lock is released before the reply, so other requests need not wait for the agent's
    // socket. The SCEP renewal comes last and does not delay the answer.
    lock.unlock();
    KOV_DEBUG("SendResponseToClient KOV_SERVER_HIP\n");
    int replied = agent_.SendResponseToClient(socket_, KOV_SERVER_HIP);
    ScepEnrolment().RenewIfDue();
    return replied;
}

// Picks the one answer that fits the failure; the order of the cases is the priority. Besides the
// reply's own result it returns 0 for a refused certificate during a refresh, -2 for other failed
// refreshes and -1 in prelogon. The caller must have released the request lock.
int KovPortalRun::RetrievalFailed() {
    // The first matching case answers the agent.
    if (stage_.samlAuthError) {
        if (!checkUpdate_ && !refresh_) {
            sharedPortal_.SetStatus(0);
            agent_.SetState("Disconnected");
        }
        KOV_DEBUG("Send portal because there is saml auth error %s.\n", stage_.samlErrorText.c_str());
        return agent_.SendResponseToClient(socket_, KOV_SERVER_PORTAL);
    }
    if (stage_.certErrorFlag) {
        KOV_DEBUG("Need to send portal certificate verification message to KovQvA.\n");
        if (!checkUpdate_ && !refresh_ && !agent_.IsVPNConnected())
            agent_.SetState("Disconnected");
        // A background refresh does not ask the user about a certificate: it ends without a reply.
        if (refresh_)
            return 0;
        if (!stage_.verifyCertificate) {
            // The certificate the user accepted did not pass (or another one
            // came): it is not offered again in this connect.
            KOV_ERROR("The portal's certificate is refused.\n");
            agent_.SetLastError("The portal's certificate is not valid. Check the portal address and reconnect.",
                                      0, nullptr, nullptr);
            return agent_.SendResponseToClient(socket_, KOV_SERVER_PORTAL);
        }
        certificates_.SetPortalCertificateError(static_cast<int>(stage_.certErrorBits));
        return agent_.SendResponseToClient(socket_, KOV_SERVER_PORTAL_CERTIFICATE_VERIFICATION);
    }
    if (!refresh_ && !stage_.fromPrelogonThread && !stage_.loginIssue &&
        (signIn_.PortalSamlAuth() || signIn_.PortalCasAuth())) {
        // The sign-in is started again unless the portal refused the user although SAML or CAS
        // reported 1. Refused with a SAML status of 1 gives KOV_SERVER_PORTAL; refused with
        // neither status at 1 gives KOV_SERVER_SAML_PRE_LOGIN.
        if (discoveryState_.GetUserAuthentication() ||
            (signIn_.PortalSaml().authStatus != 1 && signIn_.CasAuthStatus() != 1))
            return agent_.SendResponseToClient(socket_, KOV_SERVER_SAML_PRE_LOGIN);
        KOV_DEBUG("Portal auth failed but SAML/CAS auth is successful\n");
        return agent_.SendResponseToClient(socket_, KOV_SERVER_PORTAL);
    }
    // The reply carries the unchanged status, since the existing connection goes on with its old
    // configuration. Its result is dropped in favour of -2, which tells the caller that the
    // refresh failed.
    if (refresh_) {
        eventLog_.Error("Unable to fetch the latest Portal configuration from address %s.\n", portal_.c_str());
        agent_.SendResponseToClient(socket_, KOV_SERVER_STATUS);
        return -2;
    }
    if (stage_.clientCertRequired) {
        KOV_DEBUG("Portal required client certificate is not found.\n");
        // Retrieve has released this lock by now. It is taken again for the rest of this case, the
        // stopping of the threads and the reply included.
        CKovRequestLockGuard lock(signals_.RequestLock());
        if (!agent_.IsVPNConnected())
            agent_.SetState("Disconnected");
        agent_.SetLastError(
            "A valid client certificate is required for authentication. If the issue persists, contact "
            "your administrator.",
            0, nullptr, nullptr);
        if (mode_.InPrelogon()) {
            // Without a user to pick a certificate nothing more can be
            // done until the next portal request.
            KOV_DEBUG("In prelogon, stop threads\n");
            serviceHost_.StopThreads();
        }
        return agent_.SendResponseToClient(socket_, KOV_SERVER_STATUS);
    }
    if (checkUpdate_) {
        KOV_DEBUG("Failed to get portal config for check update.\n");
        return agent_.SendResponseToClient(socket_, KOV_SERVER_PORTAL);
    }
    // With a challenge pending the login is still under way, so the state text stays. Otherwise a
    // background run gets its saved state back, and a normal connect shows "Disconnected" unless a
    // tunnel is still up.
    if (!challenge_) {
        if (!normalConnect_)
            agent_.SetState(savedState_.c_str());
        else if (!agent_.IsVPNConnected())
            agent_.SetState("Disconnected");
    }
    // This comes before the challenge case, so in prelogon a challenge is not passed on: the
    // caller gets -1 and no reply is sent.
    if (mode_.InPrelogon()) {
        KOV_DEBUG("In prelogon, failed to get portal configuration.\n");
        return -1;
    }
    if (challenge_)
        return agent_.SendResponseToClient(socket_, KOV_SERVER_CHALLENGE);
    // Only a user whom the portal refused, with no other login issue, is asked for credentials
    // again. In the remaining cases new credentials would not help, and the agent gets the portal
    // answer.
    if (discoveryState_.GetUserAuthentication() || stage_.loginIssue)
        return agent_.SendResponseToClient(socket_, KOV_SERVER_PORTAL);
    return agent_.SendResponseToClient(socket_, KOV_SERVER_USER_CREDENTIAL);
}

// Decides what happens to a tunnel that was built for the previous user: keep it under the new
// name, look for gateways again, or disconnect it. The caller has compared the gateway digests
// already.
void KovPortalRun::RenameAfterUserSwitch(bool digestChanged) {
    if (userSwitch_.PreviousSwitchOffMsg())
        KOV_DEBUG("win-user switched from %s to %s.\n", userIdentity_.GetPreUsername(), userIdentity_.GetUserName());
    const bool grace = serviceHost_.InRdpGracePeriod();
    bool preserve = mode_.InPreservedTunnel();
    // Only preserve is dropped here, not grace. With preserve alone, a changed list starts
    // discovery and the code falls through to the disconnect below. With grace also true,
    // discovery starts but the rename still follows, and PostTunnelRenameHandling then receives
    // preserve as false.
    if ((grace || preserve) && digestChanged && serviceHost_.NeedToDoDiscoveryWithNewConfig()) {
        if (preserve)
            serviceHost_.QuitPreserveTunnelMonitoring();
        discovery_.Wanted();
        preserve = false;
    }
    if (grace || preserve) {
        KOV_DEBUG("Still in grace period. Update name to gateway\n");
        // A refresh brings the state up to date but leaves the name at the gateway and the tunnel
        // as they are.
        if (refresh_) {
            serviceHost_.UpdateStateAfterDiscovery();
            KOV_DEBUG("Skip tunnel rename for auto refresh config\n");
            return;
        }
        if (CKovGatewayList* gateways = choice_.List())
            gateways->UpdateUsernameToGateway();
        serviceHost_.UpdateStateAfterDiscovery();
        serviceHost_.PostTunnelRenameHandling(socket_, grace, preserve);
        return;
    }
    KOV_DEBUG("Tunnel rename is not needed for switching user\n");
    // A background refresh must not cut a working tunnel, so it stops before the disconnect.
    if (refresh_) {
        KOV_DEBUG("Skip disconnect tunnel for refresh config\n");
        return;
    }
    KOV_DEBUG("Disconnect tunnel\n");
    // The old tunnel is taken down before discovery is requested, so that the search starts
    // without the previous user's connection. The list may be absent; discovery is requested all
    // the same.
    if (CKovGatewayList* gateways = choice_.List())
        gateways->Disconnect(1, "");
    discovery_.Wanted();
}
