#pragma once
// What the periphery keeps: the event log file and its counters, the DEM
// settings and the physical address, the captive-portal detection (its own
// part, KovCaptivePortalState) and the notification timer. Owned by the
// service as one member (m_periphery), worked on by the periphery's parts of
// the service.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "CString.h"
#include "periphery/kov_captive_portal_state.h"

inline constexpr size_t KOV_EVENT_LOG_LINE_SIZE = 2048;
inline constexpr size_t KOV_EVENT_LOG_BUFFER_SIZE = 10240;
inline constexpr long KOV_EVENT_LOG_MAX_SIZE = 2097152;
inline constexpr int KOV_EVENT_LOG_FLUSH_MS = 500;
inline constexpr int KOV_EVENT_LOG_CHECK_EVERY = 1000;  // flushes between size checks
inline constexpr size_t KOV_DEM_USER_ID_PLAIN_MAX = 1023;

struct KovPeripheryState : KovCaptivePortalState {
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

    // ---- notification timer ----
    std::atomic<int> m_nNotificationTimerMs{-1};
};
