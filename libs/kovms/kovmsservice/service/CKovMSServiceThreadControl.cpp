// Starting and stopping the service's worker threads: the bookkeeping of
// their handles and running counter, StartThreads and StopThreads, and the
// network-discover serial number a stop raises.
#include <chrono>
#include <thread>
#include <utility>

#include "gateway/CKovGatewayList.h"
#include "hip/CKovHipCollect.h"
#include "service/CKovMSService.h"
#include "kov_log.h"
#include "kovplatform/clock.h"
#include "kovplatform/thread.h"

namespace {

constexpr int kPollIntervalMs = 100;

bool thread_running(kov_thread_handle handle) {
    return handle && !handle->finished();
}

}  // namespace

// ---- Thread bookkeeping --------------------------------------------------

void CKovMSService::JoinAndCloseThread(kov_thread_handle& handle, const char* name, int boundMs) {
    if (!handle)
        return;
    if (!handle->join(boundMs)) {
        KOV_ERROR("%s thread did not end within %d ms, still waiting for it\n", name, boundMs);
        while (!handle->join(boundMs))
            KOV_ERROR("%s thread is still running, still waiting for it\n", name);
        KOV_ERROR("%s thread ended late\n", name);
    }
    kov_thread_close(&handle);
}

void CKovMSService::WaitForThreadCounter(int boundMs) {
    int polls = boundMs / kPollIntervalMs;
    while (m_nRunningThreads.load() != 0 && polls > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollIntervalMs));
        --polls;
    }
    if (m_nRunningThreads.load() == 0) {
        KOV_DEBUG("threads are gracefully stopped, counter=%d.\n", polls);
        return;
    }
    KOV_ERROR("not all threads are gracefully stopped.\n");
}

void CKovMSService::RaiseNetworkDiscoverSN() {
    std::lock_guard lock(m_csGateway);
    m_userSwitch.m_tLastUserSwitchTime = 0;
    ++m_nNetworkDiscoverSN;
}

int CKovMSService::GetNetworkDiscoverSN() {
    std::lock_guard lock(m_csGateway);
    return m_nNetworkDiscoverSN;
}

// ---- Host-information threads --------------------------------------------

void CKovMSService::StopHostInformationThreads() {
    // Started by StartThreads in the order report thread, collector: ended
    // in reverse. The quit event also ends the waits, connects and TLS
    // exchanges of the report thread and of its senders.
    if (m_hHipThreadsQuitEvent)
        m_hHipThreadsQuitEvent->set();
    kov_thread_handle report = nullptr;
    {
        CKovRequestLockGuard request(m_csRequest);
        std::swap(report, m_hHipReport);
    }
    // The report thread takes the request lock to finish its round.
    CKovRequestLockRelease released(m_csRequest);
    if (m_hipCollect)
        m_hipCollect->Stop();
    if (report) {
        KOV_DEBUG("Waiting for the hip report thread to end\n");
        JoinAndCloseThread(report, "hip report", KOV_THREAD_JOIN_TIMEOUT_MS);
        KOV_DEBUG("The hip report thread has ended\n");
    }
}

// ---- StartThreads / StopThreads --------------------------------------------

int CKovMSService::StartThreads() {
    KOV_DEBUG("StartThreads starts:\n");
    if (m_hThreadsQuitEvent)
        m_hThreadsQuitEvent->reset();
    if (m_hHipThreadsQuitEvent)
        m_hHipThreadsQuitEvent->reset();
    CreateNotificationTimer();
    StartCaptivePortalDetection();

    struct Worker {
        kov_thread_handle* handle;
        kov_thread_routine routine;
        const char* failureText;
    };
    const Worker workers[] = {
        {&m_hNetworkDiscover, &CKovMSService::NetworkDiscoverThread, "Failed to start network discover thread\n"},
        {&m_hHipReport, &CKovMSService::HipReportThread, "Failed to start HIP report thread\n"},
        {&m_hNetworkMonitor, &CKovMSService::NetworkConnectionMonitorThread, nullptr},
    };
    for (const Worker& worker : workers) {
        if (*worker.handle)
            continue;
        if (kov_thread_create(worker.handle, worker.routine, this) != 0) {
            if (worker.failureText)
                kov_log_printf(1, KOV_LEVEL_ERROR, __FILE__, __LINE__, "CKovMSService::StartThreads",
                               "%s", worker.failureText);
            return 0;
        }
    }
    if (m_hipCollect)
        m_hipCollect->Start();
    return 1;
}

int CKovMSService::StopThreads() {
    KOV_DEBUG("StopThreads starts:\n");
    RaiseNetworkDiscoverSN();

    struct Worker {
        kov_thread_handle* handle;
        const char* stillValidText;  // null: no line of its own
        const char* closeText;
        const char* name;
    };
    const Worker workers[] = {
        {&m_hNetworkDiscover, "network discover thread is still valid.\n",
         "close handle of network discover thread\n", "network discover"},
        {&m_hHipReport, "hip report thread is still valid.\n", "close handle of hip report thread\n",
         "hip report"},
        {&m_hNetworkMonitor, "network connection monitor thread is still valid.\n",
         "close handle of network connection monitor thread\n", "network connection monitor"},
        {&m_hNotificationTimer, "notification timer thread is still valid.\n",
         "close handle of notification timer thread\n", "notification timer"},
        {&m_hCaptivePortal, nullptr, "close handle of captive portal detection thread\n",
         "captive portal detection"},
        {&m_hMFAMonitor, "Multi-factor auth monitor thread is still valid.\n",
         "close handle of multi-factor auth monitor thread\n", "multi-factor auth monitor"},
    };

    bool anyRunning = false;
    for (const Worker& worker : workers)
        anyRunning = anyRunning || thread_running(*worker.handle);
    if (m_nRunningThreads.load() == 0 && !anyRunning) {
        // Threads that ended by themselves leave only their handles.
        for (const Worker& worker : workers)
            kov_thread_close(worker.handle);
        KOV_DEBUG("threads have already stopped, StopThreads ends.\n");
        return 1;
    }

    KOV_DEBUG("There are %ld threads running...\n", m_nRunningThreads.load());
    SetThreadsQuitEvent();
    // No HIP request may reach a gateway after its logout.
    StopHostInformationThreads();
    if (m_gwList)
        m_gwList->LogoutGateways("StopThreads");

    {
        // Threads blocked on the request lock must be able to finish.
        CKovRequestLockRelease released(m_csRequest);
        KOV_DEBUG("Going to wait all threads exit...\n");
        // The threads with a handle are waited for on their done events, the
        // rest of the bound goes to polling the counter.
        const uint64_t start = kovplatform::monotonic_ms();
        kov_thread_handle* handles[] = {&m_hNetworkDiscover, &m_hHipReport, &m_hNetworkMonitor,
                                        &m_hNotificationTimer, &m_hCaptivePortal, &m_hMFAMonitor};
        kov_thread_join_multiple_within(6, handles, m_nThreadStopWaitMs);
        uint64_t spent = kovplatform::monotonic_ms() - start;
        WaitForThreadCounter(spent >= static_cast<uint64_t>(m_nThreadStopWaitMs)
                                 ? 0
                                 : m_nThreadStopWaitMs - static_cast<int>(spent));
        for (const Worker& worker : workers) {
            if (!thread_running(*worker.handle))
                continue;
            if (worker.stillValidText)
                kov_log_printf(1, KOV_LEVEL_ERROR, __FILE__, __LINE__, "CKovMSService::StopThreads",
                               "%s", worker.stillValidText);
            // Never leave a thread running on what the caller may free next.
            (*worker.handle)->join(kovplatform::kInfinite);
        }
        // Threads without a handle here (e.g. HIP senders) count too.
        while (m_nRunningThreads.load() != 0) {
            KOV_ERROR("%ld threads still running, still waiting for them\n", m_nRunningThreads.load());
            WaitForThreadCounter(m_nThreadStopWaitMs);
        }
    }

    KOV_DEBUG("Double check all threads.\n");
    for (const Worker& worker : workers) {
        if (!*worker.handle)
            continue;
        kov_log_printf(1, KOV_LEVEL_DEBUG, __FILE__, __LINE__, "CKovMSService::StopThreads", "%s",
                       worker.closeText);
        kov_thread_close(worker.handle);
    }

    KOV_DEBUG("To reset thread quit event.\n");
    if (m_hThreadsQuitEvent)
        m_hThreadsQuitEvent->reset();
    if (m_hipCollect)
        m_hipCollect->Stop();
    if (m_gwList)
        m_gwList->Clear();
    KOV_DEBUG("StopThreads ends.\n");
    return 1;
}
