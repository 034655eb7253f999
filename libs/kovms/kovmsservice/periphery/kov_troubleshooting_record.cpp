// A troubleshooting error: the state of the service, the portal, the failed
// gateway, the tunnel and the network gathered into the troubleshooting log,
// and the report written outside a diagnostic run.
#include "periphery/kov_troubleshooting_record.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "periphery/CKovTSLog.h"
#include "periphery/kov_captive_portal_detection.h"
#include "kov_connect.h"
#include "kov_certificate_state.h"
#include "kov_device_identity.h"
#include "kov_log.h"
#include "kov_proxy_record.h"
#include "kov_password.h"
#include "kov_portal.h"
#include "kov_user_identity.h"

namespace {

// RecordError treats this text like an empty name, so the log keeps the user name it already has.
constexpr char kEmptyUserName[] = "___empty_username___";

// The state around one troubleshooting error as the service gathers it
// (user, portal, gateway, network), before it goes into the log.
struct KovTsRecord {
    std::string hostName, serialNumber, userName;  // userName empty: the log keeps its own
    std::string portalAddress, portalStatus;
    bool portalReachable = false, cachedConfig = false, portalCert = false;
    bool hasGateway = false;
    std::string gatewayAddress, gatewayLocation, gatewayStatus;
    bool gatewayReachable = false, gatewayCert = false, ipsecEnabled = false, dlsaEnabled = false;
    std::string fallBackToSsl, ipsecFailureReason, sslFailureReason;
    int64_t gatewayLogoutTime = 0;
    bool tunnelRenamed = false;
    bool networkAccess = true, internetAccess = false, dnsReachable = false, internalNetwork = false;
    bool captivePortal = false, dualStack = false;
    std::string networkType, proxyServer;
    int32_t networkLatencyMs = 0;
    int32_t mtu = 1400;
};

// The retry time-out as a connect bound: 1 to 60 seconds.
int clamped_seconds(int seconds) {
    // A setting of 0 or less still gives a probe one second, and 300 is cut to 60.
    return std::clamp(seconds, 1, 60);
}

// A TCP connect to host:port without proxy; the connect time in ms, 0 when
// it failed. The socket is closed at once.
uint32_t probe_connect(const char* host, uint16_t port, int seconds) {
    // Without a host or port the probe counts as failed and no connect is tried.
    if (!host || !host[0] || port == 0)
        return 0;
    int error = 0;
    uint32_t elapsed = 0;
    const int socket = kov_connect_socket(host, port, nullptr, nullptr, KOV_PROTO_TCP, seconds, seconds, 0, 0, &error,
                                          &elapsed, 0);
    // Descriptor 0 is a valid socket, so just negative values mean failure.
    if (socket < 0)
        return 0;
    ::close(socket);
    // A connect that took less than a millisecond may be measured as 0, which callers read as
    // failure, so a success reports at least 1.
    return std::max<uint32_t>(elapsed, 1);
}

// Fills the gateway's part of the record from what the gateway object already holds; nothing is
// probed here. The caller must pass a gateway, since it is read without a null check.
void fill_gateway(CKovGateway* gateway, bool fipsActive, KovTsRecord& record) {
    record.hasGateway = true;
    record.gatewayAddress = gateway->m_pszRemoteHost ? gateway->m_pszRemoteHost : gateway->GetHost();
    record.gatewayLocation = gateway->m_strLocation.c_str();
    // The gateway's description stands in for a missing location; when both are empty the location
    // stays empty.
    if (record.gatewayLocation.empty()) {
        if (gateway->m_szDescription[0]) {
            KOV_DEBUG("No gateway location returned, use gateway name as location\n");
            record.gatewayLocation = gateway->m_szDescription;
        } else {
            KOV_DEBUG("No gateway location returned, use empty location\n");
        }
    }
    // A response time of 0 means the gateway has not answered, so any other value counts as
    // reachable.
    record.gatewayReachable = gateway->m_nResponseTime != 0;
    const uint32_t flags = gateway->m_nCertFlags;
    // The chain and the name must both have passed. The FIPS flag counts just while FIPS mode is
    // active: with chain and name set but not FIPS, the result is true in normal mode and false in
    // FIPS mode.
    record.gatewayCert = (flags & KOV_GW_CERT_CHAIN_VERIFIED) && (flags & KOV_GW_CERT_NAME_MATCHES) &&
                         (!fipsActive || (flags & KOV_GW_CERT_FIPS_COMPLIANT));
    // A negative latency is recorded as 0.
    record.networkLatencyMs = std::max(gateway->m_nPreTunnelLatency, 0);
}

// Adds the tunnel's state and settings to a gateway record. Without a manager the record's
// defaults stay: empty texts, and IPsec, DLSA and dual stack false.
void fill_tunnel(CControlManager* manager, KovTsRecord& record) {
    if (!manager)
        return;
    record.gatewayStatus = manager->GetTunnelStateText();
    {
        // The three reasons are copied under one lock so that they belong together. The block ends
        // the lock before WithConfig is called, so it is not held while the configuration is read.
        std::lock_guard guard(manager->m_failureTextLock);
        record.fallBackToSsl = manager->m_fallbackReason.c_str();
        record.ipsecFailureReason = manager->m_ipsecFailureReason.c_str();
        record.sslFailureReason = manager->m_sslFailureReason.c_str();
    }
    // The settings are copied inside the callback, so no pointer to the configuration is kept
    // after it returns. A null configuration leaves the defaults.
    manager->WithConfig([&record](CClientConfig* config) {
        if (!config)
            return 0;
        record.ipsecEnabled = config->m_bIPSec;
        record.dlsaEnabled = config->m_bDLSA;
        // Dual stack means the tunnel has an address of both families; one alone gives false.
        record.dualStack = !config->m_strTunnelIPv4.IsEmpty() && !config->m_strTunnelIPv6.IsEmpty();
        return 0;
    });
}

// Writes the gathered state into the log's members under its lock. An empty
// user name keeps the one the log has; without a gateway the gateway members
// stay as ResetGatewayInfo left them.
void store_record(CKovTSLog& log, const KovTsRecord& record) {
    // One lock spans the whole copy, so a reader holding the same lock cannot see half of one
    // error's state and half of another's.
    std::lock_guard lock(log.m_lock);
    log.m_strHostName = record.hostName.c_str();
    log.m_strSerialNumber = record.serialNumber.c_str();
    if (!record.userName.empty())
        log.m_strUserName = record.userName.c_str();
    log.m_strPortalAddress = record.portalAddress.c_str();
    log.m_strPortalStatus = record.portalStatus.c_str();
    log.m_bPortalReachable = record.portalReachable;
    log.m_bPortalCachedConfig = record.cachedConfig;
    log.m_bPortalServerCert = record.portalCert;
    if (record.hasGateway) {
        log.m_strGwAddress = record.gatewayAddress.c_str();
        log.m_strGwLocation = record.gatewayLocation.c_str();
        log.m_strGwStatus = record.gatewayStatus.c_str();
        log.m_bGwReachable = record.gatewayReachable;
        log.m_bGwServerCert = record.gatewayCert;
        log.m_bGwIpsecEnabled = record.ipsecEnabled;
        log.m_bGwDlsaEnabled = record.dlsaEnabled;
        log.m_strGwFallBackToSsl = record.fallBackToSsl.c_str();
        log.m_strGwIpsecFailureReason = record.ipsecFailureReason.c_str();
        log.m_strGwSslFailureReason = record.sslFailureReason.c_str();
        log.m_tGwLogoutTime = record.gatewayLogoutTime;
        log.m_bGwTunnelRenamed = record.tunnelRenamed;
    }
    log.m_bNetworkAccess = record.networkAccess;
    log.m_strNetworkType = record.networkType.c_str();
    log.m_bInternetAccess = record.internetAccess;
    log.m_bDnsReachable = record.dnsReachable;
    log.m_bInternalNetwork = record.internalNetwork;
    log.m_bCaptivePortal = record.captivePortal;
    log.m_bDualStack = record.dualStack;
    log.m_strProxyServer = record.proxyServer.c_str();
    log.m_nNetworkLatency = record.networkLatencyMs;
    log.m_nMtu = record.mtu;
}

// The portal login's authentications, certificate first, in place of the
// ones the log had.
void store_portal_auth(CKovTSLog& log, KovDiagnosticState& diag) {
    // The pairs are copied under the diagnostic state's lock, which is released before the log's
    // lock is taken. The two are not held together here, so this function sets no lock order
    // between them.
    KovDiagnosticState::AuthPair cert, login;
    {
        std::lock_guard lock(diag.portalAuthLock);
        cert = diag.portalCertAuth;
        login = diag.portalLoginAuth;
    }
    {
        std::lock_guard lock(log.m_lock);
        log.m_portalAuth.clear();
    }
    // The order of this list puts the certificate first in the log. A pair without a method is
    // skipped, and a missing source becomes an empty text.
    for (const KovDiagnosticState::AuthPair& pair : {cert, login})
        if (pair.method)
            log.AddPortalAuth(pair.method, pair.source ? pair.source : "");
}

// Empties the attempted gateways and the gateway authentications.
void clear_gateway_lists(CKovTSLog& log) {
    // RecordError calls this before it adds the current gateways and authentications; without it,
    // entries from an earlier error would stay in the report.
    std::lock_guard lock(log.m_lock);
    log.m_gwAttempted.clear();
    log.m_gwAuth.clear();
}

}  // namespace

// In the kept value 0 means "not measured". A failed probe stores 0 as well, so the next call
// tries again, while a success such as 35 ms is returned from then on without a connect.
int32_t KovTroubleshootingRecord::PortalConnectTime() {
    const int32_t cached = diag_.portalConnectTimeMs.load();
    if (cached != 0)
        return cached;
    const KovPortalAddress& portal = portal_.Address();
    CString address = portal.ResolvedIpv4();
    const CString ipv6 = portal.ResolvedIpv6();
    // IPv4 is the default; IPv6 replaces it when the mode prefers it and the portal has such an
    // address. With IPv6 alone and no preference for it, the address stays empty and the result is
    // 0.
    if (mode_.PortalPrefersIpv6() && !ipv6.IsEmpty())
        address = ipv6;
    if (address.IsEmpty())
        return 0;
    const uint32_t elapsed =
        probe_connect(address.c_str(), portal.RequestPort(), clamped_seconds(host_.RetryTimeoutSeconds()));
    // The bound keeps a large unsigned time from turning negative in the signed field.
    diag_.portalConnectTimeMs = static_cast<int32_t>(std::min<uint32_t>(elapsed, INT32_MAX));
    return diag_.portalConnectTimeMs.load();
}

void KovTroubleshootingRecord::AddAttemptedGateways() {
    CKovGatewayList* list = choice_.List();
    // This early count just avoids the work for an empty list; the loop reads the count again
    // under the list's lock.
    if (!list || list->GetExternalCount() == 0) {
        KOV_DEBUG("No external gateways for attempted gateway log\n");
        return;
    }
    std::lock_guard lock(list->GetListLock());
    for (int i = 0; i < list->GetExternalCount(); ++i) {
        CKovGateway* gateway = list->GetExternalGateway(i);
        if (!gateway || !gateway->m_bAttempted)
            continue;
        // The log's lock is taken inside the list's lock. Code that needs both must keep this
        // order, or two threads could block each other.
        std::lock_guard logLock(tsLog_.m_lock);
        // Once the log holds its maximum, further attempted gateways are left out and the earlier
        // ones in list order stay.
        if (tsLog_.m_gwAttempted.size() < CKovTSLog::kMaxAttemptedGateways)
            tsLog_.m_gwAttempted.emplace_back(gateway->m_szDescription);
    }
}

// The gateway session a last-error text speaks of is the one in use when its
// host is the context; any other context records no gateway.
int KovTroubleshootingRecord::RecordErrorOf(const char* error, const char* gatewayHost, const char* detail) {
    CKovGateway* gateway = nullptr;
    CKovGatewayList* list = choice_.List();
    if (list && gatewayHost && gatewayHost[0]) {
        std::lock_guard lock(list->GetListLock());
        CKovGateway* best = list->m_pBestGateway;
        // The hosts must match exactly, including case. A different spelling of the same host
        // leaves the gateway null, and the error is recorded without one.
        if (best && best->GetHost() && std::strcmp(best->GetHost(), gatewayHost) == 0)
            gateway = best;
    }
    return RecordError(error, gateway, detail);
}

// Gathers most of the state into a local record and copies it to the log in one step with
// store_record; authentications and attempted gateways go straight into the log. The error itself
// is added last. Outside a diagnostic run the log is then written and emptied, while during a run
// it stays filled.
int KovTroubleshootingRecord::RecordError(const char* error, CKovGateway* gateway, const char* detail) {
    KovTsRecord record;
    record.hostName = device_.GetComputerNameEscaped();
    record.serialNumber = device_.GetSerialNumber().c_str();
    const char* userName = user_.GetUserNameRaw();
    if (userName[0] && std::strcmp(userName, kEmptyUserName) != 0)
        record.userName = userName;
    record.portalAddress = host_.Portal().Name().c_str();
    record.portalStatus = host_.PortalStatusText(host_.Portal().Status());
    // Measured before the certificate check because that depends on it; it also serves as the
    // network latency when there is no gateway.
    const int32_t portalMs = PortalConnectTime();
    record.portalReachable = portalMs != 0;
    record.cachedConfig = host_.Portal().Status() == 2;
    // A certificate error of 0 counts just when the portal was reached, so an unreachable portal
    // is not reported with a good certificate.
    record.portalCert = record.portalReachable && certificates_.PortalCertificateError() == 0;
    store_portal_auth(tsLog_, diag_);
    CControlManager* manager = g_controlManager;
    if (gateway) {
        fill_gateway(gateway, mode_.FipsCcActive(), record);
        fill_tunnel(manager, record);
        record.gatewayLogoutTime = host_.LastLogoutTime();
        record.tunnelRenamed = host_.TunnelRenameInProgress();
        // The lists must be emptied before the lines below fill them, since those append.
        clear_gateway_lists(tsLog_);
        AddAttemptedGateways();
        // A certificate login and a user login may both be present, which gives two entries,
        // certificate first. An entry needs both its method and its source.
        if (gateway->m_pszCertAuth && gateway->m_pszCertStore)
            tsLog_.AddGatewayAuth(gateway->m_pszCertAuth, gateway->m_pszCertStore);
        if (gateway->m_pszAuthMethod && gateway->m_pszAuthSrc)
            tsLog_.AddGatewayAuth(gateway->m_pszAuthMethod, gateway->m_pszAuthSrc);
    } else {
        // store_record skips the gateway members when the record has no gateway, so they are reset
        // here; otherwise the gateway of an earlier error would appear in this report.
        tsLog_.ResetGatewayInfo();
        record.networkLatencyMs = portalMs;
    }
    // The internet check: a TCP connect to port 80 of the probe host; its
    // outcome is what the report says.
    const CString probeHost = KovCaptivePortalDetection::InternetProbeHost();
    // Unlike the portal's time this result is not kept, so each recorded error makes a new connect
    // and may wait for its time-out.
    record.internetAccess = probe_connect(probeHost.c_str(), 80, clamped_seconds(host_.RetryTimeoutSeconds())) != 0;
    // No separate lookup is made: the one probe decides both answers, so a refused connect also
    // reports DNS as not reachable.
    record.dnsReachable = record.internetAccess;
    record.internalNetwork = location_.Kind() == KOV_NETWORK_INTERNAL;
    record.captivePortal = captivePortal_.IsDetected();
    ProxyParams proxy = proxyRecord_.Get();
    record.proxyServer = proxy.host;
    // The host has to be copied out first, because the whole local structure is cleaned here.
    kov_clean_password(&proxy, sizeof proxy);
    record.mtu = host_.ConfigInteger("tunnel-mtu", 1400);
    store_record(tsLog_, record);

    // One clock reading serves both the diagnostic state and the log, so their error times agree.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    diag_.errorTime = now;
    diag_.errorRecorded = true;
    const CString stage = connectNotes_.GetCurrentStage();
    tsLog_.SetGeneralErrors(stage.c_str(), error, detail, now);
    // During a diagnostic run the log and the error time are left in place, and nothing is written
    // from here.
    if (diag_.status.Running())
        return 0;
    KOV_DEBUG("Troubleshooting log is created\n");
    // Both texts are needed for the longer message, as a null detail must not reach %s.
    if (!stage.IsEmpty() && detail)
        eventLog_.Info("Troubleshooting log is generated with the error stage (%s) and the error detail (%s).\n",
                       stage.c_str(), detail);
    else
        eventLog_.Info("Troubleshooting log is generated.\n");
    // The log must be written before Reset empties it. The error time is then cleared too, while
    // errorRecorded stays true.
    tsLog_.Flush(false);
    tsLog_.Reset();
    diag_.errorTime = 0;
    return 0;
}
