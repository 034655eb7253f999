// The RDP grace-period monitor: after a user switch it keeps the tunnel up
// for the rest of the grace period and disconnects it when the period ends
// without a new login. One wait per start; a new login (its quit event) or
// the service's stop ends it early. Also the stop of the monitors' threads.
#include <cerrno>

#include "service/CKovMSService.h"
#include "kov_log.h"
#include "kovplatform/thread.h"
#include "kov_server_msg.h"

namespace {

constexpr char kGraceExpired[] = "Grace period expires";

}  // namespace

// Holds m_csThreads from the check to the creation, so two starts at once cannot both create a
// monitor. A monitor still running is left as it is and goes on with the switch time it was
// started with.
void CKovMSService::StartGracePeriodMonitorThread() {
    KOV_DEBUG("Start grace period monitor thread\n");
    std::lock_guard lock(m_monitors.m_csThreads);
    kov_thread_handle& handle = m_monitors.m_hGracePeriodMonitor;
    if (handle && !handle->finished()) {
        KOV_DEBUG("Grace period monitor thread already started. Skip starting it.\n");
        return;
    }
    // A finished thread still has to be joined and its handle closed before the handle can take a
    // new thread. This comes before the stop check, so the old thread is cleaned up even when no
    // new one follows.
    if (handle) {
        handle->join(kovplatform::kInfinite);  // ended already
        kov_thread_close(&handle);
    }
    if (!IsServiceRunning()) {
        KOV_DEBUG("Service is stopping, no grace period monitor thread.\n");
        return;
    }
    // A login signalled before this start would otherwise end the new wait at once. The reset has
    // to precede the creation: done later, it could wipe a quit signal meant for the new thread.
    if (m_hRdpGracePeriodMonitorThreadQuitEvent)
        m_hRdpGracePeriodMonitorThreadQuitEvent->reset();
    // Written before the thread exists, so RunGracePeriodMonitor can read it without a lock.
    m_monitors.graceSwitchTime = GetLastUserSwitchTime();
    if (kov_thread_create(&handle, &CKovMSService::RdpGracePeriodMonitorThread, this) != 0)
        KOV_ERROR("Failed to start RdpGracePeriodMonitorThread\n");
}

unsigned long CKovMSService::RdpGracePeriodMonitorThread(void* service) {
    auto* self = static_cast<CKovMSService*>(service);
    if (!self)
        return static_cast<unsigned long>(-1);
    KOV_INFO("Start %s\n", "RdpGracePeriodMonitorThread");
    KOV_DEBUG("RdpGracePeriodMonitorThread starts\n");
    self->RunGracePeriodMonitor();
    KOV_INFO("RdpGracePeriodMonitorThread exits\n");
    return 0;
}

// Works in seconds and turns only the remaining time into milliseconds for the wait. Switch at
// 1000, now 1040, grace 60: elapsed is 40, 20 s are left, and the wait gets 20000 ms.
void CKovMSService::RunGracePeriodMonitor() {
    const int64_t now = m_monitors.now();
    const int64_t elapsed = now - m_monitors.graceSwitchTime;
    int grace = m_userSwitch.m_nGracePeriod;
    // A negative period becomes 0 and so takes the disabled path below, which drops the tunnel at
    // once; one that is too long is cut to the maximum.
    if (grace < 0 || grace > KOV_GRACE_PERIOD_MAX) {
        KOV_ERROR("Grace period %d s is out of range, using %d s\n", grace, grace < 0 ? 0 : KOV_GRACE_PERIOD_MAX);
        grace = grace < 0 ? 0 : KOV_GRACE_PERIOD_MAX;
    }
    // This path returns early: the last switch time stays and no response is sent to the client.
    if (grace == 0) {
        KOV_DEBUG("Grace period is disabled.\n");
        if (IsVPNConnected())
            Disconnect(false, "Grace period is disabled");
        return;
    }
    auto disconnect = [this] {
        KOV_DEBUG("Disconnect tunnel because grace period expires.\n");
        Disconnect(false, kGraceExpired);
        if (m_hNetworkDiscoverReadyEvent)
            m_hNetworkDiscoverReadyEvent->reset();
    };
    // Elapsed equal to the grace period counts as expired, so the wait below is for at least one
    // second.
    if (elapsed < grace) {
        // A clock that went back counts as a switch just now.
        const int64_t left = elapsed < 0 ? grace : grace - elapsed;
        // The order gives the result its meaning: 0 is the new login, 1 the service's stop. If
        // either event is missing, -2 replaces the wait, so a null pointer never reaches it.
        kovplatform::Event* events[] = {m_hRdpGracePeriodMonitorThreadQuitEvent, m_hThreadsQuitEvent};
        int result = events[0] && events[1] ? m_monitors.wait(events, 2, static_cast<int>(left * 1000)) : -2;
        if (result == 0) {
            KOV_DEBUG("RdpGracePeriodMonitorThread receives quit event\n");
        } else if (result == 1) {
            KOV_DEBUG("RdpGracePeriodMonitorThread received thread quits event.\n");
        } else if (result == kovplatform::kWaitTimeout) {
            KOV_DEBUG("Grace period expires\n");
            // Asked again after the wait, because the tunnel may have gone down meanwhile.
            if (IsVPNConnected()) {
                disconnect();
                if (!m_bOnDemand.load() && (m_nPortalStatus.load() == 1 || m_nPortalStatus.load() == 2)) {
                    KOV_DEBUG("Set network discover event\n");
                    if (m_hNetworkDiscoverEvent)
                        m_hNetworkDiscoverEvent->set();
                }
            }
        } else {
            KOV_ERROR("RdpGracePeriodMonitorThread: unexpected wait result %d. Error %d\n", result, errno);
        }
    } else {
        KOV_ERROR("Grace period already expires\n");
        if (IsVPNConnected())
            disconnect();
    }
    {
        // Reached after a quit, a stop or an expiry alike. The inner block releases the lock
        // before the response is sent.
        std::lock_guard lock(m_csUserSwitch);
        m_userSwitch.m_tLastUserSwitchTime = 0;
    }
    SendResponseToClient(0, KOV_SERVER_SWITCH_ON_RENAME_GRACE_PERIOD);
}

void CKovMSService::StopMonitorThreads() {
    m_peripheryMonitors.StopMonitors(m_hRdpGracePeriodMonitorThreadQuitEvent, m_hPrelogonThreadQuitEvent);
}
