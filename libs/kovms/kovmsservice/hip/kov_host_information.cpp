// Starting and stopping the host-information threads.
#include "hip/kov_host_information.h"

#include <cerrno>
#include <new>
#include <utility>

#include "hip/CKovHipCollect.h"
#include "kov_log.h"
#include "kovplatform/clock.h"
#include "kovplatform/thread.h"
#include "kovplatform/platform_error.h"

namespace {

// A new event, not set; null (with the failure logged) when it cannot be made.
std::unique_ptr<kovplatform::Event> make_event(kovplatform::EventReset reset, const char* failure) {
    // Both failures end in the same log line and a null result, so callers test the pointer and
    // need no handler. The failure text is used as a format string and must take one int.
    try {
        return std::make_unique<kovplatform::Event>(reset, false);
    } catch (const kovplatform::PlatformError&) {
    } catch (const std::bad_alloc&) {
    }
    KOV_ERROR(failure, errno);
    return nullptr;
}

}  // namespace

KovHostInformation::~KovHostInformation() {
    // The quit event has to be set before the join; otherwise the report thread could stay in its
    // endless waits until the timeout.
    SignalQuit();
    kov_thread_join_and_close(&m_report, "hip report", KOV_THREAD_JOIN_TIMEOUT_MS);
}

bool KovHostInformation::CreateEvents() {
    // Events that exist are kept, so a repeated call makes just the missing ones. Quit is
    // manual-reset because it must stay visible to every wait of the report thread and to its
    // gateway exchanges.
    if (!m_quit) {
        try {
            m_quit = std::make_unique<kovplatform::Event>(kovplatform::EventReset::Manual, false);
        } catch (const kovplatform::PlatformError& error) {
            KOV_ERROR("Cannot create the HIP threads' quit event, error 0x%X: %s\n", error.code(), error.what());
        } catch (const std::bad_alloc&) {
            KOV_ERROR("Cannot create the HIP threads' quit event, error %d\n", ENOMEM);
        }
    }
    // Auto-reset, so one wake-up starts one report cycle.
    if (!m_reportReady)
        m_reportReady = make_event(kovplatform::EventReset::Auto,
                                   "m_hHipReportReadyEvent = CreateEvent(0, FALSE, FALSE, 0) assertion failed with error %d!\n");
    // Manual-reset, so a hold lasts until ReleaseReports.
    if (!m_hold)
        m_hold = make_event(kovplatform::EventReset::Manual,
                            "m_hStopSendHipReportEvent = CreateEvent(NULL, TRUE, FALSE, NULL) assertion failed with error %d!\n");
    return m_quit && m_reportReady && m_hold;
}

bool KovHostInformation::Start(kov_thread_routine report, void* parameter) {
    std::lock_guard lock(m_csStartStop);
    // An earlier Stop leaves the quit event set. It must be reset before the thread is created, or
    // the new thread would quit at its first wait.
    if (m_quit)
        m_quit->reset();
    // A handle that is still held is kept and no second thread is made. If creation fails, the
    // collector is not started either.
    if (!m_report && kov_thread_create(&m_report, report, parameter) != 0) {
        kov_log_printf(1, KOV_LEVEL_ERROR, __FILE__, __LINE__, "CKovMSService::StartThreads", "%s",
                       "Failed to start HIP report thread\n");
        return false;
    }
    if (m_collector)
        m_collector->Start();
    return true;
}

void KovHostInformation::SignalQuit() {
    if (m_quit)
        m_quit->set();
}

void KovHostInformation::Stop() {
    // Set before the lock is taken, so the thread can begin to end while this call still waits for
    // the lock.
    SignalQuit();
    kov_thread_handle report = nullptr;
    {
        std::lock_guard lock(m_csStartStop);
        // Taking the handle out under the lock gives it one owner: two Stop calls cannot both
        // close it, and the long join below runs without the lock.
        std::swap(report, m_report);
    }
    if (m_collector)
        m_collector->Stop();
    if (report) {
        KOV_DEBUG("Waiting for the hip report thread to end\n");
        // The limit is a point in time, computed after the collector has stopped, so the
        // collector's own stop does not use up the thread's share.
        kov_thread_join_until(report, kovplatform::monotonic_ms() + KOV_THREAD_JOIN_TIMEOUT_MS);
        kov_thread_wait_out(report, "hip report thread is still valid.\n");
        kov_thread_close_logged(&report, "close handle of hip report thread\n");
    }
}

void KovHostInformation::CloseEndedReportThread() {
    std::lock_guard lock(m_csStartStop);
    // A running thread is left alone, so this call does not wait for one to end.
    if (m_report && m_report->finished())
        kov_thread_close(&m_report);
}

void KovHostInformation::WakeReportThread() {
    // Several wake-ups before the thread waits again count as one, because the event is either set
    // or not.
    if (m_reportReady)
        m_reportReady->set();
}

bool KovHostInformation::HoldsReport(KovHipReportHeld held) const {
    const CKovHipCollect* collector = m_collector;
    if (!collector)
        return false;
    // Pending reads the collector's flag; any other value asks whether a report is stored.
    return held == KovHipReportHeld::Pending ? collector->m_bReportPending.load() : collector->HasHipReport();
}

void KovHostInformation::ReportWanted() {
    // The flag is cleared before the wake-up, so HipAfterTunnelRestored does not ask for the same
    // report a second time.
    if (CKovHipCollect* collector = m_collector)
        collector->SetScheduleFlag(false);
    WakeReportThread();
}

void KovHostInformation::ClearSchedule() {
    if (CKovHipCollect* collector = m_collector) {
        // Clears the planned time and the flag together and wakes nobody.
        collector->SetNextScheduledHipCheckTime(0);
        collector->SetScheduleFlag(false);
    }
}

void KovHostInformation::HoldReports() {
    if (!m_hold)
        return;
    KOV_DEBUG("Set hip report quit event\n");
    // Holds are not counted: after two calls, one ReleaseReports ends the hold.
    m_hold->set();
}

void KovHostInformation::ReleaseReports() {
    if (!m_hold)
        return;
    KOV_DEBUG("Reset hip report quit event\n");
    m_hold->reset();
}

void KovHostInformation::ForgetReport() {
    if (CKovHipCollect* collector = m_collector) {
        collector->m_bReportChanged = true;
        collector->ClearHipReport();
    }
}

bool KovHostInformation::CheckNow() {
    CKovHipCollect* collector = m_collector;
    if (!collector)
        return false;
    // Only sets the event; true means that a collector was there to be asked, not that the check
    // has run.
    collector->SetHipCheckEvent();
    return true;
}
