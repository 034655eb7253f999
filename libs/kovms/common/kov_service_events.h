#pragma once
// The service's events, the handles of its worker threads, the running-thread
// counter and the lifetime thread. The service derives from it, so the
// members keep their names there.
#include <atomic>
#include <mutex>

#include "kov_thread.h"
#include "kovplatform/event.h"

inline constexpr int KOV_THREAD_STOP_WAIT_MS = 60000;  // StopThreads' polling bound

struct KovServiceEvents {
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
    kovplatform::Event* m_hStopSendHipReportEvent = nullptr;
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
    // Threads of the service raise the counter on entry and lower it on exit.
    void EnterWorkerThread() { m_nRunningThreads.fetch_add(1); }
    void LeaveWorkerThread() { m_nRunningThreads.fetch_sub(1); }
    long GetRunningThreadCount() const { return m_nRunningThreads.load(); }
    bool IsLifeTimeEnabled() const { return m_bLifeTimeEnabled.load(); }
};
