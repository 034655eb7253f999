// Internal gateway discovery: inside the company network the client logs in
// to every internal gateway that serves the device, so that each of them
// knows the user, and creates a tunnel only where a gateway's login asks for
// one. Gateways whose login failed are tried again in later passes, as many
// more as "max-internal-gateway-connection-attempts" allows, with the
// service's retry wait between passes. Runs on the network-discover thread
// under the service's request lock (left only while waiting).
#include <cerrno>
#include <mutex>
#include <vector>

#include "tunnel/CControlManager.h"
#include "gateway/CKovGateway.h"
#include "gateway/kov_retry_pause.h"
#include "gateway/CKovGatewayList.h"
#include "gateway/kov_gateway_record_host.h"
#include "kov_vpn_status.h"
#include "gateway/kov_gateway_discovery.h"
#include "gateway/kov_gateway_host.h"
#include "gateway/kov_hip_report_schedule.h"
#include "kov_credential_store.h"
#include "kov_https_session.h"
#include "kov_log.h"
#include "kov_os_types.h"
#include "kovplatform/event.h"

namespace {

// The wait before the second pass; each pause returns the wait for the one after it.
constexpr int kFirstRetryWaitMs = 5000;
constexpr char kAttemptsName[] = "max-internal-gateway-connection-attempts";

bool is_mobile(int osType) {
    return osType == KOV_OS_TYPE_UWP || osType == KOV_OS_TYPE_IOS || osType == KOV_OS_TYPE_ANDROID ||
           osType == KOV_OS_TYPE_ANDROID_OTHER;
}

// Windows clients and OS type 16 report the VPN status themselves.
bool client_reports_vpn_status(CControlManager* manager) {
    return manager && (manager->IsClientOsWindows() || manager->GetOsType() == KOV_OS_TYPE_MAC);
}

}  // namespace

// Returns whether the login worked, not whether a tunnel exists: loggedIn is set before the tunnel
// is tried, so a failed tunnel still gives true and does not send the gateway into the retry list.
bool CKovGateway::ProcessGatewayAsInternal() {
    KOV_DEBUG("entering for gateway %s.\n", GetHost());
    if (!m_host) {
        KOV_ERROR("CKovGateway::ProcessGatewayAsInternal: gateway %s has no service\n", GetHost());
        return false;
    }
    KovHttpsSession session(m_host->HttpsTransport());
    if (!session) {
        KOV_DEBUG("session creating failed.\n");
        KOV_ERROR("WinHttpOpen failed with error code %u.\n", static_cast<unsigned>(errno));
        return false;
    }
    bool loggedIn = false;
    // Cleared so that flags from an earlier attempt do not carry over into this one.
    m_nCertFlags = 0;
    // Each step runs only if the one before it succeeded, and m_bTunnelNeeded is read only after
    // the gateway's information has been retrieved. Every failure falls through to the session
    // cleanup with loggedIn still false.
    if (!ProcessGatewayConnection()) {
        // The connection's own lines say why.
    } else if (!GetClientIpForGateway(m_bUseIpv6 != 0)) {
        KOV_ERROR("Failed to get client ip for gateway %s.\n", GetHost());
    } else if (!RetrieveGatewayInfo(session.get(), false, m_bUseIpv6 != 0)) {
        KOV_ERROR("Failed to retrieve info from gateway %s.\n", GetHost());
    } else {
        loggedIn = true;
        if (m_bTunnelNeeded) {
            // Used for the log lines only: the IPv6 host when that family is in use, then the
            // host, then the configured host, then an empty text.
            const char* name = m_bUseIpv6 && m_pszIPv6Host ? m_pszIPv6Host
                               : m_pszHost               ? m_pszHost
                                                         : (m_pszConfiguredHost ? m_pszConfiguredHost : "");
            KOV_DEBUG("gateway %s needs tunnel.\n", name);
            // Once a tunnel is up, further gateways that ask for one are only logged in.
            if (m_host->AgentNotifier().IsVPNConnected()) {
                KOV_DEBUG("tunnel already exists. Skip to create tunnel with gateway %s\n", name);
            } else {
                KOV_DEBUG("tunnel does not exist. Try to create tunnel with gateway %s\n", name);
                KOV_DEBUG("Pre-vpn-connect at internal network\n");
                kov_run_pre_vpn_connect(m_host, this);
                // Only the exact result 1 counts as success. The tunnel is created with the
                // login's session, which is why that is destroyed only at the end.
                if (CreateTunnel(session) == 1) {
                    BecomeBestGateway();
                    m_host->AgentNotifier().SetState("Connected");
                    m_host->UpdateTunnelStatusForDem("connected-internal");
                    if (client_reports_vpn_status(g_controlManager))
                        m_host->AgentNotifier().SetVpnStatus(QV_VPN_STATUS_CONNECTED, 0);
                    // A failed event is recorded on the gateway but does not undo the tunnel.
                    if (m_host->RunVpnEvent("post-vpn-connect"))
                        ClearVpnEventError("post-vpn-connect");
                    else
                        SetVpnEventError("post-vpn-connect");
                    KOV_DEBUG("tunnel is created with gateway %s\n", name);
                } else {
                    KOV_DEBUG("failed to create tunnel with gateway %s\n", name);
                }
            }
        } else {
            KOV_DEBUG("gateway %s does not need tunnel.\n", GetHost());
        }
    }
    session.Destroy();
    KOV_DEBUG("session cleanup.\n");
    KOV_DEBUG("returns %s.\n", loggedIn ? "TRUE" : "FALSE");
    return loggedIn;
}

bool CKovGatewayList::RediscoveryPending() const {
    return m_service->DiscoveryTrigger().Asked();
}

// Called only for gateways that log in after the first pass, and does nothing when no report is
// held. The comparison with the best gateway changes just the log text; both cases wake the report
// thread.
void CKovGatewayList::SendHipToRetriedGateway(CKovGateway* gateway) {
    IKovHipReportSchedule& hip = m_service->HipReportSchedule();
    if (!hip.HoldsReport())
        return;
    if (gateway == m_pBestGateway) {
        KOV_DEBUG("HSI send hip report to retried gateway with tunnel\n");
    } else {
        KOV_DEBUG("HSI send hip report to retried gateway\n");
        KOV_DEBUG("Send hip report to gateway: %s\n", gateway->GetHost());
    }
    // The HIP report thread sends the report; it is woken here so that the
    // gateway that has just logged in receives it without waiting for the
    // next schedule.
    hip.ReportWanted();
}

// Tries the listed gateways in order and fills retry with the indexes to try again. The result is
// only ever set to 1, so a login from an earlier pass is kept. The lists must be two separate
// vectors, because retry is emptied before toTry is read.
void CKovGatewayList::RunInternalPass(const std::vector<int>& toTry, bool firstPass, std::vector<int>& retry,
                                      int& result) {
    // Reset for each pass, so afterwards the flag describes the latest pass only.
    m_bInvalidFormat = false;
    retry.clear();
    for (int index : toTry) {
        // Checked before each gateway. On this early return retry holds only the failures so far,
        // not the gateways that were never reached.
        if (RediscoveryPending()) {
            KOV_DEBUG("network discovery is on the way, don't retry authenticating gateway: %s.\n",
                      GetInternalGateway(index)->GetHost());
            return;
        }
        CKovGateway* gateway = GetInternalGateway(index);
        gateway->m_nCertFlags = 0;
        KOV_INFO("DiscoverInternal: try to connect to gateway=%s.\n", gateway->GetHost());
        if (gateway->ProcessGatewayAsInternal()) {
            result = 1;
            if (!firstPass)
                SendHipToRetriedGateway(gateway);
            continue;
        }
        CControlManager* manager = g_controlManager;
        // Without a manager the type counts as mobile, which turns off the cached portal branch
        // below.
        const int osType = manager ? manager->GetOsType() : KOV_OS_TYPE_UWP;
        // The order of the branches matters: invalid credentials are tested before the user's
        // cancel, so a gateway to which both apply is queued again.
        if (m_service->Credentials().m_bUserCredentialInvalid.load()) {
            KOV_DEBUG("invalid user passwd format.\n");
            m_bInvalidFormat = true;
            retry.push_back(index);
        } else if (m_service->Portal().Status() == 2 && !m_service->AnyGatewayLoggedOn() &&
                   gateway->m_bInvalidUserCredential && !is_mobile(osType)) {
            KOV_DEBUG("using cached portal, no logged on gateway, invalid user credential.\n");
            m_bInvalidFormat = true;
            // A cancel is the one failure that is not queued, so that the user is not asked again
            // in the next pass.
            retry.push_back(index);
        } else if (gateway->m_bUserCanceled) {
            KOV_DEBUG("gateway login is canceled by user, don't retry authenticating gateway: %s.\n",
                      gateway->GetHost());
        } else {
            retry.push_back(index);
        }
    }
}

// Lets the service go on with the gateways that are done while the others are still being retried.
// The network kind and the state are set before the ready signal, so whoever waits for it finds
// them in place.
void CKovGatewayList::SignalInternalReadyDuringRetry() {
    KOV_DEBUG("NetworkDiscoverThread: SetEvent network discover ready event for internal network discovery during "
              "retry.\n");
    m_service->SetNetworkKind(KOV_NETWORK_INTERNAL);
    m_service->DiscoveryTrigger().MarkDone();
    // With a best gateway the present state is left alone, since creating the tunnel has already
    // set it to "Connected".
    if (!m_pBestGateway)
        m_service->AgentNotifier().SetState("Discovery complete");
    // The report thread's quit request is withdrawn before a report is asked for.
    m_service->ResetHipReportQuit();
    if (IKovHipReportSchedule& hip = m_service->HipReportSchedule(); hip.HoldsReport())
        hip.ReportWanted();
    m_service->DiscoveryTrigger().SignalReady();
    // A rediscovery asked for meanwhile stays asked for: the network-discover
    // event is left as it is.
    m_service->AgentNotifier().SetVpnStatus(QV_VPN_STATUS_CONNECTED, 0);
}

// Returns 1 if any gateway logged in during any pass, or if there are no internal gateways;
// otherwise 0. A service must be attached, as it is used without a null test.
int CKovGatewayList::DiscoverInternal() {
    SetNetworkType(KOV_NETWORK_INTERNAL);
    if (m_pBestGateway) {
        m_pBestGateway->m_bBestGateway = 0;
        m_pBestGateway = nullptr;
    }
    if (CControlManager* manager = g_controlManager)
        manager->ClearTunnelErrors();
    m_bInvalidFormat = false;
    const int count = GetInternalCount();
    if (count <= 0) {
        KOV_INFO("Gateway count is 0 for %s network.\n", "internal");
        return 1;
    }
    KOV_DEBUG("gateway count is %d.\n", count);
    m_service->RefreshInternalConnectTimeout();
    KOV_DEBUG("Connect timeout for internal network discovery is %u seconds.\n",
              static_cast<unsigned>(m_service->Settings().GetInternalConnectTimeout()));
    m_service->RefreshPhysicalIpv4();
    int waitMs = kFirstRetryWaitMs;
    // The setting counts the passes after the first one. With 2, the passes start at 2, 1 and 0
    // and the third is the last; with 0, the default, or a negative value there is a single pass.
    int remaining = m_service->ConfigurationInteger(kAttemptsName, 0);
    std::vector<int> toTry;
    for (int i = 0; i < count; ++i)
        toTry.push_back(i);
    KOV_INFO("DiscoverInternal: %s = %d,  %lu gateway(s) to try to connect.\n", kAttemptsName, remaining,
             static_cast<unsigned long>(toTry.size()));

    // The retry lists hold indexes into the internal gateways, which mean nothing once the list is
    // replaced. The generation, read under the list's lock, shows such a change after each wait.
    auto generation_now = [this] {
        std::lock_guard lock(m_lock);
        return m_nGeneration;
    };
    const uint64_t generation = generation_now();
    int result = 0;
    bool signalled = false;
    std::vector<int> retry;
    for (bool firstPass = true;; firstPass = false) {
        RunInternalPass(toTry, firstPass, retry, result);
        m_service->AgentNotifier().SetState(m_service->AgentNotifier().GetState().c_str());
        // The value before the decrement decides whether another pass is allowed; the reduced one
        // is what the log shows.
        const int atStart = remaining--;
        KOV_DEBUG("DiscoverInternal: retry count remain=%d,  %lu gateway(s) to be retried for next round.\n",
                  remaining, static_cast<unsigned long>(retry.size()));
        if (atStart <= 0 || retry.empty())
            break;
        // Fewer retries than gateways means that at least one has logged in, was canceled or was
        // not reached, for example two left of three. The flag keeps the signal to one per
        // discovery.
        if (!signalled && retry.size() < static_cast<size_t>(count)) {
            signalled = true;
            SignalInternalReadyDuringRetry();
        }
        // Checked before the pause as well, so that a rediscovery does not have to wait for it to
        // end.
        if (RediscoveryPending())
            break;
        waitMs = kov_wait_out_retry_pause(m_service->Signals(), waitMs);
        // The wait left the request lock: a new configuration may have
        // replaced the gateways meanwhile.
        if (waitMs == 0 || generation_now() != generation || RediscoveryPending())
            break;
        // Copied because the next pass empties retry before it goes through toTry.
        toTry = retry;
    }
    return result;
}
