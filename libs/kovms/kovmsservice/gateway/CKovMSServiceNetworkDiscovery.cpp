// The network discovery thread, the service's main loop: each pass decides
// whether the device is in the internal or an external network, has the
// gateway list try the internal gateways or connect an external one, and
// records the outcome in the state text, the last error and the VPN status.
// The connection monitor's body stays a plain wait (it runs only where the
// client OS is "Windows").
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "gateway/kov_gateway_notices.h"
#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "hip/CKovHipCollect.h"
#include "service/CKovMSService.h"
#include "kov_log.h"
#include "kovplatform/platform_error.h"

// Process-wide copy of the resume mark. BeginPassLocked sets it when the member m_bJustResumed is
// true and then clears the member, so the mark outlives the pass that consumed it.
std::atomic<bool> g_bJustResumed{false};

namespace {

// First step of the retry ladder. WaitForNextDiscovery compares its argument with the literals
// 5000, 10000 and 20000, so a new value here that matches none of them would be returned unchanged
// and the wait would stop growing.
constexpr int kFirstWaitMs = 5000;
// Thirty minutes. WaitForNextDiscovery has no ladder step for this value and hands it back as it
// is after a timeout.
constexpr int kLongWaitMs = 1800000;
constexpr int kLocalError2WaitMs = 20000;
// Upper bound on how long the standby loop in ResetPassState takes to notice that the standby flag
// has been cleared.
constexpr int kStandbyPollMs = 200;
constexpr int kMaxBackoffMs = 1000;
constexpr char kSelectManualGateway[] = "Select a gateway that you want to manually connect.";
constexpr char kVirtualAdapterDelay[] =
    "The virtual adapter was not set up correctly due to a delay. Tavro will try again soon. If the issue "
    "persists, try restarting your system.";

// Holds the request lock from its construction until release() or its end.
class RequestHold {
public:
    explicit RequestHold(CKovRequestLock& lock) : lock_(lock) { lock_.lock(); }
    ~RequestHold() { release(); }
    RequestHold(const RequestHold&) = delete;
    RequestHold& operator=(const RequestHold&) = delete;
    // Clearing held_ before the unlock makes a second call do nothing, so a pass can let go early
    // and the destructor still does not unlock twice.
    void release() {
        if (held_) {
            held_ = false;
            lock_.unlock();
        }
    }

private:
    CKovRequestLock& lock_;
    bool held_ = true;
};

// Counted per thread, so that one thread's failing waits do not lengthen the back-off of another.
// A successful wait sets it back to zero.
thread_local int t_waitFailures = 0;

}  // namespace

// Waits for the first of several events and returns its index, or kWaitTimeout. An empty list, a
// null entry or a platform error gives -2 after a short pause; callers must treat that as neither
// an event nor a timeout. No exception of type PlatformError leaves this method, so the thread
// loops need no handler of their own.
int CKovMSService::WaitForEvents(kovplatform::Event* const* events, size_t count, int timeoutMs) {
    bool complete = count > 0;
    for (size_t i = 0; i < count; ++i)
        complete = complete && events[i] != nullptr;
    if (complete) {
        try {
            int result = kovplatform::wait_any(events, count, timeoutMs);
            t_waitFailures = 0;
            return result;
        } catch (const kovplatform::PlatformError& error) {
            KOV_ERROR("Wait failed, error 0x%X: %s\n", error.code(), error.what());
        }
    } else {
        KOV_ERROR("Wait on a missing event\n");
    }
    // A wait that keeps failing must not spin: back off up to a second, and
    // leave early when the quit event comes.
    int backoff = std::min(kMaxBackoffMs, 50 << std::min(t_waitFailures, 5));
    ++t_waitFailures;
    // The quit event may itself be the missing one, hence the plain sleep as the other branch.
    if (m_hThreadsQuitEvent)
        m_hThreadsQuitEvent->wait(backoff);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff));
    return -2;
}

// Returns a copy made under the text lock, so the caller can go on using it while another thread
// sets a new gateway.
CString CKovMSService::GetPreferredGateway() const {
    std::lock_guard lock(m_csDiscoveryTexts);
    return m_strPreferredGateway;
}

void CKovMSService::SetPreferredGateway(const char* gateway) {
    std::lock_guard lock(m_csDiscoveryTexts);
    m_strPreferredGateway = gateway ? gateway : "";
}

// The flag is kept apart from the text: a null pointer withdraws the pending gateway, while a
// non-null one counts as pending whatever its text is.
void CKovMSService::SetPendingManualGateway(const char* gateway) {
    std::lock_guard lock(m_csDiscoveryTexts);
    m_strPendingManualGateway = gateway ? gateway : "";
    m_bManualGatewayPending = gateway != nullptr;
}

// Hands the pending gateway out once. Reading and clearing happen under one lock, so two callers
// cannot both take the same request, and gateway is left untouched when nothing is pending.
bool CKovMSService::TakePendingManualGateway(CString& gateway) {
    std::lock_guard lock(m_csDiscoveryTexts);
    if (!m_bManualGatewayPending)
        return false;
    gateway = m_strPendingManualGateway;
    m_strPendingManualGateway.Empty();
    m_bManualGatewayPending = false;
    return true;
}

// Reports the internal network as connected before the internal gateways have been tried. It does
// not set the ready event, which OnDiscoverySucceeded does later. If the gateways then fail,
// EndPass sees the done flag and does not report a disconnect, but still goes into the retry wait.
void CKovMSService::SetDiscoveryComplete() {
    if (m_gwList)
        m_gwList->SetNetworkType(KOV_NETWORK_INTERNAL);
    m_bNetworkDiscoverDone = true;
    m_bSkipReadyForAdvancedIhd = false;
    SetState("Discovery complete");
    SetVpnStatus(QV_VPN_STATUS_CONNECTED, 0);
}

// Sleeps between passes and returns the wait for the next one, with 0 meaning that the thread must
// quit. Repeated timeouts climb from 5000 to 10000, 20000 and 30000 ms and stay there. A ready
// event ends the wait and puts the ladder back to 5000.
int CKovMSService::WaitForNextDiscovery(int ms) {
    int type = m_dwNetworkType.load();
    // With the quarantine block on and an external network, or an unknown one whose last attempt
    // was external, this returns without sleeping or raising the discover event. The thread then
    // rests in WaitForDiscoveryRequest until someone else asks for a pass.
    if (m_bQuarantineBlock.load() &&
        (type == KOV_NETWORK_EXTERNAL || (type == KOV_NETWORK_UNKNOWN && m_bInternalDiscovery.load() == 0))) {
        KOV_DEBUG("External network, device quarantine blocked. Do not retry network discover\n");
        return ms;
    }
    kovplatform::Event* events[] = {m_hNetworkDiscoverReadyEvent, m_hThreadsQuitEvent};
    int result = WaitForEvents(events, 2, ms);
    if (result == kovplatform::kWaitTimeout) {
        KOV_DEBUG("NetworkDiscoverThread: Network discover is not successful. Retry.\n");
        int next = ms == 5000 ? 10000 : ms == 10000 ? 20000 : ms == 20000 ? 30000 : ms;
        // Raising the discover event is what starts the retry. On demand, outside pre-logon, it is
        // left alone, so the next pass waits for an explicit request although the longer wait is
        // still returned.
        if (!m_bOnDemand.load() || IsInPrelogon()) {
            KOV_DEBUG("Retry network discovery for non-OnDemand mode.\n");
            SetNetworkDiscoverEvent();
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

// Retry pause for a caller that holds the request lock. It returns the next wait, or 0 on quit.
// Here the quit event has index 0, unlike in WaitForNextDiscovery, where it has index 1.
int CKovMSService::WaitForNextRetry(int ms) {
    int result;
    {
        // The inner scope lets go of the request lock for the length of the wait only. Without it,
        // other users of the lock would be held up for as long as 30 seconds.
        CKovRequestLockRelease released(m_csRequest);
        kovplatform::Event* events[] = {m_hThreadsQuitEvent};
        result = WaitForEvents(events, 1, ms);
    }
    if (result == kovplatform::kWaitTimeout) {
        KOV_DEBUG("WaitForNextRetry: Gateway connect is not successful. Retry.\n");
        // Any value other than 5000 or 10000 goes to 30000 through the last branches or by way of
        // 20000; unlike the ladder between passes, an odd value is not kept.
        return ms == 5000 ? 10000 : ms == 10000 ? 20000 : 30000;
    }
    if (result == 0) {
        KOV_DEBUG("WaitForNextRetry: got exit event while internal gateway retry\n");
        return 0;
    }
    KOV_ERROR("dwWaitResult is %d\n", result);
    return ms;
}

// ---- The thread ------------------------------------------------------------

unsigned long CKovMSService::NetworkDiscoverThread(void* service) {
    KOV_DEBUG("NetworkDiscoverThread: network discover thread starts.\n");
    auto* self = static_cast<CKovMSService*>(service);
    if (!self) {
        KOV_ERROR("NetworkDiscoverThread: parameter is NULL. quits.\n");
        return static_cast<unsigned long>(-1);
    }
    self->RunNetworkDiscovery();
    return 0;
}

// Runs passes until one returns false. The wait lives here and is passed by reference, so the
// ladder keeps its step from one failed pass to the next. After the loop the progress and re-do
// flags are cleared and the serial number is raised once more before the worker is counted out.
void CKovMSService::RunNetworkDiscovery() {
    RaiseNetworkDiscoverSN();
    EnterWorkerThread();
    int waitMs = kFirstWaitMs;
    while (RunDiscoveryPass(waitMs)) {
    }
    KOV_DEBUG("NetworkDiscoverThread: quits.\n");
    m_bDiscoverInProgress = false;
    m_bRedoNetworkDiscover = false;
    RaiseNetworkDiscoverSN();
    LeaveWorkerThread();
}

// Blocks until the terms are accepted or refused, or the service quits, and returns false when the
// thread must end. A refusal also raises the quit event shared by the service's threads, so it
// stops more than this loop.
bool CKovMSService::WaitForFedMandate() {
    KOV_DEBUG("NetworkDiscoverThread: wait for fed mandate event.\n");
    // Nothing on this platform asks the user for the terms: a connect that
    // arrives meanwhile is told at once instead of waiting for ever.
    bool reported = false;
    for (;;) {
        kovplatform::Event* events[] = {m_hThreadsQuitEvent, m_hFedMandateEvent, m_hFedMandateCancelEvent,
                                        m_hNetworkDiscoverEvent};
        // Once the waiting connect has been told, the discover event is dropped from the list by
        // passing 3 instead of 4. It is not reset here, so keeping it would wake the loop again at
        // once. Because it stays set, the first pass starts right after acceptance.
        int result = WaitForEvents(events, reported ? 3 : 4, kovplatform::kInfinite);
        if (result == 0) {
            KOV_DEBUG("Received thread quite event while waiting for federal mandate\n");
            return false;
        }
        if (result == 1) {
            // Both events are reset whichever answer came, so that a leftover answer cannot settle
            // a later wait.
            m_hFedMandateEvent->reset();
            m_hFedMandateCancelEvent->reset();
            KOV_DEBUG(m_bFedMandateEnabled.load() ? "Federal mandate accepted\n" : "Federal mandate is not enabled\n");
            return true;
        }
        if (result == 2) {
            m_hFedMandateEvent->reset();
            m_hFedMandateCancelEvent->reset();
            KOV_DEBUG("Federal mandate refused\n");
            SetThreadsQuitEvent();
            if (IsVPNConnected())
                KOV_DEBUG("Federal mandate refused. Tunnel is connected.\n");
            else
                SetState("Disconnected");
            return false;
        }
        if (result == 3) {
            KOV_DEBUG("A connect waits for the federal mandate; report it as not connected\n");
            SetVpnStatus(QV_VPN_STATUS_DISCONNECTED, 1);
            reported = true;
            continue;
        }
        KOV_ERROR("Unexpected return value %d while waiting for federal mandate. Last error: %d\n", result, errno);
        return true;
    }
}

// One pass in fixed order: terms, request, reset, then under the request lock the start checks,
// the choice of network type and the discovery itself. Returning true means go round again and
// false ends the thread. Early returns inside the locked part rely on RequestHold to unlock.
bool CKovMSService::RunDiscoveryPass(int& waitMs) {
    // The terms of use come first when the portal asks for them.
    if (m_bFedMandateEnabled.load() && !WaitForFedMandate())
        return false;
    if (!WaitForDiscoveryRequest())
        return false;
    const int previousType = ResetPassState();

    // The pass proper runs under the request lock.
    RequestHold request(m_csRequest);
    switch (BeginPassLocked()) {
    case DiscoveryStart::Quit:
        return false;
    case DiscoveryStart::Aborted:
        return true;
    case DiscoveryStart::AgentDisabled:
        // Let go first, because the status report is made without the request lock here.
        request.release();
        // A connect that waits for this pass must hear that nothing comes.
        SetVpnStatus(QV_VPN_STATUS_DISCONNECTED, 1);
        return true;
    case DiscoveryStart::Run:
        break;
    }
    // True means that the internal network alone settles the pass: no gateway is tried and EndPass
    // is skipped, so no retry is scheduled.
    if (ChooseNetworkTypeLocked()) {
        request.release();
        FinishLiteInternalPass();
        return true;
    }
    DiscoverByNetworkType(previousType);
    // EndPass may sleep in WaitForNextDiscovery for up to thirty minutes. Holding the request lock
    // through that would block its other users for the whole time.
    request.release();
    return EndPass(waitMs);
}

// Returns false when the thread must quit. Every other wake-up first tells HIP reporting to stop,
// as the pass that follows will replace the state it works on.
bool CKovMSService::WaitForDiscoveryRequest() {
    // Waits until a pass is asked for (a re-do pending asks at once).
    KOV_DEBUG("NetworkDiscoverThread: wait for network discover event.\n");
    m_bDiscoverInProgress = false;
    if (m_bRedoNetworkDiscover.load()) {
        KOV_DEBUG("NetworkDiscoverThread: re-do network discovery.\n");
        // Raising the event turns the pending re-do into an ordinary request, so the wait below
        // returns at once and needs no special case.
        SetNetworkDiscoverEvent();
        m_bRedoNetworkDiscover = false;
    }
    m_bKeepGatewayUserForChallenge = false;
    kovplatform::Event* events[] = {m_hNetworkDiscoverEvent, m_hThreadsQuitEvent};
    int result = WaitForEvents(events, 2, kovplatform::kInfinite);
    if (result == 1) {
        KOV_DEBUG("NetworkDiscoverThread: got exit event.\n");
        return false;
    }
    SetHipReportQuitEvent();
    if (result == 0) {
        // Reset before the pass starts. A request that arrives from now on sets the event again,
        // and BeginPassLocked uses exactly that to drop a pass that is already out of date.
        m_hNetworkDiscoverEvent->reset();
        KOV_DEBUG("NetworkDiscoverThread: got network discover event.\n");
        if (m_hRdpGracePeriodMonitorThreadQuitEvent)
            m_hRdpGracePeriodMonitorThreadQuitEvent->set();
    } else {
        KOV_ERROR("NetworkDiscoverThread: unexpected return value %u from WaitForMultipleObjects().\n",
                  static_cast<unsigned>(result));
        if (!m_hNetworkDiscoverEvent || !m_hThreadsQuitEvent)
            return false;  // a service without events cannot run passes
    }
    return true;
}

// Runs before the request lock is taken, so the standby wait in it does not block the lock's
// users. BeginPassLocked therefore sets the network type to unknown a second time once it holds
// the lock.
int CKovMSService::ResetPassState() {
    // A pass starts from a clean slate: the last pass's flags and texts are
    // cleared and the network type becomes unknown (its old value is
    // returned); a modern standby is waited out first.
    KOV_DEBUG("----Network Discover starts----\n");
    SetCurrentStage("Network discovery");
    m_bPrelogonRenameAuthFail = false;
    m_bManualGatewayLogin = 0;
    m_bRedoNetworkDiscover = false;
    m_nLocalSystemError = 0;
    if (m_hipCollect) {
        m_hipCollect->SetNextScheduledHipCheckTime(0);
        m_hipCollect->SetScheduleFlag(false);
    }
    {
        std::lock_guard lock(m_csDiscoveryTexts);
        m_szInputStr.Empty();
        m_szInputstrRaw.Empty();
    }
    // The exchange reads the old type and clears it in one step. DiscoverExternalNetwork needs the
    // old value to notice a move from the internal to an external network.
    const int previousType = m_dwNetworkType.exchange(KOV_NETWORK_UNKNOWN);
    while (m_bInModernStandby.load()) {
        // Quit only leaves the standby loop; the rest of the reset still runs, and BeginPassLocked
        // then finds the event set and ends the thread.
        if (m_hThreadsQuitEvent->is_set()) {
            KOV_DEBUG("Received threads quit event while in modern standby\n");
            break;
        }
        // The quit event serves as an interruptible sleep: up to 200 ms, and shorter when quit
        // comes.
        m_hThreadsQuitEvent->wait(kStandbyPollMs);
    }
    LogEventInfo("Network discovery started.\n");
    m_bPreLoginIsDone = false;
    TriggerCaptivePortalDetection();
    // The state text can say disconnected while the status still holds the last connection. The
    // status is brought into line before the new pass, and the enforcer is told unless a captive
    // portal exception is in force.
    if (GetState() == "Disconnected" && m_dwVpnStatus.load() != QV_VPN_STATUS_DISCONNECTED) {
        m_dwVpnStatus = QV_VPN_STATUS_DISCONNECTED;
        if (!m_bIsInCaptivePortalException.load())
            UpdateQvEnforcer();
    }
    if (m_bNetworkReachable.load() == 0) {
        KOV_DUMP("Network is changed to reachable\n");
        m_bNetworkReachable = 1;
    }
    return previousType;
}

// Start of the locked part. It logs out of the gateways, rebuilds the list and clears the results
// of the last pass, then decides whether to go on. The clean-up comes before the agent and abort
// checks, so it has already taken place when the pass is given up.
CKovMSService::DiscoveryStart CKovMSService::BeginPassLocked() {
    RaiseNetworkDiscoverSN();
    KOV_DUMP("NetworkDiscover SN is %u\n", static_cast<unsigned>(GetNetworkDiscoverSN()));
    // Checked again because getting the lock may have taken a while, and quit may have come in the
    // meantime.
    if (m_hThreadsQuitEvent->is_set()) {
        KOV_DEBUG("Network discover thread got quit event after mutex lock.\n");
        return DiscoveryStart::Quit;
    }
    SetState("Discovering network...");
    m_nConnectMode = 0;
    KOV_DEBUG("Logout gateways before network discover..., bJustResumed=%d\n", m_bJustResumed.load() ? 1 : 0);
    if (m_bJustResumed.load())
        g_bJustResumed = true;
    if (m_gwList) {
        m_gwList->LogoutGateways("Network discover");
        // Cleared before the parse, so a configuration change that sets it during or after the
        // parse is not lost; ChooseNetworkTypeLocked looks at it again and parses once more.
        m_bReparseGatewayList = false;
        m_gwList->ParseCfg(GetPortalConfig().get());
    }
    m_hNetworkDiscoverReadyEvent->reset();
    m_bJustResumed = false;
    m_bNetworkDiscoverDone = false;
    m_bUserCredentialInvalid = false;
    m_bHasLoggedOnGateway = false;
    KOV_DUMP("NetworkDiscoverThread: got network discover event.\n");

    if (!m_bAgentEnabled.load()) {
        KOV_DEBUG("NetworkDiscoverThread: agent is disabled.\n");
        return DiscoveryStart::AgentDisabled;
    }
    // A newer request has arrived since the event was reset. It is still set, so the next pass
    // starts at once and this one would be wasted work.
    if (IsNetworkDiscoverSet()) {
        KOV_DEBUG("NetworkDiscoverThread: network discover event was set. Abort the current one.\n");
        return DiscoveryStart::Aborted;
    }
    KOV_DEBUG("Set network discover in progress\n");
    m_bDiscoverInProgress = true;
    m_dwNetworkType = KOV_NETWORK_UNKNOWN;
    m_bSkipReadyForAdvancedIhd = false;
    return DiscoveryStart::Run;
}

// Sets the network type and returns true only for edition 0 on an internal network. Edition 1
// returns false even when internal, because its internal gateways still have to be tried. With an
// unknown edition the type stays unknown, which also leads to the internal gateways first.
bool CKovMSService::ChooseNetworkTypeLocked() {
    // On demand (outside a pre-logon that turns to on-demand later) the
    // network counts as external without a look; otherwise internal host
    // detection decides.
    if (m_bOnDemand.load() && !(m_bConnectPrelogonThenOnDemand && IsInPrelogon())) {
        m_dwNetworkType = KOV_NETWORK_EXTERNAL;
        return false;
    }
    // The on-demand branch has returned by now, so there the flag survives and lets
    // DiscoverExternalNetwork skip its manual-only checks.
    if (m_bConnectManualOnly.load())
        m_bConnectManualOnly = 0;
    int edition = m_nEdition.load();
    if (edition == 0) {
        m_dwNetworkType = GetNetworkTypeDS();
        return m_dwNetworkType.load() == KOV_NETWORK_INTERNAL;
    }
    if (edition != 1) {
        KOV_ERROR("Unknown portal edition %d\n", edition);
        return false;
    }
    m_dwNetworkType = GetNetworkTypeDS();
    if (m_dwNetworkType.load() == KOV_NETWORK_INTERNAL) {
        if (m_bReparseGatewayList.load() && m_gwList) {
            KOV_DEBUG("Re-parse gateway list\n");
            m_gwList->ParseCfg(GetPortalConfig().get());
        }
        // Advanced detection holds back the early success report, since the internal answer is not
        // final yet. The flag set here lets DiscoverInternalNetwork fall back to external
        // discovery if the internal gateways fail.
        if (m_bAdvancedIhd.load()) {
            KOV_DEBUG("Skip setting network discovery ready for advanced IHD\n");
            m_bSkipReadyForAdvancedIhd = true;
        } else {
            SetDiscoveryComplete();
        }
        if (!m_bPreLoginIsDone.load()) {
            m_bPreLoginIsDone = true;
            StopCaptivePortalDetection();
        }
    }
    return false;
}

void CKovMSService::FinishLiteInternalPass() {
    KOV_DEBUG("warning! lite mode, but we are in intranet.\n");
    if (m_gwList)
        m_gwList->SetNetworkType(KOV_NETWORK_INTERNAL);
    m_bNetworkDiscoverDone = true;
    SetState("Discovery complete");
    SetVpnStatus(QV_VPN_STATUS_CONNECTED, 0);
    ResetHipReportQuitEvent();
    m_hNetworkDiscoverReadyEvent->set();
    SendResponseToClient(0, 2);
}

// The type is read once, so the choice does not shift while discovery changes it.
// DiscoverInternalNetwork answers whether external discovery should follow in the same pass.
void CKovMSService::DiscoverByNetworkType(int previousType) {
    // An internal or unknown network tries the internal gateways first;
    // external discovery follows where that leaves it to.
    m_bReparseGatewayList = false;
    const int type = m_dwNetworkType.load();
    KOV_DEBUG("NetworkDiscoverThread: network type is %s.\n", kov_network_kind_text(type));
    if (type == KOV_NETWORK_EXTERNAL) {
        DiscoverExternalNetwork(previousType);
    } else if (type == KOV_NETWORK_INTERNAL || type == KOV_NETWORK_UNKNOWN) {
        if (DiscoverInternalNetwork())
            DiscoverExternalNetwork(previousType);
    } else {
        KOV_ERROR("NetworkDiscoverThread: default, unknown network type.\n");
    }
}

// Turns the outcome into status messages and the next wait. The order matters: a disconnect,
// refused credentials and a manual-only gateway list each return before the retry wait, as
// repeating the pass on a timer would not help. False comes back only when that wait ends with
// quit.
bool CKovMSService::EndPass(int& waitMs) {
    const bool ready = m_hNetworkDiscoverReadyEvent->is_set();
    if (m_bDisconnect.load()) {
        if (ready) {
            KOV_DEBUG("NetworkDiscoverThread: Network discover is successful. Disconnect tunnel.\n");
            // A disconnect asked for while the pass ran is carried out now, after a success; the
            // ladder also starts afresh.
            if (m_gwList)
                m_gwList->Disconnect(1, nullptr);
            waitMs = kFirstWaitMs;
        }
        return true;
    }
    if (m_bUserCredentialInvalid.load() && !ready) {
        KOV_DEBUG("NetworkDiscoverThread: Network discovery was not successful. User authentication failed. Send "
                  "KOV_SERVER_USER_CREDENTIAL message to UI to collect user/password.\n");
        SendResponseToClient(0, 11);
        return true;
    }
    KOV_DEBUG("NetworkDiscoverThread: PortalStatus is %d, HasLoggedOnGateway is %d\n", m_nPortalStatus.load(),
              m_bHasLoggedOnGateway.load() ? 1 : 0);
    // Status 2 stands for a cached portal configuration, as the log text below shows.
    if (m_nPortalStatus.load() == 2 && !m_bHasLoggedOnGateway.load()) {
        KOV_DEBUG("NetworkDiscoverThread: ((PORTAL_CACHED_CONFIG == m_nPortalStatus) && !m_bHasLoggedOnGateway)\n");
        if (m_gwList && m_gwList->HasInvalidUserCredential()) {
            // The cached credentials were refused: the waiting connect ends
            // here instead of waiting for a pass that nothing asks for.
            if (!m_bNetworkDiscoverDone.load())
                SetVpnStatus(QV_VPN_STATUS_DISCONNECTED, 1);
            return true;
        }
    }
    if (!m_bNetworkDiscoverDone.load()) {
        KOV_DEBUG("Network discovery is not ready, set QV VPN status as disconnected\n");
        SetVpnStatus(QV_VPN_STATUS_DISCONNECTED, IsManualGatewayChallenge() ? 0 : 1);
    }
    if (m_gwList && m_gwList->m_bAllExternalManualOnly) {
        KOV_DEBUG("All external gateways are manual only.\n");
        // No automatic connection is possible, so the pass counts as finished and whoever waits on
        // the ready event is let through.
        m_hNetworkDiscoverReadyEvent->set();
        SetState("Discovery complete");
        return true;
    }
    int wait = waitMs;
    int localError = m_nLocalSystemError.load();
    if (localError == 1) {
        KOV_DEBUG("local system error 1, need user action or wait 30 minutes to re-do network discovery\n");
        wait = kLongWaitMs;
    } else if (localError == 2) {
        // Consecutive failures of this kind are counted: the first four wait 20 seconds each, the
        // fifth and later ones thirty minutes. An error other than 1 or 2 that gets this far
        // starts the count again, while error 1 leaves it as it is.
        int count = ++m_nLocalSystemError2Count;
        wait = count > 4 ? kLongWaitMs : kLocalError2WaitMs;
        KOV_DEBUG("local system error 2, need user action or wait %d seconds to re-do network discovery\n",
                  wait / 1000);
    } else {
        m_nLocalSystemError2Count = 0;
    }
    if (m_bDiagRunning.load()) {
        KOV_DEBUG("Set diagnostic network discover done event\n");
        // Signalled before the wait, otherwise the diagnostics would sit through the retry pause
        // as well.
        if (m_diagDiscoverDoneEvent)
            m_diagDiscoverDoneEvent->set();
    }
    // When the ready event is already set this returns at once with 5000, so a successful pass
    // goes straight back to waiting for a request.
    waitMs = WaitForNextDiscovery(wait);
    return waitMs != 0;
}

// Common end of a successful discovery. The type, the done flag and the HIP events are settled
// before the ready event is set, so a thread that wakes on it finds them in place.
void CKovMSService::OnDiscoverySucceeded(bool internal) {
    if (internal) {
        KOV_DEBUG("NetworkDiscoverThread: SetEvent network discover ready event for internal network discovery.\n");
        m_dwNetworkType = KOV_NETWORK_INTERNAL;
    } else {
        KOV_DEBUG("NetworkDiscoverThread: SetEvent network discover ready event for external network discovery.\n");
        m_dwNetworkType = KOV_NETWORK_EXTERNAL;
    }
    m_bNetworkDiscoverDone = true;
    // With a best gateway chosen the state text is left alone here.
    if (!m_gwList || !m_gwList->m_pBestGateway)
        SetState("Discovery complete");
    // Undoes the stop that WaitForDiscoveryRequest raised at the start of the pass; it has to come
    // before the report is announced as ready.
    ResetHipReportQuitEvent();
    if (m_hipCollect && m_hipCollect->HasHipReport()) {
        m_hipCollect->SetScheduleFlag(false);
        m_hHipReportReadyEvent->set();
    }
    m_hNetworkDiscoverReadyEvent->set();
    CheckAgentDisableLog();
    SetVpnStatus(QV_VPN_STATUS_CONNECTED, 0);
    if (internal) {
        if (!IsVPNConnected())
            UpdateTunnelStatusForDem("internal");
        LogEventInfo("Internal network discovery finished.\n");
    }
}

// Tries the internal gateways and returns true when external discovery should follow. Success
// needs more than a good result from the list: on an unknown network with no internal gateways,
// nothing was really reached, so the pass moves on to external discovery.
bool CKovMSService::DiscoverInternalNetwork() {
    KOV_DEBUG("NetworkDiscoverThread: Discover internal network.\n");
    m_bInternalDiscovery = 1;
    const bool ok = m_gwList && m_gwList->DiscoverInternal() != 0;
    const int type = m_dwNetworkType.load();
    const int internalCount = m_gwList ? m_gwList->GetInternalCount() : 0;
    const int externalCount = m_gwList ? m_gwList->GetExternalCount() : 0;

    if (ok && (type == KOV_NETWORK_INTERNAL || internalCount > 0)) {
        OnDiscoverySucceeded(true);
        return false;
    }
    // An error that mentions Kerberos is kept, as it tells the user more than the general text
    // would.
    auto set_internal_error = [this](const char* text) {
        if (!std::strstr(GetLastError().c_str(), "Kerberos"))
            SetLastError(text, 0, nullptr, nullptr);
    };
    if (ok) {
        KOV_ERROR("NetworkDiscoverThread: UNKNOWN_NETWORK (internal host detection is not set) and internal gateway "
                  "list is empty.\n");
    } else {
        KOV_ERROR("NetworkDiscoverThread: failed to discover internal network.\n");
        // On demand, in pre-logon or without internal gateways, the user messages of cases 3 and 4
        // do not apply. Unless the advanced fallback returns here, the checks at the end decide.
        if (m_bOnDemand.load() || GetPrelogonStatus() != 0 || internalCount == 0) {
            KOV_DEBUG("Not checking case 3 or case 4.\n");
            if (m_bSkipReadyForAdvancedIhd.load()) {
                KOV_DEBUG("Advanced IHD failed. Fallback to external network discovery\n");
                m_bSkipReadyForAdvancedIhd = false;
                // Only the held-back report makes this fallback possible. Without advanced
                // detection the internal network has already been reported as connected, and the
                // pass ends inside.
                return true;
            }
        } else if (type == KOV_NETWORK_INTERNAL) {
            KOV_DEBUG("case 3. user-logon mode, internal gateways are configured,  internal host detection is "
                      "configured, device is at internal network but cannot connect to any of the internal "
                      "gateways\n");
            if (m_bSkipReadyForAdvancedIhd.load()) {
                KOV_DEBUG("Advanced IHD failed. Fallback to external network discovery\n");
                m_bSkipReadyForAdvancedIhd = false;
                return true;
            }
            set_internal_error("Could not connect to an internal gateway. If the issue persists, contact your "
                               "administrator.");
            SetState("Discovery complete");
            SendResponseToClient(0, 2);
            UpdateTunnelStatusForDem("internal");
        } else if (type == KOV_NETWORK_UNKNOWN && externalCount == 0) {
            KOV_DEBUG("case 4. Connect method is user-logon ; Only Internal Gateways are configured , Internal Host "
                      "detection is NOT configured; but cannot connect to any of the internal gateways\n");
            set_internal_error("Could not connect to an internal gateway due to network connectivity issues. Check "
                               "your network settings. If the issue persists, contact your administrator.");
            SetState("Discovery complete");
            SendResponseToClient(0, 2);
            return false;
        } else {
            KOV_DEBUG("Not case 3 or case 4.\n");
        }
    }

    // Internal discovery failed. On a network known to be internal the pass
    // ends here; on an unknown one external discovery follows, unless the
    // cached configuration's credentials were refused.
    if (type == KOV_NETWORK_INTERNAL) {
        if (!IsVPNConnected())
            KOV_ERROR("Internal network discovery failed. Tunnel is in disconnected status.\n");
        else
            KOV_ERROR("Internal network discovery failed but tunnel is not disconnected.\n");
        return false;
    }
    if (m_gwList && m_gwList->HasInvalidUserCredential() && m_nPortalStatus.load() == 2) {
        KOV_DEBUG("Unknown network. Using cached portal configuration. Has invalid user credential. Not iOS. Do not "
                  "discover external. Break.\n");
        return false;
    }
    return true;
}

// First rules out the set-ups in which no gateway may be chosen automatically, then connects
// through the gateway list. For example, two internal and no external gateways in user-logon mode
// end as case 1 without a connection attempt.
void CKovMSService::DiscoverExternalNetwork(int previousType) {
    KOV_DEBUG("NetworkDiscoverThread: Discover external network.\n");
    m_bInternalDiscovery = 0;
    if (m_gwList)
        m_gwList->SetNetworkType(KOV_NETWORK_EXTERNAL);
    const int internalCount = m_gwList ? m_gwList->GetInternalCount() : 0;
    const int externalCount = m_gwList ? m_gwList->GetExternalCount() : 0;

    auto select_manually = [this]() {
        SetLastError(kSelectManualGateway, 0, nullptr, nullptr);
        if (!IsVPNConnected())
            SetState("Disconnected");
    };
    auto on_failure = [this]() {
        KOV_ERROR("NetworkDiscoverThread: failed to discover external network.\n");
        int localError = m_nLocalSystemError.load();
        CString lastError = GetLastError();
        // A local system error explains the failure better than whatever text is there, so it
        // replaces the last error.
        if (localError == 1 || localError == 2) {
            KOV_DEBUG("local system error, set error as %s\n", kVirtualAdapterDelay);
            SetLastError(kVirtualAdapterDelay, 0, localError == 1 ? "Virtual adatper not found" : nullptr, nullptr);
        } else if (lastError.IsEmpty()) {
            // With no error text yet, the unreachable message is set only for a genuine failure.
            // On quit, under the quarantine block or with a newer request pending it would mislead
            // the user.
            if (m_hThreadsQuitEvent->is_set()) {
                KOV_DEBUG("Network discovery failed because of thread-quit\n");
            } else if (m_bQuarantineBlock.load()) {
                KOV_DEBUG("Skip setting last error for quarantine block\n");
            } else if (IsNetworkDiscoverSet()) {
                KOV_DEBUG("Skip setting last error since network discovery event is set\n");
            } else {
                KOV_DEBUG("Network discovery failed, set error as %s\n", kGatewayUnreachable);
                SetLastError(kGatewayUnreachable, 0, "Connection failed", nullptr);
            }
        } else if (lastError == kGatewayUnreachable) {
            LogEventError("%s\n", kGatewayUnreachable);
        }
        if (!IsVPNConnected())
            SetState("Disconnected");
        else
            KOV_ERROR("External network discovery failed but tunnel is not disconnected.\n");
    };
    auto manual_only_outcome = [&]() {
        // A preferred gateway stands in for the user's choice, so it alone justifies an attempt.
        // If there is none, or the attempt fails, the user is asked to select one.
        if (GetPreferredGateway().IsEmpty() || !m_gwList || m_gwList->DiscoverExternal() == 0)
            select_manually();
        else
            OnDiscoverySucceeded(false);
    };

    // These checks are skipped for a manual connect, in pre-logon, and for a network that is still
    // unknown after the internal attempt; such passes go directly to the connection below.
    if (m_bConnectManualOnly.load() == 0 &&
        (m_bOnDemand.load() || (GetPrelogonStatus() == 0 && m_dwNetworkType.load() == KOV_NETWORK_EXTERNAL))) {
        if (!m_bOnDemand.load() && internalCount > 0) {
            if (externalCount == 0) {
                KOV_DEBUG("case 1, user-logon mode, only internal gateways are configured, internal host detection "
                          "is configured, device is in external network\n");
                select_manually();
                return;
            }
            // The list pointer needs no check here: a count above zero can only have come from an
            // existing list. The loop further down relies on the same.
            if (m_gwList->IsAllExternalManualOnly()) {
                KOV_DEBUG("case 2, user-logon mode, internal gateways are configured, internal host detection is "
                          "configured, all external gateways are manual only, device is in external network\n");
                manual_only_outcome();
                return;
            }
        } else {
            // Priority 0 marks a gateway as manual only. With no external gateways the loop does
            // not run and the result is the same as if all were manual only.
            bool anyAutomatic = false;
            for (int i = 0; i < externalCount; ++i)
                anyAutomatic = anyAutomatic || m_gwList->GetExternalGateway(i)->m_nPriority != 0;
            if (!anyAutomatic) {
                if (!m_bOnDemand.load()) {
                    KOV_DEBUG("case 2, user-logon mode, internal host detection is configured, all external gateways "
                              "are manual only, device is in external network\n");
                    manual_only_outcome();
                } else {
                    KOV_DEBUG("On-demand mode, all external gateways are manual only\n");
                    select_manually();
                }
                return;
            }
        }
    }

    KOV_DUMP("previous it is %d, now it is %d\n", previousType, m_dwNetworkType.load());
    if (previousType == KOV_NETWORK_INTERNAL) {
        KOV_DEBUG("previous it is internal, now it is external, update enforcer now\n");
        // The device has left the internal network, where it counted as connected without a
        // tunnel. The enforcer must learn this before the connection attempt, not after it.
        m_dwVpnStatus = QV_VPN_STATUS_DISCONNECTED;
        UpdateQvEnforcer();
    }
    if (m_gwList && m_gwList->DiscoverExternal() != 0)
        OnDiscoverySucceeded(false);
    else
        on_failure();
}
