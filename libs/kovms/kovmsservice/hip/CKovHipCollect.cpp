/*
 * Runs one background thread that repeats a host check, on request or when the interval runs out,
 * and keeps the latest report for others to copy. Init creates the events the rest relies on, so
 * it comes before Start, which launches the thread; Stop signals quit and waits for it.
 * SetHipCheckEvent ends the wait in WaitForCheck, then RunCheck notes the times and has the report
 * built. The report, the schedule and the request flags are shared between threads under m_lock,
 * while the sleep and last-check values are atomics.
 */
#include "hip/CKovHipCollect.h"

#include <cstring>
#include <ctime>
#include <string>

#include "kov_service_mode.h"
#include "kov_hip_state.h"
#include "hip/kov_host_information.h"
#include "hip/kov_host_information_host.h"
#include "config/CKovPortalCfg.h"
#include "hip/kov_hip_report.h"
#include "kov_log.h"
#include "kovplatform/platform_error.h"
#include "kov_device_identity.h"

using kovplatform::Event;
using kovplatform::EventReset;

// Calendar time goes on while the machine sleeps, so time spent asleep counts towards the
// deadlines and elapsed times computed from it.
int64_t KovHipClock::Now() {
    return static_cast<int64_t>(time(nullptr));
}

int KovHipClock::Wait(Event* const* events, size_t count, int timeoutMs) {
    return kovplatform::wait_any(events, count, timeoutMs);
}

CKovHipCollect::CKovHipCollect(IKovHostInformationHost* host, KovHostInformation* reports, KovPortal* portal,
                               const KovServiceMode* mode)
    : m_service(host), m_reports(reports), m_portal(portal), m_mode(mode) {}

// A derived class's part is already gone here, so it is this class's Stop that runs, whatever
// overrides exist.
CKovHipCollect::~CKovHipCollect() {
    // A collector still started is stopped (and its thread joined) first.
    CKovHipCollect::Stop();
}

// May be called again: the settings go back to their defaults, but events that already exist are
// kept. At the first event that cannot be created it returns -1 and leaves the earlier ones in
// place for a later call.
int CKovHipCollect::Init() {
    std::lock_guard lock(m_lock);
    m_strMissingPatch.Empty();
    m_bSlept = false;
    m_dwHipCheckInterval = KOV_HIP_CHECK_INTERVAL_MS;
    // The text form of the same number; SetHipCheckInterval also changes both together.
    m_strHipCheckInterval.Format("%u", KOV_HIP_CHECK_INTERVAL_MS);
    // Zero means that no check has run yet, and CheckHipTimeoutAfterSleep then does nothing.
    m_tLastHipCheckEventWakeup = 0;
    m_tNextScheduledHipCheck = 0;
    // Already set at the start, so the first check extracts the missing-patch section without a
    // request.
    m_bMissingPatchCheckPending = true;
    struct Wanted {
        std::unique_ptr<Event>* event;
        EventReset reset;
        const char* line;
    };
    // The check events reset themselves, so one signal leads to one check. The quit event is
    // manual and stays signalled until Start resets it.
    const Wanted wanted[] = {
        {&m_hCheckHipMissingPatchEvent, EventReset::Auto,
         "m_hCheckHipMissingPatchEvent = CreateEvent(0, FALSE, FALSE, 0) assertion failed with error %d!\n"},
        {&m_hCheckHipEvent, EventReset::Auto,
         "m_hCheckHipEvent = CreateEvent(0, FALSE, FALSE, 0) assertion failed with error %d!\n"},
        {&m_hThreadsQuitEvent, EventReset::Manual,
         "m_hThreadsQuitEvent = CreateEvent(0, TRUE, FALSE, 0) assertion failed with error %d!\n"},
        {&m_hHipCheckThreadQuitDone, EventReset::Auto,
         "m_hHipCheckThreadQuitDone = CreateEvent(0, FALSE, FALSE, 0) assertion failed with error %d!\n"},
        {&m_hHipMissingPatchThreadQuitDone, EventReset::Auto,
         "m_hHipMissingPatchThreadQuitDone = CreateEvent(0, FALSE, FALSE, 0) assertion failed with error %d!\n"},
        {&m_hHipMonitorThreadQuitDone, EventReset::Auto,
         "m_hHipMonitorThreadQuitDone = CreateEvent(0, FALSE, FALSE, 0) assertion failed with error %d!\n"},
    };
    for (const Wanted& one : wanted) {
        if (*one.event)
            continue;
        try {
            *one.event = std::make_unique<Event>(one.reset, false);
        } catch (const kovplatform::PlatformError& error) {
            KOV_ERROR(one.line, static_cast<int>(error.code()));
            return -1;
        }
    }
    if (m_service)
        m_strOsDescription = m_service->DeviceIdentity().GetOsVersion();
    return 0;
}

// Returns 0 when Init has not created the quit event or the thread cannot be created. A thread
// handle that is still held is kept and no second thread is started.
int CKovHipCollect::Start() {
    if (!m_hThreadsQuitEvent)
        return 0;
    // Must come before the thread is created: a quit signal left from an earlier Stop would end
    // the new thread at its first wait.
    m_hThreadsQuitEvent->reset();
    m_bStarted = false;
    if (!m_hCheckThread) {
        KOV_DEBUG("start a HIP check thread\n");
        if (kov_thread_create(&m_hCheckThread, &CKovHipCollect::HipCheckThreadEntry, this) != 0) {
            m_hCheckThread = nullptr;
            KOV_ERROR("Failed to start HIP check thread\n");
            return 0;
        }
    }
    // Set only once a thread exists, because Stop relies on it to decide whether there is anything
    // to wait for.
    m_bStarted = true;
    return 1;
}

int CKovHipCollect::Stop() {
    if (!m_bStarted.load())
        return 0;
    m_hThreadsQuitEvent->set();
    // LeaveCheckThread sets this event as its last step. A check in progress is not interrupted by
    // the quit event, since the thread looks at it only between checks.
    if (m_hHipCheckThreadQuitDone->wait(KOV_HIP_STOP_WAIT_MS)) {
        KOV_INFO("All hip collect threads quit gracefully.\n");
    } else {
        KOV_ERROR("Not all hip collect threads quit within 5 seconds.\n");
        KOV_ERROR("dwWaitResult is %d\n", kovplatform::kWaitTimeout);
    }
    if (m_hCheckThread) {
        KOV_DEBUG("hip check thread is still valid.\n");
        // The thread uses this object until it returns: join it before the
        // handle goes.
        kov_thread_handle* refs[] = {&m_hCheckThread};
        if (kov_thread_join_multiple_within(1, refs, KOV_HIP_STOP_WAIT_MS) != 0)
            KOV_ERROR("The HIP check thread did not end in time\n");
        KOV_DEBUG("close handle of hip check thread\n");
        kov_thread_close(&m_hCheckThread);
    }
    m_bStarted = false;
    return 1;
}

unsigned long CKovHipCollect::HipCheckThreadEntry(void* collector) {
    KOV_DEBUG("Start HipCheckThread\n");
    return static_cast<CKovHipCollect*>(collector)->HipCheckThread();
}

// Waits in slices of at most a minute and compares the clock after each, so an interval that
// passed during sleep is noticed soon after the resume. An interval of 3600000 ms sets the
// deadline 3600 s ahead and takes about 60 slices. Slices are not shortened at the end: 150000 ms
// is noticed at 180 s, after the third.
int CKovHipCollect::WaitForCheck(uint32_t intervalMs) {
    const int slice = intervalMs < static_cast<uint32_t>(KOV_HIP_CHECK_SLICE_MS) ? static_cast<int>(intervalMs)
                                                                                  : KOV_HIP_CHECK_SLICE_MS;
    const int64_t deadline = Now() + intervalMs / 1000;
    // The order matters: the wait returns the index, and HipCheckThread reads 0 as a check request
    // and 1 as quit.
    Event* events[] = {m_hCheckHipEvent.get(), m_hThreadsQuitEvent.get()};
    for (;;) {
        KOV_DUMP("HipCheckThread WinUWP: wait for hip check event for %u ms;\n", static_cast<unsigned>(slice));
        int result = m_clock->Wait(events, 2, slice);
        // Anything but a timeout goes back at once, including an unexpected result, which
        // HipCheckThread treats as a reason to leave.
        if (result != kovplatform::kWaitTimeout || Now() >= deadline)
            return result;
    }
}

// Runs on the check thread itself. The done event comes last, because Stop goes on to join the
// thread as soon as it sees it.
void CKovHipCollect::LeaveCheckThread() {
    KOV_DEBUG("HipCheckThread: got thread exit event.\n");
    TerminateProcessByName("KovQvHip.exe");
    KOV_DEBUG("HipCheckThread: Hip check thread quits.\n");
    m_hHipCheckThreadQuitDone->set();
}

unsigned long CKovHipCollect::HipCheckThread() {
    KOV_DEBUG("HipCheckThread started...\n");
    for (;;) {
        // Read afresh each round, so a new interval applies from the next wait and not to the one
        // in progress.
        const uint32_t interval = GetHipCheckIntervalMs();
        KOV_DEBUG("HipCheckThread: wait for hip check event for %u ms);\n", interval);
        const int result = WaitForCheck(interval);
        // Tested before the agent and policy conditions, so the thread can be stopped even while
        // those keep checks from running.
        if (result == 1) {
            LeaveCheckThread();
            return 0;
        }
        KOV_INFO("HipCheckThread: got check hip event or time out.\n");
        // The wait has already used up the auto-reset event, so a request that arrives while the
        // agent is disabled is dropped, not kept for later. The same holds for the policy test
        // below.
        if (m_mode && !m_mode->AgentEnabled()) {
            KOV_INFO("agent not enabled, continue");
            continue;
        }
        if (result == 0) {
            KOV_DEBUG("HipCheckThread: Got CheckHipEvent.\n");
        } else if (result == kovplatform::kWaitTimeout) {
            KOV_DEBUG("HipCheckThread: WAIT_TIMEOUT\n");
        } else {
            // Leaving avoids a busy loop, as a wait that keeps failing would return immediately
            // each time.
            KOV_DEBUG("HipCheckThread: default\n");
            LeaveCheckThread();
            return 0;
        }
        if (m_service && !m_service->HipState().PolicyReady()) {
            KOV_DEBUG("HipCheckThread: m_bHipPolicyReady is false, coninue;\n");
            continue;
        }
        RunCheck();
    }
}

// Both times are taken before the check, so its duration does not shift them. With 3600000 ms, a
// check that starts at second 1000 schedules the next for 4600, unless a manual request makes
// SetNextScheduledHipCheckTime store 0.
void CKovHipCollect::RunCheck() {
    const int64_t now = Now();
    m_tLastHipCheckEventWakeup = now;
    SetNextScheduledHipCheckTime(now + GetHipCheckIntervalMs() / 1000);
    KOV_DEBUG("Last hip check event wakeup tick is %lld\n", static_cast<long long>(now));
    KOV_DEBUG("HipCheckThread: check hip in other process.\n");
    CheckHipInOtherProcess();
    std::lock_guard lock(m_lock);
    if (!m_bManuallyCheckHip)
        KOV_DEBUG("Hip checking is not initiated by clicking resubmit host profile.\n");
}

void CKovHipCollect::WakeHipReportThread() {
    KOV_DEBUG("CheckHipInOtherProcess() sets hip report ready event.\n");
    if (m_reports)
        m_reports->WakeReportThread();
}

// Lengths are compared first, so memcmp stays inside both buffers. An identical report leaves
// m_bReportChanged as it was.
bool CKovHipCollect::StoreReport(const CString& report) {
    std::lock_guard lock(m_lock);
    if (report.GetLength() == m_strReport.GetLength() &&
        std::memcmp(report.c_str(), m_strReport.c_str(), static_cast<size_t>(report.GetLength())) == 0)
        return false;
    m_strReport = report;
    m_bReportChanged = true;
    return true;
}

void CKovHipCollect::CheckHipInOtherProcess() {
    KOV_DEBUG("CheckHipInOtherProcess()\n");
    // Cleared first, so that a value found at the end was set during this check.
    m_bSlept = false;
    std::shared_ptr<CKovPortalCfg> cfg = m_portal ? m_portal->Config() : nullptr;
    // A null portal or configuration counts as not collecting and leads to the minimal report.
    if (cfg && cfg->m_nCollectHipData != 0) {
        KOV_DEBUG("Need to collect hip data\n");
        // Nothing is stored or woken here for the full report, so both are up to the CheckHip
        // override.
        CheckHip();
    } else {
        KOV_DEBUG("No need to collect hip data\n");
        StoreReport(CString(kov_hip_minimal_report().c_str()));
        // The report thread is woken even when StoreReport found no change.
        WakeHipReportThread();
    }
    {
        std::lock_guard lock(m_lock);
        // RetrieveMissingPatchFromHipReport takes m_lock again, which works only because the mutex
        // is recursive.
        if (m_bMissingPatchCheckPending)
            m_strMissingPatch = RetrieveMissingPatchFromHipReport();
    }
    KOV_DEBUG("CheckHip over\n");
    // Reads and clears the flag in one step. The report may mix data from before and after the
    // sleep, so another check is requested, which the thread picks up at its next wait.
    if (m_bSlept.exchange(false)) {
        KOV_INFO("Detected system resumed from sleep/hibernation during hip checking.\n");
        SetHipCheckEvent();
    }
}

// This version supplies an empty block; an override can return the real one.
CString CKovHipCollect::GetNicReport() {
    return CString(kov_hip_empty_nic_block().c_str());
}

CString CKovHipCollect::UpdateNicReport(const CString& report) {
    CString block = GetNicReport();
    return CString(kov_hip_replace_nic_block(report.c_str(), block.c_str()).c_str());
}

// Only the copy gets the new network block. m_strReport keeps its own, so StoreReport's comparison
// is not affected, and an empty report stays empty.
CString& CKovHipCollect::GetHipReport(CString& out) {
    {
        std::lock_guard lock(m_lock);
        out = m_strReport;
    }
    // The plug-in is asked outside the lock.
    if (!out.IsEmpty())
        out = UpdateNicReport(out);
    return out;
}

bool CKovHipCollect::HasHipReport() const {
    std::lock_guard lock(m_lock);
    return !m_strReport.IsEmpty();
}

// After this, even the same report text counts as changed in StoreReport.
void CKovHipCollect::ClearHipReport() {
    std::lock_guard lock(m_lock);
    m_strReport.Empty();
}

CString CKovHipCollect::RetrieveMissingPatchFromHipReport() {
    std::lock_guard lock(m_lock);
    return CString(kov_hip_missing_patch_section(m_strReport.c_str()).c_str());
}

CString& CKovHipCollect::GetHipCheckInterval(CString& out) const {
    std::lock_guard lock(m_lock);
    out = m_strHipCheckInterval;
    return out;
}

uint32_t CKovHipCollect::GetHipCheckIntervalMs() const {
    std::lock_guard lock(m_lock);
    return m_dwHipCheckInterval;
}

// Number and text change under one lock, so neither getter sees a new value while the other still
// has the old one.
void CKovHipCollect::SetHipCheckInterval(uint32_t intervalMs) {
    std::lock_guard lock(m_lock);
    m_dwHipCheckInterval = intervalMs;
    m_strHipCheckInterval.Format("%u", intervalMs);
}

void CKovHipCollect::SetScheduleFlag(bool flag) {
    std::lock_guard lock(m_lock);
    m_bScheduleFlag = flag;
    KOV_DEBUG("m_bScheduleFlag is set to %d\n", flag ? 1 : 0);
}

bool CKovHipCollect::GetScheduleFlag() const {
    std::lock_guard lock(m_lock);
    return m_bScheduleFlag;
}

// The flag is cleared before the signal, so the woken thread does not find the old value. Without
// an event only the flag changes.
void CKovHipCollect::SetHipCheckEvent() {
    SetScheduleFlag(false);
    KOV_DEBUG("Set hip check event.\n");
    if (m_hCheckHipEvent)
        m_hCheckHipEvent->set();
}

// Both flags are set before the event, so the check it starts already finds them.
void CKovHipCollect::RequestManualCheck() {
    {
        std::lock_guard lock(m_lock);
        m_bManuallyCheckHip = true;
        m_bSkipNextSchedule = true;
    }
    SetHipCheckEvent();
}

// The flag lets the next CheckHipInOtherProcess refill m_strMissingPatch.
void CKovHipCollect::RequestMissingPatchCheck() {
    {
        std::lock_guard lock(m_lock);
        m_bMissingPatchCheckPending = true;
    }
    if (m_hCheckHipMissingPatchEvent)
        m_hCheckHipMissingPatchEvent->set();
}

void CKovHipCollect::SetNextScheduledHipCheckTime(int64_t seconds) {
    std::lock_guard lock(m_lock);
    // Works once: the first call after a manual request discards its time and stores 0, and the
    // one after that schedules normally.
    if (m_bSkipNextSchedule) {
        m_bSkipNextSchedule = false;
        m_tNextScheduledHipCheck = 0;
        return;
    }
    KOV_DEBUG("SetNextScheduledHipCheckTime to %lu\n", static_cast<unsigned long>(seconds));
    m_tNextScheduledHipCheck = seconds;
}

int64_t CKovHipCollect::GetNextScheduledHipCheckTime() const {
    std::lock_guard lock(m_lock);
    return m_tNextScheduledHipCheck;
}

int64_t CKovHipCollect::GetLastHipCheckTime() const {
    return m_tLastHipCheckEventWakeup.load();
}

void CKovHipCollect::CheckHipTimeoutAfterSleep() {
    const int64_t last = m_tLastHipCheckEventWakeup.load();
    // Absences beyond 32 bits of milliseconds count as "long" (no wrap).
    const int64_t elapsedMs = last ? (Now() - last) * 1000 : 0;
    const uint32_t interval = GetHipCheckIntervalMs();
    KOV_DEBUG("Now is %llu. CheckHipTimeoutAfterSleep: %u ms\n", static_cast<unsigned long long>(Now()),
              elapsedMs > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(elapsedMs < 0 ? 0 : elapsedMs));
    // The interval must be exceeded, not just reached: with 3600000 ms, 3600 s since the last
    // check does nothing and 3601 s starts one. The comparison uses 64 bits; only the logged value
    // is capped.
    if (last == 0 || interval == 0 || elapsedMs <= static_cast<int64_t>(interval))
        return;
    SetScheduleFlag(false);
    KOV_DEBUG("Time has elapsed %u ms since last hip check. Set hip check event.\n",
              elapsedMs > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(elapsedMs));
    if (m_hCheckHipEvent)
        m_hCheckHipEvent->set();
}
