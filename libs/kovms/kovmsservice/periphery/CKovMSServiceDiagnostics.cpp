// The diagnostic run: its requests (start, stop, cancel), its thread, and
// the run itself (report, server tests, client state, debug log, upload).
#include <string_view>

#include "service/CKovMSService.h"
#include "CObjDB.h"
#include "kov_log.h"
#include "kovplatform/event.h"
#include "kovplatform/printable_text.h"

namespace {

// Ten seconds, both for the quit event in StopDiagnostic and for joining the thread.
constexpr int kStopWaitMs = 10000;

// Only the exact text "yes" turns an option on; a missing value is off.
bool option(CObjDB* request, const char* name) {
    const char* text = request->GetString(name);
    return text && std::string_view(text) == "yes";
}

}  // namespace

int CKovMSService::ProcessServerStartDiagnostic(CObjDB* request) {
    if (!request || !request->GetRootNode()) {
        KOV_ERROR("Receive StartDiagnostic message with empty parameter\n");
        return -1;
    }
    CheckLmxRegistrar(request);
    // Local copies, because the options are acted on after the block: StartDiagnosticThread takes
    // m_diag.lock itself.
    bool reproduce = false;
    bool packetCapture = false;
    {
        std::lock_guard lock(m_diag.lock);
        const char* comment = request->GetString("user-comment");
        if (comment && comment[0]) {
            KOV_DEBUG("User comment is %s\n", kovplatform::printable_text(comment).c_str());
            m_diag.comment = comment;
        } else {
            // Without this the comment of an earlier request would go into the new report.
            m_diag.comment.Empty();
        }
        m_diag.reproduce = reproduce = option(request, "diag-reproduce");
        if (reproduce)
            KOV_DEBUG("Start diagnostic with reproduce option\n");
        m_diag.debugLog = option(request, "diag-debug-log");
        if (m_diag.debugLog)
            KOV_DEBUG("Start diagnostic with debug log option\n");
        m_diag.packetCapture = packetCapture = option(request, "diag-pcap");
        if (packetCapture)
            KOV_DEBUG("Start diagnostic with packet capture option\n");
    }
    // Without reproduce the run starts now. With it the options just wait in m_diag while the user
    // repeats the problem, and ProcessServerStopDiagnostic starts the run.
    if (!reproduce)
        return StartDiagnosticThread();
    if (packetCapture)
        StartPacketCapture();
    return -1;
}

int CKovMSService::ProcessServerStopDiagnostic(CObjDB* /*request*/) {
    KOV_DEBUG("Stop diagnostic\n");
    bool reproduce = false;
    bool packetCapture = false;
    {
        std::lock_guard lock(m_diag.lock);
        reproduce = m_diag.reproduce;
        packetCapture = m_diag.packetCapture;
    }
    // The flag is set by a start request and cleared at the end of a run, so a stop with no
    // reproduce session open is refused.
    if (!reproduce) {
        KOV_ERROR("Received stop diagnostic and reproduce is no\n");
        return -1;
    }
    if (packetCapture)
        StopPacketCapture();
    StartDiagnosticThread();
    return 0;
}

void CKovMSService::ProcessServerCancelDiagnostic() {
    if (m_bDiagRunning.load()) {
        KOV_DEBUG("Cancel diagnostic process\n");
        StopDiagnostic();
    } else {
        KOV_DEBUG("Diagnostic thread is already stopped\n");
    }
}

int CKovMSService::StopDiagnostic() {
    // The flag goes first, so a thread woken by the event already sees it. The event ends waits
    // and the upload; the flag is what the run checks between its steps.
    m_diag.stop = true;
    if (m_stopDiagEvent)
        m_stopDiagEvent->set();
    // The quit event comes from EndDiagnosticRun. If it does not come in time the thread may still
    // be working; nothing is joined here in either case.
    if (m_diagQuitEvent && m_diagQuitEvent->wait(kStopWaitMs)) {
        KOV_DEBUG("Diagnostic thread quit\n");
        return 0;
    }
    KOV_ERROR("Failed to wait for diagnostic thread quit\n");
    return -1;
}

int CKovMSService::StartDiagnosticThread() {
    // Held for the whole start, so two requests cannot both find no run and create two threads.
    std::lock_guard lock(m_diag.lock);
    if (m_bDiagRunning.load()) {
        KOV_DEBUG("Diagnostic thread is still running, no need to start\n");
        return 0;
    }
    if (!m_stopDiagEvent || !m_diagQuitEvent || !m_debugLogEvent) {
        KOV_ERROR("failed to start diagnostic thread\n");
        return -1;
    }
    // The thread of an earlier run has ended (or is ending): joined here.
    if (m_diag.thread)
        JoinAndCloseThread(m_diag.thread, "diagnostic", kStopWaitMs);
    // The run's state is set before its thread starts, so that a stop or
    // cancel that comes at once is not lost.
    m_diag.stop = false;
    // Both events can still be set from the last run. A stale stop would end the new run at its
    // first wait, and a stale quit would let StopDiagnostic return before the thread is done.
    m_stopDiagEvent->reset();
    m_diagQuitEvent->reset();
    // 1 stands for no result yet; the run replaces it with 0 or -1.
    m_nDiagStatus = 1;
    m_bDiagRunning = true;
    if (kov_thread_create(&m_diag.thread, &CKovMSService::DiagnosticThread, this) != 0) {
        m_bDiagRunning = false;
        m_diag.thread = nullptr;
        KOV_ERROR("failed to start diagnostic thread\n");
        return -1;
    }
    return 0;
}

void CKovMSService::JoinDiagnosticThread() {
    kov_thread_handle thread = nullptr;
    {
        std::lock_guard lock(m_diag.lock);
        thread = m_diag.thread;
        // Taking the handle out under the lock leaves it to one caller to join. The join itself
        // comes after the release, because a run that is ending needs this lock in
        // EndDiagnosticRun.
        m_diag.thread = nullptr;
        if (thread && m_bDiagRunning.load()) {
            m_diag.stop = true;
            if (m_stopDiagEvent)
                m_stopDiagEvent->set();
        }
    }
    if (thread)
        JoinAndCloseThread(thread, "diagnostic", kStopWaitMs);
}

unsigned long CKovMSService::DiagnosticThread(void* service) {
    KOV_DEBUG("Diagnostic thread starts\n");
    static_cast<CKovMSService*>(service)->ProcessDiagnostic();
    KOV_DUMP("ending diagnostic thread\n");
    return 0;
}
