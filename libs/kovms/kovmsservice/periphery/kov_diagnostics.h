#pragma once
// The diagnostic run's requests (start, stop, cancel) and its thread. The
// part owns the run's state and thread and runs the run on it; the run's
// events are the host's.
#include "periphery/kov_diagnostic_state.h"
#include "periphery/kov_periphery_host.h"

class CObjDB;
class KovDiagnosticRun;

class KovDiagnostics {
public:
    KovDiagnostics(IKovPeripheryHost& host, KovDiagnosticRun& run) : host_(host), run_(run) {}
    ~KovDiagnostics() = default;
    KovDiagnostics(const KovDiagnostics&) = delete;
    KovDiagnostics& operator=(const KovDiagnostics&) = delete;

    // The agent's requests: 0 when done, -1 when refused or failed.
    int ProcessStart(CObjDB* request);
    int ProcessStop();
    void ProcessCancel();
    // Asks a running run to stop and waits up to ten seconds for its end.
    int Stop();
    // Starts a run's thread unless one runs; 0, or -1 when it cannot start.
    int StartThread();
    // Ends a run and joins its thread (the service's stop).
    void JoinThread();
    // The thread's body; its parameter is this part.
    static unsigned long Thread(void* diagnostics);

    // The run's options and progress; the service names it m_diag.
    KovDiagnosticState state;

private:
    IKovPeripheryHost& host_;
    KovDiagnosticRun& run_;
};
