// Starting and stopping the periphery's monitor threads.
#include "periphery/kov_periphery_monitors.h"

#include <mutex>
#include <utility>

#include "kov_log.h"
#include "kovplatform/thread.h"

// No quit event is set here, as StopMonitors gets null for both. Threads still running must
// already have been told to leave, or the joins have to wait for them.
KovPeripheryMonitors::~KovPeripheryMonitors() {
    JoinWorkers(KOV_THREAD_JOIN_TIMEOUT_MS);
    StopMonitors(nullptr, nullptr);
}

bool KovPeripheryMonitors::StartConnectionMonitor(kov_thread_routine monitor, void* parameter) {
    // Any handle counts as a running monitor, even one whose thread has finished; it must be
    // closed before a new start.
    if (connectionMonitor)
        return true;
    return kov_thread_create(&connectionMonitor, monitor, parameter) == 0;
}

bool KovPeripheryMonitors::AnyWorkerRunning() const {
    for (const Worker& worker : workers_) {
        if (*worker.handle && !(*worker.handle)->finished())
            return true;
    }
    return false;
}

bool KovPeripheryMonitors::JoinWorkersUntil(uint64_t deadlineMs) const {
    bool allEnded = true;
    for (const Worker& worker : workers_)
        allEnded = kov_thread_join_until(*worker.handle, deadlineMs) && allEnded;
    return allEnded;
}

void KovPeripheryMonitors::WaitOutWorkers(bool logLate) const {
    for (const Worker& worker : workers_)
        kov_thread_wait_out(*worker.handle, logLate ? worker.lateText : nullptr);
}

void KovPeripheryMonitors::CloseWorkers(bool logClose) {
    for (const Worker& worker : workers_)
        kov_thread_close_logged(worker.handle, logClose ? worker.closeText : nullptr);
}

void KovPeripheryMonitors::JoinWorkers(int boundMs) {
    for (const Worker& worker : workers_)
        kov_thread_join_and_close(worker.handle, worker.name, boundMs);
}

void KovPeripheryMonitors::StopMonitors(kovplatform::Event* graceQuit, kovplatform::Event* prelogonQuit) {
    kov_thread_handle grace = nullptr;
    kov_thread_handle prelogon = nullptr;
    {
        // The handles are taken out under the lock but joined outside it, so a thread that needs
        // the lock can still finish, and a second caller finds null.
        std::lock_guard lock(state.m_csThreads);
        grace = std::exchange(state.m_hGracePeriodMonitor, nullptr);
        prelogon = std::exchange(state.m_hPrelogonThread, nullptr);
    }
    // Both events are set before the first join, letting the two threads wind down at the same
    // time.
    if (grace && graceQuit)
        graceQuit->set();
    if (prelogon && prelogonQuit)
        prelogonQuit->set();
    kov_thread_join_and_close(&grace, "grace period monitor", KOV_THREAD_JOIN_TIMEOUT_MS);
    kov_thread_join_and_close(&prelogon, "prelogon", KOV_THREAD_JOIN_TIMEOUT_MS);
}
