// One diagnostic run on its thread: the diagnostics report with the server
// tests and the client's state, the agent's debug log, and the upload.
#include "tunnel/kov_current_os_type.h"
#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "gateway/CKovGatewayList.h"
#include "periphery/CKovLmxApi.h"
#include "service/CKovMSService.h"
#include "kov_log.h"
#include "kov_os_types.h"
#include "kov_server_msg.h"
#include "kovplatform/event.h"
#include "kovplatform/platform_error.h"

namespace {

// In milliseconds, so two minutes for each of the two waits. Running out of time does not end the
// run, see run_goes_on.
constexpr int kDiscoverWaitMs = 120000;
constexpr int kDebugLogWaitMs = 120000;
constexpr char kUploadFailed[] =
    "For some reason, Tavro was unable to send the report. Click Retry to send the report again.";

// How a wait of the run ended.
enum class RunWait { Signalled, TimedOut, ThreadsQuit, Stopped };

RunWait wait_in_run(kovplatform::Event* event, kovplatform::Event* threadsQuit, kovplatform::Event* stop, int ms) {
    // The order here fixes the meaning of the index that wait_any returns; change it together with
    // the cases below.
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
        // A failed wait is reported as threads quit, so that run_goes_on ends the run instead of
        // carrying on without a working wait.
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
    // A timeout lets the run go on just as the awaited event does; only threads quit and stop end
    // it.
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
    // The config is read inside WithConfig and only the flag leaves it, so no config pointer is
    // kept here. No manager or no config counts as no.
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
bool CKovMSService::RunDiagnosticDiscovery() {
    // True means only that the run may go on, not that a tunnel exists: without a portal config
    // the server tests still run, unconnected.
    if (!GetPortalConfig()) {
        KOV_DEBUG("Tunnel will not be created in diagnostic process since protal config is empty.\n");
        return true;
    }
    const int os = kov_current_os_type();
    // A tunnel that is already up needs no discovery, and on these OS types the run does not ask
    // for one.
    if (IsVPNConnected() || os == KOV_OS_TYPE_UWP || os == KOV_OS_TYPE_IOS || os == KOV_OS_TYPE_ANDROID ||
        os == KOV_OS_TYPE_ANDROID_OTHER)
        return true;
    // Reset before the request is made: a signal left from an earlier discovery would otherwise
    // end the wait below at once.
    m_diagDiscoverDoneEvent->reset();
    m_bDisconnect = false;
    {
        // The request lock covers only the signalling. It is released before the wait, which can
        // last two minutes and would keep other users of the lock out.
        CKovRequestLockGuard lock(m_csRequest);
        KOV_DEBUG("Set network discover event from diagnostic process\n");
        SetNetworkDiscoverEvent();
    }
    static constexpr RunWaitTexts kTexts{"Network discover timed out in processing diagnostic\n",
                                         "Received network discover done event in processing diagnostic\n",
                                         "Received thread quit event in processing diagnostic\n",
                                         "Received stop diagnostic event\n"};
    return run_goes_on(wait_in_run(m_diagDiscoverDoneEvent, m_hThreadsQuitEvent, m_stopDiagEvent, kDiscoverWaitMs),
                       kTexts);
}

void CKovMSService::RunDiagnosticServerTests() {
    if (m_diag.servers.empty())
        return;
    CControlManager* manager = g_controlManager;
    const int os = kov_current_os_type();
    if (!IsVPNConnected() || os == KOV_OS_TYPE_IOS || !manager) {
        // A single pass with 50 stands in for the two passes of 25 made when connected. Either way
        // the sum matches the step from progress 10 to 60 in ProcessDiagnostic.
        ServerPerformanceTest(false, 50);
        return;
    }
    // With access routes the pass outside the tunnel comes first, and the diagnostic traffic is
    // taken into the tunnel just for the second pass.
    if (tunnel_has_access_routes()) {
        ServerPerformanceTest(false, 25);
        // 0 is success. When the traffic cannot be included, the tunnel pass is left out and there
        // is nothing to undo.
        if (manager->IncludeDiagTrafficInTunnel() == 0) {
            ServerPerformanceTest(true, 25);
            manager->ExcludeDiagTrafficFromTunnel();
        }
        return;
    }
    // Without access routes the order is reversed: the tunnel pass runs as things are, and the
    // traffic must be moved out for the other pass and back in afterwards.
    ServerPerformanceTest(true, 25);
    if (os == KOV_OS_TYPE_MAC && tunnel_has_dlsa()) {
        // Here the network setup itself is taken down for the direct pass, so SetupNetwork has to
        // follow before the run goes on.
        manager->UnsetNetwork();
        ServerPerformanceTest(false, 25);
        manager->SetupNetwork();
    } else if (manager->ExcludeDiagTrafficFromTunnel() == 0) {
        ServerPerformanceTest(false, 25);
        manager->IncludeDiagTrafficInTunnel();
    }
}

// Asks the agent for its debug log; false when the run is to end. path: the
// archive, empty when none came in time.
bool CKovMSService::CollectDebugLog(CString& path) {
    // The event and the path are both cleared before the agent is asked, so what an earlier
    // request left behind is not taken for this answer.
    m_debugLogEvent->reset();
    {
        std::lock_guard lock(m_diag.debugLogLock);
        m_diag.debugLogPath.Empty();
    }
    SendResponseToClient(0, KOV_SERVER_COLLECT_DEBUG_LOG);
    static constexpr RunWaitTexts kTexts{"Collect_debug_log timed out\n", "Received collect_debug_log event\n",
                                         "Received thread quit event in collecting debug log\n",
                                         "Received stop diagnostic event in collecting debug log\n"};
    const RunWait result = wait_in_run(m_debugLogEvent, m_hThreadsQuitEvent, m_stopDiagEvent, kDebugLogWaitMs);
    // Only a signalled wait fills path. After a timeout it stays as the caller passed it, and the
    // run still goes on to the upload.
    if (result == RunWait::Signalled) {
        std::lock_guard lock(m_diag.debugLogLock);
        path = m_diag.debugLogPath;
        m_tsLog.SetDebugLogFileName(path.c_str());
    }
    return run_goes_on(result, kTexts);
}

void CKovMSService::ProcessDiagnostic() {
    // Running flag, status, stop flag and events were set by the start.
    CString comment;
    {
        // The comment is copied so that the lock is not held during the run; a new start request
        // may rewrite it meanwhile.
        std::lock_guard lock(m_diag.lock);
        comment = m_diag.comment;
    }
    // Cleared here so that the test before ProcessTroubleshootingError tells of errors recorded
    // during this run only.
    m_diag.errorRecorded = false;
    m_tsLog.BeginDiagnostics(comment.c_str());
    m_diag.servers.clear();
    // A server the report does not accept is not tested either. If none is left,
    // RunDiagnosticServerTests returns at once.
    for (const CString& server : m_diagnosticServers)
        if (m_tsLog.AddServer(server.c_str()) >= 0)
            m_diag.servers.push_back(server);
    LogEventInfo("Diagnostic process is started.\n");
    SetProgress(5);
    NotifyProgress();
    bool ended = !RunDiagnosticDiscovery();
    if (!ended) {
        SetProgress(10);
        NotifyProgress();
        RunDiagnosticServerTests();
        SetProgress(60);
        NotifyProgress();
    }
    // Two conditions guard each later step: ended holds what a wait reported, while the stop flag
    // catches a stop that came during steps that return nothing, such as the server tests.
    if (!ended && !m_diag.stop.load()) {
        GatewayPerformanceTest();
        SetProgress(70);
        NotifyProgress();
    }
    if (!ended && !m_diag.stop.load()) {
        AddClientStateToTSLog();
        AddFurtherDiagnostics();
        SetProgress(80);
        NotifyProgress();
    }
    if (!ended && !m_diag.stop.load()) {
        if (!m_diag.errorRecorded.load()) {
            KOV_DEBUG("Generate troubleshooting log in diagnostic process\n");
            ProcessTroubleshootingError("Diagnostic Test", m_gwList ? m_gwList->m_pBestGateway : nullptr, "");
        } else {
            KOV_DEBUG("troubleshooting log is already generated in diagnostic process\n");
        }
        // The report is flushed before the agent is asked for its archive, so this name stands
        // until CollectDebugLog sets the path that came.
        m_tsLog.SetDebugLogFileName("TavroLogs.zip");
        m_tsLog.Flush(true);
    }
    CString archive;
    if (!ended && !m_diag.stop.load())
        ended = !CollectDebugLog(archive);
    if (!ended && !m_diag.stop.load()) {
        SetProgress(90);
        NotifyProgress();
    }
    if (!ended && !m_diag.stop.load()) {
        // The stop event doubles as the abort event of the upload, so StopDiagnostic also ends a
        // transfer under way.
        auto upload = kov_lmx_upload_for(&m_peripheryHost, m_stopDiagEvent);
        KOV_DEBUG("LmxApi: SendDiagnosticLog...\n");
        // Only a complete upload sets the status to 0. Otherwise, a null upload object included,
        // it keeps the 1 from the start and EndDiagnosticRun turns that into a failure.
        if (upload && upload->SendQvAppLogToLmx(LMX_UPLOAD_DIAGNOSTICS, archive.c_str()) == 0)
            m_nDiagStatus = 0;
        else
            KOV_DEBUG("Failed to send diagnostics report!\n");
    }
    EndDiagnosticRun(ended);
}

void CKovMSService::EndDiagnosticRun(bool endedEarly) {
    m_tsLog.EndDiagnostics();
    m_tsLog.Reset();
    if (endedEarly)
        m_nDiagStatus = -1;
    // A status still at 1 means that no upload succeeded: it becomes -1 with the retry text. A
    // stop gives the same even after a successful upload, whereas threads quit alone gives -1
    // without the text.
    if (m_diag.stop.load() || m_nDiagStatus == 1) {
        m_nDiagStatus = -1;
        m_strDiagError = kUploadFailed;
    }
    if (m_nDiagStatus == 0)
        SetProgress(100);
    NotifyProgress();
    {
        // With reproduce cleared, a further stop request is refused until a new start request sets
        // it again.
        std::lock_guard lock(m_diag.lock);
        m_diag.reproduce = false;
        m_diag.debugLog = false;
        m_diag.packetCapture = false;
    }
    // From here on the thread takes no lock: a start may join it.
    m_bDiagRunning = false;
    // Set after the running flag is cleared, so whoever StopDiagnostic wakes finds the run marked
    // as over.
    m_diagQuitEvent->set();
    KOV_DEBUG("Diagnostic thread dies\n");
}
