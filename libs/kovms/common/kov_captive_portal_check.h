#pragma once
// The captive-portal detection as the discovery and the logins see it: a
// pass asks for it, a pass that reached a portal or gateway stops it, and a
// pre-login answer is handed to it (a real answer ends the detection). The
// periphery's detection part implements it.
class IKovCaptivePortalCheck {
public:
    virtual ~IKovCaptivePortalCheck() = default;

    // Starts the probe rounds (or stops them when they run or the pre-login
    // is done).
    virtual void TriggerCaptivePortalDetection() = 0;
    // A portal or gateway answered: no probe round is wanted any more.
    virtual void StopCaptivePortalDetection() = 0;
    // A pre-login answer: one with "prelogin-response" ends the detection.
    virtual void CheckPreLoginResponse(const char* answer) = 0;
};
