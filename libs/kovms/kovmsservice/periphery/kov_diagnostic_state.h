#pragma once
// What the report-issue, troubleshooting and diagnostic requests keep. Owned by the service as
// one member (m_diag).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "CString.h"
#include "kov_diagnostic_status.h"
#include "kov_thread.h"

struct KovDiagnosticState {
    // ---- the diagnostic run ----
    // Guards the thread handle, the options and the comment: a start, a
    // stop and the run's own end take it.
    std::mutex lock;
    kov_thread_handle thread = nullptr;  // the run's thread; joined by the next start or the service's stop
    bool reproduce = false;
    bool debugLog = false;
    bool packetCapture = false;
    CString comment;
    std::atomic<bool> stop{false};  // set by a stop or cancel, cleared when a run is started
    std::vector<CString> servers;   // the run's diagnostic servers, by report index (run thread only)
    // Whether a run goes on, its status, error and progress, as the agent
    // and the discovery pass see them.
    KovDiagnosticStatus status;

    // ---- the debug log archive the agent sent (under debugLogLock) ----
    std::mutex debugLogLock;
    CString debugLogPath;  // resolved, inside the log folder

    // ---- troubleshooting record ----
    std::atomic<int32_t> portalConnectTimeMs{0};  // 0 = not measured
    std::atomic<int64_t> errorTime{0};            // while an error is being recorded
    std::atomic<bool> errorRecorded{false};       // an error was recorded since the run began

    // ---- how the last portal login authenticated (constant texts; null: none) ----
    struct AuthPair {
        const char* method = nullptr;
        const char* source = nullptr;
    };
    std::mutex portalAuthLock;
    AuthPair portalCertAuth;   // the client certificate; under portalAuthLock
    AuthPair portalLoginAuth;  // the login itself; under portalAuthLock
};
