#pragma once
// One diagnostic run on its thread: the diagnostics report with the server
// tests and the client's state, the agent's debug log, and the upload. The
// run's options and flags are the diagnostic state's; its measurements and
// its troubleshooting record are parts of their own; the service's events,
// the discovery pass and the run's status come through the host.
#include "CString.h"
#include "periphery/kov_diagnostic_state.h"
#include "kov_event_log.h"
#include "periphery/kov_performance_tests.h"
#include "periphery/kov_periphery_host.h"
#include "periphery/kov_troubleshooting_record.h"

class CKovTSLog;

class KovDiagnosticRun {
public:
    struct Parts {
        KovDiagnosticState& state;
        CKovTSLog& tsLog;
        KovEventLog& eventLog;
        KovPerformanceTests& performance;
        KovTroubleshootingRecord& troubleshooting;
        const KovProxyRecord& proxyRecord;
    };
    KovDiagnosticRun(IKovPeripheryHost& host, Parts parts) : host_(host), parts_(parts) {}
    KovDiagnosticRun(const KovDiagnosticRun&) = delete;
    KovDiagnosticRun& operator=(const KovDiagnosticRun&) = delete;

    // The whole run; it ends by setting the diagnostic quit event.
    void Run();
    // The run's steps: false when the run is to end early.
    // Discovery before the tests.
    bool RunDiscovery();
    void RunServerTests();
    // Asks the agent for its debug log; path: the archive, empty when none
    // came in time.
    bool CollectDebugLog(CString& path);
    void End(bool endedEarly);

private:
    IKovPeripheryHost& host_;
    Parts parts_;
};
