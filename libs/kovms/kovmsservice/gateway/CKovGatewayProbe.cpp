// The timed probe of one external gateway on its measuring thread: how long
// the TLS handshake takes (the TCP connection left out), with one retry over
// the other address family, and what the server certificate says of the
// gateway's name. The probe writes only this gateway's members.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/x509.h>

#include "tunnel/CControlManager.h"
#include "gateway/CKovGateway.h"
#include "gateway/kov_gateway_cutoff.h"
#include "gateway/kov_gateway_record_host.h"
#include "config/CKovPortalCfg.h"
#include "kov_cert_fips.h"
#include "kov_cert_name.h"
#include "gateway/kov_gateway_probe.h"
#include "kov_log.h"
#include "kov_profile_trust.h"
#include "kov_util.h"
#include "kov_os_types.h"

namespace {

// The cutoff for mobile client OS types when the portal gives none: they
// have less patience.
constexpr uint32_t kMobileCutoffSeconds = 3;

bool is_ipv6_text(const char* address) {
    return address && std::strchr(address, ':') != nullptr;
}

struct X509Ref {
    X509* cert;
    ~X509Ref() { X509_free(cert); }
};

// The probe's cutoff in seconds: the portal's, else the default of the
// client OS type.
uint32_t probe_cutoff(const CKovPortalCfg* cfg) {
    uint32_t cutoff = cfg ? cfg->m_nCutoffTime : 0;
    if (cutoff == 0) {
        CControlManager* manager = g_controlManager;
        cutoff = kov_os_type_is_mobile(manager ? manager->GetOsType() : KOV_OS_TYPE_UWP) ? kMobileCutoffSeconds : kDefaultCutoffSeconds;
        KOV_DEBUG("Cutoff time set as %u\n", cutoff);
    } else {
        KOV_DEBUG("Cutoff time is %u\n", cutoff);
    }
    return cutoff;
}

// The handshake time: from the TCP connection's completion (or the start,
// less the TCP time) to the handshake's completion (or now); at least 1.
int32_t handshake_ms(const IKovProbeConnection& connection, uint64_t start) {
    const uint64_t tlsAt = connection.TlsCompletedAt();
    const uint64_t tcpAt = connection.TcpCompletedAt();
    const uint32_t tcpMs = connection.TcpConnectMs();
    const uint64_t end = tlsAt ? tlsAt : kov_probe_now_ms();
    const uint64_t base = tcpAt ? tcpAt : start;
    int64_t duration = static_cast<int32_t>(static_cast<uint32_t>(end - base));
    if (duration < 0) {
        duration = -duration;
        KOV_ERROR("Negative duration converted %d\n", static_cast<int>(duration));
    }
    if (!tcpAt && static_cast<uint32_t>(duration) > tcpMs)
        duration -= tcpMs;
    if (duration == 0)
        duration = 1;
    return static_cast<int32_t>(duration);
}

}  // namespace

std::unique_ptr<IKovProbeConnection> CKovGateway::NewProbeConnection(uint32_t timeoutSeconds) {
    return kov_new_probe_connection(timeoutSeconds);
}

int CKovGateway::ProcessGatewayAsExternal() {
    KOV_DUMP("entering for gateway %s.\n", GetHost());
    m_nHandshakeTime = 0;
    m_nResponseTime = -1;
    m_nTcpConnectTime = 0;
    m_nSelectionWeight = 0;
    m_nCertFlags = 0;
    ProcessGatewayItemHost();
    m_bMeasured = 1;

    std::shared_ptr<CKovPortalCfg> cfg = m_host ? m_host->Portal().Config() : nullptr;
    uint32_t cutoff = probe_cutoff(cfg.get());
    const bool preferIpv6 = m_host && m_host->Portal().Address().UseIpv6();
    ProxyParams proxy{};
    const bool viaProxy = GetProxy(proxy);

    const char* address = PickIP();
    const bool firstIpv6 = is_ipv6_text(address);
    int result = 0;
    for (;;) {
        if (std::strstr(address, "[inet_ntoa er")) {
            KOV_ERROR("host %s is wrong\n", address);
            kov_wipe_bytes(&proxy, sizeof proxy);
            return 0;
        }
        std::unique_ptr<IKovProbeConnection> connection = NewProbeConnection(cutoff);
        m_bConnectFailed = 0;
        KOV_DEBUG("connect ssl.\n");
        const uint64_t start = kov_probe_now_ms();
        m_strLastError.Empty();
        KOV_DEBUG("%s is %sipv4\n", address, is_ipv6_text(address) ? "not " : "");
        if (m_bHostIsName)
            KOV_DEBUG("%s is fqdn\n", GetHost());
        if (!connection || !connection->Connect(address, ServerNameFor(address), m_nPort, viaProxy ? &proxy : nullptr)) {
            KOV_DEBUG("ConnectSSL: Failed to connect to '%s:%u'. Disconnect ssl.\n", address,
                      static_cast<unsigned>(m_nPort));
            m_bConnectFailed = 1;
            m_strLastError = "TCP connection failed";
            const uint64_t reported = connection ? connection->TlsCompletedAt() : 0;
            const uint64_t end = reported ? reported : kov_probe_now_ms();
            connection.reset();
            if ((m_bUseIpv6 != 0) != preferIpv6) {
                KOV_DEBUG("Already tried both ipv4 and ipv6 for gateway %s\n", GetHost());
                break;
            }
            m_bUseIpv6 = m_bUseIpv6 ? 0 : 1;
            cutoff = kov_probe_retry_cutoff(cutoff, end > start ? (end - start) / 1000 : 0);
            address = PickIP();
            if (is_ipv6_text(address) == firstIpv6) {
                KOV_DEBUG("Already tried %s\n", firstIpv6 ? "ipv6" : "ipv4");
                break;
            }
            KOV_DEBUG("Try use ipv6 %s for gateway %s. New cutoff time %u\n", m_bUseIpv6 ? "true" : "false", GetHost(),
                      cutoff);
            continue;
        }

        const uint32_t tcpMs = connection->TcpConnectMs();
        m_nResponseTime = handshake_ms(*connection, start);
        m_nHandshakeTime = m_nResponseTime;
        m_bProbed = 1;
        m_nTcpConnectTime = m_nPreTunnelLatency = tcpMs ? static_cast<int32_t>(tcpMs) : 1;

        // What the certificate says. The connection accepted any
        // certificate, so bit 0 is earned here: only a certificate that the
        // portal configuration's trusted CA issued sets it.
        X509Ref cert{connection->PeerCertificate()};
        if (cfg && cfg->m_bRootCAPresent) {
            const std::string trusted = kov_profile_root_ca_path();
            if (cert.cert && kov_probe_cert_issued_by(cert.cert, trusted.c_str())) {
                KOV_DEBUG("External gateway %s has been authenticated with trusted ca.\n", GetHost());
                m_nCertFlags = KOV_GW_CERT_CHAIN_VERIFIED;
            } else {
                KOV_DEBUG("External gateway %s is not authenticated with trusted ca.\n", GetHost());
            }
        } else {
            KOV_INFO("Root ca does not exist.\n");
        }
        const bool fips = m_host && m_host->Mode().FipsCcActive();
        if (!cert.cert) {
            KOV_DEBUG("Cannot get server cert of %s\n", GetHost());
        } else {
            const bool byName = m_bIpv4MappedIpv6 || m_bHostIsName;
            // A host text may carry its port; the name is the one without.
            const char* name = byName ? (m_pszServerName && m_pszServerName[0] ? m_pszServerName : GetHost()) : address;
            if (CheckServerCertName(cert.cert, name, fips ? 1 : 0))
                m_nCertFlags |= KOV_GW_CERT_NAME_MATCHES;
        }
        // The probe exposes no chain; the check of an empty chain passes.
        if (fips && kov_check_chain_fips_compliant(nullptr) == 4)
            m_nCertFlags |= KOV_GW_CERT_FIPS_COMPLIANT;
        KOV_DEBUG("disconnect ssl.\n");
        connection.reset();
        KOV_DEBUG("Gateway %s's response time: tcp connection time is %u ms, ssl handshake time is %u ms.\n", GetHost(),
                  static_cast<unsigned>(m_nTcpConnectTime), static_cast<unsigned>(m_nResponseTime));
        result = 1;
        break;
    }
    kov_wipe_bytes(&proxy, sizeof proxy);
    if (IsServerCertVerified())
        KOV_DEBUG("Server cert is verified for gateway %s\n", GetHost());
    else
        KOV_DUMP("Failed to verify gateway %s's server certificate using trusted root CA of portal configuration.\n",
                 GetHost());
    KOV_DUMP("returns %d.\n", result);
    return result;
}
