// The diagnostic run's requests (start, stop, cancel) and its thread.
#include <mutex>
#include <string_view>

#include "periphery/kov_diagnostics.h"
#include "periphery/kov_dem_portal.h"
#include "periphery/kov_diagnostic_run.h"
#include "CObjDB.h"
#include "kov_log.h"
#include "kovplatform/event.h"
#include "kovplatform/printable_text.h"

namespace {

// Limits both the wait for the run's quit event and each join of its thread.
constexpr int kStopWaitMs = 10000;

// Only the exact text "yes" turns an option on; a missing value, "YES" or "1" counts as off.
bool option(CObjDB* request, const char* name) {
    const char* text = request->GetString(name);
    return text && std::string_view(text) == "yes";
}

}  // namespace

// Stores the request's options, then either starts the run or, with diag-reproduce, only begins
// the optional packet capture. In that case the run starts at ProcessStop, once the user has
// reproduced the problem.
int KovDiagnostics::ProcessStart(CObjDB* request) {
    if (!request || !request->GetRootNode()) {
        KOV_ERROR("Receive StartDiagnostic message with empty parameter\n");
        return -1;
    }
    kov_lmx_registrar_check(request);
    // Local copies of the options serve after the lock is released: StartThread takes the same
    // non-recursive mutex and would deadlock if called inside the block.
    bool reproduce = false;
    bool packetCapture = false;
    {
        std::lock_guard lock(state.lock);
        const char* comment = request->GetString("user-comment");
        if (comment && comment[0]) {
            KOV_DEBUG("User comment is %s\n", kovplatform::printable_text(comment).c_str());
            state.comment = comment;
        } else {
            // Without this a comment from an earlier request would go into the new report.
            state.comment.Empty();
        }
        state.reproduce = reproduce = option(request, "diag-reproduce");
        if (reproduce)
            KOV_DEBUG("Start diagnostic with reproduce option\n");
        state.debugLog = option(request, "diag-debug-log");
        if (state.debugLog)
            KOV_DEBUG("Start diagnostic with debug log option\n");
        state.packetCapture = packetCapture = option(request, "diag-pcap");
        if (packetCapture)
            KOV_DEBUG("Start diagnostic with packet capture option\n");
    }
    if (!reproduce)
        return StartThread();
    if (packetCapture)
        host_.StartPacketCapture();
    return -1;
}

int KovDiagnostics::ProcessStop() {
    KOV_DEBUG("Stop diagnostic\n");
    bool reproduce = false;
    bool packetCapture = false;
    {
        std::lock_guard lock(state.lock);
        reproduce = state.reproduce;
        packetCapture = state.packetCapture;
    }
    // Only a start with reproduce leaves a run pending. The option is also off once a run has
    // ended, so a repeated stop is refused then.
    if (!reproduce) {
        KOV_ERROR("Received stop diagnostic and reproduce is no\n");
        return -1;
    }
    if (packetCapture)
        host_.StopPacketCapture();
    StartThread();
    return 0;
}

void KovDiagnostics::ProcessCancel() {
    if (state.status.Running()) {
        KOV_DEBUG("Cancel diagnostic process\n");
        Stop();
    } else {
        KOV_DEBUG("Diagnostic thread is already stopped\n");
    }
}

// The flag is set before the event, so a run woken by the event already finds it, and a run
// between waits sees it at its next check. No lock is taken, which leaves End free to take it and
// finish.
int KovDiagnostics::Stop() {
    state.stop = true;
    if (kovplatform::Event* stopEvent = host_.Signals().DiagnosticStopEvent())
        stopEvent->set();
    kovplatform::Event* quit = host_.Signals().DiagnosticQuitEvent();
    if (quit && quit->wait(kStopWaitMs)) {
        KOV_DEBUG("Diagnostic thread quit\n");
        return 0;
    }
    KOV_ERROR("Failed to wait for diagnostic thread quit\n");
    return -1;
}

// The lock is held from the running check to the creation of the thread, so two requests at once
// cannot both start a run. A run already going on counts as success.
int KovDiagnostics::StartThread() {
    std::lock_guard lock(state.lock);
    if (state.status.Running()) {
        KOV_DEBUG("Diagnostic thread is still running, no need to start\n");
        return 0;
    }
    kovplatform::Event* const stopEvent = host_.Signals().DiagnosticStopEvent();
    kovplatform::Event* const quit = host_.Signals().DiagnosticQuitEvent();
    // The run uses these events without checking them for null, so it is not started unless they
    // exist.
    if (!stopEvent || !quit || !host_.Signals().DebugLogEvent()) {
        KOV_ERROR("failed to start diagnostic thread\n");
        return -1;
    }
    // The thread of an earlier run has ended (or is ending): joined here.
    if (state.thread)
        kov_thread_join_and_close(&state.thread, "diagnostic", kStopWaitMs);
    // The run's state is set before its thread starts, so that a stop or
    // cancel that comes at once is not lost.
    state.stop = false;
    stopEvent->reset();
    // A quit event left set by the previous run would make Stop return before this one has ended.
    quit->reset();
    state.status.SetStatus(1);
    state.status.SetRunning(true);
    if (kov_thread_create(&state.thread, &KovDiagnostics::Thread, this) != 0) {
        // Undone because no thread will do it; otherwise later starts would be turned away as
        // duplicates.
        state.status.SetRunning(false);
        state.thread = nullptr;
        KOV_ERROR("failed to start diagnostic thread\n");
        return -1;
    }
    return 0;
}

// The handle is taken out under the lock but joined outside it, because End needs the lock to
// finish. StartThread can join under the lock only because a cleared running flag means that End
// is past its last use of it.
void KovDiagnostics::JoinThread() {
    kov_thread_handle thread = nullptr;
    {
        std::lock_guard lock(state.lock);
        thread = state.thread;
        state.thread = nullptr;
        if (thread && state.status.Running()) {
            state.stop = true;
            if (kovplatform::Event* stopEvent = host_.Signals().DiagnosticStopEvent())
                stopEvent->set();
        }
    }
    if (thread)
        kov_thread_join_and_close(&thread, "diagnostic", kStopWaitMs);
}

unsigned long KovDiagnostics::Thread(void* diagnostics) {
    KOV_DEBUG("Diagnostic thread starts\n");
    static_cast<KovDiagnostics*>(diagnostics)->run_.Run();
    KOV_DUMP("ending diagnostic thread\n");
    return 0;
}
