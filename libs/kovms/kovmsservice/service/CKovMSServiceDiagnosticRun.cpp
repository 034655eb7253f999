// The service's diagnostic-run members: each forwards to the run
// (periphery/kov_diagnostic_run).
#include "service/CKovMSService.h"

// Passes diagnostic calls on to m_diagnosticRun, which holds the run's state: discovery, server
// tests, log collection, the whole run and its end.
bool CKovMSService::RunDiagnosticDiscovery() {
    return m_diagnosticRun.RunDiscovery();
}

void CKovMSService::RunDiagnosticServerTests() {
    m_diagnosticRun.RunServerTests();
}

bool CKovMSService::CollectDebugLog(CString& path) {
    return m_diagnosticRun.CollectDebugLog(path);
}

void CKovMSService::ProcessDiagnostic() {
    m_diagnosticRun.Run();
}

void CKovMSService::EndDiagnosticRun(bool endedEarly) {
    m_diagnosticRun.End(endedEarly);
}
