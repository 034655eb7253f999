// The RDP grace-period monitor: after a user switch it keeps the tunnel up
// for the rest of the grace period and disconnects it when the period ends
// without a new login. One wait per start; a new login (its quit event) or
// the service's stop ends it early.
#include <cerrno>

#include "periphery/kov_grace_period.h"
#include "periphery/kov_periphery_monitors.h"
#include "kov_log.h"
#include "kovplatform/thread.h"
#include "kov_server_msg.h"
#include "kov_user_switch_state.h"

namespace {

constexpr char kGraceExpired[] = "Grace period expires";

}  // namespace

// The lock covers both the check and the creation, so there is one monitor at a time. A call
// during a running wait changes nothing: that wait keeps its own switch time and end.
void KovPeripheryMonitors::StartGraceMonitor() {
    KOV_DEBUG("Start grace period monitor thread\n");
    std::lock_guard lock(state.m_csThreads);
    kov_thread_handle& handle = state.m_hGracePeriodMonitor;
    if (handle && !handle->finished()) {
        KOV_DEBUG("Grace period monitor thread already started. Skip starting it.\n");
        return;
    }
    // The finished thread's handle must be closed before the creation below writes a new one into
    // the same field.
    if (handle) {
        handle->join(kovplatform::kInfinite);  // ended already
        kov_thread_close(&handle);
    }
    if (!mode_->Running()) {
        KOV_DEBUG("Service is stopping, no grace period monitor thread.\n");
        return;
    }
    // A login that ended an earlier wait may have left this event set, which would end the new
    // wait at once.
    if (kovplatform::Event* quit = host_->Signals().GraceQuitEvent())
        quit->reset();
    // Taken before the thread exists, so the period is counted from the switch known at the start,
    // however late the thread gets to run.
    state.graceSwitchTime = userSwitch_->LastSwitchTime();
    if (kov_thread_create(&handle, &KovPeripheryMonitors::GraceMonitorThread, this) != 0)
        KOV_ERROR("Failed to start RdpGracePeriodMonitorThread\n");
}

unsigned long KovPeripheryMonitors::GraceMonitorThread(void* monitors) {
    auto* self = static_cast<KovPeripheryMonitors*>(monitors);
    if (!self)
        return static_cast<unsigned long>(-1);
    KOV_INFO("Start %s\n", "RdpGracePeriodMonitorThread");
    KOV_DEBUG("RdpGracePeriodMonitorThread starts\n");
    self->RunGraceMonitor();
    KOV_INFO("RdpGracePeriodMonitorThread exits\n");
    return 0;
}

// Waits only for what is left of the period. With a switch at 1000, now 1040 and a period of 300,
// elapsed is 40 and the wait is 260 s, or 260000 ms. At 1300 elapsed is 300, nothing is left and
// the tunnel is disconnected at once.
void KovPeripheryMonitors::RunGraceMonitor() {
    IKovPeripheryHost& host = *host_;
    const int64_t now = state.now();
    const int64_t elapsed = now - state.graceSwitchTime;
    int grace = userSwitch_->GracePeriod();
    // Limits the setting to 0 through 600: -5 becomes 0, which disables the period, and 900
    // becomes 600. The limit also keeps the milliseconds within an int, at most 600000.
    if (grace < 0 || grace > KOV_GRACE_PERIOD_MAX) {
        KOV_ERROR("Grace period %d s is out of range, using %d s\n", grace, grace < 0 ? 0 : KOV_GRACE_PERIOD_MAX);
        grace = grace < 0 ? 0 : KOV_GRACE_PERIOD_MAX;
    }
    if (grace == 0) {
        KOV_DEBUG("Grace period is disabled.\n");
        if (host.AgentNotifier().IsVPNConnected())
            host.DisconnectTunnel("Grace period is disabled");
        return;
    }
    auto disconnect = [&host] {
        KOV_DEBUG("Disconnect tunnel because grace period expires.\n");
        host.DisconnectTunnel(kGraceExpired);
        host.DiscoveryTrigger().ResetReady();
    };
    if (elapsed < grace) {
        // A clock that went back counts as a switch just now.
        const int64_t left = elapsed < 0 ? grace : grace - elapsed;
        kovplatform::Event* events[] = {host.Signals().GraceQuitEvent(), host.Signals().QuitEvent()};
        // The result is the index in events: 0 for a new login, 1 for the service's stop. If
        // either event is missing there is no wait, and -2 leads to the error branch, which leaves
        // the tunnel as it is.
        int result = events[0] && events[1] ? state.wait(events, 2, static_cast<int>(left * 1000)) : -2;
        if (result == 0) {
            KOV_DEBUG("RdpGracePeriodMonitorThread receives quit event\n");
        } else if (result == 1) {
            KOV_DEBUG("RdpGracePeriodMonitorThread received thread quits event.\n");
        } else if (result == kovplatform::kWaitTimeout) {
            KOV_DEBUG("Grace period expires\n");
            // The tunnel may have gone down during the wait; then there is nothing to disconnect
            // and no discovery is asked for.
            if (host.AgentNotifier().IsVPNConnected()) {
                disconnect();
                const int portalStatus = host.Portal().Status();
                if (!mode_->OnDemand() && (portalStatus == 1 || portalStatus == 2)) {
                    KOV_DEBUG("Set network discover event\n");
                    host.DiscoveryTrigger().Wanted();
                }
            }
        } else {
            KOV_ERROR("RdpGracePeriodMonitorThread: unexpected wait result %d. Error %d\n", result, errno);
        }
    } else {
        // Reached when the thread starts at or after the end of the period, for instance with 300
        // s elapsed of 300.
        KOV_ERROR("Grace period already expires\n");
        if (host.AgentNotifier().IsVPNConnected())
            disconnect();
    }
    // Done after a login, a service stop, an expiry or a failed wait alike, so the handled switch
    // is not counted again. A disabled period returns earlier and does not come here.
    userSwitch_->ClearLastSwitchTime();
    host.AgentNotifier().SendResponseToClient(0, KOV_SERVER_SWITCH_ON_RENAME_GRACE_PERIOD);
}
