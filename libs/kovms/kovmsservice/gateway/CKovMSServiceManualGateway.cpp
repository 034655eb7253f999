// Manual gateway selection: connect the tunnel to the gateway the user
// chose, falling back to automatic discovery when it cannot be reached.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "CControlManager.h"
#include "CKovGateway.h"
#include "CKovGatewayList.h"
#include "CKovHipCollect.h"
#include "CKovMSService.h"
#include "CKovRegKey.h"
#include "CObjDB.h"
#include "kov_log.h"
#include "kov_server_msg.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

namespace {

constexpr char kUnreachable[] =
    "The network connection is unreachable or the gateway is unresponsive. Check the network connection and "
    "reconnect.";
constexpr char kBestAvailable[] = "Connecting to Best Available gateway.";

}  // namespace

// Keeps type, name and message in members before sending the response code, which carries none of
// them itself. Null arguments become empty strings.
int CKovMSService::NotifyGatewayFailed(const char* type, const char* name, const char* error, const char* extra) {
    m_strGatewayFailedType = type ? type : "";
    m_strGatewayFailedName = name ? name : "";
    // An error of the form "gateway: message" reports the message.
    CString message(error ? error : "");
    // Cuts at the first ": " only, so "Gateway A: timeout: retry" becomes "timeout: retry". Text
    // without that separator is kept whole. A non-empty extra is then appended after a space.
    if (const char* colon = error ? std::strstr(error, ": ") : nullptr)
        message = colon + 2;
    if (extra && extra[0]) {
        if (!message.IsEmpty())
            message += " ";
        message += extra;
    }
    m_strGatewayFailedError = message;
    return SendResponseToClient(0, KOV_SERVER_GATEWAY_FAILED);
}

// m_nManualGatewayState is 1 while this runs and back at 0 on each return. The old tunnel is
// dropped before the new gateway is tried, so a failure leaves no tunnel, and fallBack may then
// ask for automatic discovery.
void CKovMSService::ProcessManualSetGateway(CObjDB* request, const char* gatewayText, bool takeLock,
                                            bool resetSaml) {
    m_nManualGatewayState = 1;
    KOV_DEBUG("----Manual Gateway processing starts----\n");
    if (resetSaml)
        m_saml.authStatus = KOV_SAML_NOT_SAML;

    CString chosen(gatewayText ? gatewayText : "");
    // A request takes precedence over gatewayText: if it lacks the gateway tag, the choice becomes
    // empty and does not revert to the parameter.
    if (request) {
        const char* text = request->GetString("gateway");
        chosen = text ? text : "";
        const char* profile = request->GetString("user-profile-type");
        if (profile && profile[0]) {
            KOV_DEBUG("%s tag exists with value %s\n", "user-profile-type", profile);
            // Text that is not a number gives 0. The parsed number is what gets written, so "2x"
            // is stored as "2".
            m_nUserProfileType = atoi(profile);
            char value[16];
            kov_snprintf(value, sizeof value, "%d", m_nUserProfileType);
            bool written = false;
            // A registry failure, whether an error result or an exception, is only logged. The
            // member already holds the new type, and the connection goes on.
            try {
                CKovRegKey key("KovQvS", 1);
                written = key.SetRegValue("UserProfileType", value) == 0;
            } catch (const kovplatform::PlatformError&) {
            }
            if (!written)
                KOV_ERROR("Failed to set registry value for user profile type.\n");
        } else {
            KOV_DEBUG("no %s tag.\n", "user-profile-type");
            m_nUserProfileType = 2;
        }
    } else {
        KOV_DEBUG("User profile type should already be processed for manual gateway. Type is %d\n", m_nUserProfileType);
    }
    KOV_DEBUG("ProcessManualSetGateway %s\n", chosen.IsEmpty() && !request && !gatewayText ? "NULL" : chosen.c_str());

    if (m_hipCollect) {
        m_hipCollect->SetNextScheduledHipCheckTime(0);
        m_hipCollect->SetScheduleFlag(false);
    }
    // Without takeLock the lock object never owns the mutex, so the owns_lock tests below turn
    // each release into a no-op and the locking stays with the caller.
    std::unique_lock<CKovRequestLock> lock(m_csRequest, std::defer_lock);
    if (takeLock)
        lock.lock();
    auto finish = [this, &lock]() {
        m_nManualGatewayState = 0;
        if (lock.owns_lock())
            lock.unlock();
    };

    KOV_DEBUG("Reset just resumed\n");
    m_bJustResumed = false;
    RaiseNetworkDiscoverSN();

    // A missing list is treated like an unknown gateway. Past the null check below, m_gwList is
    // therefore known to be set.
    CKovGateway* gateway = m_gwList ? m_gwList->GetExternalGatewayItemByIP(chosen.c_str()) : nullptr;
    m_strManualGateway = chosen;
    if (!gateway) {
        KOV_ERROR("Cannot retrieve gateway ip while processing manual set gateway.\n");
        finish();
        return;
    }
    // Choosing the current best gateway again only resends the status while the VPN is connected.
    // If it is down, the full sequence runs as for any other gateway.
    if (gateway == m_gwList->m_pBestGateway) {
        KOV_DEBUG("same gateway (== best gateway) found, ingore this request\n");
        if (IsVPNConnected()) {
            SendResponseToClient(0, KOV_SERVER_STATUS);
            finish();
            return;
        }
        KOV_DEBUG("it is not connected, so continue try coonect use this gateway\n");
    }

    KOV_DEBUG("Set hip report quit event\n");
    // HIP reporting is told to stop and the discovery result is withdrawn before the old tunnel
    // goes, so that threads waiting on these events do not carry on with the previous gateway. The
    // success path below reverses both.
    SetHipReportQuitEvent();
    if (m_hNetworkDiscoverReadyEvent)
        m_hNetworkDiscoverReadyEvent->reset();
    m_bNetworkDiscoverDone = false;

    CControlManager* manager = g_controlManager;
    CKovGateway* best = m_gwList->m_pBestGateway;
    // Logout is the last operand, so it is called only when netSetup is present and the best
    // gateway is logged in. A failure clears the last error and does not stop the switch.
    if (manager && manager->netSetup && best && best->m_bLoggedIn && best->Logout("") < 0) {
        KOV_ERROR("Disconnect: Logout() failed\n");
        SetLastError("", 0, nullptr, nullptr);
    }
    // Raised around the teardown of the old tunnel. Both ways forward lower it again before
    // discovery is asked for or the new tunnel is created.
    m_bDisconnect = true;
    m_gwList->Disconnect(1, nullptr);

    if (!m_bManualGatewayChallenge.load())
        gateway->ProcessGatewayItemHost();
    else
        KOV_DEBUG("Skip process gateway item host for manual gateway\n");
    if (resetSaml) {
        KOV_DEBUG("Reset saml auth status for manual gateway\n");
        gateway->m_saml.authStatus = KOV_SAML_NOT_SAML;
    }

    const char* description = gateway->GetDisplayName();
    // In on-demand mode it only sets the disconnected status. Otherwise it tells the client why
    // the chosen gateway failed and starts discovery. It reads GetLastError, so the error has to
    // be set before the call.
    auto fallBack = [&]() {
        if (m_bOnDemand.load()) {
            KOV_DEBUG("On demand mode. Skip setting network discover event.\n");
            SetVpnStatus(QV_VPN_STATUS_DISCONNECTED, 0);
            return;
        }
        NotifyGatewayFailed("manual selected", description, GetLastError().c_str(), kBestAvailable);
        LogEventError("Couldn't connect to manually selected gateway: %s. Connecting to the best available gateway.\n",
                      description);
        KOV_DEBUG("Set network discover event.\n");
        if (m_hNetworkDiscoverEvent)
            m_hNetworkDiscoverEvent->set();
    };

    // Runs only when neither an IPv4 nor an IPv6 source address is known yet.
    if (gateway->m_nClientIP == 0 && !gateway->m_szClientIPv6[0]) {
        KOV_DEBUG("dwRemoteHost is 0 for gateway %s. Retrieve client ip.\n", gateway->GetHost());
        int got = gateway->GetClientIpForGateway(gateway->m_bUseIpv6 != 0);
        CString reason = gateway->m_strLastError;
        // A missing source address ends the attempt only when neither the gateway nor the service
        // has a proxy; with a proxy the attempt goes on. During a retry the error is logged but
        // not set as the last error.
        if (!gateway->HasProxy() && !HasProxyHost() && got == 0) {
            CString error;
            error.Format("Gateway %s: %s", description, kUnreachable);
            if (IsInRetry()) {
                KOV_DEBUG("Still in retry, skip setting error message %s\n", error.c_str());
            } else {
                SetLastError(error.c_str(), 0, gateway->GetHost(),
                             reason.IsEmpty() ? "Failed to get source IP" : reason.c_str());
                LogEventError("Manual gateway %s: %s\n", description, kUnreachable);
            }
            KOV_ERROR("Failed to get client ip for gateway %s.\n", gateway->GetHost());
            m_bDisconnect = false;
            fallBack();
            m_nManualGatewayState = 0;
            SetState("Disconnected");
            finish();
            return;
        }
    }

    SetLastError("", 0, nullptr, nullptr);
    SetState("Connecting...");
    m_bDisconnect = false;
    if (ExecuteVpnEvent("pre-vpn-connect"))
        gateway->ClearVpnEventError("pre-vpn-connect");
    else
        gateway->SetVpnEventError("pre-vpn-connect");

    // When IPv6 is preferred it is used only if the address text is filled: "[]" has ']' at index
    // 1 and counts as empty, so IPv4 is chosen. When it is not preferred, IPv6 is used only if
    // there is no IPv4 address.
    if (GetInitSettings().preferIpv6)
        gateway->m_bUseIpv6 = gateway->m_pszIPv6Address && gateway->m_pszIPv6Address[0] &&
                              gateway->m_pszIPv6Address[1] != ']';
    else
        gateway->m_bUseIpv6 = !gateway->m_pszIPv4Address || !gateway->m_pszIPv4Address[0];

    // If the lock was taken here, it is held for the whole attempt, including the latency wait,
    // and released before the status goes to the client.
    if (gateway->CreateTunnelToGateway()) {
        if (lock.owns_lock())
            lock.unlock();
        gateway->m_bSelectedManually = true;
        KOV_DEBUG("Set network discover ready event for manual gateway.\n");
        // The flag and the connect mode are set before the ready event, so that a thread woken by
        // it finds them up to date.
        m_bNetworkDiscoverDone = true;
        m_nConnectMode = 1;
        m_nManualGatewayState = 0;
        ResetHipReportQuitEvent();
        if (m_hNetworkDiscoverReadyEvent)
            m_hNetworkDiscoverReadyEvent->set();
        // A HIP report held back during the switch is released now that the tunnel can carry it.
        if (m_hipCollect && m_hipCollect->m_bReportPending.load()) {
            KOV_DEBUG("Set hip report ready event for manual gateway.\n");
            m_hipCollect->SetScheduleFlag(false);
            if (m_hHipReportReadyEvent)
                m_hHipReportReadyEvent->set();
        }
        SendResponseToClient(0, KOV_SERVER_STATUS);
        m_nManualGatewayState = 0;
        return;
    }

    const bool inSaml = gateway->m_saml.InSamlLogin();
    const bool inCas = !gateway->m_saml.casAuth.IsEmpty();
    if (!gateway->m_bInvalidUserCredential && !inSaml && !inCas)
        KOV_DEBUG("Create tunnel failed for manual gateway %s using %s.\n", gateway->GetHost(),
                  gateway->m_bUseIpv6 ? "IPv6" : "IPv4");
    // The state variable is still 1 here, so an unfinished SAML or CAS login does not show as
    // "Disconnected". A running challenge suppresses it as well.
    if (!m_bManualGatewayChallenge.load() && !((inSaml || inCas) && m_nManualGatewayState == 1))
        SetState("Disconnected");
    if (lock.owns_lock())
        lock.unlock();
    if (gateway->m_bInvalidUserCredential || inSaml || inCas) {
        const char* why = gateway->m_bInvalidUserCredential ? "user credential is invalid"
                          : inSaml                      ? "saml auth"
                          : IsPortalCasAuth()           ? "cas"
                                                        : "unknown";
        KOV_DEBUG("Because %s to manual gateway %s, finish current manual gateway processing.\n", why,
                  gateway->GetHost());
        // A CAS login counts only if the portal uses CAS too; otherwise the reason is logged as
        // "unknown" and no challenge is requested.
        if (gateway->m_bInvalidUserCredential || inSaml || IsPortalCasAuth()) {
            KOV_DEBUG("Set manual gateway challenge needed\n");
            m_bManualGatewayChallengeNeeded = true;
        }
        if ((m_bQuarantined || m_bOnDemand.load()) && !IsVPNConnected() &&
            !((inSaml || inCas) && m_nManualGatewayState == 1))
            SetState("Disconnected");
    } else {
        // Reached only when neither bad credentials nor an unfinished login explains the failure.
        // In those cases the user can still complete the login, so discovery must not move on to
        // another gateway.
        fallBack();
    }
    m_nManualGatewayState = 0;
}
