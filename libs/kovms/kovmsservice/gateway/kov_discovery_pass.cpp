// The discovery thread's loop and the steps of one pass: wait for a request,
// start from a clean slate, log the gateways out, choose the network type,
// discover by it and wait before the next pass when it found nothing.
#include "gateway/kov_discovery_pass.h"

#include <atomic>
#include <memory>

#include "gateway/CKovGatewayList.h"
#include "gateway/kov_hip_report_schedule.h"
#include "kov_credential_store.h"
#include "kov_network_kind.h"
#include "kov_vpn_status.h"
#include "kov_log.h"
#include "kovplatform/event.h"

// Only raised here, in BeginPassLocked; the mode's own resumed flag is cleared in the same step,
// so this one outlasts it.
std::atomic<bool> g_bJustResumed{false};

namespace {

// Also the first step of the retry ladder in WaitForNextDiscovery, which compares against the same
// number.
constexpr int kFirstWaitMs = 5000;
constexpr int kLongWaitMs = 1800000;
constexpr int kLocalError2WaitMs = 20000;
constexpr int kStandbyPollMs = 200;

// Holds the service's request lock from its construction until release()
// or its end.
class RequestHold {
public:
    explicit RequestHold(CKovRequestLock& lock) : lock_(lock) { lock_.lock(); }
    ~RequestHold() { release(); }
    RequestHold(const RequestHold&) = delete;
    RequestHold& operator=(const RequestHold&) = delete;
    void release() {
        // The flag makes release() repeatable: after an early release the destructor does not
        // unlock a second time.
        if (held_) {
            held_ = false;
            lock_.unlock();
        }
    }

private:
    CKovRequestLock& lock_;
    bool held_ = true;
};

}  // namespace

void KovDiscoveryPass::Begin() {
    trigger_.RaiseSerial();
}

// Body of the discovery thread. waitMs lives across passes, so the retry wait grows over failures
// in a row. After the last pass both the in-progress and the re-do flag are cleared, so nothing
// still reports a running pass.
void KovDiscoveryPass::Run() {
    signals_.EnterWorker();
    int waitMs = kFirstWaitMs;
    while (RunPass(waitMs)) {
    }
    KOV_DEBUG("NetworkDiscoverThread: quits.\n");
    state_.SetDiscoverInProgress(false);
    state_.ClearRedoNetworkDiscover();
    trigger_.RaiseSerial();
    signals_.LeaveWorker();
}

// Waits between passes and returns the next wait in ms. A ready event ends the wait and brings it
// back to 5000, a quit returns 0, and a timeout moves one step up the ladder.
int KovDiscoveryPass::WaitForNextDiscovery(int ms) {
    int type = location_.Kind();
    // Returns at once, without waiting or asking for a new pass, so the block does not cause
    // repeated external attempts.
    if (enforcer_.IsQuarantineBlock() &&
        (type == KOV_NETWORK_EXTERNAL || (type == KOV_NETWORK_UNKNOWN && !state_.IsInternalDiscovery()))) {
        KOV_DEBUG("External network, device quarantine blocked. Do not retry network discover\n");
        return ms;
    }
    kovplatform::Event* waited[] = {trigger_.ReadyEvent(), signals_.QuitEvent()};
    int result = signals_.WaitAny(waited, 2, ms);
    if (result == kovplatform::kWaitTimeout) {
        KOV_DEBUG("NetworkDiscoverThread: Network discover is not successful. Retry.\n");
        // The ladder runs 5000, 10000, 20000, 30000 and then stays there. Other values, such as
        // the 30-minute wait, are kept as they are.
        int next = ms == 5000 ? 10000 : ms == 10000 ? 20000 : ms == 20000 ? 30000 : ms;
        // Only here does a timeout ask for another pass. In on-demand mode outside pre-logon the
        // thread goes back to waiting until something else asks.
        if (!mode_.OnDemand() || mode_.InPrelogon()) {
            KOV_DEBUG("Retry network discovery for non-OnDemand mode.\n");
            trigger_.Wanted();
        } else {
            KOV_INFO("OnDemand mode, skip retry network discovery.\n");
        }
        return next;
    }
    if (result == 0) {
        KOV_DEBUG("Reset NetworkDiscovery waitTime to 5 seconds.\n");
        return 5000;
    }
    if (result == 1) {
        KOV_DEBUG("NetworkDiscoverThread: got exit event while retry\n");
        return 0;
    }
    KOV_ERROR("dwWaitResult is %d\n", result);
    return ms;
}

// Holds the thread before a pass until the terms are answered. True lets the pass go on; false
// makes RunPass return false and so ends the thread.
bool KovDiscoveryPass::WaitForFedMandate() {
    KOV_DEBUG("NetworkDiscoverThread: wait for fed mandate event.\n");
    // Nothing on this platform asks the user for the terms: a connect that
    // arrives meanwhile is told at once instead of waiting for ever.
    bool reported = false;
    for (;;) {
            // The order fixes the result numbers tested below. The wanted event must stay last:
            // after the first report the count drops to 3 and leaves it out. It is not reset here,
            // so the request stays pending for WaitForRequest and would otherwise end every
            // further wait at once.
            kovplatform::Event* waited[] = {signals_.QuitEvent(), signals_.TermsAcceptedEvent(), signals_.TermsRefusedEvent(), trigger_.WantedEvent()};
        int result = signals_.WaitAny(waited, reported ? 3 : 4, kovplatform::kInfinite);
        if (result == 0) {
            KOV_DEBUG("Received thread quite event while waiting for federal mandate\n");
            return false;
        }
        if (result == 1 || result == 2) {
            // Both answers are cleared, because RunPass waits here again before each pass while
            // the mandate is enabled, and an old answer must not settle that wait.
            signals_.TermsAcceptedEvent()->reset();
            signals_.TermsRefusedEvent()->reset();
        }
        if (result == 1) {
            KOV_DEBUG(state_.IsFedMandateEnabled() ? "Federal mandate accepted\n"
                                                          : "Federal mandate is not enabled\n");
            return true;
        }
        if (result == 2) {
            KOV_DEBUG("Federal mandate refused\n");
            signals_.Quit();
            if (agent_.IsVPNConnected())
                KOV_DEBUG("Federal mandate refused. Tunnel is connected.\n");
            else
                agent_.SetState("Disconnected");
            return false;
        }
        if (result == 3) {
            KOV_DEBUG("A connect waits for the federal mandate; report it as not connected\n");
            agent_.SetVpnStatus(QV_VPN_STATUS_DISCONNECTED, 1);
            reported = true;
            continue;
        }
        KOV_ERROR("Unexpected return value %d while waiting for federal mandate. Last error: %d\n", result, errno);
        return true;
    }
}

// One turn of the thread: wait for a request, reset, discover under the lock, then finish. False
// ends the thread and true starts the next turn. waitMs is read and updated only by EndPass.
bool KovDiscoveryPass::RunPass(int& waitMs) {
    // The terms of use come first when the portal asks for them.
    if (state_.IsFedMandateEnabled() && !WaitForFedMandate())
        return false;
    if (!WaitForRequest())
        return false;
    // Runs before the lock is taken, as it may sit out a modern standby and would otherwise block
    // other users of the lock for that time.
    const int previousType = ResetPassState();

    // The pass proper runs under the request lock.
    RequestHold request(signals_.RequestLock());
    switch (BeginPassLocked()) {
    case Start::Quit:
        return false;
    // The newer request is still set, so WaitForRequest in the next turn returns without waiting.
    case Start::Aborted:
        return true;
    case Start::AgentDisabled:
        request.release();
        // A connect that waits for this pass must hear that nothing comes.
        agent_.SetVpnStatus(QV_VPN_STATUS_DISCONNECTED, 1);
        return true;
    case Start::Run:
        break;
    }
    // True only for the lite edition on an internal network, which ends without trying a gateway
    // and skips the waits in EndPass.
    if (ChooseNetworkTypeLocked()) {
        request.release();
        FinishLiteInternalPass();
        return true;
    }
    DiscoverByNetworkType(previousType);
    // Given up before EndPass, which can wait as long as 30 minutes for the next pass.
    request.release();
    return EndPass(waitMs);
}

bool KovDiscoveryPass::WaitForRequest() {
    // Waits until a pass is asked for (a re-do pending asks at once).
    KOV_DEBUG("NetworkDiscoverThread: wait for network discover event.\n");
    // Cleared on every return to waiting, which also covers the passes that ended early.
    state_.SetDiscoverInProgress(false);
    if (state_.IsRedoNetworkDiscover()) {
        KOV_DEBUG("NetworkDiscoverThread: re-do network discovery.\n");
        trigger_.Wanted();
        state_.ClearRedoNetworkDiscover();
    }
    credentials_.m_bKeepGatewayUserForChallenge = false;
    kovplatform::Event* waited[] = {trigger_.WantedEvent(), signals_.QuitEvent()};
    int result = signals_.WaitAny(waited, 2, kovplatform::kInfinite);
    if (result == 1) {
        KOV_DEBUG("NetworkDiscoverThread: got exit event.\n");
        return false;
    }
    // Holds the reports back from here on; a pass that succeeds releases them.
    host_.HipReportSchedule().HoldReports();
    if (result == 0) {
        // Reset before the pass begins, so a request that comes in later sets the event anew and
        // BeginPassLocked can notice it.
        trigger_.WantedEvent()->reset();
        KOV_DEBUG("NetworkDiscoverThread: got network discover event.\n");
        if (kovplatform::Event* graceQuit = signals_.GraceQuitEvent())
            graceQuit->set();
    } else {
        KOV_ERROR("NetworkDiscoverThread: unexpected return value %u from WaitForMultipleObjects().\n",
                  static_cast<unsigned>(result));
        if (!trigger_.WantedEvent() || !signals_.QuitEvent())
            return false;  // a service without events cannot run passes
    }
    return true;
}

int KovDiscoveryPass::ResetPassState() {
    // A pass starts from a clean slate: the last pass's flags and texts are
    // cleared and the network type becomes unknown (its old value is
    // returned); a modern standby is waited out first.
    KOV_DEBUG("----Network Discover starts----\n");
    connectNotes_.SetCurrentStage("Network discovery");
    state_.SetPrelogonRenameAuthFail(false);
    state_.ClearRedoNetworkDiscover();
    agent_.SetLocalSystemError(0);
    host_.HipReportSchedule().ClearSchedule();
    credentials_.ClearChallengeInput();
    const int previousType = location_.ResetKind();
    kovplatform::Event* quit = signals_.QuitEvent();
    // Waits on the quit event in 200 ms steps, so a quit is noticed during standby. It only leaves
    // the loop; BeginPassLocked then checks the event again and ends the thread.
    while (mode_.InModernStandby()) {
        if (quit->is_set()) {
            KOV_DEBUG("Received threads quit event while in modern standby\n");
            break;
        }
        quit->wait(kStandbyPollMs);
    }
    eventLog_.Info("Network discovery started.\n");
    captivePortal_.SetPreLoginDone(false);
    captivePortalCheck_.TriggerCaptivePortalDetection();
    // The state text already says disconnected while the stored status does not, so the status is
    // brought into line. During a captive portal exception the enforcer is not updated.
    if (agent_.GetState() == "Disconnected" && agent_.GetVpnStatus() != QV_VPN_STATUS_DISCONNECTED) {
        host_.StoreVpnStatusDisconnected();
        if (!captivePortal_.IsInException())
            enforcer_.UpdateQvEnforcer();
    }
    if (location_.Reachable() == 0) {
        KOV_DUMP("Network is changed to reachable\n");
        location_.SetReachable(1);
    }
    return previousType;
}

// Prepares the pass under the lock and tells RunPass how to go on. Gateways are logged out and old
// results cleared before the checks for a disabled agent or a newer request, so those endings also
// leave no result of the previous pass behind.
KovDiscoveryPass::Start KovDiscoveryPass::BeginPassLocked() {
    trigger_.RaiseSerial();
    KOV_DUMP("NetworkDiscover SN is %u\n", static_cast<unsigned>(trigger_.Serial()));
    // Checked again because getting the lock may have taken a while.
    if (signals_.QuitEvent()->is_set()) {
        KOV_DEBUG("Network discover thread got quit event after mutex lock.\n");
        return Start::Quit;
    }
    agent_.SetState("Discovering network...");
    mode_.SetConnectMode(0);
    KOV_DEBUG("Logout gateways before network discover..., bJustResumed=%d\n",
              mode_.JustResumed() ? 1 : 0);
    // Copied to the global before SetJustResumed(false) below clears the source.
    if (mode_.JustResumed())
        g_bJustResumed = true;
    if (CKovGatewayList* list = choice_.List()) {
        // The logout comes first so that it works on the list as the last pass left it. The parse
        // that follows meets any earlier wish for a re-parse, so the wish is cleared; one raised
        // later is seen in ChooseNetworkTypeLocked.
        list->LogoutGateways("Network discover");
        choice_.WantListReparse(false);
        list->ParseCfg(portal_.Config().get());
    }
    // Clears the previous pass's ready event, so that EndPass does not take an old success for
    // this one's.
    trigger_.ResetReady();
    mode_.SetJustResumed(false);
    state_.SetNetworkDiscoverDone(false);
    credentials_.m_bUserCredentialInvalid = false;
    choice_.SetAnyLoggedOn(false);
    KOV_DUMP("NetworkDiscoverThread: got network discover event.\n");

    if (!mode_.AgentEnabled()) {
        KOV_DEBUG("NetworkDiscoverThread: agent is disabled.\n");
        return Start::AgentDisabled;
    }
    // Catches a request made since WaitForRequest reset the event; the newer one replaces this
    // pass.
    if (trigger_.Asked()) {
        KOV_DEBUG("NetworkDiscoverThread: network discover event was set. Abort the current one.\n");
        return Start::Aborted;
    }
    KOV_DEBUG("Set network discover in progress\n");
    // Set only once all early endings are ruled out.
    state_.SetDiscoverInProgress(true);
    location_.SetKind(KOV_NETWORK_UNKNOWN);
    state_.SetSkipReadyForAdvancedIhd(false);
    return Start::Run;
}

bool KovDiscoveryPass::ChooseNetworkTypeLocked() {
    // On demand (outside a pre-logon that turns to on-demand later) the
    // network counts as external without a look; otherwise internal host
    // detection decides.
    if (mode_.OnDemand() && !(mode_.PrelogonThenOnDemand() && mode_.InPrelogon())) {
        location_.SetKind(KOV_NETWORK_EXTERNAL);
        return false;
    }
    if (state_.IsConnectManualOnly())
        state_.SetConnectManualOnly(false);
    int edition = state_.GetEdition();
    if (edition == 0) {
        location_.SetKind(DetectNetworkType());
        return location_.Kind() == KOV_NETWORK_INTERNAL;
    }
    // The kind stays unknown, as BeginPassLocked set it, so DiscoverByNetworkType still tries the
    // internal gateways first.
    if (edition != 1) {
        KOV_ERROR("Unknown portal edition %d\n", edition);
        return false;
    }
    location_.SetKind(DetectNetworkType());
    if (location_.Kind() == KOV_NETWORK_INTERNAL) {
        CKovGatewayList* list = choice_.List();
        if (choice_.ListReparseWanted() && list) {
            KOV_DEBUG("Re-parse gateway list\n");
            list->ParseCfg(portal_.Config().get());
        }
        // Without advanced detection the trigger completes here, before any gateway is tried. With
        // it, completion is put off and the flag lets InternalFailureEndsPass fall back to
        // external discovery.
        if (mode_.AdvancedInternalHostDetection()) {
            KOV_DEBUG("Skip setting network discovery ready for advanced IHD\n");
            state_.SetSkipReadyForAdvancedIhd(true);
        } else {
            trigger_.Complete();
        }
        // An internal network was detected, so the captive portal check started in ResetPassState
        // is ended.
        if (!captivePortal_.IsPreLoginDone()) {
            captivePortal_.SetPreLoginDone(true);
            captivePortalCheck_.StopCaptivePortalDetection();
        }
    }
    return false;
}

// Reports success without contacting a gateway. The done flag, state text and status are set
// before the ready event, so those it wakes see the finished result.
void KovDiscoveryPass::FinishLiteInternalPass() {
    KOV_DEBUG("warning! lite mode, but we are in intranet.\n");
    if (CKovGatewayList* list = choice_.List())
        list->SetNetworkType(KOV_NETWORK_INTERNAL);
    state_.SetNetworkDiscoverDone(true);
    agent_.SetState("Discovery complete");
    agent_.SetVpnStatus(QV_VPN_STATUS_CONNECTED, 0);
    host_.HipReportSchedule().ReleaseReports();
    trigger_.SignalReady();
    agent_.SendResponseToClient(0, 2);
}

void KovDiscoveryPass::DiscoverByNetworkType(int previousType) {
    // An internal or unknown network tries the internal gateways first;
    // external discovery follows where that leaves it to.
    choice_.WantListReparse(false);
    const int type = location_.Kind();
    KOV_DEBUG("NetworkDiscoverThread: network type is %s.\n", kov_network_kind_text(type));
    if (type == KOV_NETWORK_EXTERNAL) {
        DiscoverExternalNetwork(previousType);
    } else if (type == KOV_NETWORK_INTERNAL || type == KOV_NETWORK_UNKNOWN) {
        // previousType is handed on so that a move from internal to external still updates the
        // enforcer.
        if (DiscoverInternalNetwork())
            DiscoverExternalNetwork(previousType);
    } else {
        KOV_ERROR("NetworkDiscoverThread: default, unknown network type.\n");
    }
}

// Settles what follows a pass, the first matching case deciding. The early returns of true skip
// the timed wait, so the thread then idles until a new pass is asked for.
bool KovDiscoveryPass::EndPass(int& waitMs) {
    CKovGatewayList* list = choice_.List();
    const bool ready = trigger_.Ready();
    // A user disconnect outranks the result: if the pass still succeeded, its tunnel is taken down
    // again and the retry ladder starts over at 5000.
    if (state_.IsDisconnectSet()) {
        if (ready) {
            KOV_DEBUG("NetworkDiscoverThread: Network discover is successful. Disconnect tunnel.\n");
            if (list)
                list->Disconnect(1, nullptr);
            waitMs = kFirstWaitMs;
        }
        return true;
    }
    // Retrying with refused credentials would fail again, so the UI is asked for new ones and no
    // retry is timed.
    if (credentials_.m_bUserCredentialInvalid.load() && !ready) {
        KOV_DEBUG("NetworkDiscoverThread: Network discovery was not successful. User authentication failed. Send "
                  "KOV_SERVER_USER_CREDENTIAL message to UI to collect user/password.\n");
        agent_.SendResponseToClient(0, 11);
        return true;
    }
    const int portalStatus = portal_.Status();
    KOV_DEBUG("NetworkDiscoverThread: PortalStatus is %d, HasLoggedOnGateway is %d\n", portalStatus,
              choice_.AnyLoggedOn() ? 1 : 0);
    if (portalStatus == 2 && !choice_.AnyLoggedOn()) {
        KOV_DEBUG("NetworkDiscoverThread: ((PORTAL_CACHED_CONFIG == m_nPortalStatus) && !m_bHasLoggedOnGateway)\n");
        if (list && list->HasInvalidUserCredential()) {
            // The cached credentials were refused: the waiting connect ends
            // here instead of waiting for a pass that nothing asks for.
            if (!state_.IsNetworkDiscoverDone())
                agent_.SetVpnStatus(QV_VPN_STATUS_DISCONNECTED, 1);
            return true;
        }
    }
    if (!state_.IsNetworkDiscoverDone()) {
        KOV_DEBUG("Network discovery is not ready, set QV VPN status as disconnected\n");
        agent_.SetVpnStatus(QV_VPN_STATUS_DISCONNECTED, credentials_.IsManualGatewayChallenge() ? 0 : 1);
    }
    // No gateway may be chosen automatically, so a timed retry would bring nothing; the ready
    // event is set and the user's choice is awaited.
    if (list && list->m_bAllExternalManualOnly) {
        KOV_DEBUG("All external gateways are manual only.\n");
        trigger_.SignalReady();
        agent_.SetState("Discovery complete");
        return true;
    }
    const int wait = NextWaitAfterPass(waitMs);
    // Signalled before the wait, so a running diagnostic does not have to sit through it.
    if (diagnostic_.Running()) {
        KOV_DEBUG("Set diagnostic network discover done event\n");
        if (signals_.DiagnosticDiscoveryDoneEvent())
            signals_.DiagnosticDiscoveryDoneEvent()->set();
    }
    // The result serves twice: as the wait for the next pass, and, when it is 0, as the sign to
    // end the thread.
    waitMs = host_.WaitBeforeNextDiscovery(wait);
    return waitMs != 0;
}

int KovDiscoveryPass::NextWaitAfterPass(int waitMs) {
    // A local system error waits longer: the user has to act first.
    int localError = agent_.GetLocalSystemError();
    if (localError == 1) {
        KOV_DEBUG("local system error 1, need user action or wait 30 minutes to re-do network discovery\n");
        return kLongWaitMs;
    }
    if (localError == 2) {
        // Counts passes with error 2: the first four wait 20 seconds, the fifth and later ones 30
        // minutes. Error 1 leaves the count alone; a pass that gets here with neither error sets
        // it back to 0.
        int count = ++localSystemError2Count_;
        int wait = count > 4 ? kLongWaitMs : kLocalError2WaitMs;
        KOV_DEBUG("local system error 2, need user action or wait %d seconds to re-do network discovery\n",
                  wait / 1000);
        return wait;
    }
    localSystemError2Count_ = 0;
    // No local error, so the current step of the ladder is used unchanged.
    return waitMs;
}
