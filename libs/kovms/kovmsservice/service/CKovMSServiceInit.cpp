// Bringing a freshly constructed service into working order: settings,
// pseudo MAC address, events, agent settings, gateway list, event log.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <ctime>
#include <new>
#include <random>
#include <strings.h>

#include "CAgentRegConf.h"
#include "gateway/CKovGatewayList.h"
#include "service/CKovMSService.h"
#include "CKovRegKey.h"
#include "kov_log.h"
#include "kov_name_utils.h"
#include "kov_process_texts.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/ascii_text.h"

namespace {

// Reads a text setting into a zero-filled buffer of the given size; a missing
// or unreadable value reads as the empty text.
std::string read_text(CKovRegKey& key, const char* name, size_t size) {
    // The size includes the terminator, so a size of 256 holds at most 255 characters of text.
    std::string buffer(size, '\0');
    try {
        if (key.GetRegValue(name, buffer.data(), static_cast<int>(size)) != 0)
            return std::string();
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot read setting %s, error 0x%X: %s\n", name, error.code(), error.what());
        return std::string();
    }
    // Going through c_str() cuts the string at its first zero byte. Returning the buffer itself
    // would keep all its padding, and a comparison such as text == "yes" would then fail, with 256
    // characters on one side and 3 on the other.
    return std::string(buffer.c_str());
}

// A time-out in seconds: default when empty, default (logged) outside 1-600.
int read_timeout(CKovRegKey& key, const char* name, unsigned defaultValue, const char* label) {
    std::string text = read_text(key, name, 256);
    if (text.empty())
        return static_cast<int>(defaultValue);
    // The cast to unsigned lets one upper bound catch negative values as well: "-5" becomes a
    // number far above 600 and falls back to the default. "abc" reads as 0 and falls back too,
    // while "20s" reads as 20 and is kept.
    unsigned value = static_cast<unsigned>(atoi(text.c_str()));
    if (value < 1 || value > 600) {
        KOV_DEBUG("%s timeout(%us) is outside allowed range (%u-%u sec), reset back to default: %us\n",
                  label, value, 1u, 600u, defaultValue);
        value = defaultValue;
    }
    return static_cast<int>(value);
}

// Creates one unnamed event; on failure logs the event's own text with the
// system error and gives null.
kovplatform::Event* make_event(kovplatform::EventReset reset, bool initiallySet,
                               const char* failureText) {
    // Both kinds of failure, a refused event and lack of memory, fall through to the same log line
    // and null result. The caller owns the event that is returned.
    try {
        return new kovplatform::Event(reset, initiallySet);
    } catch (const kovplatform::PlatformError&) {
    } catch (const std::bad_alloc&) {
    }
    // Taken before the logging call, which could change errno itself.
    int error = errno;
    // The failure text is the format string here, so each text given to make_event must contain
    // exactly one %d, for the error number.
    kov_log_printf(1, KOV_LEVEL_ERROR, __FILE__, __LINE__, "CKovMSService::Init", failureText, error);
    return nullptr;
}

}  // namespace

// Loads the pre-deployed settings into m_settings, which s refers to, and passes some on to
// m_mode, m_portalSettings and m_hipState. Settings come from two keys: "Settings" for what was
// configured and "KovQvS" for what the service noted in earlier runs, such as times and preferred
// addresses. What a missing value means differs from setting to setting: some keep the value
// already in m_settings, others are set to a fixed default.
void CKovMSService::ReadInitSettings() {
    CKovRegKey settings("Settings", 1);
    CKovRegKey qvs("KovQvS", 1);
    InitSettings& s = m_settings;

    // An empty text leaves serviceOnly as it was; any text other than "yes", in whatever case,
    // turns it off.
    std::string text = read_text(settings, "service-only", 256);
    if (text.empty()) {
        KOV_DUMP("Pre-deployed service-only does not exist\n");
    } else {
        s.serviceOnly = kovplatform::equal_nocase(text, "yes");
        KOV_DEBUG("Service-only is %s\n", s.serviceOnly ? "yes" : "no");
    }

    text = read_text(settings, "auth-api", 256);
    if (text.empty()) {
        KOV_DUMP("Pre-deployed RSA auth-api does not exist\n");
    } else {
        s.rsaAuthApi = kovplatform::equal_nocase(text, "yes") || kovplatform::equal_nocase(text, "true");
        KOV_DEBUG("RSA auth-api registry value is %s\n", text.c_str());
    }

    // Unlike service-only, a missing value is not skipped: it compares unequal to "yes" and sets
    // headless to false.
    s.headless = kovplatform::equal_nocase(read_text(settings, "head-less", 256), "yes");
    if (s.headless)
        KOV_INFO("HeadlessMode: yes\n");

    s.predefinedOsType = read_text(settings, "os-type", 256).c_str();
    if (!s.predefinedOsType.IsEmpty())
        KOV_INFO("Predefined OS Type: %s\n", s.predefinedOsType.c_str());

    // The proxy is on unless it is switched off by "false" or "no", so a missing value means yes.
    // Six bytes are just enough for "false" and its terminator.
    text = read_text(settings, "use-proxy", 6);
    s.useProxy = !(kovplatform::equal_nocase(text, "false") || kovplatform::equal_nocase(text, "no"));

    s.extKeyUsageOidPrelogon = read_text(settings, "ext-key-usage-oid-for-client-cert_PL", 256).c_str();
    s.extKeyUsageOid = read_text(settings, "ext-key-usage-oid-for-client-cert", 256).c_str();

    // The sense is inverted: the setting asks whether to fall back, the flag whether to stop. Only
    // the exact lower-case "no" gives 1; "No", "yes" and a missing value give 0.
    text = read_text(settings, "krb-auth-fail-fallback", 256);
    s.stopOnKerberosFail = text == "no" ? 1 : 0;
    KOV_DEBUG("Kerberos auth, stopOnKerberosFail=%d(%s)\n", s.stopOnKerberosFail, text.c_str());
    // The pre-logins stop on a Kerberos failure by this flag until a portal
    // configuration says otherwise.
    m_portalSettings.m_stopOnKerberosFail = s.stopOnKerberosFail;

    // IPv6 is preferred by default: a missing value is not "no" and so gives true. The comparison
    // is case-sensitive.
    s.preferIpv6 = read_text(settings, "ipv6-preferred", 7) != "no";
    m_mode.SetPortalPrefersIpv6(s.preferIpv6);
    KOV_DEBUG("Prefer ipv6 is %s.\n", s.preferIpv6 ? "yes" : "no");

    // Each time-out is checked on its own, so one value out of range does not affect the others. A
    // portal-timeout of 601 becomes 5, while 600 is kept.
    s.portalTimeout = read_timeout(settings, "portal-timeout", 5, "Portal connect");
    s.connectTimeout = read_timeout(settings, "connect-timeout", 5, "Connect");
    s.receiveTimeout = read_timeout(settings, "receive-timeout", 30, "Receive");
    KOV_DEBUG("CKovMSService::Init connect timeout %d, received timeout %d, portal timeout %d \n",
              s.connectTimeout, s.receiveTimeout, s.portalTimeout);

    // Text that is not a number reads as 0, the same as a missing value.
    text = read_text(settings, "split-tunnel-option", 256);
    s.splitTunnelOption = text.empty() ? 0 : atoi(text.c_str());

    text = read_text(settings, "fips-cc-mode-enabled", 256);
    // Only the first three characters count, and case matters: "yes" and "yes1" require FIPS mode,
    // "Yes" does not.
    s.fipsModeRequired = std::strncmp(text.c_str(), "yes", 3) == 0;
    KOV_DEBUG("CKovMSService::Init fips: fipsc-cc-mode-enabled %s \n", text.c_str());
    if (!s.fipsModeRequired) {
        text = read_text(settings, "enable-fips-cc-mode", 256);
        KOV_DEBUG("CKovMSService::Init enable-fips-cc-mode %s \n", text.c_str());
        if (kovplatform::equal_nocase(text, "yes")) {
            // The request is written back under the name that is read first, so FIPS mode stays
            // required on later starts even when enable-fips-cc-mode has been removed.
            settings.SetRegValue("fips-cc-mode-enabled", "yes");
            s.fipsModeRequired = true;
            KOV_DEBUG("fips-cc-mode-enabled set to true\n");
        }
    }
    KOV_DEBUG("CKovMSService::Init fips: m_bFipsModeRequired %d \n", s.fipsModeRequired ? 1 : 0);
    // Puts "unknown" over a self-test result left by an earlier run, so that it cannot be read as
    // the result of this one.
    if (s.fipsModeRequired)
        settings.SetRegValue("fips-cc-mode-qvs-selftest-result", "unknown");

    SetPreferredIPText(read_text(qvs, "PreferredIP", 256).c_str());
    SetPreferredIPv6Text(read_text(qvs, "PreferredIPV6", 256).c_str());
    s.reservedIpv4 = read_text(settings, "reserved-ipv4", 256).c_str();
    s.reservedIpv6 = read_text(settings, "reserved-ipv6", 256).c_str();

    // The stored times are 64-bit seconds in decimal, hence strtoll and not atoi, which gives only
    // an int. A missing or non-numeric value becomes 0.
    text = read_text(qvs, "LastHipSendTime", 256);
    m_hipState.NoteSendTime(text.empty() ? 0 : strtoll(text.c_str(), nullptr, 10));
    // The counterpart of SetLastLogoutTime, which writes the same value as decimal text, so the
    // logout time survives a restart of the service.
    text = read_text(qvs, "LastLogoutTime", 256);
    s.lastLogoutTime = text.empty() ? 0 : strtoll(text.c_str(), nullptr, 10);

    text = read_text(qvs, "disable-history", 256);
    if (!text.empty())
        LoadDisableHistory(text.c_str());

    // A missing value keeps the onDemand already in m_settings. A value that is present decides
    // alone: the exact "yes" turns it on, anything else off.
    text = read_text(settings, "on-demand", 256);
    if (!text.empty()) {
        s.onDemand = text == "yes";
        KOV_DEBUG("On demand is %s\n", text.c_str());
    }

    // The names are compared whole and in lower case, so "ALL" or a misspelt name ends up as no
    // enforcement. The log line still prints such a text as it was read.
    text = read_text(settings, "traffic-enforcement", 256);
    if (text == "tcp-udp-with-tunnel-address-type")
        s.trafficEnforcement = KOV_TRAFFIC_ENFORCEMENT_TUNNEL_ADDRESS;
    else if (text == "tcp-udp")
        s.trafficEnforcement = KOV_TRAFFIC_ENFORCEMENT_TCP_UDP;
    else if (text == "all")
        s.trafficEnforcement = KOV_TRAFFIC_ENFORCEMENT_ALL;
    else
        s.trafficEnforcement = KOV_TRAFFIC_ENFORCEMENT_NONE;
    if (!text.empty())
        KOV_DEBUG("Traffic Enforcement type is %s\n", text.c_str());

    s.ssoForceDisabled = read_text(settings, "force-sso-disable", 256) == "yes";
    if (s.ssoForceDisabled)
        KOV_DEBUG("SSO is force disabled locally\n");

    // These copies are made after the reading above, since m_mode and m_strPredefinedOsType do not
    // follow later changes of m_settings by themselves.
    m_mode.SetServiceOnly(s.serviceOnly);
    m_mode.SetHeadless(s.headless);
    m_strPredefinedOsType = s.predefinedOsType;
    m_mode.SetOnDemand(s.onDemand);
}

// Makes a new address on each call without looking at a stored one, so the "mac-addr" value is
// replaced each time Init runs. The bytes in m_mac, the stored value and the text in m_strMac are
// all set here and must agree.
void CKovMSService::CreatePseudoMacAddress() {
    // Six bytes of 0 to 254 from a generator seeded with the time in seconds;
    // the second of seven draws is dropped.
    std::minstd_rand generator(static_cast<unsigned>(time(nullptr)));
    unsigned draws[7];
    for (unsigned& draw : draws)
        draw = static_cast<unsigned>(generator()) % 255;
    // Index 1 is left out, so m_mac[0] comes from draws[0], m_mac[1] from draws[2] and m_mac[5]
    // from draws[6], the last of the seven.
    const int picked[6] = {0, 2, 3, 4, 5, 6};
    for (int i = 0; i < 6; ++i)
        m_device.m_mac[i] = static_cast<unsigned char>(draws[picked[i]]);
    CKovRegKey qvs("KovQvS", 1);
    qvs.SetRegBinary("mac-addr", m_device.m_mac, sizeof m_device.m_mac);
    // Two lower-case hex digits for each byte, padded with a zero: the bytes 0, 10 and 254 print
    // as 00-0a-fe.
    m_device.m_strMac.Format("%02x-%02x-%02x-%02x-%02x-%02x", m_device.m_mac[0], m_device.m_mac[1], m_device.m_mac[2], m_device.m_mac[3],
                    m_device.m_mac[4], m_device.m_mac[5]);
    KOV_DEBUG("Mac address is %s\n", m_device.m_strMac.c_str());
}

// Creates the events from a table and stops at the first failure with -1. Events made up to that
// point stay in their members, and the one that failed is null. The host information creates its
// own events last, and its failure counts the same way.
int CKovMSService::CreateInitEvents() {
    using kovplatform::EventReset;
    // One row of the table: the address of the member that receives the event, how the event
    // resets, whether it starts set, and the text to log when it cannot be made.
    struct EventDef {
        kovplatform::Event** member;
        EventReset reset;
        bool initiallySet;
        const char* failureText;
    };
    // The reset kind decides who wakes up. A manual event stays set until it is reset, so
    // m_hThreadsQuitEvent can reach several waiting threads; an automatic one releases a single
    // waiter and clears itself. Only m_hModernStandbyWakeup starts set, so the first wait on it
    // returns at once. A new event needs a row here, with one %d in its text.
    const EventDef events[] = {
        {&m_hGatewayLoginCancelEvent, EventReset::Auto, false,
         "m_hGatewayLoginCancelEvent = CreateEvent(0, FALSE, FALSE, 0) assertion failed with error %d!\n"},
        {&m_hNetworkDiscoverEvent, EventReset::Manual, false,
         "m_hNetworkDiscoverEvent = CreateEvent(0, TRUE, FALSE, 0) assertion failed with error %d!\n"},
        {&m_hNetworkDiscoverReadyEvent, EventReset::Manual, false,
         "m_hNetworkDiscoverReadyEvent = CreateEvent(0, TRUE, FALSE, 0) assertion failed with error %d!\n"},
        {&m_hChallengeEvent, EventReset::Manual, false,
         "m_hChallengeEvent = CreateEvent(0, TRUE, FALSE, 0) assertion failed with error %d!\n"},
        {&m_hDebugLevelThreadEvent, EventReset::Auto, false,
         "m_hDebugLevelThreadEvent = CreateEvent(0, FALSE, FALSE, NULL) assertion failed with error %d!\n"},
        {&m_hThreadsQuitEvent, EventReset::Manual, false,
         "m_hThreadsQuitEvent = CreateEvent(0, TRUE, FALSE, NULL) assertion failed with error %d!\n"},
        {&m_hVpnEventQuitEvent, EventReset::Auto, false,
         "m_hVpnEventQuitEvent = CreateEvent(0, FALSE, FALSE, NULL) assertion failed with error %d!\n"},
        {&m_hExitLifeTimeThreadEvent, EventReset::Auto, false,
         "m_hExitLifeTimeThreadEvent = CreateEvent(0, false, false, NULL) assertion failed with error %d!\n"},
        {&m_hLifeTimeThreadDoneEvent, EventReset::Auto, false,
         "m_hLifeTimeThreadDoneEvent = CreateEvent(0, false, false, NULL) assertion failed with error %d!\n"},
        {&m_hPrelogonThreadQuitEvent, EventReset::Manual, false,
         "m_hPrelogonThreadQuitEvent = CreateEvent(0, TRUE, FALSE, NULL) assertion failed with error %d!\n"},
        {&m_hPrelogonThreadFinishEvent, EventReset::Auto, false,
         "m_hPrelogonThreadFinishEvent = CreateEvent(0, FALSE, FALSE, NULL) assertion failed with error %d!\n"},
        {&m_wakeupEvent, EventReset::Auto, false,
         "m_wakeupEvent = CreateEvent(0, FALSE, FALSE, NULL) assertion failed with error %d!\n"},
        {&m_hRdpGracePeriodMonitorThreadQuitEvent, EventReset::Auto, false,
         "m_hRdpGracePeriodMonitorThreadQuitEvent = CreateEvent(NULL, FALSE, FALSE, NULL) assertion failed with error %d!\n"},
        {&m_hPreserveTunnelThreadQuitEvent, EventReset::Auto, false,
         "m_hPreserveTunnelThreadQuitEvent = CreateEvent(NULL, FALSE, FALSE, NULL) assertion failed with error %d!\n"},
        {&m_hNetworkChangeEvent, EventReset::Auto, false,
         "m_hNetworkChangeEvent = CreateEvent(NULL, FALSE, FALSE, NULL) assertion failed with error %d!\n"},
        {&m_hFedMandateEvent, EventReset::Manual, false,
         "m_hFedMandateEvent = CreateEvent(NULL, TRUE, FALSE, NULL) assertion failed with error %d!\n"},
        {&m_hFedMandateCancelEvent, EventReset::Manual, false,
         "m_hFedMandateCancelEvent = CreateEvent(NULL, TRUE, FALSE, NULL) assertion failed with error %d!\n"},
        {&m_hEventCaptivePortalDetection, EventReset::Auto, false,
         "m_hEventCaptivePortalDetection = CreateEvent(0, FALSE, FALSE, NULL) assertion failed with error %d!\n"},
        {&m_hEventNotificationTimer, EventReset::Auto, false,
         "m_hEventNotificationTimer = CreateEvent(0, FALSE, FALSE, NULL) assertion failed with error %d!\n"},
        {&m_hMFAQuitEvent, EventReset::Auto, false,
         "m_hMFAQuitEvent = CreateEvent(0, FALSE, FALSE, NULL) assertion failed with error %d!\n"},
        {&m_hUserPrelogonEvent, EventReset::Auto, false,
         "m_hUserPrelogonEvent = CreateEvent(0, FALSE, FALSE, NULL) assertion failed with error %d!\n"},
        {&m_diagDiscoverDoneEvent, EventReset::Auto, false,
         "m_diagDiscoverDoneEvent = CreateEvent(0, FALSE, FALSE, NULL) assertion failed with error %d!\n"},
        {&m_stopDiagEvent, EventReset::Auto, false,
         "m_stopDiagEvent = CreateEvent(0, FALSE, FALSE, NULL) assertion failed with error %d!\n"},
        {&m_diagQuitEvent, EventReset::Auto, false,
         "m_diagQuitEvent = CreateEvent(0, FALSE, FALSE, NULL) assertion failed with error %d!\n"},
        {&m_debugLogEvent, EventReset::Auto, false,
         "m_debugLogEvent = CreateEvent(0, FALSE, FALSE, NULL) assertion failed with error %d!\n"},
        {&m_hModernStandbyWakeup, EventReset::Auto, true,
         "m_hModernStandbyWakeup = CreateEvent(NULL, FALSE, TRUE, NULL) assertion failed with error %d!\n"},
    };
    for (const EventDef& def : events) {
        *def.member = make_event(def.reset, def.initiallySet, def.failureText);
        // make_event has already logged the reason, so nothing more is reported here.
        if (!*def.member)
            return -1;
    }
    if (!m_hostInformation.CreateEvents())
        return -1;
    return 0;
}

// Returns 0 when the service is ready and -1 when the events, the agent settings, the gateway list
// or the event log's quit event cannot be made. A log thread that does not start or a missing
// keep-alive event is tolerated. The order matters: settings come before what reads them, and
// events before the threads that use them.
int CKovMSService::Init() {
    // The pre-deployed settings first: everything below may read them.
    ReadInitSettings();
    CreatePseudoMacAddress();
    // What identifies this client in every request: host id, version, user agent.
    m_device.RetrieveHostId();
    // Bounded by the size of the member, so a longer version text is cut and still terminated.
    kov_strlcpy(m_device.m_clientVersion, kov_app_version, sizeof m_device.m_clientVersion);
    m_device.m_strUserAgent = kov_get_qv_user_agent();
    // The events exist before any thread that waits on them starts.
    if (CreateInitEvents() != 0)
        return -1;
    CheckPrelogon();
    // The agent's saved settings: until a portal configuration arrives, the
    // configuration values read below come from them.
    std::unique_ptr<CAgentRegConf> agentSettings(new (std::nothrow) CAgentRegConf(nullptr, false));
    // The nothrow form of new gives null when memory runs out, which makes this check meaningful;
    // plain new would throw past it.
    if (!agentSettings) {
        KOV_ERROR("m_agentRegConf = new CAgentRegConf(NULL, FALSE) assertion failed with error %d!\n", errno);
        return -1;
    }
    // The settings are loaded while this method still owns them, so the configuration receives a
    // filled object. After the move below, agentSettings is null and must not be used again.
    agentSettings->LoadFromRegistry();
    m_configuration.SetAgentSettings(std::move(agentSettings));
    // Has to follow SetAgentSettings, as the value is looked up in the agent settings just handed
    // over; with no value stored it is false.
    m_certificates.SetUserNameOverridden(GetConfigAttrValueBool("override-cc-username", false));
    KOV_DEBUG("override-cc-username is %s\n", m_certificates.UserNameOverridden() ? "yes" : "no");
    // An empty gateway list: a portal configuration fills it.
    m_gwList = new (std::nothrow) CKovGatewayList(this);
    if (!m_gwList) {
        KOV_ERROR("m_gwList = new CKovGatewayList(this) assertion failed with error %d!\n", errno);
        return -1;
    }
    // The event log: its quit event and file before its writer thread starts.
    m_eventLogQuit = make_event(kovplatform::EventReset::Auto, false,
                                "m_eventLogQuit = CreateEvent(0, FALSE, FALSE, NULL) assertion failed with error %d!\n");
    // Without this event Init gives up before the writer thread is created.
    if (!m_eventLogQuit)
        return -1;
    CheckEventLogFile();
    // The thread receives this service as its argument, so the service must outlive it. A failed
    // start is logged and Init carries on.
    if (kov_thread_create(&m_hEventLogThread, &CKovMSService::EventLogThread, this) != 0)
        KOV_ERROR("Failed to start event log thread\n");
    else
        KOV_DEBUG("Event log thread started\n");
    // The run's first event-log line names the versions it runs with.
    LogEventInfo("Tavro service started (client version: %s, OS version: %s).\n", m_device.m_clientVersion,
                 m_device.GetOsVersion());
    // Without the keep-alive echo event, keep-alive answers are just not signalled.
    try {
        m_hKeepAliveEchoEvent = new kovplatform::Event(kovplatform::EventReset::Auto, false);
    } catch (const kovplatform::PlatformError&) {
        // Null marks the echo event as absent, so code that signals it or waits on it has to check
        // for null first.
        m_hKeepAliveEchoEvent = nullptr;
    }
    // The troubleshooting log records the host id and versions taken above.
    m_tsLog.Init(m_device.GetOsVersion(), m_device.GetHostId().c_str(), m_device.m_clientVersion);
    CheckInstallHistory();
    ReadDemUserId();
    // Also read through the configuration, so it depends on the agent settings having been set
    // earlier in this method.
    m_periphery.m_strDemAgent = GetConfigAttrValue("dem-agent", nullptr);
    return 0;
}
