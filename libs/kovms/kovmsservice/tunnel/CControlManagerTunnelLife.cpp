// The control manager's tunnel life: a gateway's configuration answer turned
// into a running tunnel (SetConfig, ConnectVPN) and the tunnel taken down
// again (DisconnectVPN).
//
// The packet calls of the platform read m_vpn and clientConfig under
// m_vpnLock held shared; both are swapped here only through ReplaceTunnel and
// ReplaceConfig, which wait until no packet call is inside. A tunnel is
// stopped and deleted only after it left m_vpn, so no packet call can reach
// it while it goes. The life operations themselves run one at a time under
// m_csTunnelLife, so a disconnect from another thread waits for a connect in
// progress instead of deleting the tunnel under it.
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netdb.h>
#include <new>
#include <string>

#include "tunnel/kov_settings_container.h"
#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "tunnel/kov_tunnel_gateway.h"
#include "tunnel/kov_tunnel_host.h"
#include "tunnel/kov_tunnel_agent.h"
#include "tunnel/CKovMSVpn.h"
#include "tunnel/CKovSslVPN.h"
#include "tunnel/kov_tunnel_portal_settings.h"
#include "CKovRegKey.h"
#include "kov_base64.h"
#include "kov_connect_cancel.h"
#include "kov_log.h"
#include "kov_md5.h"
#include "kov_os_types.h"
#include "kov_server_msg.h"
#include "kov_util.h"
#include "kovplatform/os_version.h"

namespace {

constexpr char kFailoverSetting[] = "IPSecFailoverSSLExpireTime";
constexpr char kEnforcementChecksumSetting[] = "traffic-enforcement-config-checksum";
constexpr uint32_t kIpsecMinimumBuild = 15063;
constexpr char kFallbackNotice[] =
    "Tavro needed to change the connection type due to current network conditions. You may notice a change in the "
    "quality of your connections.";

// The MD5 of the exclude-application texts followed by the exclude-domain
// texts, in Base64 with a line break; empty when both lists are empty.
std::string exclude_lists_checksum(const CClientConfig& config) {
    if (config.m_excludeApps.empty() && config.m_excludeDomains.empty())
        return std::string();
    kov_md5_ctx context;
    kov_md5_init(&context);
    for (const auto* list : {&config.m_excludeApps, &config.m_excludeDomains})
        for (const CString& text : *list)
            kov_md5_update(&context, text.c_str(), static_cast<size_t>(text.GetLength()));
    unsigned char digest[KOV_MD5_DIGEST_SIZE];
    kov_md5_final(&context, digest);
    char encoded[64] = {};
    int length = kov_base64_encode(encoded, digest, sizeof digest);
    if (length <= 0)
        return std::string();
    return std::string(encoded, static_cast<size_t>(length)) + "\n";
}

// The first address of the host as dotted text (the text itself when it is
// one already); empty when it cannot be resolved.
std::string dotted_ipv4_of(const char* host) {
    in_addr address{};
    if (inet_pton(AF_INET, host, &address) == 1)
        return host;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (kov_getaddrinfo_abortable(host, nullptr, &hints, &found) != 0 || !found)
        return std::string();
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    return text;
}

// Stops and deletes a tunnel that no packet call can reach any more.
void stop_and_delete(CKovMSVpn* vpn) {
    if (!vpn)
        return;
    vpn->Stop();
    delete vpn;
}

}  // namespace

uint32_t CControlManager::GetOsBuildNumber() {
    if (m_nOsBuildNumber == 0) {
        uint64_t version = std::strtoull(kovplatform::device_family_version_text().c_str(), nullptr, 10);
        m_nOsBuildNumber = static_cast<uint32_t>((version >> 16) & 0xFFFF);
    }
    return m_nOsBuildNumber;
}

bool CControlManager::IsTrafficEnforcementConfigured() {
    return kovMSService && kovMSService->TunnelTrafficEnforcement() != 0 &&
           (IsClientOsWindows() || GetOsType() == KOV_OS_TYPE_MAC);
}

CClientConfig* CControlManager::ReplaceConfig(CClientConfig* config) {
    kovplatform::WriteGuard guard(m_vpnLock);
    CClientConfig* old = clientConfig;
    clientConfig = config;
    return old;
}

int CControlManager::SetConfig(IKovTunnelGateway* gateway, int callerFlag, const char* remoteHost,
                               const char* remoteHostIPv6, uint16_t port, const ProxyParams* proxy,
                               const char* portalName, const char* answer, const KovTunnelPortalSettings* portal) {
    std::lock_guard life(m_csTunnelLife);
    m_gateway = gateway;

    // A previous tunnel and its configuration go first: at most one tunnel
    // exists.
    if (CKovMSVpn* old = ReplaceTunnel(nullptr)) {
        KOV_DEBUG("Delete m_vpn in CControlManager::SetConfig()\n");
        stop_and_delete(old);
        m_nTunnelKind = KOV_TUNNEL_NONE;
    }
    delete ReplaceConfig(nullptr);

    auto* config = new (std::nothrow) CClientConfig(kovMSService, m_memStats);
    if (!config) {
        KOV_ERROR("clientConfig = new CClientConfig() assertion failed with error %d!\n", errno);
        return -1;
    }
    const bool useIpv6 = gateway && gateway->TunnelUsesIpv6();
    if (config->SetConfig(gateway, callerFlag, remoteHost, remoteHostIPv6, useIpv6, port,
                          proxy, portalName, answer, portal) < 0) {
        KOV_ERROR("Failed to set client config\n");
        delete config;
        return -1;
    }

    // The device's own addresses: toward the gateway and as learned.
    if (kovMSService) {
        const KovTunnelLocalState& local = kovMSService->TunnelLocal();
        config->m_localIPv4 = local.localIPv4;
        std::memcpy(config->m_localIPv6, local.localIPv6, sizeof config->m_localIPv6);
        config->m_learnedLocalIPv4 = local.learnedIPv4;
        std::memcpy(config->m_learnedLocalIPv6, local.learnedIPv6, sizeof config->m_learnedLocalIPv6);
    }

    // The MDM server, when the portal named one.
    CString mdmHost = kovMSService ? kovMSService->TunnelMdmHostName() : CString();
    if (!mdmHost.IsEmpty()) {
        std::string address = dotted_ipv4_of(mdmHost.c_str());
        if (!address.empty())
            config->m_strMdmServer = address.c_str();
        else
            KOV_DEBUG("MDM server %s is not resolved; no MDM address in the tunnel configuration\n",
                      mdmHost.c_str());
    }

    if (IsTrafficEnforcementConfigured()) {
        char stored[64] = {};
        CKovRegKey key(kSettingsContainer, 1);
        if (key.GetRegValue(kEnforcementChecksumSetting, stored, sizeof stored) != 0)
            stored[0] = '\0';
        std::string checksum = exclude_lists_checksum(*config);
        if (checksum == stored) {
            m_bTrafficEnforcementChanged = false;
            KOV_DEBUG("Traffic enforcement configuration is not changed\n");
        } else {
            m_bTrafficEnforcementChanged = true;
            key.SetRegValue(kEnforcementChecksumSetting, checksum.c_str());
            KOV_DEBUG("Traffic enforcement configuration is changed\n");
        }
    }

    delete ReplaceConfig(config);
    if (kovMSService)
        kovMSService->SetTunnelDriverConnected(true);
    return ConnectVPN();
}

bool CControlManager::IPSecFailoverActive() {
    char expiry[128] = {};
    CKovRegKey key(kSettingsContainer, 1);
    if (key.GetRegValue(kFailoverSetting, expiry, sizeof expiry) != 0 || !expiry[0])
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long until = std::strtoull(expiry, &end, 10);
    auto now = static_cast<unsigned long long>(time(nullptr));
    if (end == expiry || *end || errno) {
        // Not a time: treated as passed, like an expiry long gone.
        KOV_WARN("IPSec failover expiry is not a number; cleared\n");
        key.SetRegValue(kFailoverSetting, "");
        return false;
    }
    if (now < until) {
        KOV_DEBUG("IPSec failover SSL will be expired in %llu seconds (%llu-%llu)\n", until - now, now, until);
        return true;
    }
    KOV_DEBUG("IPSec failover SSL expired\n");
    key.SetRegValue(kFailoverSetting, "");
    return false;
}

bool CControlManager::SslOnlySelected(int* selection) {
    *selection = kovMSService ? kovMSService->TunnelSettingInteger("ssl-only-selection", 0) : 0;
    if (*selection == 1) {
        KOV_DEBUG("use-ssl-only-tunnel is configured and user cannot change\n");
        return true;
    }
    if (*selection == 2) {
        const bool sslOnly = kovMSService && kovMSService->TunnelSslOnly();
        KOV_DEBUG("user can change use-ssl-only-tunnel setting, and user selection of use-ssl-only-tunnel is %s\n",
                  sslOnly ? "yes" : "no");
        return sslOnly;
    }
    KOV_DEBUG("use-ssl-only-tunnel is not configured and user cannnot change\n");
    return false;
}

CString CControlManager::TunnelUser() {
    CString user;
    if (kovMSService) {
        const CString ccUser = kovMSService->TunnelCertificateUserName();
        user = !ccUser.IsEmpty() && ccUser.c_str()[0] != ' ' ? ccUser : CString(kovMSService->TunnelUserName());
    }
    return user;
}

CString CControlManager::SslTunnelUser(const CString& user) {
    // The tunnel request encodes the user name itself: the gateway's name
    // as the user gave it (its encoded form only when that is all there is).
    IKovTunnelGateway* gateway = m_gateway;
    if (!gateway)
        return user;
    auto raw = [](const char* plain, const char* encoded) { return plain[0] ? plain : encoded; };
    const KovTunnelGatewayUsers users = gateway->TunnelUsers();
    if (users.useCCUser)
        return raw(users.ccUserRaw, users.ccUser);
    if (users.user[0])
        return raw(users.userRaw, users.user);
    return raw(users.ccUserRaw, users.ccUser);
}

int CControlManager::ConnectIPSecTunnel(const CString& server, const CString& user, CClientConfig* config) {
    CKovMSVpn* vpn = CreateIPSecTunnel();
    if (!vpn) {
        KOV_ERROR("m_vpn = CreateIPSecTunnel() assertion failed with error %d!\n", errno);
        std::lock_guard guard(m_failureTextLock);
        m_ipsecFailureReason = "The IPSec tunnel could not be created";
        return -1;
    }
    vpn->m_gateway = m_gateway;
    // The tunnel is current before it starts: the interface set-up
    // inside Start reads it. Packets reach it only once it is
    // connected (the plug-in drops them until then).
    ReplaceTunnel(vpn);
    if (vpn->Init(server.c_str(), user.c_str(), config) < 0) {
        KOV_DEBUG("ipsec failed to init\n");
    } else if (vpn->Start() < 0) {
        KOV_DEBUG("ipsec failed to start\n");
    } else {
        KOV_DEBUG("ipsec connect(%s) succeed\n", server.c_str());
        m_nTunnelKind = KOV_TUNNEL_IPSEC;
        return 0;
    }
    {
        std::lock_guard guard(m_failureTextLock);
        if (m_ipsecFailureReason.IsEmpty())
            m_ipsecFailureReason = "IPSec connection failed";
    }
    m_bIpsecUnanswered = vpn->ConnectUnanswered();
    // Stopped (also after a failed Init: a tunnel that half started
    // must let go of what it took) and deleted.
    stop_and_delete(ReplaceTunnel(nullptr));
    if (TunnelStartStopped()) {
        // The user's disconnect ended the wait: no other tunnel is tried.
        KOV_DEBUG("The IPSec start was stopped by a disconnect; no fallback to the SSL tunnel\n");
        return -1;
    }
    return IsTunnelFallbackAllowed() ? 1 : -1;
}

bool CControlManager::TunnelStartStopped() {
    if (kov_connect_cancelled())
        return true;
    IKovTunnelAgent* sink = GetAgentSink();
    std::shared_ptr<kovplatform::Event> stop = sink ? sink->StopEvent() : nullptr;
    return stop && stop->is_set();
}

int CControlManager::ConnectSSLTunnel(const CString& server, const CString& user, CClientConfig* config) {
    CKovMSVpn* vpn = CreateSSLTunnel();
    if (!vpn) {
        KOV_ERROR("m_vpn = CreateSSLTunnel() assertion failed with error %d!\n", errno);
        std::lock_guard guard(m_failureTextLock);
        m_sslFailureReason = "The SSL tunnel is not available";
        return -1;
    }
    vpn->m_gateway = m_gateway;
    // A failure of this tunnel is told as the end of the fallback it is.
    if (auto* ssl = dynamic_cast<CKovSslVPN*>(vpn))
        ssl->SetAfterUnansweredIpsec(m_bIpsecUnanswered);
    const CString sslUser = SslTunnelUser(user);
    ReplaceTunnel(vpn);
    if (vpn->Init(server.c_str(), sslUser.c_str(), config) < 0) {
        KOV_ERROR("sslvpn failed to init\n");
        stop_and_delete(ReplaceTunnel(nullptr));
        return -1;
    }
    if (vpn->Start() < 0) {
        KOV_ERROR("sslvpn failed to start\n");
        stop_and_delete(ReplaceTunnel(nullptr));
        return -1;
    }
    KOV_DEBUG("sslvpn connect(%s) succeed\n", server.c_str());
    if (auto* ssl = dynamic_cast<CKovSslVPN*>(vpn))
        ssl->SetAfterUnansweredIpsec(false);  // a later failure ends a session, not the fallback
    m_nTunnelKind = KOV_TUNNEL_SSL;
    return 0;
}

void CControlManager::NotifySslFallback(CClientConfig* config, bool sslOnly, bool failoverActive) {
    if (!kovMSService || !kovMSService->TunnelDisplayFallback() || sslOnly ||
        !(failoverActive || config->m_udpPort != 0))
        return;
    KOV_DEBUG("Send notification of %s.\n", kFallbackNotice);
    kovMSService->LogTunnelEvent((std::string(kFallbackNotice) + "\n").c_str());
    IKovTunnelGateway* gateway = m_gateway;
    kovMSService->NotifyTunnelGatewayFailed("notification", gateway ? gateway->TunnelDescription() : "", kFallbackNotice,
                                      nullptr);
}

int CControlManager::ConnectVPN() {
    std::lock_guard life(m_csTunnelLife);
    if (m_vpn) {
        KOV_WARN("vpn was connected\n");
        DisconnectVPN();
    }
    CClientConfig* config = clientConfig;
    if (!config) {
        KOV_ERROR("CControlManager::ConnectVPN: no tunnel configuration\n");
        return -1;
    }
    // The gateway's address in the family the configuration chose; a choice
    // of IPv6 without an IPv6 address falls back to the IPv4 one.
    CString server = config->m_bUseIPv6 ? config->m_strRemoteHostIPv6 : config->m_strRemoteHost;
    if (server.IsEmpty() && config->m_bUseIPv6) {
        KOV_DEBUG("No IPv6 remote host, connecting to %s\n", config->m_strRemoteHost.c_str());
        server = config->m_strRemoteHost;
    }
    const bool failoverActive = IPSecFailoverActive();
    int sslOnlySelection = 0;
    const bool sslOnly = SslOnlySelected(&sslOnlySelection);
    {
        std::lock_guard guard(m_failureTextLock);
        m_fallbackReason.Empty();
    }
    const CString user = TunnelUser();
    m_bIpsecUnanswered = false;

    if (GetOsBuildNumber() >= kIpsecMinimumBuild && config->m_udpPort != 0 && !failoverActive && !sslOnly) {
        const int ipsec = ConnectIPSecTunnel(server, user, config);
        if (ipsec <= 0)
            return ipsec;
    }

    {
        std::lock_guard guard(m_failureTextLock);
        if (config->m_udpPort == 0)
            m_fallbackReason = "Admin disabled";
        if (m_fallbackReason.IsEmpty())
            m_fallbackReason = "IPSec connection failed";
        if (sslOnly)
            m_fallbackReason = sslOnlySelection == 1 ? "Admin configured" : "User selected";
        KOV_DEBUG("IPSec fallback reason is %s\n", m_fallbackReason.c_str());
    }

    if (ConnectSSLTunnel(server, user, config) < 0)
        return -1;
    NotifySslFallback(config, sslOnly, failoverActive);
    return 0;
}

int CControlManager::DisconnectVPN() {
    std::lock_guard life(m_csTunnelLife);
    SetNetworkConfigured(false);
    if (!m_vpn)
        return 0;
    KOV_DEBUG("vpn disconnect\n");
    KOV_DEBUG("Delete m_vpn in CControlManager::DisconnectVPN()\n");
    // Out of reach of the packet calls first, then stopped and deleted.
    stop_and_delete(ReplaceTunnel(nullptr));
    m_nTunnelKind = KOV_TUNNEL_NONE;
    return 0;
}
