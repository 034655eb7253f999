#pragma once
// What the captive-portal detection's run needs of the service beyond its
// public operations: the detection's state, the wait on the service's
// events and the enforcer-exception flag the run holds.
#include <cstddef>

#include "kovplatform/event.h"

class CKovMSService;
struct KovCaptivePortalState;

class IKovCaptivePortalHost {
public:
    // The service whose public operations the run calls.
    virtual CKovMSService& Service() = 0;
    virtual KovCaptivePortalState& CaptivePortalState() = 0;
    // Waits on the events (the quit event among them): the index of the
    // one signalled, the time-out code, or a negative value on failure.
    virtual int WaitForEvents(kovplatform::Event* const* events, size_t count, int timeoutMs) = 0;
    // The enforcer lets the captive portal through while this is set.
    virtual void SetInCaptivePortalException(bool inException) = 0;

protected:
    ~IKovCaptivePortalHost() = default;
};
