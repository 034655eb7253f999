#pragma once
// Captive-portal detection: while a discovery pass runs and the portal has
// not answered, connectivity-check servers are probed; a captive portal
// found asks for a new pass (the enforcer exception it would open is not
// available on this platform). The probe hosts are settings so that a site
// (or a test) can point them elsewhere. The part runs the detection thread
// (its handle is the monitors') on the detection state; a captive portal
// found or gone arms or clears the lock-down notification, and has the
// enforcer loaded again once the exception ends.
#include "CString.h"
#include "gateway/kov_traffic_enforcer.h"
#include "kov_captive_portal_check.h"
#include "kov_captive_portal_status.h"
#include "periphery/kov_captive_portal_state.h"
#include "periphery/kov_lock_down_notification.h"
#include "periphery/kov_periphery_host.h"
#include "periphery/kov_periphery_monitors.h"

class KovCaptivePortalDetection : public IKovCaptivePortalCheck {
public:
    KovCaptivePortalDetection(IKovPeripheryHost& host, const KovServiceMode& mode, KovPeripheryMonitors& monitors,
                              KovCaptivePortalState& state, KovCaptivePortalStatus& status,
                              IKovTrafficEnforcer& enforcer, KovLockDownNotification& notification)
        : host_(host), mode_(mode), monitors_(monitors), state_(state), status_(status), enforcer_(enforcer),
          notification_(notification) {}
    KovCaptivePortalDetection(const KovCaptivePortalDetection&) = delete;
    KovCaptivePortalDetection& operator=(const KovCaptivePortalDetection&) = delete;

    // Starts the detection thread unless one is there.
    void StartThread();
    void TriggerCaptivePortalDetection() override;
    // Nothing is held open outside the thread here: its rounds end by
    // themselves once the pre-login is done.
    void StopCaptivePortalDetection() override {}
    void CheckPreLoginResponse(const char* answer) override;
    // Leaves the enforcer exception and re-arms the notification timer.
    void RemoveException();
    // One round over the probes, starting at the last one that detected: 0
    // when a captive portal is found, -1 when not (or on quit).
    // detections 0 forgets what earlier rounds found.
    int Detect(int detections);
    // The host of the first probe, read from the settings.
    static CString InternetProbeHost();
    // Reads the probe hosts (settings "captive-portal-probe-host-1" to "-3",
    // public check hosts by default) and resets the probe ring.
    void LoadProbes();
    // The thread's body; its parameter is this part.
    static unsigned long Thread(void* detection);

private:
    IKovPeripheryHost& host_;
    const KovServiceMode& mode_;
    KovPeripheryMonitors& monitors_;
    KovCaptivePortalState& state_;
    KovCaptivePortalStatus& status_;
    IKovTrafficEnforcer& enforcer_;
    KovLockDownNotification& notification_;
};
