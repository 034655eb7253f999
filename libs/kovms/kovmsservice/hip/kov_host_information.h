#pragma once
// Host information: the HIP report thread, the HIP collector's check thread
// and the quit event that ends them, together with the senders the report
// thread runs and their exchanges in flight (the event that holds them back
// and the fence they pass); the event that wakes the report thread and the
// collector's schedule, which the others reach only through
// IKovHipReportSchedule. The service builds one, starts it after its other
// workers and stops it first: before any gateway logout, so that no HIP
// request follows a logout.
#include <memory>
#include <mutex>

#include "gateway/kov_hip_report_schedule.h"
#include "hip/kov_hip_send_fence.h"
#include "kov_thread.h"
#include "kovplatform/event.h"

class CKovHipCollect;

class KovHostInformation : public IKovHipReportSchedule {
public:
    KovHostInformation() = default;
    ~KovHostInformation() override;
    KovHostInformation(const KovHostInformation&) = delete;
    KovHostInformation& operator=(const KovHostInformation&) = delete;

    // Creates the quit event and the senders' hold event (manual reset) and
    // the report thread's wake-up event (auto reset), none set; true when
    // all exist.
    bool CreateEvents();
    // Starts the report thread (report(parameter)) unless one is there, then
    // the collector's check thread. The quit event is reset first. false
    // when the report thread cannot start (the collector is not started).
    bool Start(kov_thread_routine report, void* parameter);
    // Sets the quit event: the report thread and the senders leave, and
    // their waits, connects and TLS exchanges in flight end.
    void SignalQuit();
    // Ends what Start started in reverse order: the collector's check
    // thread, then the report thread, joined (a time-out is logged and the
    // join goes on). The caller must not hold what the report thread takes
    // to finish its round (the request lock).
    void Stop();

    // Closes the handle of a report thread that has ended by itself.
    void CloseEndedReportThread();

    // The event the host-information threads leave on (null before
    // CreateEvents).
    kovplatform::Event* QuitEvent() const { return m_quit.get(); }
    // The event the report thread waits on for its next report (null
    // before CreateEvents), and its setting: the collector's check and a
    // restored tunnel wake the thread without touching the schedule.
    kovplatform::Event* ReportReadyEvent() const { return m_reportReady.get(); }
    void WakeReportThread();

    // ---- the schedule as the others see it -------------------------------------
    bool HoldsReport(KovHipReportHeld held = KovHipReportHeld::Collected) const override;
    void ReportWanted() override;
    void ClearSchedule() override;
    void HoldReports() override;
    void ReleaseReports() override;
    void ForgetReport() override;
    bool CheckNow() override;

    // ---- what the gateways' HIP senders wait on and pass ----------------------------
    // Set while the reports are held (null before CreateEvents).
    kovplatform::Event* HoldEvent() const { return m_hold.get(); }
    // No HIP request follows a raise of the network discover SN (which
    // every logout does first).
    KovHipSendFence& SendFence() { return m_sendFence; }
    // The report thread's handle (null when there is none); the service's
    // thread bookkeeping names it m_hHipReport.
    kov_thread_handle& ReportThread() { return m_report; }
    // The collector (built by the platform's service, freed by the service);
    // the service names it m_hipCollect.
    CKovHipCollect*& Collector() { return m_collector; }

private:
    std::mutex m_csStartStop;  // one start or stop at a time
    kov_thread_handle m_report = nullptr;
    CKovHipCollect* m_collector = nullptr;
    std::unique_ptr<kovplatform::Event> m_quit;
    std::unique_ptr<kovplatform::Event> m_reportReady;
    std::unique_ptr<kovplatform::Event> m_hold;
    KovHipSendFence m_sendFence;
};
