#pragma once
// The HIP collector: schedules host-information checks and keeps the current
// HIP report. The report building and the check thread build on this class.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "CString.h"
#include "kovplatform/event.h"

class CKovMSService;

inline constexpr uint32_t KOV_HIP_CHECK_INTERVAL_MS = 3600000;

class CKovHipCollect {
public:
    explicit CKovHipCollect(CKovMSService* service);
    virtual ~CKovHipCollect();
    CKovHipCollect(const CKovHipCollect&) = delete;
    CKovHipCollect& operator=(const CKovHipCollect&) = delete;

    // Check interval, events and OS description; 0, or -1.
    virtual int Init();
    // Starts and stops the collector's HIP check thread; 0 on success.
    virtual int Start();
    virtual int Stop();

    // The current HIP report text (empty when none) into out; returns out.
    CString& GetHipReport(CString& out);
    bool HasHipReport() const;
    // The check interval in decimal into out; returns out.
    CString& GetHipCheckInterval(CString& out) const;

    void SetScheduleFlag(bool flag);
    // Clears the schedule flag and sets the HIP check event.
    void SetHipCheckEvent();
    // Marks both missing-patch checks as wanted and wakes the check.
    void RequestMissingPatchCheck();
    // After a sleep: starts a check when one is due.
    void CheckHipTimeoutAfterSleep();

    std::atomic<bool> m_bReportChanged{false};
    std::atomic<bool> m_bSlept{false};
    std::atomic<int64_t> m_nextScheduledCheck{0};
    std::atomic<bool> m_bScheduleFlag{false};
    std::atomic<bool> m_bReportPending{false};
    bool m_bMissingPatchCheck = false;      // under m_lock
    bool m_bMissingPatchCheckFull = false;  // under m_lock

protected:
    CKovMSService* m_service;
    uint32_t m_checkIntervalMs = 0;
    std::unique_ptr<kovplatform::Event> m_checkEvent;
    std::unique_ptr<kovplatform::Event> m_quitEvent;
    CString m_strOsDescription;
    CString m_strReport;
    mutable std::mutex m_lock;
};
