#pragma once
// What is known of a captive portal in the network: whether the detection
// found one, whether the enforcer holds an exception open for it, and
// whether a portal's or gateway's pre-login answered (which ends the
// detection). The detection sets the first two, the discovery and the
// pre-login answers the third; the parts read them on their own threads, so
// each is an atomic.
#include <atomic>

class KovCaptivePortalStatus {
public:
    bool IsDetected() const { return detected_.load(); }
    void SetDetected(bool detected) { detected_ = detected; }
    bool IsInException() const { return inException_.load(); }
    void SetInException(bool inException) { inException_ = inException; }
    bool IsPreLoginDone() const { return preLoginDone_.load(); }
    void SetPreLoginDone(bool done) { preLoginDone_ = done; }

private:
    std::atomic<bool> detected_{false};
    std::atomic<bool> inException_{false};
    std::atomic<bool> preLoginDone_{false};
};
