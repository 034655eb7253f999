/*
 * Tracks which sequence numbers have arrived, one bit each in a ring of 32-bit words. The check
 * changes nothing but its counters; only the update moves the window and sets bits, so a number
 * counts as received once the update has run.
 */
#include "kov_ipsec_replay.h"

#include "kov_log.h"

namespace {

bool bit_set(const kov_replay_window* w, uint32_t seq) {
    return (w->bitmap[(seq / 32) % KOV_REPLAY_WORDS] >> (seq % 32)) & 1u;
}

// seq is below the highest by more than the window. Written as a difference
// so that it holds near 2^32 too.
bool behind_window(const kov_replay_window* w, uint32_t seq) { return seq <= w->highest && w->highest - seq > w->window; }

}  // namespace

int kov_ipsec_replay_check(kov_replay_window* w, uint32_t seq) {
    if (seq == 0) {
        KOV_DEBUG("ipsec replay check failed: seq is 0, replay_seq %u, seq %u\n", w->highest, seq);
        return -1;
    }
    if (seq > w->highest)
        return 0;
    if (behind_window(w, seq)) {
        ++w->outside_window_count;
        KOV_DEBUG("ipsec replay check failed: seq is outside of window, replay_seq %u, seq %u\n", w->highest, seq);
        return -1;
    }
    if (bit_set(w, seq)) {
        ++w->replay_count;
        KOV_DEBUG("ipsec replay check failed: seq was received, replay_seq %u, seq %u\n", w->highest, seq);
        return -1;
    }
    return 0;
}

void kov_ipsec_replay_update(kov_replay_window* w, uint32_t seq) {
    if (seq == 0 || behind_window(w, seq))
        return;
    if (seq > w->highest) {
        // Words entered on the way to seq are cleared, or bits from an earlier lap would read as
        // replays. From 100 (word 3) to 200 (word 6) clears words 4 to 6, then sets bit 8. A jump
        // past the whole ring clears each word once.
        uint32_t from = w->highest / 32;
        uint32_t n = seq / 32 - from;
        if (n > KOV_REPLAY_WORDS)
            n = KOV_REPLAY_WORDS;
        for (uint32_t i = 1; i <= n; ++i)
            w->bitmap[(from + i) % KOV_REPLAY_WORDS] = 0;
        w->highest = seq;
    }
    w->bitmap[(seq / 32) % KOV_REPLAY_WORDS] |= 1u << (seq % 32);
}
