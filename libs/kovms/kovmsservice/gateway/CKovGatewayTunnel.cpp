// A gateway turned into a running tunnel and taken down again: login,
// configuration request, virtual interface, the control manager's SetConfig
// (which creates and connects the tunnel), and the disconnect with its
// logout.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "gateway/kov_gateway_record_host.h"
#include "tunnel/CKovMSVpn.h"
#include "config/CKovPortalCfg.h"
#include "tunnel/kov_tunnel_portal_settings.h"
#include "CZorDrvCtrl.h"
#include "kov_connect_notes.h"
#include "kov_https_session.h"
#include "kov_log.h"
#include "kov_os_types.h"
#include "kov_proxy_params.h"
#include "kov_util.h"
#include "kov_inx_addr.h"
#include "kov_user_identity.h"

namespace {

// Upper bound in milliseconds for the wait on the keepalive echo. CreateTunnelToGateway waits
// inside its own call, so a larger value can hold up its caller by as much.
constexpr int kLatencyWaitMs = 5000;

// The tunnel is looked at only inside the WithTunnel callback, and its pointer never leaves it. A
// null manager and a null tunnel both count as not connected.
bool tunnel_connected(CControlManager* manager) {
    return manager && manager->WithTunnel([](CKovMSVpn* vpn) { return vpn && vpn->IsConnected(); });
}

// True also for a tunnel that exists without being connected. Disconnect needs this wider test,
// since such a tunnel still has to be taken down.
bool tunnel_present(CControlManager* manager) {
    return manager && manager->WithTunnel([](CKovMSVpn* vpn) { return vpn != nullptr; });
}

bool all_zero(const unsigned char* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (bytes[i])
            return false;
    return true;
}

// The portal configuration's settings that the tunnel configuration reads.
KovTunnelPortalSettings tunnel_portal_settings(const CKovPortalCfg* portalCfg) {
    KovTunnelPortalSettings settings;
    // A null configuration or a missing attribute leaves the field at its default.
    if (const char* others = portalCfg ? portalCfg->GetAttrValueInternal("third-party-vpn-clients") : nullptr)
        settings.otherVpnClients = others;
    return settings;
}

}  // namespace

// The best gateway while its tunnel is connected: its HIP reports go
// through the tunnel.
bool CKovGateway::CarriesConnectedTunnel() const {
    // The flag alone is not enough: Disconnect leaves m_bBestGateway as it is, so it can still be
    // 1 after the tunnel has gone.
    return m_bBestGateway && tunnel_connected(g_controlManager);
}

// Keeps the list's pointer and the per-gateway flag in step: the previous holder loses its flag
// before the pointer moves, so the two do not name different gateways. Without a list only this
// gateway's own flag is set. m_host must not be null here; CreateTunnelToGateway has checked it.
void CKovGateway::BecomeBestGateway() {
    if (CKovGatewayList* list = m_host->GatewayChoice().List()) {
        if (list->m_pBestGateway && list->m_pBestGateway != this)
            list->m_pBestGateway->m_bBestGateway = 0;
        list->m_pBestGateway = this;
    }
    m_bBestGateway = 1;
}

// Returns 1 only when CreateTunnel reported a connected tunnel, otherwise 0. Failed retrieval, a
// gateway that needs no tunnel, a pending rediscovery and a failed tunnel all end in the same 0;
// the log and the logout tell them apart.
int CKovGateway::CreateTunnelToGateway() {
    if (!m_host) {
        KOV_ERROR("CKovGateway::CreateTunnelToGateway: gateway %s has no service\n", GetHost());
        return 0;
    }
    // Status replies name this gateway from its login until its tunnel is
    // up or given up.
    struct ConnectingMark {
        IKovGatewayRecordHost& host;
        // Runs on each return, including the early one when no session can be opened. As it fires
        // at the end of the method, the name also stays set during the latency wait.
        ~ConnectingMark() { host.NoteConnectingGateway(""); }
    } connecting{*m_host};
    m_host->NoteConnectingGateway(GetHost());
    KOV_DEBUG("retrieve info of gateway %s\n", GetHost());
    KovHttpsSession session(m_host->HttpsTransport());
    if (!session) {
        KOV_ERROR("WinHttpOpen failed with error code %u.\n", static_cast<unsigned>(errno));
        return 0;
    }
    if (!HasProxy())
        KOV_DEBUG("Skip setting proxy for creating tunnel to gateway %s\n", GetHost());
    CControlManager* manager = g_controlManager;
    // Cleared before the attempt, so that tunnel errors found afterwards do not stem from an
    // earlier one.
    if (manager)
        manager->ClearTunnelErrors();

    bool created = false;
    if (!RetrieveGatewayInfo(session.get(), false, m_bUseIpv6 != 0)) {
        KOV_INFO("Failed to retrieve info for gateway %s.\n", GetHost());
    } else if (!m_bTunnelNeeded) {
        KOV_DEBUG("gateway %s does not support tunnel. Logout to the gateway.\n", GetHost());
        Logout("Does not need tunnel");
    } else if (m_host->DiscoveryTrigger().Asked()) {
        KOV_DEBUG(
            "CKovGateway::CreateTunnelToGateway() NetWorkDiscoveryEvent is set for re-do network discovery, "
            "skip tunnel creation to gateway %s\n",
            GetHost());
    } else {
        KOV_DEBUG("----Tunnel Creation starts----\n");
        KOV_DEBUG("Try to create tunnel with gateway %s\n", GetHost());
        if (CreateTunnel(session) == 1) {
            created = true;
            // Comes before the state change and the event, so that CarriesConnectedTunnel can
            // already answer true for whoever reacts to them.
            BecomeBestGateway();
            m_host->AgentNotifier().SetState("Connected");
            // The outcome of the event is only recorded. A failed post-vpn-connect does not take
            // the tunnel down or change the return value.
            if (m_host->RunVpnEvent("post-vpn-connect"))
                ClearVpnEventError("post-vpn-connect");
            else
                SetVpnEventError("post-vpn-connect");
            KOV_DEBUG("Tunnel is created with the gateway %s\n", GetHost());
        } else {
            KOV_DEBUG("failed to create tunnel with gateway %s\n", GetHost());
            Logout("Failed to create tunnel");
        }
    }
    // The session goes before the latency wait.
    session.Destroy();
    if (created)
        MeasurePostTunnelLatency();
    KOV_DEBUG("tunnel to %s is %screated.\n", GetHost(), created ? "" : "not ");
    if (!created)
        return 0;

    m_host->UserIdentity().SetPreGatewayUser(TunnelUserName(), m_szDomain);
    // The tunnel kind is read inside the callback, while the tunnel is known to exist. With no
    // manager or no tunnel the result is false, so the log entry below then says SSL.
    const bool ipsec = manager && manager->WithTunnel([manager](CKovMSVpn* vpn) {
        return vpn && manager->m_nTunnelKind != KOV_TUNNEL_SSL;
    });
    m_host->EventLog().Info("%s tunnel creation finished with Gateway %s.\n", ipsec ? "IPSec" : "SSL",
                            GetHost());
    return 1;
}

// Success is judged at the end by asking the tunnel whether it is connected, not by the result of
// SetConfig, which is only logged. Expects the login and gateway information that
// CreateTunnelToGateway has fetched beforehand.
int CKovGateway::CreateTunnel(KovHttpsSession& session) {
    CControlManager* manager = g_controlManager;
    if (!m_host || !manager) {
        KOV_ERROR("CKovGateway::CreateTunnel: no service or control manager\n");
        return 0;
    }
    // An existing connected tunnel is taken down through the gateway that holds it, with a logout.
    // Disconnect does not touch the best-gateway flag or the list's pointer, so both are cleared
    // here; otherwise they would go on naming the old gateway if the new tunnel fails.
    if (tunnel_connected(manager)) {
        KOV_DEBUG("IsConnected() returns TRUE; Disconnect();\n");
        if (CKovGatewayList* list = m_host->GatewayChoice().List(); list && list->m_pBestGateway) {
            CKovGateway* best = list->m_pBestGateway;
            best->Disconnect(1, nullptr);
            best->m_bBestGateway = 0;
            list->m_pBestGateway = nullptr;
        }
    }
    m_host->AgentNotifier().SetState("Connecting...");
    KOV_DEBUG("proxy %s, proxyuser %s, domain %s, user %s, remotehost %s. \n", "", "", m_szDomain,
              m_host->UserIdentity().GetUserName(), m_pszRemoteHost ? m_pszRemoteHost : "");
    manager->m_gateway = this;

    // At most two requests are made: one on the session passed in and, if that fails, one on a
    // renewed session. If the second fails too, the setup block is skipped and the check at the
    // end reports the failure.
    bool answered = GetConfigFromGateway(session.get());
    if (!answered) {
        if (!session.Renew()) {
            KOV_ERROR("WinHttpOpen failed with error code %u.\n", static_cast<unsigned>(errno));
            return 0;
        }
        answered = GetConfigFromGateway(session.get());
    }
    if (answered) {
        m_host->ConnectNotes().SetCurrentStage("Tunnel creation");
        const int osType = manager->GetOsType();
        if (osType == KOV_OS_TYPE_ANDROID || osType == KOV_OS_TYPE_ANDROID_OTHER) {
            KOV_DEBUG("disconnect VPN if any existing one..\n");
            manager->DisconnectVPN();
        }
        // The outer connection goes to the gateway's IPv4 address; an IPv6
        // tunnel address in the gateway's answer is kept all the same.
        if (manager->netSetup) {
            // The address test only picks the log message; the flag is cleared in either case.
            // Without netSetup the flag survives, and the IPv6 address may be used below.
            if (!all_zero(m_remoteIPv6, sizeof m_remoteIPv6))
                KOV_INFO("Fail to set IPv6 gateway route\n");
            else if (m_bUseIpv6)
                KOV_INFO("No IPv6 configuration, reset UseIPv6 flag\n");
            m_bUseIpv6 = 0;
        }
        // The flag lives in the manager and is set only after ZorInit returned 0. Later tunnels
        // therefore skip the call, while a failed start is tried again on the next attempt.
        if (!manager->m_bDriverInitialized) {
            KOV_DEBUG("driver has not been initialized. Calling ZorInit().\n");
            int result = ZorInit();
            if (result != 0) {
                KOV_ERROR("Cannot initialize driver: %u\n", static_cast<unsigned>(result));
                return 0;
            }
            KOV_DEBUG("zor init called\n");
            manager->m_bDriverInitialized = true;
        }
        KOV_DUMP("calling EnableVIF().\n");
        if (manager->EnableVIF() != 0) {
            KOV_ERROR("EnableVIF() failed, set local system error\n");
            m_host->AgentNotifier().SetLocalSystemError(1);
            return 0;
        }
        // One 16-byte buffer serves both families. An IPv6 address fills it; an IPv4 address is
        // copied to offset 12, and bytes 0 to 11 stay zero.
        unsigned char gatewayAddress[16] = {};
        if (m_bUseIpv6)
            std::memcpy(gatewayAddress, m_remoteIPv6, sizeof m_remoteIPv6);
        else
            std::memcpy(gatewayAddress + 12, &m_nRemoteIP, sizeof m_nRemoteIP);
        m_host->SetTunnelAddresses(m_nClientIP, m_clientIPv6, m_szClientIP, gatewayAddress);

        KOV_DUMP("calling SetConfig().\n");
        const bool v4Valid = kov_is_address_literal(m_pszRemoteHost);
        const bool v6Valid = kov_is_address_literal(m_szRemoteHostV6);
        // SetConfig may switch m_bUseIpv6 through SetTunnelUsesIpv6. The value in use goes to
        // m_bUseIpv6Actual and the earlier one is put back: with 0 before and 1 after the call,
        // m_bUseIpv6Actual ends as 1 and m_bUseIpv6 as 0.
        const uint8_t before = m_bUseIpv6;
        m_bUseIpv6Actual = m_bUseIpv6;
        if (!v4Valid && !v6Valid) {
            KOV_DEBUG("Invalid remote host\n");
        } else {
            ProxyParams proxy{};
            const bool withProxy = GetProxy(proxy);
            // The shared pointer is held across SetConfig, so the configuration behind the
            // settings stays alive during the call.
            std::shared_ptr<CKovPortalCfg> portalCfg = m_host->Portal().Config();
            const KovTunnelPortalSettings portal = tunnel_portal_settings(portalCfg.get());
            if (manager->SetConfig(this, 0, m_pszRemoteHost ? m_pszRemoteHost : "", m_szRemoteHostV6, m_nPort,
                                   withProxy ? &proxy : nullptr, m_pszPortal ? m_pszPortal : "", m_pszConfig,
                                   portalCfg ? &portal : nullptr) < 0)
                KOV_ERROR("CreateTunnel: SetConfig() failed\n");
            // Wiped on success and failure alike, so that proxy data does not linger on the stack.
            // It must stay after SetConfig, which gets a pointer to it.
            kov_wipe_bytes(&proxy, sizeof proxy);
            if (m_bUseIpv6 != before) {
                m_bUseIpv6Actual = m_bUseIpv6;
                KOV_DEBUG("Set m_bPreferV6 to %d\n", before);
                m_bUseIpv6 = before;
            }
        }
        kov_wipe_bytes(m_szAuthCookie, sizeof m_szAuthCookie);
    }
    if (tunnel_connected(manager)) {
        m_host->RunPostTunnelHandling();
        SendNsUpdate();
        return 1;
    }
    m_host->AgentNotifier().SetState("Connection failed");
    KOV_DEBUG("VPN tunnel is not connected.\n");
    KOV_DEBUG("returns FALSE.\n");
    return 0;
}

// The latency itself arrives through SetPostTunnelLatency; this method only waits for the echo and
// settles the value to report. Without a tunnel or a login it returns early and leaves the report
// flag alone.
void CKovGateway::MeasurePostTunnelLatency() {
    KOV_DUMP("start MeasurePostTunnelLatency.\n");
    if (!tunnel_present(g_controlManager)) {
        KOV_DUMP("no need to measure latency.\n");
        return;
    }
    if (!m_bLoggedIn) {
        KOV_DUMP("MeasurePostTunnelLatency(): Gateway %s not log in yet.\n", GetHost());
        return;
    }
    kovplatform::Event* echo = m_host ? m_host->Signals().KeepAliveEchoEvent() : nullptr;
    if (!echo || !echo->wait(kLatencyWaitMs)) {
        KOV_DEBUG("keepalive echo back timeout or failed.\n");
        m_nPostTunnelLatency = -1;
    } else if (m_nPostTunnelLatency == 0) {
        // A stored 0 becomes 1, so a completed wait is not reported as zero; a stored 12 stays 12.
        // A timeout or a missing event gives -1 above.
        m_nPostTunnelLatency = 1;
    }
    // Set after a timeout as well, so the -1 is reported too.
    m_bReportLatency = 1;
    KOV_DEBUG("latency: pre=%d, post=%d, needToReport=%d \n", m_nPreTunnelLatency, m_nPostTunnelLatency, 1);
}

// Tolerates a null m_host: notifications and events are then skipped, but the tunnel is still
// taken down and the logout still made. A failed pre-vpn-disconnect event is recorded and does not
// stop the teardown.
void CKovGateway::Disconnect(int logout, const char* reason) {
    if (m_host) {
        if (m_host->RunVpnEvent("pre-vpn-disconnect"))
            ClearVpnEventError("pre-vpn-disconnect");
        else
            SetVpnEventError("pre-vpn-disconnect");
        // No grace-period logout is pending any more; a running HIP sender
        // sees the new serial number.
        m_host->DiscoveryTrigger().RaiseSerial();
    }
    // A load-balanced gateway is logged out while the tunnel still carries
    // its private address.
    if (m_bNlb)
        DoLogout(logout, reason);
    if (m_host)
        m_host->AgentNotifier().SetState("Disconnecting...");
    CControlManager* manager = g_controlManager;
    if (tunnel_present(manager)) {
        KOV_INFO("Disconnect(%s) called\n", reason ? reason : "no reason");
        if (m_host)
            m_host->EnableTunnelLifeTime(false);
        manager->DisconnectVIF();
        // A driver that was never started leaves the tunnel to this call.
        if (tunnel_present(manager))
            manager->DisconnectVPN();
    }
    // Counterpart of the earlier m_bNlb test, so one of the two places does the logout. Other
    // gateways are logged out here, after the tunnel has been taken down.
    if (!m_bNlb)
        DoLogout(logout, reason);
    if (m_host)
        m_host->ConnectNotes().SetConnectTime(0);
    m_bSelectedManually = 0;
    // Announced only if the tunnel no longer reports a connection; otherwise the state stays at
    // "Disconnecting...".
    if (m_host && !tunnel_connected(manager))
        m_host->AgentNotifier().SetState("Disconnected");
}

// Does nothing when the gateway is not logged in or the caller passed 0 for logout. Only a
// negative result of Logout counts as failure; it is noted as the last error, and the disconnect
// goes on.
void CKovGateway::DoLogout(int logout, const char* reason) {
    if (!m_bLoggedIn || !logout)
        return;
    if (Logout(reason ? reason : "") < 0) {
        KOV_DEBUG("Disconnect: Logout() failed\n");
        if (m_host)
            m_host->AgentNotifier().SetLastError("", 1, "", "");
    }
}
