#pragma once
// What the portal's and gateways' private headers set in the service: the
// quarantine, the error the agent must show, the portal's expired or empty
// password, the pre-logon retry interval and the preserved tunnel. The
// service derives from KovPrivateHeaderState, so the members keep their
// names there.
#include <atomic>
#include <cstdint>

#include "CString.h"

struct KovPrivateHeaderState {
    std::atomic<bool> m_bQuarantined{false};
    std::atomic<bool> m_bQuarantineBlock{false};
    CString m_strMustShowError;  // sent once with the next status reply
    std::atomic<bool> m_bMustShowLevelInfo{false};
    bool m_bPortalPasswordExpired = false;
    bool m_bPortalPasswordEmpty = false;
    int m_nPrelogonRetryIntervalMs = 0;

    void SetPortalPasswordEmpty(bool empty) { m_bPortalPasswordEmpty = empty; }
    bool GetMustShowLevelInfo() const { return m_bMustShowLevelInfo.load(); }
};
