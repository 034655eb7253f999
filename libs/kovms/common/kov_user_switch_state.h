#pragma once
// What the service keeps of the last user switch and the RDP grace period.
// Owned by the service as one member (m_userSwitch).
#include <atomic>
#include <cstdint>

#include "CString.h"

struct KovUserSwitchState {
    std::atomic<int64_t> m_tLastUserSwitchTime{0};  // set under m_csUserSwitch, reset under m_csGateway
    CString m_strSwitchedUser;
    std::atomic<int> m_nGracePeriod{0};  // read by the grace period monitor
    int m_nPrelogonRenameTimeout = 0;
    bool m_bPreviousSwitchOffMsg = false;
    uint64_t m_rdpRecord[2] = {0, 0};
    bool m_bRdpRecordSet = false;
};
