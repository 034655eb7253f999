#pragma once
// The lock-down notification: a reply of kind "lock-down-notification" that
// tells the user traffic is held back while no tunnel is up (after a captive
// portal was found, or by the portal's traffic-blocking message). A timer
// thread decides when; the timer machinery runs only where the client OS is
// "Windows" (or the OS type 16), so this platform arms nothing. Clearing a
// notification and the reply's elements work everywhere. The notification's
// text and flag are the monitors' state, the timer's duration and the
// captive-portal flags the periphery's; the timer thread's handle is the
// monitors'.
#include "kov_network_location.h"
#include "kov_captive_portal_status.h"
#include "periphery/kov_periphery_host.h"
#include "periphery/kov_periphery_monitors.h"
#include "periphery/kov_periphery_state.h"

struct kov_obj;

class KovLockDownNotification {
public:
    KovLockDownNotification(IKovPeripheryHost& host, const KovServiceMode& mode, KovPeripheryMonitors& monitors,
                            KovPeripheryState& periphery, const KovNetworkLocation& location,
                            const KovCaptivePortalStatus& captivePortal)
        : host_(host),
          mode_(mode),
          monitors_(monitors),
          periphery_(periphery),
          location_(location),
          captivePortal_(captivePortal) {}
    KovLockDownNotification(const KovLockDownNotification&) = delete;
    KovLockDownNotification& operator=(const KovLockDownNotification&) = delete;

    // Starts the timer thread where the timer runs; 1 when it runs, 0 when
    // not needed or it cannot start.
    int CreateTimer();
    // Arms the timer for ms (-1: disarmed); quiet leaves the running wait
    // as it is.
    void SetTimer(int ms, bool quiet);
    // Takes a showing notification back, or disarms the timer while the
    // tunnel is up.
    void Clear();
    // Shows the notification when no tunnel is up and its message is set.
    void Check();
    // The notification's elements for the agent's reply.
    void AddToResponse(kov_obj* root);
    // The timer thread's body; its parameter is this part.
    static unsigned long TimerThread(void* notification);
    int RunTimer();

private:
    IKovPeripheryHost& host_;
    const KovServiceMode& mode_;
    KovPeripheryMonitors& monitors_;
    KovPeripheryState& periphery_;
    const KovNetworkLocation& location_;
    const KovCaptivePortalStatus& captivePortal_;
};
