#pragma once
// What the periphery keeps: the DEM settings and the physical address, the
// captive-portal detection (its own part, KovCaptivePortalState) and the
// notification timer. Owned by the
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

inline constexpr size_t KOV_DEM_USER_ID_PLAIN_MAX = 1023;

struct KovPeripheryState : KovCaptivePortalState {
    // ---- DEM ----
    CString m_strDemUserName;
    CString m_strDemDomain;
    CString m_strDemTenantId;
    CString m_strDemSubTenantId;
    std::string m_demCcIdCipher;  // the cc-id, enciphered
    CString m_strDemAgent;
    CString m_strDemVersion;
    CString m_strDemReportedVersion;
    // How the portal's policy installs the agent ("install-with-admin-control"
    // and the like), whether it did, and when the user last turned it on or off.
    bool m_bDemInstalledByPolicy = false;
    CString m_strDemInstallMode;
    CString m_strDemOnOffTime;
    bool m_bDemNotification = true;
    bool m_bTenantPresent = false;
    std::atomic<uint32_t> m_nPrimaryPhysicalIPv4{0};

    // ---- notification timer ----
    std::atomic<int> m_nNotificationTimerMs{-1};
};
