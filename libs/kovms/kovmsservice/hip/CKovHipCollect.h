#pragma once
// The HIP collector: one check thread waits for a check request or for the
// check interval to pass, has the host-information report built, keeps it
// and wakes the HIP report thread. The schedule flag and the next
// scheduled check time tie the gateways' submissions to these checks.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "CString.h"
#include "kov_thread.h"
#include "kovplatform/event.h"
#include "kov_portal.h"

class IKovHostInformationHost;
class KovServiceMode;
class KovHostInformation;

inline constexpr uint32_t KOV_HIP_CHECK_INTERVAL_MS = 3600000;
inline constexpr int KOV_HIP_CHECK_SLICE_MS = 60000;
inline constexpr int KOV_HIP_STOP_WAIT_MS = 5000;

// The collector's clock and its timed waits; tests put their own in.
class KovHipClock {
public:
    virtual ~KovHipClock() = default;
    // Seconds since 1970.
    virtual int64_t Now();
    // kovplatform::wait_any.
    virtual int Wait(kovplatform::Event* const* events, size_t count, int timeoutMs);
};

class CKovHipCollect {
public:
    // host: the service the collector reports to; reports: the host
    // information whose report thread a check wakes; portal: whose
    // configuration says whether to collect; mode: whether the agent is
    // enabled (each may be null: none, as in tests).
    CKovHipCollect(IKovHostInformationHost* host, KovHostInformation* reports, KovPortal* portal,
                   const KovServiceMode* mode);
    virtual ~CKovHipCollect();
    CKovHipCollect(const CKovHipCollect&) = delete;
    CKovHipCollect& operator=(const CKovHipCollect&) = delete;

    // Interval, events and OS description; 0, or -1.
    virtual int Init();
    // Starts the check thread (1, or 0 when it cannot start) and stops it
    // (joined before it returns); Stop of a stopped collector does nothing.
    virtual int Start();
    virtual int Stop();

    // ---- the report --------------------------------------------------------
    // Builds the report and stores it when it changed; returns it.
    virtual CString CheckHip() { return CString(); }
    virtual void CheckHipMissingPatch() {}
    virtual void HipMonitor() {}
    // The current network-interface block.
    virtual CString GetNicReport();
    virtual void TerminateProcessByName(const char*) {}
    // One check: the full report when the portal collects HIP data, else the
    // minimal one; wakes the service's HIP report thread.
    void CheckHipInOtherProcess();
    // A copy of the current report (its network-interface block refreshed);
    // returns out.
    CString& GetHipReport(CString& out);
    CString UpdateNicReport(const CString& report);
    bool HasHipReport() const;
    void ClearHipReport();
    CString RetrieveMissingPatchFromHipReport();
    // Stores report when it differs from the current one; true when it did.
    bool StoreReport(const CString& report);

    // ---- the schedule --------------------------------------------------------
    CString& GetHipCheckInterval(CString& out) const;
    uint32_t GetHipCheckIntervalMs() const;
    void SetHipCheckInterval(uint32_t intervalMs);
    void SetScheduleFlag(bool flag);
    bool GetScheduleFlag() const;
    // Clears the schedule flag and sets the check event.
    void SetHipCheckEvent();
    // The user's resubmit of the host profile: the next check is not
    // scheduled, and it runs at once.
    void RequestManualCheck();
    // Marks the missing-patch check as wanted and wakes the check.
    void RequestMissingPatchCheck();
    void SetNextScheduledHipCheckTime(int64_t seconds);
    int64_t GetNextScheduledHipCheckTime() const;
    int64_t GetLastHipCheckTime() const;
    // After a sleep: starts a check when one is due.
    void CheckHipTimeoutAfterSleep();

    void SetClock(std::shared_ptr<KovHipClock> clock) { m_clock = clock ? std::move(clock) : std::make_shared<KovHipClock>(); }
    int64_t Now() const { return m_clock->Now(); }
    // A timed wait on the collector's clock (kovplatform::wait_any).
    int WaitFor(kovplatform::Event* const* events, size_t count, int timeoutMs) { return m_clock->Wait(events, count, timeoutMs); }
    bool IsStarted() const { return m_bStarted.load(); }

    std::atomic<bool> m_bReportChanged{false};
    std::atomic<bool> m_bSlept{false};  // resumed during a check
    std::atomic<bool> m_bReportPending{false};

protected:
    static unsigned long HipCheckThreadEntry(void* collector);
    unsigned long HipCheckThread();
    // One wait for a check; the wait result (0 check, 1 quit, timeout).
    int WaitForCheck(uint32_t intervalMs);
    void RunCheck();
    void LeaveCheckThread();
    void WakeHipReportThread();

    IKovHostInformationHost* m_service;
    KovHostInformation* m_reports;
    KovPortal* m_portal;
    const KovServiceMode* m_mode;
    std::shared_ptr<KovHipClock> m_clock = std::make_shared<KovHipClock>();
    kov_thread_handle m_hCheckThread = nullptr;
    std::unique_ptr<kovplatform::Event> m_hCheckHipMissingPatchEvent;
    std::unique_ptr<kovplatform::Event> m_hCheckHipEvent;
    std::unique_ptr<kovplatform::Event> m_hThreadsQuitEvent;
    std::unique_ptr<kovplatform::Event> m_hHipCheckThreadQuitDone;
    std::unique_ptr<kovplatform::Event> m_hHipMissingPatchThreadQuitDone;
    std::unique_ptr<kovplatform::Event> m_hHipMonitorThreadQuitDone;
    std::atomic<bool> m_bStarted{false};
    mutable std::recursive_mutex m_lock;
    // Under m_lock:
    uint32_t m_dwHipCheckInterval = 0;
    CString m_strHipCheckInterval;
    CString m_strOsDescription;
    CString m_strReport;
    CString m_strMissingPatch;
    bool m_bManuallyCheckHip = false;
    bool m_bScheduleFlag = false;
    bool m_bSkipNextSchedule = false;
    bool m_bMissingPatchCheckPending = false;
    int64_t m_tNextScheduledHipCheck = 0;
    std::atomic<int64_t> m_tLastHipCheckEventWakeup{0};
};
