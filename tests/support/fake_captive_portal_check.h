#pragma once
// The captive-portal detection for tests that run a part without the
// service: it probes nothing and notes each call in its call log.
#include "call_log.h"
#include "kov_captive_portal_check.h"

namespace kovtest {

class FakeCaptivePortalCheck : public IKovCaptivePortalCheck, public CallLog {
public:
    void TriggerCaptivePortalDetection() override { Note("TriggerCaptivePortalDetection"); }
    void StopCaptivePortalDetection() override { Note("StopCaptivePortalDetection"); }
    void CheckPreLoginResponse(const char*) override { Note("CheckPreLoginResponse"); }
};

}  // namespace kovtest
