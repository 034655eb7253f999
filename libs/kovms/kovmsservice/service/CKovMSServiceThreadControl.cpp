// Starting and stopping the service's worker threads: the bookkeeping of
// their handles and running counter, StartThreads and StopThreads, and the
// network-discover serial number a stop raises.
#include <chrono>
#include <thread>

#include "gateway/CKovGatewayList.h"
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
    kov_thread_join_and_close(&handle, name, boundMs);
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
    // The HIP exchanges that checked the old number end first.
    m_hostInformation.SendFence().Raise([this] {
        std::lock_guard lock(m_csGateway);
        m_userSwitch.ClearLastSwitchTime();
        ++m_nNetworkDiscoverSN;
    });
}

int CKovMSService::GetNetworkDiscoverSN() {
    return m_discoveryTrigger.Serial();
}

// ---- Host-information threads --------------------------------------------

void CKovMSService::StopHostInformationThreads() {
    // The quit event also ends the waits, connects and TLS exchanges of the
    // report thread and of its senders; the report thread takes the request
    // lock to finish its round.
    m_hostInformation.SignalQuit();
    CKovRequestLockRelease released(m_csRequest);
    m_hostInformation.Stop();
}

// ---- StartThreads / StopThreads --------------------------------------------

int CKovMSService::StartThreads() {
    KOV_DEBUG("StartThreads starts:\n");
    if (m_hThreadsQuitEvent)
        m_hThreadsQuitEvent->reset();
    // The periphery, the network discovery, the host information: a stop
    // ends them in the reverse order.
    CreateNotificationTimer();
    StartCaptivePortalDetection();
    if (!m_peripheryMonitors.StartConnectionMonitor(&CKovMSService::NetworkConnectionMonitorThread, this))
        return 0;
    if (!m_hNetworkDiscover)
        m_discoveryPass.Begin();
    if (!m_networkDiscovery.Start(&CKovMSService::NetworkDiscoverThread, this))
        return 0;
    if (!m_hostInformation.Start(&CKovMSService::HipReportThread, this))
        return 0;
    return 1;
}

int CKovMSService::StopThreads() {
    KOV_DEBUG("StopThreads starts:\n");
    RaiseNetworkDiscoverSN();

    const bool anyRunning = thread_running(m_hHipReport) || m_networkDiscovery.IsRunning() ||
                            m_peripheryMonitors.AnyWorkerRunning();
    if (m_nRunningThreads.load() == 0 && !anyRunning) {
        // Threads that ended by themselves leave only their handles.
        m_hostInformation.CloseEndedReportThread();
        m_networkDiscovery.Close(false);
        m_peripheryMonitors.CloseWorkers(false);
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
        // The parts' threads are waited for in the reverse order of their
        // start within one bound; the rest of it goes to polling the counter.
        const uint64_t deadline = kovplatform::monotonic_ms() + static_cast<uint64_t>(m_nThreadStopWaitMs);
        m_networkDiscovery.JoinUntil(deadline);
        m_peripheryMonitors.JoinWorkersUntil(deadline);
        const uint64_t now = kovplatform::monotonic_ms();
        WaitForThreadCounter(now >= deadline ? 0 : static_cast<int>(deadline - now));
        // Never leave a thread running on what the caller may free next.
        m_networkDiscovery.WaitOut(true);
        m_peripheryMonitors.WaitOutWorkers(true);
        // Threads without a handle here (e.g. HIP senders) count too.
        while (m_nRunningThreads.load() != 0) {
            KOV_ERROR("%ld threads still running, still waiting for them\n", m_nRunningThreads.load());
            WaitForThreadCounter(m_nThreadStopWaitMs);
        }
    }

    KOV_DEBUG("Double check all threads.\n");
    m_networkDiscovery.Close(true);
    m_peripheryMonitors.CloseWorkers(true);

    KOV_DEBUG("To reset thread quit event.\n");
    if (m_hThreadsQuitEvent)
        m_hThreadsQuitEvent->reset();
    if (m_gwList)
        m_gwList->Clear();
    KOV_DEBUG("StopThreads ends.\n");
    return 1;
}
