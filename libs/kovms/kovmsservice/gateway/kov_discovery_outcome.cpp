// How a pass ends: the internal gateways tried first where the network may
// be internal, an external gateway connected otherwise, and the state text,
// last error and VPN status each outcome leaves.
#include <cstring>
#include <string>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "gateway/kov_discovery_pass.h"
#include "gateway/kov_gateway_notices.h"
#include "gateway/kov_hip_report_schedule.h"
#include "kov_network_kind.h"
#include "kov_vpn_status.h"
#include "kov_log.h"
#include "kovplatform/event.h"

namespace {

constexpr char kSelectManualGateway[] = "Select a gateway that you want to manually connect.";
constexpr char kVirtualAdapterDelay[] =
    "The virtual adapter was not set up correctly due to a delay. Tavro will try again soon. If the issue "
    "persists, try restarting your system.";

}  // namespace

// Common end of a successful pass, internal or external. The network kind and the done flag are
// stored before SignalReady, so whoever the ready event wakes finds both in place. The VPN status
// becomes connected for an internal network too, even when no tunnel is up.
void KovDiscoveryPass::OnDiscoverySucceeded(bool internal) {
    if (internal) {
        KOV_DEBUG("NetworkDiscoverThread: SetEvent network discover ready event for internal network discovery.\n");
        location_.SetKind(KOV_NETWORK_INTERNAL);
    } else {
        KOV_DEBUG("NetworkDiscoverThread: SetEvent network discover ready event for external network discovery.\n");
        location_.SetKind(KOV_NETWORK_EXTERNAL);
    }
    state_.SetNetworkDiscoverDone(true);
    // The state text is written here only when the list has no best gateway; with one, the text
    // stays as it was.
    CKovGatewayList* list = choice_.List();
    if (!list || !list->m_pBestGateway)
        agent_.SetState("Discovery complete");
    IKovHipReportSchedule& hip = host_.HipReportSchedule();
    // Ends the hold that WaitForRequest put on the reports at the start of the pass; a report
    // collected meanwhile is then asked for.
    hip.ReleaseReports();
    if (hip.HoldsReport())
        hip.ReportWanted();
    trigger_.SignalReady();
    enforcer_.CheckAgentDisableLog();
    agent_.SetVpnStatus(QV_VPN_STATUS_CONNECTED, 0);
    if (internal) {
        if (!agent_.IsVPNConnected())
            host_.UpdateTunnelStatusForDem("internal");
        eventLog_.Info("Internal network discovery finished.\n");
    }
}

// Tries the internal gateways and returns whether external discovery should follow. False
// therefore covers both success and a failure that ends the pass.
bool KovDiscoveryPass::DiscoverInternalNetwork() {
    KOV_DEBUG("NetworkDiscoverThread: Discover internal network.\n");
    state_.SetInternalDiscovery(true);
    CKovGatewayList* list = choice_.List();
    const bool ok = list && list->DiscoverInternal() != 0;
    const int type = location_.Kind();
    const int internalCount = list ? list->GetInternalCount() : 0;
    const int externalCount = list ? list->GetExternalCount() : 0;

    // On an unknown network, success counts as internal only if an internal gateway is configured.
    // With kind unknown and internalCount 0 the code runs on to the checks below and normally
    // returns true, so the external gateways get their turn.
    if (ok && (type == KOV_NETWORK_INTERNAL || internalCount > 0)) {
        OnDiscoverySucceeded(true);
        return false;
    }
    if (ok) {
        KOV_ERROR("NetworkDiscoverThread: UNKNOWN_NETWORK (internal host detection is not set) and internal gateway "
                  "list is empty.\n");
    } else {
        KOV_ERROR("NetworkDiscoverThread: failed to discover internal network.\n");
        bool external = false;
        // When the failure is already decided, external carries the answer; otherwise the general
        // rules below apply.
        if (InternalFailureEndsPass(type, internalCount, externalCount, external))
            return external;
    }

    // Internal discovery failed. On a network known to be internal the pass
    // ends here; on an unknown one external discovery follows, unless the
    // cached configuration's credentials were refused.
    if (type == KOV_NETWORK_INTERNAL) {
        if (!agent_.IsVPNConnected())
            KOV_ERROR("Internal network discovery failed. Tunnel is in disconnected status.\n");
        else
            KOV_ERROR("Internal network discovery failed but tunnel is not disconnected.\n");
        return false;
    }
    if (list && list->HasInvalidUserCredential() && portal_.Status() == 2) {
        KOV_DEBUG("Unknown network. Using cached portal configuration. Has invalid user credential. Not iOS. Do not "
                  "discover external. Break.\n");
        return false;
    }
    return true;
}

// Returns true when the case is settled, with the answer in external, and false when
// DiscoverInternalNetwork must decide by network type and credentials. Because external starts as
// true, every fallback of advanced detection leads to external discovery.
bool KovDiscoveryPass::InternalFailureEndsPass(int type, int internalCount, int externalCount, bool& external) {
    // The cases of a failed internal discovery that decide the pass at once
    // (external: whether external discovery follows).
    auto set_internal_error = [this](const char* text) {
        // An error text that mentions Kerberos is more specific than the general one, so it is
        // kept.
        if (!std::strstr(agent_.GetLastError().c_str(), "Kerberos"))
            agent_.SetLastError(text, 0, nullptr, nullptr);
    };
    // Uses up the flag that ChooseNetworkTypeLocked set: the first call with the flag set clears
    // it and asks for external discovery, later ones return false.
    auto advanced_ihd_falls_back = [this]() {
        if (!state_.IsSkipReadyForAdvancedIhd())
            return false;
        KOV_DEBUG("Advanced IHD failed. Fallback to external network discovery\n");
        state_.SetSkipReadyForAdvancedIhd(false);
        return true;
    };
    external = true;
    // Cases 3 and 4 concern user-logon mode with internal gateways configured. On demand, in a
    // pre-logon state or with no internal gateway, their messages are left out and only the
    // advanced fallback can settle the matter.
    if (mode_.OnDemand() || mode_.PrelogonStatus() != 0 || internalCount == 0) {
        KOV_DEBUG("Not checking case 3 or case 4.\n");
        return advanced_ihd_falls_back();
    }
    if (type == KOV_NETWORK_INTERNAL) {
        KOV_DEBUG("case 3. user-logon mode, internal gateways are configured,  internal host detection is "
                  "configured, device is at internal network but cannot connect to any of the internal "
                  "gateways\n");
        // Comes before the error text and state are set, so a pass that goes on to external
        // discovery does not first report an internal failure.
        if (advanced_ihd_falls_back())
            return true;
        set_internal_error("Could not connect to an internal gateway. If the issue persists, contact your "
                           "administrator.");
        agent_.SetState("Discovery complete");
        agent_.SendResponseToClient(0, 2);
        host_.UpdateTunnelStatusForDem("internal");
        // Not settled here, but the caller ends the pass anyway because the type is internal.
        return false;
    }
    // With no external gateway configured there is nothing to fall back to, so the pass ends with
    // external false. With one or more, the function returns false and the caller may go on to
    // external discovery.
    if (type == KOV_NETWORK_UNKNOWN && externalCount == 0) {
        KOV_DEBUG("case 4. Connect method is user-logon ; Only Internal Gateways are configured , Internal Host "
                  "detection is NOT configured; but cannot connect to any of the internal gateways\n");
        set_internal_error("Could not connect to an internal gateway due to network connectivity issues. Check "
                           "your network settings. If the issue persists, contact your administrator.");
        agent_.SetState("Discovery complete");
        agent_.SendResponseToClient(0, 2);
        external = false;
        return true;
    }
    KOV_DEBUG("Not case 3 or case 4.\n");
    return false;
}

// Ends a pass that must not pick a gateway by itself. A tunnel that is still up keeps its state
// text.
void KovDiscoveryPass::SelectManually() {
    agent_.SetLastError(kSelectManualGateway, 0, nullptr, nullptr);
    if (!agent_.IsVPNConnected())
        agent_.SetState("Disconnected");
}

// Chooses the error text by precedence: a local system error replaces whatever is there, an error
// already recorded is kept, and the general unreachable text fills in only when nothing else
// explains the failure.
void KovDiscoveryPass::OnExternalFailure() {
    KOV_ERROR("NetworkDiscoverThread: failed to discover external network.\n");
    int localError = agent_.GetLocalSystemError();
    CString lastError = agent_.GetLastError();
    if (localError == 1 || localError == 2) {
        KOV_DEBUG("local system error, set error as %s\n", kVirtualAdapterDelay);
        agent_.SetLastError(kVirtualAdapterDelay, 0, localError == 1 ? "Virtual adatper not found" : nullptr, nullptr);
    } else if (lastError.IsEmpty()) {
        // A quit, a quarantine block or a newly requested pass explains the missing result, so no
        // connection error is recorded for these.
        if (signals_.QuitEvent()->is_set()) {
            KOV_DEBUG("Network discovery failed because of thread-quit\n");
        } else if (enforcer_.IsQuarantineBlock()) {
            KOV_DEBUG("Skip setting last error for quarantine block\n");
        } else if (trigger_.Asked()) {
            KOV_DEBUG("Skip setting last error since network discovery event is set\n");
        } else {
            KOV_DEBUG("Network discovery failed, set error as %s\n", kGatewayUnreachable);
            agent_.SetLastError(kGatewayUnreachable, 0, "Connection failed", nullptr);
        }
    } else if (lastError == kGatewayUnreachable) {
        eventLog_.Line(true, (std::string(kGatewayUnreachable) + "\n").c_str());
    }
    if (!agent_.IsVPNConnected())
        agent_.SetState("Disconnected");
    else
        KOV_ERROR("External network discovery failed but tunnel is not disconnected.\n");
}

// Returns true when the manual-only rules have finished the pass, including its error text or
// success, and false when normal external discovery should go on. The caller passes zero counts
// for a null list, so the list is dereferenced only where a count above zero proves it exists.
bool KovDiscoveryPass::ManualOnlyDecides(int internalCount, int externalCount) {
    CKovGatewayList* list = choice_.List();
    // A preferred gateway counts as the user's manual choice, so external discovery is tried for
    // it; without a name, or when discovery fails, the user is asked to select one.
    auto manual_only_outcome = [&]() {
        if (choice_.PreferredName().IsEmpty() || !list || list->DiscoverExternal() == 0)
            SelectManually();
        else
            OnDiscoverySucceeded(false);
    };
    const bool onDemand = mode_.OnDemand();
    // For example, two internal and no external gateways end here as case 1. Two internal and
    // three external ones end here only if all three are manual only.
    if (!onDemand && internalCount > 0) {
        if (externalCount == 0) {
            KOV_DEBUG("case 1, user-logon mode, only internal gateways are configured, internal host detection "
                      "is configured, device is in external network\n");
            SelectManually();
            return true;
        }
        if (list->IsAllExternalManualOnly()) {
            KOV_DEBUG("case 2, user-logon mode, internal gateways are configured, internal host detection is "
                      "configured, all external gateways are manual only, device is in external network\n");
            manual_only_outcome();
            return true;
        }
        return false;
    }
    // Priority 0 marks a manual-only gateway. Priorities 0, 0 and 3 give one automatic gateway and
    // normal discovery goes on; 0 and 0 give none. An empty external list also counts as having
    // none.
    bool anyAutomatic = false;
    for (int i = 0; i < externalCount; ++i)
        anyAutomatic = anyAutomatic || list->GetExternalGateway(i)->m_nPriority != 0;
    if (anyAutomatic)
        return false;
    if (!onDemand) {
        KOV_DEBUG("case 2, user-logon mode, internal host detection is configured, all external gateways "
                  "are manual only, device is in external network\n");
        manual_only_outcome();
    } else {
        KOV_DEBUG("On-demand mode, all external gateways are manual only\n");
        SelectManually();
    }
    return true;
}

void KovDiscoveryPass::DiscoverExternalNetwork(int previousType) {
    KOV_DEBUG("NetworkDiscoverThread: Discover external network.\n");
    state_.SetInternalDiscovery(false);
    CKovGatewayList* list = choice_.List();
    if (list)
        list->SetNetworkType(KOV_NETWORK_EXTERNAL);
    const int internalCount = list ? list->GetInternalCount() : 0;
    const int externalCount = list ? list->GetExternalCount() : 0;

    // ManualOnlyDecides stands last because it has effects of its own: it may set the error text
    // or even run discovery. After a fallback from an unknown network outside on-demand mode the
    // kind is not external, so it is not called.
    if (!state_.IsConnectManualOnly() &&
        (mode_.OnDemand() ||
         (mode_.PrelogonStatus() == 0 && location_.Kind() == KOV_NETWORK_EXTERNAL)) &&
        ManualOnlyDecides(internalCount, externalCount))
        return;

    KOV_DUMP("previous it is %d, now it is %d\n", previousType, location_.Kind());
    // previousType is the kind from before ResetPassState cleared it; the current kind no longer
    // shows that the device has left the internal network. The status is stored as disconnected
    // before the enforcer is updated, and both come before an external gateway is tried.
    if (previousType == KOV_NETWORK_INTERNAL) {
        KOV_DEBUG("previous it is internal, now it is external, update enforcer now\n");
        host_.StoreVpnStatusDisconnected();
        enforcer_.UpdateQvEnforcer();
    }
    if (list && list->DiscoverExternal() != 0)
        OnDiscoverySucceeded(false);
    else
        OnExternalFailure();
}
