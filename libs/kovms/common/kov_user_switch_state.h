#pragma once
// What the service keeps of the last user switch: its time, the RDP grace
// period and the pre-logon tunnel's rename timeout, whether the last
// switch-off notice is to be skipped, the RDP session's record, and the
// preserved tunnel's start and user. The service owns one (m_userSwitch);
// the portal run reads and sets the switch-off notice, the grace-period
// monitor reads the switch time. Each fact keeps its own guard: the switch
// time is set and read under the switch lock, the preserved tunnel under
// its own lock, the rest are atomics.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "CString.h"

class KovUserSwitchState {
public:
    // Notes a switch at now unless one is noted already (the first switch
    // starts the grace period); false when one was.
    bool NoteSwitch(int64_t now);
    // The time of the noted switch, 0 when none.
    int64_t LastSwitchTime() const;
    // Forgets the noted switch (the grace period ended or the tunnel was
    // renamed).
    void ClearLastSwitchTime();

    // The RDP grace period after a switch, in seconds (0: none).
    int GracePeriod() const { return gracePeriod_.load(); }
    void SetGracePeriod(int seconds) { gracePeriod_ = seconds; }
    // How long the pre-logon tunnel may be renamed to the user who logs on,
    // in seconds (-1: without limit, below 1 otherwise: not at all).
    int PrelogonRenameTimeout() const { return prelogonRenameTimeout_.load(); }
    void SetPrelogonRenameTimeout(int seconds) { prelogonRenameTimeout_ = seconds; }

    // The last switch-off showed its notice: the next switch-off check
    // keeps the tunnel without one.
    bool PreviousSwitchOffMsg() const { return previousSwitchOffMsg_.load(); }
    void SetPreviousSwitchOffMsg(bool on) { previousSwitchOffMsg_ = on; }

    // The RDP session's record of the last switch.
    void NoteRdpRecord(const uint64_t* record);

    // The preserved tunnel: when it started (0: none) and its user.
    int64_t PreservedTunnelStart() const;
    void ForgetPreservedTunnel();

private:
    mutable std::mutex switchLock_;
    std::atomic<int64_t> lastSwitchTime_{0};
    std::atomic<int> gracePeriod_{0};
    std::atomic<int> prelogonRenameTimeout_{0};
    std::atomic<bool> previousSwitchOffMsg_{false};
    std::mutex rdpLock_;
    uint64_t rdpRecord_[2] = {0, 0};
    bool rdpRecordSet_ = false;
    mutable std::mutex preservedLock_;
    int64_t preservedTunnelStart_ = 0;
    CString preservedUser_;
};
