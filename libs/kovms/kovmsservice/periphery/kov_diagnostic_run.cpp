// One diagnostic run on its thread: the diagnostics report with the server
// tests and the client's state, the agent's debug log, and the upload.
#include "periphery/kov_diagnostic_run.h"

#include "tunnel/kov_current_os_type.h"
#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "gateway/CKovGatewayList.h"
#include "periphery/CKovLmxApi.h"
#include "periphery/CKovTSLog.h"
#include "kov_log.h"
#include "kov_os_types.h"
#include "kov_server_msg.h"
#include "kovplatform/event.h"
#include "kovplatform/platform_error.h"

namespace {

// Bounds the discovery wait; a timeout does not end the run. With kDebugLogWaitMs it lets a run
// with no answer from either side spend up to 240000 ms, four minutes, just waiting.
constexpr int kDiscoverWaitMs = 120000;
constexpr int kDebugLogWaitMs = 120000;
constexpr char kUploadFailed[] =
    "For some reason, Tavro was unable to send the report. Click Retry to send the report again.";

// How a wait of the run ended.
enum class RunWait { Signalled, TimedOut, ThreadsQuit, Stopped };

// Turns the index from wait_any into an outcome, so the order of the array and the case numbers
// must change together, as must the count of 3. A wait that throws is reported as ThreadsQuit: the
// run then ends instead of going on without a working wait.
RunWait wait_in_run(kovplatform::Event* event, kovplatform::Event* threadsQuit, kovplatform::Event* stop, int ms) {
    kovplatform::Event* events[] = {event, threadsQuit, stop};
    try {
        switch (kovplatform::wait_any(events, 3, ms)) {
        case 0: return RunWait::Signalled;
        case 1: return RunWait::ThreadsQuit;
        case 2: return RunWait::Stopped;
        default: return RunWait::TimedOut;
        }
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Wait in diagnostic run failed, error 0x%X: %s\n", error.code(), error.what());
        return RunWait::ThreadsQuit;
    }
}

// The lines a wait of the run logs for each outcome.
struct RunWaitTexts {
    const char* timedOut;
    const char* signalled;
    const char* threadsQuit;
    const char* stopped;
};

// Logs the outcome; false when the run is to end (threads quit or stopped).
bool run_goes_on(RunWait result, const RunWaitTexts& texts) {
    // A timeout lets the run go on just like a signal does: the report is still worth sending
    // without discovery or the agent's log. Only a quit or a stop gives false.
    switch (result) {
    case RunWait::TimedOut: KOV_DEBUG("%s", texts.timedOut); return true;
    case RunWait::Signalled: KOV_DEBUG("%s", texts.signalled); return true;
    case RunWait::ThreadsQuit: KOV_DEBUG("%s", texts.threadsQuit); return false;
    case RunWait::Stopped: KOV_DEBUG("%s", texts.stopped); return false;
    }
    return true;
}

bool tunnel_has_access_routes() {
    CControlManager* manager = g_controlManager;
    // False without a control manager or a config, so callers then take the path for a tunnel
    // without access routes.
    return manager && manager->WithConfig([](CClientConfig* config) {
        return config && config->m_bAccessRouteSplitTunnel;
    });
}

bool tunnel_has_dlsa() {
    CControlManager* manager = g_controlManager;
    return manager && manager->WithConfig([](CClientConfig* config) { return config && config->m_bDLSA; });
}

}  // namespace

// Discovery before the tests; false when the run is to end (threads quit or
// stopped).
bool KovDiagnosticRun::RunDiscovery() {
    // Without a portal configuration discovery is skipped, but true is returned, so the server
    // tests still run.
    if (!host_.Portal().Config()) {
        KOV_DEBUG("Tunnel will not be created in diagnostic process since protal config is empty.\n");
        return true;
    }
    const int os = kov_current_os_type();
    // A connected tunnel needs no discovery, and on these systems the run does not start one; the
    // tests follow directly in both cases.
    if (host_.AgentNotifier().IsVPNConnected() || os == KOV_OS_TYPE_UWP || os == KOV_OS_TYPE_IOS || os == KOV_OS_TYPE_ANDROID ||
        os == KOV_OS_TYPE_ANDROID_OTHER)
        return true;
    host_.StartDiagnosticDiscovery();
    static constexpr RunWaitTexts kTexts{"Network discover timed out in processing diagnostic\n",
                                         "Received network discover done event in processing diagnostic\n",
                                         "Received thread quit event in processing diagnostic\n",
                                         "Received stop diagnostic event\n"};
    return run_goes_on(wait_in_run(host_.Signals().DiagnosticDiscoveryDoneEvent(), host_.Signals().QuitEvent(),
                                   host_.Signals().DiagnosticStopEvent(), kDiscoverWaitMs),
                       kTexts);
}

// The first argument of TestServers tells whether the pass goes through the tunnel. The second
// adds up to 50 when the tests are complete, either 50 in one pass or 25 + 25 in two, which
// matches the step from 10 to 60 that Run reports around this call.
void KovDiagnosticRun::RunServerTests() {
    if (parts_.state.servers.empty())
        return;
    CControlManager* manager = g_controlManager;
    const int os = kov_current_os_type();
    KovPerformanceTests& tests = parts_.performance;
    if (!host_.AgentNotifier().IsVPNConnected() || os == KOV_OS_TYPE_IOS || !manager) {
        tests.TestServers(false, 50);
        return;
    }
    // With access routes the pass outside the tunnel comes first and needs no change of routing.
    // Diagnostic traffic is then moved into the tunnel for the second pass and moved out again
    // afterwards; if the move fails (not 0), the second pass and the undoing are both left out.
    if (tunnel_has_access_routes()) {
        tests.TestServers(false, 25);
        if (manager->IncludeDiagTrafficInTunnel() == 0) {
            tests.TestServers(true, 25);
            manager->ExcludeDiagTrafficFromTunnel();
        }
        return;
    }
    tests.TestServers(true, 25);
    // Here the pass through the tunnel came first. For the outside pass this case takes the
    // network settings down, and SetupNetwork must follow to put them back for the connected
    // tunnel. Other cases move only the diagnostic traffic out and back in.
    if (os == KOV_OS_TYPE_MAC && tunnel_has_dlsa()) {
        manager->UnsetNetwork();
        tests.TestServers(false, 25);
        manager->SetupNetwork();
    } else if (manager->ExcludeDiagTrafficFromTunnel() == 0) {
        tests.TestServers(false, 25);
        manager->IncludeDiagTrafficInTunnel();
    }
}

// Asks the agent for its debug log; false when the run is to end. path: the
// archive, empty when none came in time.
bool KovDiagnosticRun::CollectDebugLog(CString& path) {
    // The event is reset and the old path cleared before the request goes out. In another order,
    // an answer left from an earlier request could end the wait at once, or a quick new answer
    // could be wiped.
    host_.Signals().DebugLogEvent()->reset();
    {
        std::lock_guard lock(parts_.state.debugLogLock);
        parts_.state.debugLogPath.Empty();
    }
    host_.AgentNotifier().SendResponseToClient(0, KOV_SERVER_COLLECT_DEBUG_LOG);
    static constexpr RunWaitTexts kTexts{"Collect_debug_log timed out\n", "Received collect_debug_log event\n",
                                         "Received thread quit event in collecting debug log\n",
                                         "Received stop diagnostic event in collecting debug log\n"};
    const RunWait result = wait_in_run(host_.Signals().DebugLogEvent(), host_.Signals().QuitEvent(), host_.Signals().DiagnosticStopEvent(),
                                       kDebugLogWaitMs);
    // The path is read only after a signal, under the lock that guards it. After a timeout path
    // keeps the caller's value, empty in Run, and the result is still true, so the upload goes on
    // without an archive.
    if (result == RunWait::Signalled) {
        std::lock_guard lock(parts_.state.debugLogLock);
        path = parts_.state.debugLogPath;
        parts_.tsLog.SetDebugLogFileName(path.c_str());
    }
    return run_goes_on(result, kTexts);
}

// Goes through the steps in order and reaches End on every path, so the quit event that Stop waits
// for gets set. A step that waits reports an early end through ended; the others do not, so the
// stop flag is read again before each later step.
void KovDiagnosticRun::Run() {
    KovDiagnosticState& diag = parts_.state;
    CKovTSLog& tsLog = parts_.tsLog;
    // Running flag, status, stop flag and events were set by the start.
    CString comment;
    {
        // The comment is copied so that the lock is not held while the report is begun; a start
        // request may be writing it.
        std::lock_guard lock(diag.lock);
        comment = diag.comment;
    }
    // Cleared here so that the check before RecordError concerns this run and not an earlier one.
    diag.errorRecorded = false;
    tsLog.BeginDiagnostics(comment.c_str());
    diag.servers.clear();
    // A server the report turns down (negative result) is left out of the list too, which keeps
    // positions in servers in step with the report's indexes.
    for (const CString& server : host_.DiagnosticServers())
        if (tsLog.AddServer(server.c_str()) >= 0)
            diag.servers.push_back(server);
    parts_.eventLog.Info("Diagnostic process is started.\n");
    host_.SetDiagnosticProgress(5);
    host_.NotifyDiagnosticProgress();
    bool ended = !RunDiscovery();
    if (!ended) {
        host_.SetDiagnosticProgress(10);
        host_.NotifyDiagnosticProgress();
        RunServerTests();
        host_.SetDiagnosticProgress(60);
        host_.NotifyDiagnosticProgress();
    }
    if (!ended && !diag.stop.load()) {
        parts_.performance.TestGateway();
        host_.SetDiagnosticProgress(70);
        host_.NotifyDiagnosticProgress();
    }
    if (!ended && !diag.stop.load()) {
        host_.AddClientStateToReport();
        host_.AddFurtherDiagnostics();
        host_.SetDiagnosticProgress(80);
        host_.NotifyDiagnosticProgress();
    }
    if (!ended && !diag.stop.load()) {
        // An error recorded while the run was going on already gave a troubleshooting record, so a
        // second one is not made.
        if (!diag.errorRecorded.load()) {
            KOV_DEBUG("Generate troubleshooting log in diagnostic process\n");
            CKovGatewayList* list = host_.GatewayList();
            parts_.troubleshooting.RecordError("Diagnostic Test", list ? list->m_pBestGateway : nullptr, "");
        } else {
            KOV_DEBUG("troubleshooting log is already generated in diagnostic process\n");
        }
        // A fixed name is set before the flush; CollectDebugLog puts the real path in its place if
        // the agent answers in time.
        tsLog.SetDebugLogFileName("TavroLogs.zip");
        tsLog.Flush(true);
    }
    CString archive;
    if (!ended && !diag.stop.load())
        ended = !CollectDebugLog(archive);
    if (!ended && !diag.stop.load()) {
        host_.SetDiagnosticProgress(90);
        host_.NotifyDiagnosticProgress();
    }
    if (!ended && !diag.stop.load()) {
        // The upload is given the stop event as well, since the run itself cannot check the stop
        // flag during the call.
        auto upload = kov_lmx_upload_for(&host_, parts_.proxyRecord, host_.Signals().DiagnosticStopEvent());
        KOV_DEBUG("LmxApi: SendDiagnosticLog...\n");
        // Success sets status 0. A failure leaves the status at the 1 given by StartThread, which
        // End takes as "no result" and turns into -1 with the retry text.
        if (upload && upload->SendQvAppLogToLmx(LMX_UPLOAD_DIAGNOSTICS, archive.c_str()) == 0)
            host_.SetDiagnosticStatus(0);
        else
            KOV_DEBUG("Failed to send diagnostics report!\n");
    }
    End(ended);
}

// Settles the final status, then releases those who wait. An early end through service quit gives
// -1 without an error text; a stop gives -1 with it, even when the upload had already set 0.
void KovDiagnosticRun::End(bool endedEarly) {
    KovDiagnosticState& diag = parts_.state;
    parts_.tsLog.EndDiagnostics();
    parts_.tsLog.Reset();
    if (endedEarly)
        host_.SetDiagnosticStatus(-1);
    if (diag.stop.load() || host_.DiagnosticStatus() == 1) {
        host_.SetDiagnosticStatus(-1);
        host_.SetDiagnosticError(kUploadFailed);
    }
    if (host_.DiagnosticStatus() == 0)
        host_.SetDiagnosticProgress(100);
    host_.NotifyDiagnosticProgress();
    {
        // Clearing reproduce also makes a later ProcessStop refuse, until a new start request sets
        // the option again.
        std::lock_guard lock(diag.lock);
        diag.reproduce = false;
        diag.debugLog = false;
        diag.packetCapture = false;
    }
    // From here on the thread takes no lock: a start may join it.
    host_.SetDiagnosticRunning(false);
    // Set after the running flag is cleared, so a caller released from Stop finds no run going on
    // and can start a new one.
    host_.Signals().DiagnosticQuitEvent()->set();
    KOV_DEBUG("Diagnostic thread dies\n");
}
