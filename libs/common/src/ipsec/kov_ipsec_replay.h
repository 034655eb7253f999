#pragma once
// The inbound anti-replay window (RFC 4303 section 3.4.3): a sliding window
// over a circular bitmap of 4,096 bits, right across the 32-bit sequence
// space. The caller serialises access (kov_ipsec_sa holds a lock for it).
#include <cstdint>

inline constexpr uint32_t KOV_REPLAY_WINDOW = 4064;
inline constexpr uint32_t KOV_REPLAY_WORDS = 128;

struct kov_replay_window {
    uint32_t window = 0;   // 0 switches the check off
    uint32_t highest = 0;  // highest sequence number accepted
    uint32_t bitmap[KOV_REPLAY_WORDS] = {};
    // Never reset while the association lives.
    uint32_t outside_window_count = 0;
    uint32_t replay_count = 0;
};

// 0 when seq may be accepted, -1 when not (counted and logged at level 5).
int kov_ipsec_replay_check(kov_replay_window* w, uint32_t seq);

// Records seq as received; a seq the check would refuse changes nothing.
void kov_ipsec_replay_update(kov_replay_window* w, uint32_t seq);
