// Manual gateway selection: connect the tunnel to the gateway the user
// chose, falling back to automatic discovery when it cannot be reached.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gateway/kov_gateway_notices.h"
#include "tunnel/CControlManager.h"
#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "hip/kov_host_information.h"
#include "service/CKovMSService.h"
#include "CKovRegKey.h"
#include "CObjDB.h"
#include "kov_gateway_answer.h"
#include "kov_log.h"
#include "kov_server_msg.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

namespace {

// FallBack passes this as the extra text, which NotifyGatewayFailed appends to the failure message
// after a space.
constexpr char kBestAvailable[] = "Connecting to Best Available gateway.";

}  // namespace

// Records the failure in m_connectNotes first and then sends the client a gateway-failed response.
// Null texts are stored as empty ones.
int CKovMSService::NotifyGatewayFailed(const char* type, const char* name, const char* error, const char* extra) {
    // An error of the form "gateway: message" reports the message.
    CString message(error ? error : "");
    // The cut is made at the first ": ", so "Gateway A: no route" becomes "no route", while "a: b:
    // c" keeps "b: c". A text without that separator is reported whole.
    if (const char* colon = error ? std::strstr(error, ": ") : nullptr)
        message = colon + 2;
    if (extra && extra[0]) {
        if (!message.IsEmpty())
            message += " ";
        message += extra;
    }
    m_connectNotes.NoteGatewayFailure({type ? type : "", name ? name : "", message});
    return SendResponseToClient(0, KOV_SERVER_GATEWAY_FAILED);
}

// The steps of one manual gateway selection, on the service's state. The
// request lock, when the caller asked for it, is held from the gateway's
// look-up until the tunnel is made or has failed.
struct KovManualGatewayRun {
    // Both references point to objects of the running ProcessManualSetGateway call, so a run must
    // not outlive it.
    CKovMSService& service;
    std::unique_lock<CKovRequestLock>& lock;
    // Null until SelectGateway finds an entry. The later steps use it without a test, so they may
    // run only after SelectGateway has returned true.
    CKovGateway* gateway = nullptr;
    // Filled in by LeaveCurrentGateway, which therefore has to come before RetrieveClientIp and
    // FallBack, where it goes into messages.
    const char* description = nullptr;

    // The gateway the user chose, and the user profile type the request
    // carries (saved for the next start).
    static CString ReadRequest(CKovMSService& service, const KovGatewayAnswer* answer, const char* gatewayText);
    // The early way out: clears the manual state and gives up the request lock if this run holds
    // it.
    void Finish();
    // Finds the chosen gateway; false when there is nothing to do.
    bool SelectGateway(const CString& chosen);
    // Stops the HIP report and the current gateway's tunnel, and makes the
    // chosen gateway's host ready.
    void LeaveCurrentGateway(bool resetSaml);
    // The local address toward the gateway when it has none yet; false when
    // the gateway cannot be reached (the selection then ends).
    bool RetrieveClientIp();
    // Clears the last error and the disconnect flag, runs the pre-connect event and picks the
    // address family, all before the tunnel is created.
    void PrepareConnect();
    void Connected();
    void ConnectFailed();
    // Back to the best available gateway (or disconnected on demand).
    void FallBack();
};

CString KovManualGatewayRun::ReadRequest(CKovMSService& service, const KovGatewayAnswer* answer,
                                         const char* gatewayText) {
    // The plain text counts only when there is no answer. An answer without a gateway gives an
    // empty choice, not gatewayText.
    CString chosen(gatewayText ? gatewayText : "");
    if (answer) {
        chosen = answer->gateway.value_or("").c_str();
        const char* profile = kov_answer_text(answer->userProfileType);
        if (profile && profile[0]) {
            KOV_DEBUG("%s tag exists with value %s\n", "user-profile-type", profile);
            // atoi turns text that does not start with a number into 0, and that 0 is stored and
            // saved like any other value.
            service.m_user.m_nUserProfileType = atoi(profile);
            // Sixteen bytes are enough for any 32-bit int: at most eleven characters, as in
            // -2147483648, and the terminator.
            char value[16];
            kov_snprintf(value, sizeof value, "%d", service.m_user.m_nUserProfileType);
            bool written = false;
            try {
                // The value in memory is already set, so a registry that cannot be opened or
                // written costs only the saved copy; the selection goes on.
                CKovRegKey key("KovQvS", 1);
                written = key.SetRegValue("UserProfileType", value) == 0;
            } catch (const kovplatform::PlatformError&) {
            }
            if (!written)
                KOV_ERROR("Failed to set registry value for user profile type.\n");
        } else {
            KOV_DEBUG("no %s tag.\n", "user-profile-type");
            // This default applies in memory only; the registry keeps whatever was saved before.
            service.m_user.m_nUserProfileType = 2;
        }
    } else {
        KOV_DEBUG("User profile type should already be processed for manual gateway. Type is %d\n",
                  service.m_user.m_nUserProfileType);
    }
    return chosen;
}

void KovManualGatewayRun::Finish() {
    service.m_gatewayChoice.SetManualState(0);
    // The test is needed because unlocking a unique_lock that does not own its mutex throws, as it
    // would when the caller asked for no lock.
    if (lock.owns_lock())
        lock.unlock();
}

bool KovManualGatewayRun::SelectGateway(const CString& chosen) {
    KOV_DEBUG("Reset just resumed\n");
    service.ClearJustResumed();
    service.RaiseNetworkDiscoverSN();

    CKovGatewayList* list = service.GetGatewayList();
    // A missing list is treated like an unknown gateway: the pointer stays null and the selection
    // ends below.
    gateway = list ? list->GetExternalGatewayItemByIP(chosen.c_str()) : nullptr;
    // The choice is recorded before the look-up result is tested, so it is kept even when no such
    // gateway is found.
    service.m_gatewayChoice.SetManualGateway(chosen.c_str());
    if (!gateway) {
        KOV_ERROR("Cannot retrieve gateway ip while processing manual set gateway.\n");
        return false;
    }
    // Choosing the current best gateway again while connected only sends a status. If the tunnel
    // is down, the same gateway goes through the full connect.
    if (gateway == list->m_pBestGateway) {
        KOV_DEBUG("same gateway (== best gateway) found, ingore this request\n");
        if (service.IsVPNConnected()) {
            service.SendResponseToClient(0, KOV_SERVER_STATUS);
            return false;
        }
        KOV_DEBUG("it is not connected, so continue try coonect use this gateway\n");
    }
    return true;
}

void KovManualGatewayRun::LeaveCurrentGateway(bool resetSaml) {
    KOV_DEBUG("Set hip report quit event\n");
    service.SetHipReportQuitEvent();
    if (service.m_hNetworkDiscoverReadyEvent)
        service.m_hNetworkDiscoverReadyEvent->reset();
    // Taken back together with the ready event, so the old discovery result does not stand during
    // the switch; Connected sets both again.
    service.m_discoveryState.SetNetworkDiscoverDone(false);

    CControlManager* manager = g_controlManager;
    CKovGateway* best = service.GetGatewayList()->m_pBestGateway;
    // Logout runs only when all the earlier conditions hold. If it fails, the last error is
    // cleared and the switch continues.
    if (manager && manager->netSetup && best && best->m_bLoggedIn && best->Logout("") < 0) {
        KOV_ERROR("Disconnect: Logout() failed\n");
        service.SetLastError("", 0, nullptr, nullptr);
    }
    // Raised before the old tunnel is taken down. PrepareConnect lowers it again, as does
    // RetrieveClientIp when it gives up.
    service.m_discoveryState.SetDisconnectFlag(true);
    service.GetGatewayList()->Disconnect(1, nullptr);

    // While a manual gateway challenge is pending, the host is left as it was set up before.
    if (!service.m_credentials.m_bManualGatewayChallenge.load())
        gateway->ProcessGatewayItemHost();
    else
        KOV_DEBUG("Skip process gateway item host for manual gateway\n");
    if (resetSaml) {
        KOV_DEBUG("Reset saml auth status for manual gateway\n");
        gateway->m_saml.authStatus = KOV_SAML_NOT_SAML;
    }
    description = gateway->GetDisplayName();
}

void KovManualGatewayRun::FallBack() {
    // On demand there is no automatic replacement: the status becomes disconnected and neither a
    // notice nor a discovery follows.
    if (service.IsOnDemand()) {
        KOV_DEBUG("On demand mode. Skip setting network discover event.\n");
        service.SetVpnStatus(QV_VPN_STATUS_DISCONNECTED, 0);
        return;
    }
    // The last error has to be in place by now. When RetrieveClientIp sets "Gateway X: reason",
    // the notice carries just the reason, followed by the best-available text.
    service.NotifyGatewayFailed("manual selected", description, service.GetLastError().c_str(), kBestAvailable);
    service.LogEventError(
        "Couldn't connect to manually selected gateway: %s. Connecting to the best available gateway.\n", description);
    KOV_DEBUG("Set network discover event.\n");
    if (service.m_hNetworkDiscoverEvent)
        service.m_hNetworkDiscoverEvent->set();
}

bool KovManualGatewayRun::RetrieveClientIp() {
    // One known local address, IPv4 or IPv6, is enough to skip the look-up.
    if (gateway->m_nClientIP != 0 || gateway->m_szClientIPv6[0])
        return true;
    KOV_DEBUG("dwRemoteHost is 0 for gateway %s. Retrieve client ip.\n", gateway->GetHost());
    int got = gateway->GetClientIpForGateway(gateway->m_bUseIpv6 != 0);
    CString reason = gateway->m_strLastError;
    // With a proxy, on the gateway or the service, a missing local address does not end the
    // selection. Otherwise a result of 0 means unreachable.
    if (gateway->HasProxy() || service.HasProxyHost() || got != 0)
        return true;
    CString error;
    error.Format("Gateway %s: %s", description, kGatewayUnreachable);
    // During a retry the earlier last error is kept, and FallBack then reports that one.
    if (service.IsInRetry()) {
        KOV_DEBUG("Still in retry, skip setting error message %s\n", error.c_str());
    } else {
        service.SetLastError(error.c_str(), 0, gateway->GetHost(),
                             reason.IsEmpty() ? "Failed to get source IP" : reason.c_str());
        service.LogEventError("Manual gateway %s: %s\n", description, kGatewayUnreachable);
    }
    KOV_ERROR("Failed to get client ip for gateway %s.\n", gateway->GetHost());
    // Lowered here because this path never reaches PrepareConnect, and before FallBack may ask for
    // a new discovery.
    service.m_discoveryState.SetDisconnectFlag(false);
    FallBack();
    service.m_gatewayChoice.SetManualState(0);
    service.SetState("Disconnected");
    Finish();
    return false;
}

void KovManualGatewayRun::PrepareConnect() {
    service.SetLastError("", 0, nullptr, nullptr);
    service.SetState("Connecting...");
    service.m_discoveryState.SetDisconnectFlag(false);
    // A failed event does not stop the connect; it is only noted on the gateway, and a later
    // success clears the note.
    if (service.ExecuteVpnEvent("pre-vpn-connect"))
        gateway->ClearVpnEventError("pre-vpn-connect");
    else
        gateway->SetVpnEventError("pre-vpn-connect");

    // With IPv6 preferred, "[2001:db8::1]" selects IPv6, while a missing address or the empty
    // brackets "[]" select IPv4. Without the preference, IPv6 is used only when there is no IPv4
    // address.
    if (service.GetInitSettings().preferIpv6)
        gateway->m_bUseIpv6 =
            gateway->m_pszIPv6Address && gateway->m_pszIPv6Address[0] && gateway->m_pszIPv6Address[1] != ']';
    else
        gateway->m_bUseIpv6 = !gateway->m_pszIPv4Address || !gateway->m_pszIPv4Address[0];
}

void KovManualGatewayRun::Connected() {
    // The tunnel is up, so the request lock is released before waiting threads are woken and the
    // client is answered.
    if (lock.owns_lock())
        lock.unlock();
    gateway->m_bSelectedManually = true;
    KOV_DEBUG("Set network discover ready event for manual gateway.\n");
    // Set before the ready event, so a thread woken by that event already finds the discovery
    // marked as done.
    service.m_discoveryState.SetNetworkDiscoverDone(true);
    service.Mode().SetConnectMode(1);
    service.m_gatewayChoice.SetManualState(0);
    service.ResetHipReportQuitEvent();
    if (service.m_hNetworkDiscoverReadyEvent)
        service.m_hNetworkDiscoverReadyEvent->set();
    if (service.m_hostInformation.HoldsReport(KovHipReportHeld::Pending)) {
        KOV_DEBUG("Set hip report ready event for manual gateway.\n");
        service.m_hostInformation.ReportWanted();
    }
    service.SendResponseToClient(0, KOV_SERVER_STATUS);
    service.m_gatewayChoice.SetManualState(0);
}

void KovManualGatewayRun::ConnectFailed() {
    // Both sign-in states are read once, before the lock is released, so every decision below
    // rests on the same values.
    const bool inSaml = gateway->m_saml.InSamlLogin();
    const bool inCas = !gateway->m_saml.casAuth.IsEmpty();
    if (!gateway->m_bInvalidUserCredential && !inSaml && !inCas)
        KOV_DEBUG("Create tunnel failed for manual gateway %s using %s.\n", gateway->GetHost(),
                  gateway->m_bUseIpv6 ? "IPv6" : "IPv4");
    // The state is left alone while a challenge is pending, or while a SAML or CAS sign-in belongs
    // to a selection still in manual state 1.
    if (!service.m_credentials.IsManualGatewayChallenge() &&
        !((inSaml || inCas) && service.m_gatewayChoice.ManualState() == 1))
        service.SetState("Disconnected");
    if (lock.owns_lock())
        lock.unlock();
    // A rejected credential or an unfinished sign-in needs the user, so the selection stops here
    // without falling back to another gateway.
    if (gateway->m_bInvalidUserCredential || inSaml || inCas) {
        const char* why = gateway->m_bInvalidUserCredential ? "user credential is invalid"
                          : inSaml                          ? "saml auth"
                          : service.IsPortalCasAuth()       ? "cas"
                                                            : "unknown";
        KOV_DEBUG("Because %s to manual gateway %s, finish current manual gateway processing.\n", why,
                  gateway->GetHost());
        // A gateway CAS sign-in asks for a challenge only if the portal uses CAS too; the
        // "unknown" case sets no flag.
        if (gateway->m_bInvalidUserCredential || inSaml || service.IsPortalCasAuth()) {
            KOV_DEBUG("Set manual gateway challenge needed\n");
            service.m_gatewayChoice.SetManualChallengeNeeded(true);
        }
        if ((service.IsQuarantined() || service.IsOnDemand()) && !service.IsVPNConnected() &&
            !((inSaml || inCas) && service.m_gatewayChoice.ManualState() == 1))
            service.SetState("Disconnected");
    } else {
        FallBack();
    }
    // Cleared last, because the tests above compare the manual state with 1.
    service.m_gatewayChoice.SetManualState(0);
}

// Runs the steps in a fixed order: read the request, select, leave the old gateway, find the local
// address, prepare, create the tunnel. Each step relies on what the earlier ones stored in the
// run.
void CKovMSService::ProcessManualSetGateway(const KovGatewayAnswer* answer, const char* gatewayText, bool takeLock,
                                            bool resetSaml) {
    m_gatewayChoice.SetManualState(1);
    KOV_DEBUG("----Manual Gateway processing starts----\n");
    if (resetSaml)
        m_signIn.PortalSaml().authStatus = KOV_SAML_NOT_SAML;
    const CString chosen = KovManualGatewayRun::ReadRequest(*this, answer, gatewayText);
    KOV_DEBUG("ProcessManualSetGateway %s\n", chosen.IsEmpty() && !answer && !gatewayText ? "NULL" : chosen.c_str());

    m_hostInformation.ClearSchedule();
    // Built unlocked. With takeLock false it never owns the mutex, so the later steps leave the
    // caller's locking as it is.
    std::unique_lock<CKovRequestLock> lock(m_csRequest, std::defer_lock);
    if (takeLock)
        lock.lock();
    KovManualGatewayRun run{*this, lock};
    if (!run.SelectGateway(chosen)) {
        run.Finish();
        return;
    }
    run.LeaveCurrentGateway(resetSaml);
    // No Finish here: RetrieveClientIp has already called it before returning false.
    if (!run.RetrieveClientIp())
        return;
    run.PrepareConnect();
    if (run.gateway->CreateTunnelToGateway())
        run.Connected();
    else
        run.ConnectFailed();
}
