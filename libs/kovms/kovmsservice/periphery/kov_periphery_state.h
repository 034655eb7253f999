#pragma once
// What the periphery keeps: the event log file and its counters, the DEM
// settings and the physical address, the captive-portal detection and the
// notification timer. Owned by the service as one member (m_periphery),
// worked on by the periphery's parts of the service.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "CString.h"

struct KovPeripheryState {
    // ---- event log ----
    std::mutex m_csEventLog;
    std::atomic<FILE*> m_eventLogFile{nullptr};  // replaced under m_csEventLog
    std::unique_ptr<char[]> m_eventLogBuffer;  // the stream's buffer
    int m_nEventLogPending = 0;   // under m_csEventLog
    unsigned m_nEventLogFlushes = 0;

    // ---- DEM ----
    CString m_strDemUserName;
    CString m_strDemDomain;
    CString m_strDemTenantId;
    CString m_strDemSubTenantId;
    std::string m_demCcIdCipher;  // the cc-id, enciphered
    CString m_strDemAgent;
    CString m_strDemVersion;
    CString m_strDemReportedVersion;
    bool m_bDemNotification = true;
    bool m_bTenantPresent = false;
    std::atomic<uint32_t> m_nPrimaryPhysicalIPv4{0};

    // ---- captive-portal detection ----
    std::atomic<bool> m_bIsDetectingCaptivePortal{false};
    std::atomic<bool> m_bCaptivePortalDetected{false};
    std::atomic<bool> m_bCaptivePortalDetectionDone{false};
    std::atomic<bool> m_bCaptivePortalNotification{false};
    struct CaptivePortalProbe {
        CString host;
        CString path;
        int expectedStatus = 0;
        CString matchText;
        bool detected = false;
    };
    CaptivePortalProbe m_cpProbes[3];  // used by the detection thread only
    int m_nCpStartEntry = 0;
    int m_nCpProbeTimeout = 5;  // seconds
    int m_nCpDetectIntervalMs = 2000;
    std::atomic<int> m_nNotificationTimerMs{-1};
};
