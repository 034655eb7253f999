// The tunnel lifetime limit: a thread per connected tunnel that ends the
// tunnel when the configured lifetime has passed, and its joins.
#include <climits>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "service/CKovMSService.h"
#include "kov_log.h"
#include "kovplatform/clock.h"
#include "kovplatform/thread.h"

namespace {

// One limit serves both the wait for the thread's done event and the joins, so stopping an armed
// thread may use it up more than once in a row.
constexpr int kLifeTimeExitWaitMs = 4000;

}  // namespace

// ---- Lifetime limit ----------------------------------------------------------

void CKovMSService::JoinLifeTimeThreads(int boundMs) {
    // The handles are taken out under the lock but joined after it is released. An expiring thread
    // needs m_csLifeTime to hand its handle over, so a join made under the lock would hold up the
    // very thread it waits for.
    kov_thread_handle armed;
    kov_thread_handle ended;
    {
        std::lock_guard lock(m_csLifeTime);
        armed = m_hLifeTime;
        ended = m_hLifeTimeEnded;
        // A lifetime thread never joins itself.
        if (ended && ended->id() == kov_thread_id())
            ended = nullptr;
        // When the caller is the armed thread, its handle stays in m_hLifeTime, so a later call
        // from another thread can still join it.
        if (armed && armed->id() == kov_thread_id())
            armed = nullptr;
        // Clearing the member under the lock makes this caller the one that joins the handle; a
        // second caller arriving now finds null.
        if (armed)
            m_hLifeTime = nullptr;
        if (ended)
            m_hLifeTimeEnded = nullptr;
    }
    JoinAndCloseThread(armed, "lifetime", boundMs);
    JoinAndCloseThread(ended, "lifetime", boundMs);
}

// Ends the present thread first and stores the new setting last. It starts no thread itself: that
// is left to StartLifeTimeThread, and the new thread reads the flag before it waits.
void CKovMSService::EnableLifeTime(bool enable) {
    bool armed;
    {
        std::lock_guard lock(m_csLifeTime);
        // A call from the lifetime thread itself counts as not armed, because it would otherwise
        // wait for a done event that it sets only on its own way out.
        armed = m_hLifeTime && m_hLifeTime->id() != kov_thread_id();
    }
    if (armed && m_hExitLifeTimeThreadEvent) {
        m_hExitLifeTimeThreadEvent->set();
        if (!m_hLifeTimeThreadDoneEvent || !m_hLifeTimeThreadDoneEvent->wait(kLifeTimeExitWaitMs))
            KOV_ERROR("exit lifetime thread failed\n");
        JoinLifeTimeThreads(kLifeTimeExitWaitMs);
        // The reset comes after the join, so the old thread can still see the signal, and the next
        // thread does not end on a leftover one.
        m_hExitLifeTimeThreadEvent->reset();
    } else {
        JoinLifeTimeThreads(kLifeTimeExitWaitMs);  // an expired one, if any
    }
    m_bLifeTimeEnabled = enable;
}

int CKovMSService::StartLifeTimeThread() {
    JoinLifeTimeThreads(kLifeTimeExitWaitMs);
    std::lock_guard lock(m_csLifeTime);
    // A handle still present after the join may be the caller's own or one just created by another
    // caller; either way no second thread is started.
    if (m_hLifeTime)
        return 0;
    // The thread is created with the lock held, so even one that expires at once finds m_hLifeTime
    // filled in when it hands the handle over.
    return kov_thread_create(&m_hLifeTime, &CKovMSService::LifeTimeThread, this);
}

unsigned long CKovMSService::LifeTimeThread(void* parameter) {
    auto* self = static_cast<CKovMSService*>(parameter);
    if (!self)
        return static_cast<unsigned long>(-1);
    self->EnterWorker();
    KOV_DEBUG("LifeTimeThread starts\n");
    // Stays 0 without a manager or a configuration; the deadline is then already reached and the
    // first wait gets 0 ms.
    uint64_t lifetime = 0;
    if (CControlManager* manager = g_controlManager)
        lifetime = manager->WithConfig([](CClientConfig* config) -> uint64_t {
            return config ? config->GetLifetime() : 0;
        });

    if (self->IsServiceRunning() && self->m_bLifeTimeEnabled.load() &&
        self->m_hExitLifeTimeThreadEvent && self->m_hThreadsQuitEvent) {
        // The order fixes the results tested below: 0 is the exit event, 1 the service-wide quit
        // event.
        kovplatform::Event* events[] = {self->m_hExitLifeTimeThreadEvent, self->m_hThreadsQuitEvent};
        KOV_DEBUG("LifeTimeThread waits for the login lifetime (%llu s)\n", static_cast<unsigned long long>(lifetime));
        // Milliseconds in 64 bits; the wait itself runs in slices an int holds.
        const uint64_t deadline = kovplatform::monotonic_ms() + lifetime * 1000u;
        int result = kovplatform::kWaitTimeout;
        for (;;) {
            uint64_t now = kovplatform::monotonic_ms();
            uint64_t left = deadline > now ? deadline - now : 0;
            // For 2592000 s, 2592000000 ms are left: the first slice is 2147483647 ms, and the
            // second covers the remaining 444516353 ms or a little less.
            int slice = left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
            result = kovplatform::wait_any(events, 2, slice);
            if (result != kovplatform::kWaitTimeout || left <= static_cast<uint64_t>(INT_MAX))
                break;
        }
        if (result == 0) {
            KOV_DEBUG("LifeTimeThread receives m_hExitLifeTimeThreadEvent\n");
        } else if (result == 1) {
            KOV_DEBUG("LifeTimeThread receives thread quit event\n");
        } else if (result == kovplatform::kWaitTimeout) {
            KOV_DEBUG("LifeTimeThread login lifetime expires\n");
            {
                // Hand the handle over to whoever joins next; a thread never
                // closes its own handle.
                std::lock_guard lock(self->m_csLifeTime);
                if (self->m_hLifeTime && self->m_hLifeTime->id() == kov_thread_id()) {
                    self->m_hLifeTimeEnded = self->m_hLifeTime;
                    self->m_hLifeTime = nullptr;
                }
            }
            CKovRequestLockGuard request(self->m_csRequest);
            CKovGateway* best = self->m_gwList ? self->m_gwList->m_pBestGateway : nullptr;
            // Checked again under the request lock, since the limit, the connection or the best
            // gateway may have changed while this thread waited.
            if (self->m_bLifeTimeEnabled.load() && self->IsVPNConnected() && best) {
                if (self->m_hNetworkDiscoverReadyEvent)
                    self->m_hNetworkDiscoverReadyEvent->reset();
                if (!self->IsOnDemand()) {
                    KOV_DEBUG("LifeTimeThread set network discover event\n");
                    if (self->m_hNetworkDiscoverEvent)
                        self->m_hNetworkDiscoverEvent->set();
                }
                best->Disconnect(1, "Life time expired\n");
                KOV_INFO("Life time expired, disconnect!\n");
            }
        } else {
            KOV_ERROR("LifeTimeThread unexpected wait result %d\n", result);
        }
    }
    // Set on every path past the null check, even when the wait was skipped, because
    // EnableLifeTime waits for it before joining.
    if (self->m_hLifeTimeThreadDoneEvent)
        self->m_hLifeTimeThreadDoneEvent->set();
    KOV_DEBUG("LifeTimeThread quits\n");
    self->LeaveWorker();
    return 0;
}
