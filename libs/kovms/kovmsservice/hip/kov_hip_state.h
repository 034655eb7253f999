#pragma once
// What the HIP report shares in the service: the managed status, the
// submission state the gateways' senders share and whether the HIP policy is
// ready. The service derives from KovHipState, so the members keep their
// names there.
#include <atomic>
#include <cstdint>

#include "CString.h"

struct KovHipState {
    int m_nManagedStatus = 0;  // 1 yes, 2 no (under the request lock)
    // HIP submission state the gateways' senders share (hip/).
    struct HipSubmitState {
        std::atomic<int> invalidInternalAuthCookie{0};  // an internal gateway refused its cookie
        std::atomic<int64_t> lastHipSendTime{0};
        std::atomic<bool> renameDone{false};  // a tunnel rename told the gateways the new user
    } m_hipSubmit;
    std::atomic<bool> m_bHipPolicyReady{false};

    // "yes" 1, "no" 2, unknown 0 (the login answer's managed status).
    void SetManagedStatus(int status) { m_nManagedStatus = status; }
    int GetManagedStatus() const { return m_nManagedStatus; }
    bool IsHipPolicyReady() const { return m_bHipPolicyReady.load(); }
};
