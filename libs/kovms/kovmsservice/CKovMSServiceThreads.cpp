// Worker threads, connection state, last error, the final stop, the tunnel
// lifetime limit and the URL encoder of the service.
#include <chrono>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <thread>

#include "CControlManager.h"
#include "CClientConfig.h"
#include "CKovGateway.h"
#include "CKovGatewayList.h"
#include "CKovHipCollect.h"
#include "CKovMSService.h"
#include "CKovMSVpn.h"
#include "CZorDrvCtrl.h"
#include "kov_log.h"
#include "kov_util.h"
#include "kovplatform/clock.h"
#include "kovplatform/thread.h"

namespace {

constexpr int kPollIntervalMs = 100;
constexpr int kLifeTimeExitWaitMs = 4000;
constexpr int kEventLogThreadWaitMs = 1000;
constexpr int kDebugThreadWaitMs = 5000;
constexpr char kNetworkRestoreText[] =
    "Checking network availability and restoring VPN connection when network is available.";
constexpr char kBlankError[] = "__blank__";
constexpr char kGatewayPrefix[] = "Gateway ";

bool thread_running(kov_thread_handle handle) {
    return handle && !handle->finished();
}

// The gateway name of an error text "Gateway <name>:<message>", or false.
bool gateway_name_of(const char* text, std::string& name) {
    // sizeof counts the terminating zero, so 1 is taken off: 8 characters for "Gateway ".
    size_t prefix = sizeof kGatewayPrefix - 1;
    if (std::strncmp(text, kGatewayPrefix, prefix) != 0)
        return false;
    const char* colon = std::strchr(text + prefix, ':');
    if (!colon)
        return false;
    // The name ends at the first colon after the prefix: "Gateway east:timed out" gives "east".
    name.assign(text + prefix, static_cast<size_t>(colon - (text + prefix)));
    return true;
}

}  // namespace

// ---- Thread bookkeeping --------------------------------------------------

void CKovMSService::JoinAndCloseThread(kov_thread_handle& handle, const char* name, int boundMs) {
    // The bound does not limit the wait, it only sets how often the delay is logged. The call
    // returns once the thread has ended, so the caller may then free what the thread was using. A
    // null handle returns at once.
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
    // A bound of 1000 ms gives 10 polls. Below 100 ms there are none, and the counter is checked
    // without sleeping.
    int polls = boundMs / kPollIntervalMs;
    while (m_nRunningThreads.load() != 0 && polls > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollIntervalMs));
        --polls;
    }
    if (m_nRunningThreads.load() == 0) {
        // The number logged is the count of polls left over, not of threads.
        KOV_DEBUG("threads are gracefully stopped, counter=%d.\n", polls);
        return;
    }
    KOV_ERROR("not all threads are gracefully stopped.\n");
}

void CKovMSService::RaiseNetworkDiscoverSN() {
    std::lock_guard lock(m_csGateway);
    m_tLastUserSwitchTime = 0;
    ++m_nNetworkDiscoverSN;
}

int CKovMSService::GetNetworkDiscoverSN() {
    std::lock_guard lock(m_csGateway);
    return m_nNetworkDiscoverSN;
}

// ---- StartThreads / StopThreads --------------------------------------------

int CKovMSService::StartThreads() {
    KOV_DEBUG("StartThreads starts:\n");
    // The worker bodies wait on this event, so a signal left from an earlier stop would end the
    // new threads at once.
    if (m_hThreadsQuitEvent)
        m_hThreadsQuitEvent->reset();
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
        {&m_hNetworkMonitor, &CKovMSService::NetworkMonitorThread, nullptr},
    };
    for (const Worker& worker : workers) {
        // A handle that is already set is left alone, so a repeated call starts just the threads
        // that are missing.
        if (*worker.handle)
            continue;
        if (kov_thread_create(worker.handle, worker.routine, this) != 0) {
            if (worker.failureText)
                kov_log_printf(1, KOV_LEVEL_ERROR, __FILE__, __LINE__, "CKovMSService::StartThreads",
                               "%s", worker.failureText);
            // Threads started before the failing one keep running, and their handles stay set for
            // StopThreads to end. The monitor has no text of its own, so its failure shows only in
            // this 0.
            return 0;
        }
    }
    if (m_hipCollect)
        m_hipCollect->Start();
    return 1;
}

// Expects the caller to hold the request lock, as StopServer does, because the wait below gives it
// up for a while. State guarded by that lock can therefore have changed when this returns.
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

    // A new thread raises the counter only once its body runs, so a counter of 0 does not prove
    // that nothing runs. The handles are checked as well.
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
    // Signalled before the gateways are logged out and before any wait, since the worker bodies
    // end only on this event.
    SetThreadsQuitEvent();
    if (m_gwList)
        m_gwList->LogoutGateways("StopThreads");

    {
        // Threads blocked on the request lock must be able to finish.
        CKovRequestLockRelease released(m_csRequest);
        KOV_DEBUG("Going to wait all threads exit...\n");
        // The threads with a handle are waited for on their done events, the
        // rest of the bound goes to polling the counter.
        const uint64_t start = kovplatform::monotonic_ms();
        // The number passed to the join below must match the length of this array, and the array
        // should name the same handles as the workers table.
        kov_thread_handle* handles[] = {&m_hNetworkDiscover, &m_hHipReport, &m_hNetworkMonitor,
                                        &m_hNotificationTimer, &m_hCaptivePortal, &m_hMFAMonitor};
        kov_thread_join_multiple_within(6, handles, m_nThreadStopWaitMs);
        uint64_t spent = kovplatform::monotonic_ms() - start;
        // Join and polling share one bound. With a bound of 5000 ms and 1200 ms spent joining,
        // 3800 ms remain, which is 38 polls. The comparison keeps the remainder from going
        // negative when the join used up the whole bound.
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
            // WaitForThreadCounter gives up after its bound, so it is repeated until the counter
            // is 0. A thread that calls EnterWorkerThread without a matching LeaveWorkerThread
            // would keep this function from ever returning.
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
    // Reset only after all threads have ended. Any earlier, a thread that had not yet reached its
    // wait could miss the signal and run on.
    if (m_hThreadsQuitEvent)
        m_hThreadsQuitEvent->reset();
    if (m_hipCollect)
        m_hipCollect->Stop();
    // The list is cleared after the threads are gone because they may still use its gateways, as
    // LifeTimeThread does with m_pBestGateway.
    if (m_gwList)
        m_gwList->Clear();
    KOV_DEBUG("StopThreads ends.\n");
    return 1;
}

// ---- State, last error, driver flags ---------------------------------------

int CKovMSService::SetState(const char* state) {
    if (!state) {
        KOV_ERROR("Invalid parameter for SetState. pcszState is NULL.\n");
        return 0;
    }
    // Longer text is cut to KOV_STATE_TEXT_MAX characters. The local copy also lets the log line
    // below run without the state lock.
    char copy[KOV_STATE_TEXT_MAX + 1];
    kov_strlcpy(copy, state, sizeof copy);
    {
        std::lock_guard lock(m_csState);
        m_strState = copy;
    }
    KOV_DEBUG("--Set state to %s\n", copy);
    // Sent after the state lock is released. The result is that of the reply, so headless mode
    // returns -1 although the new state has been stored.
    return SendResponseToClient(0, 2);
}

CString CKovMSService::GetState() const {
    std::lock_guard lock(m_csState);
    return m_strState;
}

// Logs the text, stores it as the last error and, during troubleshooting, adds it to that log too.
// Null is treated as empty text, which clears the stored error without logging an event.
void CKovMSService::SetLastError(const char* text, int /*code*/, const char* context, const char* detail) {
    if (!text)
        text = "";
    if (text[0]) {
        // The sentence may stand anywhere in the text. It reports progress, so it is logged as
        // information and the stored error stays as it was.
        if (std::strstr(text, kNetworkRestoreText)) {
            LogEventInfo("%s\n", text);
            return;
        }
        // The blank marker is stored like any other text, but neither the event log nor the
        // troubleshooting log receives it.
        if (std::strcmp(text, kBlankError) != 0)
            LogEventError("%s\n", text);
    }
    {
        std::lock_guard lock(m_csLastError);
        std::string newGateway;
        std::string oldGateway;
        // An error stored for one gateway is not overwritten by another's: after "Gateway a:x",
        // the text "Gateway b:y" is dropped, while "Gateway a:z" or a text without a gateway name
        // replaces it. Dropped text has already reached the event log but skips the
        // troubleshooting log.
        if (gateway_name_of(text, newGateway) && gateway_name_of(m_strLastError.c_str(), oldGateway) &&
            newGateway != oldGateway) {
            KOV_DEBUG("Skip setting error %s for different gateway\n", text);
            return;
        }
        m_strLastError = text;
    }
    if (m_bTroubleshootingActive && text[0] && std::strcmp(text, kBlankError) != 0)
        m_tsLog.AddError(text, context, detail ? detail : "");
}

void CKovMSService::SetDriverConnected(bool connected) {
    m_bDriverConnected = connected;
    KOV_DEBUG("set driver connected as %s\n", connected ? "true" : "false");
}

void CKovMSService::SetDriverStarted(bool started) {
    m_bDriverStarted = started;
    KOV_DEBUG("set virtual interface driver started as %s\n", started ? "yes" : "no");
}

bool CKovMSService::IsVPNConnected() {
    // The global is read once, so the null check and the use see the same pointer. No manager or
    // no tunnel counts as not connected.
    CControlManager* manager = g_controlManager;
    return manager && manager->m_vpn && manager->m_vpn->IsConnected();
}

bool CKovMSService::IsInRetry() {
    CControlManager* manager = g_controlManager;
    // A connected tunnel is never reported as retrying, even if its retry flag is still set.
    return manager && manager->m_vpn && !manager->m_vpn->IsConnected() && manager->m_vpn->IsInRetry();
}

// ---- StopServer --------------------------------------------------------------

void CKovMSService::StopServer() {
    KOV_DEBUG("StopServer() called\n");
    if (m_hVpnEventQuitEvent)
        m_hVpnEventQuitEvent->set();
    // Cleared before the threads are stopped, so a LifeTimeThread that starts from now on skips
    // its wait and ends.
    m_bServiceRunning = 0;
    if (m_hPrelogonThreadQuitEvent)
        m_hPrelogonThreadQuitEvent->set();
    m_dwNetworkType = KOV_NETWORK_UNKNOWN;

    KOV_DEBUG("StopServer() SetVpnStatus to QV_VPN_STATUS_DISCONNECTED\n");
    SetVpnStatus(QV_VPN_STATUS_DISCONNECTED, 0);

    if (m_gwList)
        m_gwList->Disconnect(1, "Stop");

    // The driver is stopped after the gateways have disconnected. Clearing the flag keeps a second
    // StopServer from stopping it again.
    if (m_bDriverStarted) {
        if (g_zorDrvCtrl)
            g_zorDrvCtrl->Stop();
        SetDriverStarted(false);
        KOV_DEBUG("zor stop called\n");
    }

    {
        // The lock covers StopThreads alone. It must be free again before the joins below, because
        // an expiring lifetime thread takes it before it can end.
        CKovRequestLockGuard request(m_csRequest);
        StopThreads();
    }
    KOV_INFO("Wait until all threads exit\n");

    kov_thread_handle lifeTime;
    {
        std::lock_guard lock(m_csLifeTime);
        // This copy serves only the test and the log line. JoinLifeTimeThreads takes the handle
        // out of the member itself, so nothing may be closed through the copy.
        lifeTime = m_hLifeTime;
    }
    if (lifeTime) {
        KOV_ERROR("m_hLifeTime is still alive, it should already been exited in ssl disconnect\n");
        if (m_hExitLifeTimeThreadEvent)
            m_hExitLifeTimeThreadEvent->set();
    }
    KOV_DEBUG("wait for threads:lifeTime(%p), \nNetworkDiscover(%p), m_hHipReport(%p), NetworkMonitor(%p)\n",
              static_cast<void*>(lifeTime), static_cast<void*>(m_hNetworkDiscover),
              static_cast<void*>(m_hHipReport), static_cast<void*>(m_hNetworkMonitor));
    JoinLifeTimeThreads(KOV_THREAD_JOIN_TIMEOUT_MS);
    JoinAndCloseThread(m_hNetworkDiscover, "network discover", KOV_THREAD_JOIN_TIMEOUT_MS);
    JoinAndCloseThread(m_hHipReport, "hip report", KOV_THREAD_JOIN_TIMEOUT_MS);
    JoinAndCloseThread(m_hNetworkMonitor, "network connection monitor", KOV_THREAD_JOIN_TIMEOUT_MS);
    KOV_INFO("All threads exit\n");

    // Logged before the event log thread is told to quit. The flush follows once that thread has
    // been joined.
    LogEventInfo("Tavro service stopped.\n");
    if (m_eventLogQuit)
        m_eventLogQuit->set();
    if (m_hEventLogThread) {
        JoinAndCloseThread(m_hEventLogThread, "event log", kEventLogThreadWaitMs);
        KOV_DEBUG("Event log thread ended\n");
    }
    FlushEventLog();  // the last lines reach the file even if the object lingers

    if (m_hDebugLevelThreadEvent)
        m_hDebugLevelThreadEvent->set();
    if (m_hDebugLevelThread) {
        KOV_DEBUG("To stop Debug thread.\n");
        JoinAndCloseThread(m_hDebugLevelThread, "debug level", kDebugThreadWaitMs);
        KOV_DEBUG("Waiting for debug thread exit is done.\n");
    }
}

// ---- Lifetime limit ----------------------------------------------------------

void CKovMSService::JoinLifeTimeThreads(int boundMs) {
    // Both handles are taken out of their members under the lock, so two callers cannot close the
    // same thread. The joins then run without the lock, because an expiring thread needs it to
    // hand over its handle and would otherwise deadlock with its joiner.
    kov_thread_handle armed;
    kov_thread_handle ended;
    {
        std::lock_guard lock(m_csLifeTime);
        armed = m_hLifeTime;
        ended = m_hLifeTimeEnded;
        // A lifetime thread never joins itself.
        if (ended && ended->id() == kov_thread_id())
            ended = nullptr;
        if (armed && armed->id() == kov_thread_id())
            armed = nullptr;
        if (armed)
            m_hLifeTime = nullptr;
        if (ended)
            m_hLifeTimeEnded = nullptr;
    }
    JoinAndCloseThread(armed, "lifetime", boundMs);
    JoinAndCloseThread(ended, "lifetime", boundMs);
}

void CKovMSService::EnableLifeTime(bool enable) {
    bool armed;
    {
        std::lock_guard lock(m_csLifeTime);
        // On the lifetime thread itself this counts as not armed. Waiting there for its own done
        // event could not succeed and would just use up the 4000 ms.
        armed = m_hLifeTime && m_hLifeTime->id() != kov_thread_id();
    }
    if (armed && m_hExitLifeTimeThreadEvent) {
        m_hExitLifeTimeThreadEvent->set();
        // A timeout here is only logged, since the join that follows keeps waiting until the
        // thread has really ended.
        if (!m_hLifeTimeThreadDoneEvent || !m_hLifeTimeThreadDoneEvent->wait(kLifeTimeExitWaitMs))
            KOV_ERROR("exit lifetime thread failed\n");
        JoinLifeTimeThreads(kLifeTimeExitWaitMs);
        // Reset after the join, so the old thread cannot miss the signal and the next lifetime
        // thread does not end on it at once.
        m_hExitLifeTimeThreadEvent->reset();
    } else {
        JoinLifeTimeThreads(kLifeTimeExitWaitMs);  // an expired one, if any
    }
    // This only stores the switch, which LifeTimeThread reads at its start and again on expiry.
    // Starting the thread is left to StartLifeTimeThread.
    m_bLifeTimeEnabled = enable;
}

int CKovMSService::StartLifeTimeThread() {
    // This join merely waits, it does not signal. A lifetime thread that is still counting down
    // should first be ended through EnableLifeTime, or the call blocks until that thread ends.
    JoinLifeTimeThreads(kLifeTimeExitWaitMs);
    std::lock_guard lock(m_csLifeTime);
    // A handle can still be here if the caller is the lifetime thread itself or if another caller
    // started one since the join. Then no second thread is created.
    if (m_hLifeTime)
        return 0;
    // Created under the lock, so the new thread cannot look at m_hLifeTime on expiry before the
    // handle has been stored.
    return kov_thread_create(&m_hLifeTime, &CKovMSService::LifeTimeThread, this);
}

unsigned long CKovMSService::LifeTimeThread(void* parameter) {
    auto* self = static_cast<CKovMSService*>(parameter);
    if (!self)
        return static_cast<unsigned long>(-1);
    // Counts this thread in, so StopThreads waits for it although its handle is not in the workers
    // table.
    self->EnterWorkerThread();
    KOV_DEBUG("LifeTimeThread starts\n");
    uint64_t lifetime = 0;
    if (CControlManager* manager = g_controlManager; manager && manager->clientConfig)
        lifetime = manager->clientConfig->GetLifetime();

    if (self->m_bServiceRunning.load() && self->m_bLifeTimeEnabled.load() &&
        self->m_hExitLifeTimeThreadEvent && self->m_hThreadsQuitEvent) {
        // The order fixes the meaning of the result: 0 is the exit event, 1 the quit event.
        kovplatform::Event* events[] = {self->m_hExitLifeTimeThreadEvent, self->m_hThreadsQuitEvent};
        // Milliseconds in 64 bits; the wait itself runs in slices an int holds.
        const uint64_t deadline = kovplatform::monotonic_ms() + lifetime * 1000u;
        int result = kovplatform::kWaitTimeout;
        for (;;) {
            uint64_t now = kovplatform::monotonic_ms();
            uint64_t left = deadline > now ? deadline - now : 0;
            // An int of milliseconds holds just under 25 days. A lifetime of 30 days is 2592000000
            // ms: the first slice waits 2147483647 ms, the second the remaining 444516353 ms.
            int slice = left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
            result = kovplatform::wait_any(events, 2, slice);
            // A timeout means expiry only if this slice covered all the time left. Otherwise the
            // loop goes round for the next slice.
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
                // A joiner may already have taken the handle out of the member, and then there is
                // nothing to hand over.
                if (self->m_hLifeTime && self->m_hLifeTime->id() == kov_thread_id()) {
                    self->m_hLifeTimeEnded = self->m_hLifeTime;
                    self->m_hLifeTime = nullptr;
                }
            }
            CKovRequestLockGuard request(self->m_csRequest);
            CKovGateway* best = self->m_gwList ? self->m_gwList->m_pBestGateway : nullptr;
            // Checked again under the request lock: while this thread waited for it, the limit may
            // have been switched off or the tunnel may have gone down.
            if (self->m_bLifeTimeEnabled.load() && self->IsVPNConnected() && best) {
                // Cleared before discovery is triggered, so that a ready signal from an earlier
                // round is not taken for the new one.
                if (self->m_hNetworkDiscoverReadyEvent)
                    self->m_hNetworkDiscoverReadyEvent->reset();
                if (!self->m_bOnDemand.load()) {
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
    // Set on each path past the null check, even if the wait was skipped, because EnableLifeTime
    // waits for it.
    if (self->m_hLifeTimeThreadDoneEvent)
        self->m_hLifeTimeThreadDoneEvent->set();
    KOV_DEBUG("LifeTimeThread quits\n");
    // Must stay the last use of the service. Once the counter drops to 0, StopThreads can return
    // and the caller may free the object.
    self->LeaveWorkerThread();
    return 0;
}

// ---- URL encoding --------------------------------------------------------------

bool CKovMSService::UrlEncode(const char* text, char* buffer, size_t size) {
    if (!text || !buffer || size == 0) {
        KOV_ERROR("CKovMSService::UrlEncoding(): incorrect parameter\n");
        return false;
    }
    // The encoder allocates the text, and it is released here with delete[] whether or not it
    // fits.
    char* encoded = nullptr;
    if (kov_util_normalize_url(text, &encoded) != 0 || !encoded) {
        // The text may be a secret: name only its size.
        KOV_ERROR("CKovMSService::UrlEncoding(): failed to url encode a text of %zu bytes\n",
                  std::strlen(text));
        return false;
    }
    size_t length = std::strlen(encoded);
    // One byte is needed for the terminator: 9 encoded characters fit a buffer of 10, not of 9.
    bool fits = length < size;
    if (fits) {
        std::memcpy(buffer, encoded, length + 1);
    } else {
        // A cut encoding could end inside an escape; refuse it.
        KOV_ERROR("CKovMSService::UrlEncoding(): encoded text needs %zu bytes, buffer has %zu\n",
                  length + 1, size);
        // Text that does not fit leaves an empty string, whereas the earlier failures leave the
        // buffer untouched.
        buffer[0] = '\0';
    }
    delete[] encoded;
    return fits;
}
