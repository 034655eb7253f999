/*
 * Keeps the facts of a user switch, with a separate mutex for the switch time, the RDP record and
 * the preserved tunnel.
 */
#include "kov_user_switch_state.h"

bool KovUserSwitchState::NoteSwitch(int64_t now) {
    std::lock_guard lock(switchLock_);
    // Test and store share one lock, so only one of two racing callers is first. After
    // NoteSwitch(100), NoteSwitch(160) returns false and 100 stays until ClearLastSwitchTime. As 0
    // means none, now must not be 0.
    if (lastSwitchTime_.load() != 0)
        return false;
    lastSwitchTime_ = now;
    return true;
}

int64_t KovUserSwitchState::LastSwitchTime() const {
    std::lock_guard lock(switchLock_);
    return lastSwitchTime_.load();
}

void KovUserSwitchState::ClearLastSwitchTime() {
    std::lock_guard lock(switchLock_);
    lastSwitchTime_ = 0;
}

void KovUserSwitchState::NoteRdpRecord(const uint64_t* record) {
    // record must point to two readable 64-bit words; they and the flag change together.
    std::lock_guard lock(rdpLock_);
    rdpRecord_[0] = record[0];
    rdpRecord_[1] = record[1];
    rdpRecordSet_ = true;
}

int64_t KovUserSwitchState::PreservedTunnelStart() const {
    std::lock_guard lock(preservedLock_);
    return preservedTunnelStart_;
}

void KovUserSwitchState::ForgetPreservedTunnel() {
    std::lock_guard lock(preservedLock_);
    preservedTunnelStart_ = 0;
    preservedUser_.Empty();
}
