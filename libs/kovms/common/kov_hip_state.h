#pragma once
// What the host-information report shares with the gateways and the portal:
// the device's managed status from the login answers, whether the HIP policy
// is ready, and the submission state the gateways' HIP senders share. The
// service owns one; the portal, the gateways and host information each take
// it. Every fact is atomic, so readers need no lock.
#include <atomic>
#include <cstdint>

class KovHipState {
public:
    KovHipState() = default;
    KovHipState(const KovHipState&) = delete;
    KovHipState& operator=(const KovHipState&) = delete;

    // The login answer's managed status: "yes" 1, "no" 2, unknown 0.
    void SetManagedStatus(int status) { managedStatus_ = status; }
    int ManagedStatus() const { return managedStatus_.load(); }

    // The portal's configuration held a HIP policy the collector can use.
    void SetPolicyReady(bool ready) { policyReady_ = ready; }
    bool PolicyReady() const { return policyReady_.load(); }

    // An internal gateway refused its authentication cookie to a HIP report.
    void SetInternalCookieRefused(bool refused) { internalCookieRefused_ = refused; }
    bool InternalCookieRefused() const { return internalCookieRefused_.load(); }

    // The time (seconds) of the last HIP check ("LastHipSendTime").
    void NoteSendTime(int64_t seconds) { lastSendTime_ = seconds; }
    int64_t LastSendTime() const { return lastSendTime_.load(); }

    // A tunnel rename told the gateways the new user.
    void MarkRenameDone() { renameDone_ = true; }
    bool RenameDone() const { return renameDone_.load(); }

private:
    std::atomic<int> managedStatus_{0};
    std::atomic<bool> policyReady_{false};
    std::atomic<bool> internalCookieRefused_{false};
    std::atomic<int64_t> lastSendTime_{0};
    std::atomic<bool> renameDone_{false};
};
