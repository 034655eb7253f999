// The retry of a dropped tunnel (the monitor's, on the platforms where it
// runs): wait for the network, reconnect in attempts, set the network up
// again, within the retry grace period.
//
// All times come from the tunnel's clock, which stands still while the
// system is suspended; the boot clock runs on. When the boot clock ran
// ahead, the system slept: the time asleep counts as downtime, as it does
// for the gateway, and the retry goes on only once it is awake again.
#include <cerrno>
#include <ctime>

#include "tunnel/kov_current_os_type.h"
#include "tunnel/CControlManager.h"
#include "tunnel/kov_tunnel_gateway.h"
#include "tunnel/kov_tunnel_host.h"
#include "tunnel/CKovMSVpn.h"
#include "kov_log.h"
#include "kov_os_types.h"

namespace {

// Less than this between the clocks is drift, not a suspend.
constexpr int64_t kSuspendSlackMs = 1000;

// What a step tells the loop in RetryTunnel: kRetryNext waits for the network before the next
// attempt, kRetryAgain connects again without that wait, and the other two end the loop.
enum : int { kRetryNext, kRetryAgain, kRetryGiveUp, kRetryRestored };

}  // namespace

// Whole milliseconds, with the nanosecond part rounded down: 5 s and 1,999,999 ns give 5001.
uint64_t CKovMSVpn::BootClockMs() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1'000'000;
}

// Finds a suspend by the gap between the two clocks. If the boot clock was 10,000 ms ahead at the
// last look and is 70,000 ms ahead now, 60,000 ms were slept and go into run.slept. Signed numbers
// are used because the gap itself may be negative.
bool CKovMSVpn::RetrySlept(RetryRun& run) {
    const int64_t offset = static_cast<int64_t>(m_bootClock()) - static_cast<int64_t>(Now());
    const int64_t grown = offset - run.awakeOffset;
    // The baseline moves even when the growth is below the slack, so small drifts between looks
    // don't add up to a false suspend.
    run.awakeOffset = offset;
    if (grown < kSuspendSlackMs)
        return false;
    run.slept += static_cast<uint64_t>(grown);
    KOV_DEBUG("The system was suspended for %lld ms during the tunnel retry\n", static_cast<long long>(grown));
    return true;
}

// True when the downtime is above the grace period; a downtime equal to it is still within. The
// callers give up on true.
bool CKovMSVpn::RetryOverGrace(RetryRun& run, const char* end) {
    // A sleep not yet seen by the wake-up check counts as well.
    const uint64_t now = Now();
    // The baseline is read but not moved here, so a sleep found while still within the grace
    // period is left for RetryWaitForWakeUp to see.
    const int64_t unseen = static_cast<int64_t>(m_bootClock()) - static_cast<int64_t>(now) - run.awakeOffset;
    const uint64_t downtime = run.Downtime(now) + (unseen >= kSuspendSlackMs ? static_cast<uint64_t>(unseen) : 0);
    if (downtime <= run.grace)
        return false;
    // Books the unseen sleep in run.slept and logs it. This must come after the downtime is
    // computed, or the sleep would be missing from unseen.
    RetrySlept(run);
    KOV_DEBUG("Tunnel downtime (%llu milliseconds) exceeds retry grace period (%u seconds)%s\n",
              static_cast<unsigned long long>(downtime), static_cast<unsigned>(run.grace / 1000), end);
    return true;
}

// RetrySlept stands first in the condition so that it runs in standby too and keeps its baseline
// current. After a plain suspend there is nothing to wait for, as the system is already awake; the
// blocking wait is for standby.
void CKovMSVpn::RetryWaitForWakeUp(RetryRun& run) {
    const bool standby = m_service && m_service->TunnelInModernStandby();
    if (!RetrySlept(run) && !standby)
        return;
    KOV_DEBUG("Wait in modern standy until wakeup\n");
    // Time suspended during this wait isn't booked here. Both callers ask RetryOverGrace before
    // they go on, and it counts that time as unseen.
    if (standby)
        m_service->WaitForTunnelWakeup();
}

// Returns at once when the network is there or no service can be asked. Otherwise a network event
// or a timeout just leads to asking again, so a missed event delays the retry by one wait at most.
int CKovMSVpn::RetryWaitForNetwork(RetryRun& run) {
    // This range test relies on the mobile systems standing next to each other in the numbering of
    // the OS types.
    const bool mobile = run.osType >= KOV_OS_TYPE_IOS && run.osType <= KOV_OS_TYPE_ANDROID_OTHER;
    const int waitMs = m_retryNetworkWaitMs > 0 ? m_retryNetworkWaitMs : mobile ? 30'000 : 6'000;
    while (m_service && !m_service->TunnelNetworkAvailable()) {
        kovplatform::Event* events[] = {m_eDisconnect.get(), m_eNetworkCheck.get()};
        const int which = kovplatform::wait_any(events, 2, waitMs);
        if (which == 0) {
            KOV_DEBUG("Received disconnect event during retry network checking\n");
            run.disconnected = true;
            return kRetryGiveUp;
        }
        // A failed wait ends the retry with the disconnected flag set, the same way as a real
        // disconnect event.
        if (which != 1 && which != kovplatform::kWaitTimeout) {
            KOV_DEBUG("Retry network checking wait failes: %u\n", static_cast<unsigned>(which));
            run.disconnected = true;
            return kRetryGiveUp;
        }
        KOV_DEBUG(which == 1 ? "Received network change event during retry network checking\n"
                             : "Retry network checking timed out\n");
        // Checked after each wait, as the grace period is what bounds the loop while the network
        // stays away and nobody disconnects.
        if (RetryOverGrace(run, which == 1 ? "" : "."))
            return kRetryGiveUp;
    }
    return kRetryNext;
}

// Decides whether another attempt follows a failed one. run.attempt counts from 0, so 1 means the
// second attempt has just failed. On kRetryNext the pause between attempts is already over.
int CKovMSVpn::RetryAfterFailure(RetryRun& run, int result, uint64_t attemptStart) {
    static const char* const ordinals[] = {"first", "second", "third"};
    if (run.attempt < 3)
        KOV_DEBUG("Retry connect failed %s time\n", ordinals[run.attempt]);
    else
        KOV_DEBUG("Retry connect failed %dth time\n", run.attempt + 1);
    const bool ios = run.osType == KOV_OS_TYPE_IOS;
    const uint64_t now = Now();
    bool oneMore = false;
    if (result == -2) {
        KOV_DEBUG("Retry can't succeed, quit retry\n");
        return kRetryGiveUp;
    }
    // With a retry timeout of 5000 ms, a first attempt that took more than 7000 ms ends the retry,
    // except on iOS, which gets one second attempt and then stops.
    if (run.attempt == 0 && now - attemptStart > run.retryTimeout + 2000) {
        if (!ios) {
            KOV_DEBUG("The first retry took too long, no need second retry\n");
            return kRetryGiveUp;
        }
        run.iosFirstTookLong = true;
        KOV_DEBUG("iOS The first retry took too long, need second retry\n");
        oneMore = true;
    } else if (run.attempt == 1) {
        const bool routeNotReady =
            result == -3 || (errno == ENETUNREACH && (run.osType == KOV_OS_TYPE_MAC ||
                                                      (g_controlManager && g_controlManager->IsClientOsWindows())));
        if (ios && run.iosFirstTookLong) {
            KOV_DEBUG("iOS, tried second time, stop\n");
            return kRetryGiveUp;
        }
        // firstWaitEnd is taken after the pause that follows the first failure. If the second
        // attempt then failed more than 2 s later, a third is granted whatever the total time.
        if (now - run.firstWaitEnd > 2000) {
            KOV_DEBUG("there may be a network change between first and second retry, need to try one more time\n");
            oneMore = true;
        } else if (routeNotReady) {
            KOV_DEBUG("Route is not ready, try one more time\n");
            oneMore = true;
        }
    }
    if (!oneMore) {
        // The times are unsigned: without this check a start later than now would wrap to a huge
        // elapsed time below.
        if (now < run.start) {
            KOV_DEBUG("Time calculation error: current ticks (%llu), start time (%llu)\n",
                      static_cast<unsigned long long>(now), static_cast<unsigned long long>(run.start));
            return kRetryGiveUp;
        }
        // The total time counts from the second failure on. With a timeout of 5000 ms, a first
        // failure at 5200 ms still gets another attempt, while a second failure at 5200 ms ends
        // the retry unless it was granted one more above.
        if (run.attempt >= 1 && now - run.start >= run.retryTimeout)
            return kRetryGiveUp;
        KOV_DEBUG("retried time of %llu miliseconds is still less than configured timeout of %u seconds, try again\n",
                  static_cast<unsigned long long>(now - run.start), static_cast<unsigned>(run.retryTimeout / 1000));
    }
    // The pause between attempts waits on the disconnect event, so a disconnect cuts it short.
    if (m_eDisconnect->wait(m_retryAttemptWaitMs)) {
        KOV_DEBUG("Receive disconnect event during reconnect\n");
        run.disconnected = true;
        return kRetryGiveUp;
    }
    if (run.attempt == 0)
        run.firstWaitEnd = Now();
    ++run.attempt;
    return kRetryNext;
}

// Takes over after a successful connect: sets the network up, starts the frame threads and only
// then reports the tunnel as connected. The wake-up and grace checks are repeated because the
// connect itself may have taken long or spanned a suspend.
int CKovMSVpn::RetryRestore(RetryRun& run) {
    RetryWaitForWakeUp(run);
    if (RetryOverGrace(run, ""))
        return kRetryGiveUp;
    KOV_DEBUG("Retry start succeeded\n");
    const bool ios = run.osType == KOV_OS_TYPE_IOS;
    if (ios && m_service)
        m_service->SetTunnelLastError("__blank__", 0, nullptr, nullptr);
    // MonitorSocketEvent sets this when the old socket closes; it must not outlast the new
    // connection.
    if (g_controlManager)
        g_controlManager->m_bTunnelSocketClosed = false;
    if (Retry() != 0) {
        KOV_ERROR("failed to finish retry SetupNetwork\n");
        // One failed setup per retry is forgiven: the network is unregistered and the loop
        // connects anew. setupFailedOnce isn't cleared by later attempts, so a second failure ends
        // the retry.
        if (run.setupFailedOnce) {
            KOV_ERROR("Setup retry failed second time\n");
            return kRetryGiveUp;
        }
        KOV_ERROR("Setup retry failed first time, try again\n");
        run.setupFailedOnce = true;
        ZorUnregister();
        return kRetryAgain;
    }
    KOV_DEBUG("Retry finished SetupNetwork\n");
    m_retrying = 0;
    // Their events are cleared before they start again: a stop left from
    // the old threads would end the new ones at once.
    m_eProcDrvQuit->reset();
    m_eStopProcDrv->reset();
    m_eProcTunnelQuit->reset();
    m_eStopProcTunnel->reset();
    if (StartFrameThreads() != 0)
        return kRetryGiveUp;
    if (!m_service) {
        KOV_DEBUG("Tunnel is restored.\n");
        return kRetryRestored;
    }
    m_service->ClearTunnelJustResumed();
    // A disconnect may have come in while the network was being set up, so it is looked at before
    // the state turns to connected.
    if (m_service->TunnelDisconnectSet()) {
        KOV_DEBUG("Receive disconnect event after retry\n");
        run.disconnected = true;
        return kRetryGiveUp;
    }
    m_service->SetTunnelState("Connected");
    if (!ios)
        m_service->SetTunnelVpnStatus(1, 0);
    IKovTunnelGateway* current = m_service->TunnelBestGateway().gateway;
    m_service->ReportTunnelRestored(current && current->TunnelLoadBalanced(), run.Downtime(Now()));
    KOV_DEBUG("Tunnel is restored.\n");
    m_service->LogTunnelEvent("Tunnel is restored.\n");
    return kRetryRestored;
}

// True means the tunnel is up again. On false, disconnected tells a retry ended by a disconnect
// from one that failed.
bool CKovMSVpn::RetryTunnel(uint64_t downtimeAtDrop, bool& disconnected) {
    RetryRun run;
    run.start = Now();
    run.downtimeAtDrop = downtimeAtDrop;
    // The gap between the clocks at the start is the baseline, so a sleep before this point isn't
    // added to run.slept.
    run.awakeOffset = static_cast<int64_t>(m_bootClock()) - static_cast<int64_t>(run.start);
    run.osType = kov_current_os_type();
    run.grace = m_service ? static_cast<uint64_t>(m_service->TunnelRetryGracePeriod()) * 1000 : 0;
    run.retryTimeout = m_service ? static_cast<uint64_t>(m_service->TunnelRetryTimeout()) * 1000 : 5000;
    m_retrying = 1;
    // Noted once, at the start: with a gateway list the loop goes on only while the service still
    // names a best gateway; without one that test is skipped.
    const bool haveList = m_service && m_service->TunnelBestGateway().listPresent;
    if (m_service) {
        if (IKovTunnelGateway* best = m_service->TunnelBestGateway().gateway)
            best->ShowTunnelError(
                "Checking network availability and restoring VPN connection when network is available.", 0, nullptr);
        m_service->SetTunnelState("Restoring VPN Connection");
    }
    // The frame path's threads use the socket: they go first; the
    // disconnect unsets the network.
    StopFrameThreads("before disconnect");
    ZorUnregister();
    if (m_service && run.osType != KOV_OS_TYPE_IOS)
        m_service->SetTunnelVpnStatus(0, 0);
    int step = kRetryNext;
    while (step != kRetryGiveUp && (haveList ? m_service->TunnelBestGateway().gateway != nullptr : true)) {
        if (step == kRetryNext && (step = RetryWaitForNetwork(run)) == kRetryGiveUp)
            break;
        RetryWaitForWakeUp(run);
        // Looked at again here because the wake-up wait can be long, and because kRetryAgain comes
        // past without the network wait that watches this event.
        if (m_eDisconnect->is_set()) {
            KOV_DEBUG("Receive disconnect event during reconnect\n");
            run.disconnected = true;
            break;
        }
        if (RetryOverGrace(run, ""))
            break;
        if (m_bAdminLogout) {
            KOV_DEBUG("Do not retry connect due to admin logout\n");
            break;
        }
        const uint64_t attemptStart = Now();
        const int result = do_connect(true);
        step = result >= 0 ? RetryRestore(run) : RetryAfterFailure(run, result, attemptStart);
        if (step == kRetryRestored) {
            disconnected = false;
            return true;
        }
    }
    m_retrying = 0;
    disconnected = run.disconnected;
    if (m_service)
        m_service->SetTunnelLastError(run.osType == KOV_OS_TYPE_IOS ? "__blank__" : "", 0, nullptr, nullptr);
    KOV_DEBUG("Tunnel retry done: %s\n", run.disconnected ? "received disconnect" : "failed retry");
    return false;
}
