#pragma once
// What the captive-portal detection keeps: whether it runs, its probes and
// its timing (what it found is the shared KovCaptivePortalStatus). Part of
// the periphery's state (the service's m_periphery derives from it); the
// detection part (kov_captive_portal_detection.h) works on it.
#include <atomic>

#include "CString.h"

struct KovCaptivePortalState {
    std::atomic<bool> m_bIsDetectingCaptivePortal{false};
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
};
