#pragma once
// The service's signals: its events, the count of its running workers, the
// request lock and the address lock, and the waits on them. The service
// creates the events and owns the worker threads' handles and the lifetime
// thread kept here; the parts take the signals and use the calls below. The
// service derives from KovServiceSignals, so the members keep their names
// there.
#include <atomic>
#include <cstddef>
#include <mutex>

#include "CKovRequestLock.h"
#include "kov_thread.h"
#include "kovplatform/event.h"

inline constexpr int KOV_THREAD_STOP_WAIT_MS = 60000;  // StopThreads' polling bound

class KovServiceSignals {
public:
    // The service's events (null until Init).
    kovplatform::Event* m_hGatewayLoginCancelEvent = nullptr;
    kovplatform::Event* m_hNetworkDiscoverEvent = nullptr;
    kovplatform::Event* m_hNetworkDiscoverReadyEvent = nullptr;
    kovplatform::Event* m_hChallengeEvent = nullptr;
    kovplatform::Event* m_hDebugLevelThreadEvent = nullptr;
    kovplatform::Event* m_hThreadsQuitEvent = nullptr;
    kovplatform::Event* m_hVpnEventQuitEvent = nullptr;
    kovplatform::Event* m_hExitLifeTimeThreadEvent = nullptr;
    kovplatform::Event* m_hLifeTimeThreadDoneEvent = nullptr;
    kovplatform::Event* m_hPrelogonThreadQuitEvent = nullptr;
    kovplatform::Event* m_hPrelogonThreadFinishEvent = nullptr;
    kovplatform::Event* m_wakeupEvent = nullptr;
    kovplatform::Event* m_hRdpGracePeriodMonitorThreadQuitEvent = nullptr;
    kovplatform::Event* m_hPreserveTunnelThreadQuitEvent = nullptr;
    kovplatform::Event* m_hNetworkChangeEvent = nullptr;
    kovplatform::Event* m_hFedMandateEvent = nullptr;
    kovplatform::Event* m_hFedMandateCancelEvent = nullptr;
    kovplatform::Event* m_hEventCaptivePortalDetection = nullptr;
    kovplatform::Event* m_hEventNotificationTimer = nullptr;
    kovplatform::Event* m_hMFAQuitEvent = nullptr;
    kovplatform::Event* m_hUserPrelogonEvent = nullptr;
    kovplatform::Event* m_diagDiscoverDoneEvent = nullptr;
    kovplatform::Event* m_stopDiagEvent = nullptr;
    kovplatform::Event* m_diagQuitEvent = nullptr;
    kovplatform::Event* m_debugLogEvent = nullptr;
    kovplatform::Event* m_hModernStandbyWakeup = nullptr;
    kovplatform::Event* m_eventLogQuit = nullptr;
    kovplatform::Event* m_hKeepAliveEchoEvent = nullptr;
    // Worker thread handles (null when there is no thread). Only the side
    // that joins a thread closes its handle. The network discovery, host
    // information and periphery threads belong to their parts.
    kov_thread_handle m_hEventLogThread = nullptr;
    kov_thread_handle m_hDebugLevelThread = nullptr;

    // The running-thread counter and the lifetime thread.
    std::atomic<long> m_nRunningThreads{0};
    int m_nNetworkDiscoverSN = 0;  // under m_csGateway
    int m_nThreadStopWaitMs = KOV_THREAD_STOP_WAIT_MS;
    std::mutex m_csLifeTime;                     // guards the two lifetime handles
    kov_thread_handle m_hLifeTime = nullptr;     // the armed lifetime thread
    kov_thread_handle m_hLifeTimeEnded = nullptr;  // one that expired, still to be joined
    std::atomic<bool> m_bLifeTimeEnabled{false};

    // Bound of StopThreads' first polling round (tests shorten it).
    void SetThreadStopWaitMs(int ms) { m_nThreadStopWaitMs = ms; }
    // The request lock (recursive): connects, retrievals and the gateway
    // list's changes run under it.
    CKovRequestLock m_csRequest;
    // Guards the portal's name and connected address, the proxy record and
    // the discovery's texts (taken alone).
    mutable std::mutex m_csDiscoveryTexts;

    // ---- what the parts call ----------------------------------------------------
    // Set when the service's workers are to quit (null before the events exist).
    kovplatform::Event* QuitEvent() const { return m_hThreadsQuitEvent; }
    // The events the parts wait on or set, by what they signal (each null
    // before the service created it): the grace-period monitor's, the MFA
    // listener's and the pre-logon thread's quit and finish; the diagnostic
    // run's stop and quit, its debug-log step and its discovery's end; the
    // lock-down notification's timer; the captive-portal detection's round;
    // the gateway's keep-alive echo; the terms of use accepted or refused.
    kovplatform::Event* GraceQuitEvent() const { return m_hRdpGracePeriodMonitorThreadQuitEvent; }
    kovplatform::Event* MfaQuitEvent() const { return m_hMFAQuitEvent; }
    kovplatform::Event* PrelogonQuitEvent() const { return m_hPrelogonThreadQuitEvent; }
    kovplatform::Event* PrelogonFinishEvent() const { return m_hPrelogonThreadFinishEvent; }
    kovplatform::Event* DiagnosticStopEvent() const { return m_stopDiagEvent; }
    kovplatform::Event* DiagnosticQuitEvent() const { return m_diagQuitEvent; }
    kovplatform::Event* DebugLogEvent() const { return m_debugLogEvent; }
    kovplatform::Event* DiagnosticDiscoveryDoneEvent() const { return m_diagDiscoverDoneEvent; }
    kovplatform::Event* NotificationTimerEvent() const { return m_hEventNotificationTimer; }
    kovplatform::Event* CaptivePortalDetectionEvent() const { return m_hEventCaptivePortalDetection; }
    kovplatform::Event* KeepAliveEchoEvent() const { return m_hKeepAliveEchoEvent; }
    kovplatform::Event* TermsAcceptedEvent() const { return m_hFedMandateEvent; }
    kovplatform::Event* TermsRefusedEvent() const { return m_hFedMandateCancelEvent; }
    // The workers are to quit.
    bool Quitting() const { return m_hThreadsQuitEvent && m_hThreadsQuitEvent->is_set(); }
    // Tells every worker to quit.
    void Quit() const;
    // Waits on the events like wait_any (the lowest signalled index). A wait
    // that fails (a missing event or a platform failure) backs off, up to a
    // second and ending early on quit, and gives -2, so that no caller spins.
    int WaitAny(kovplatform::Event* const* events, size_t count, int timeoutMs) const;
    // Waits up to ms for the quit (at once without a quit event).
    void WaitForQuit(int ms) const;
    // A worker counts itself in the running workers while it runs.
    void EnterWorker() { m_nRunningThreads.fetch_add(1); }
    void LeaveWorker() { m_nRunningThreads.fetch_sub(1); }
    CKovRequestLock& RequestLock() { return m_csRequest; }
    std::mutex& AddressLock() const { return m_csDiscoveryTexts; }

    long GetRunningThreadCount() const { return m_nRunningThreads.load(); }
    bool IsLifeTimeEnabled() const { return m_bLifeTimeEnabled.load(); }
};
