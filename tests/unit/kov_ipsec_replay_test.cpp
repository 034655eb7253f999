// The inbound anti-replay window, including the top of the 32-bit range.
#include <gtest/gtest.h>

#include <vector>

#include "kov_ipsec_replay.h"

namespace {

// One sequence number offered to the window and whether it must be let in.
struct Step {
    uint32_t seq;
    bool accepted;
};

struct Case {
    const char* name;
    std::vector<uint32_t> received;  // accepted and recorded first
    std::vector<Step> steps;         // each checked, then recorded when accepted
};

// The edge is inclusive: with 5000 as highest, 936 (4064 behind) passes and 935 does not. Numbers
// do not wrap, so after 0xffffff00 a 1 counts as far behind, not as the next one.
const Case cases[] = {
    {"seq 0 never", {}, {{0, false}, {1, true}, {0, false}}},
    {"duplicates", {5, 9}, {{5, false}, {9, false}, {7, true}, {7, false}}},
    {"window edge 4064", {5000}, {{5000 - 4064, true}, {5000 - 4065, false}, {5000 - 4064, false}}},
    {"in order", {1, 2, 3}, {{4, true}, {3, false}}},
    {"far ahead clears the bitmap", {100, 101}, {{100 + 4096 * 3, true}, {100 + 4096 * 3 - 4064, true}, {100, false}}},
    {"far behind", {1000000}, {{10, false}, {1000000 - 5000, false}}},
    {"bitmap word reuse after a jump of 4096", {32}, {{32 + 4096, true}, {32 + 4096 - 1, true}, {32 + 1, false}}},
    {"near 2^32", {0xfffffff0u}, {{0xfffffff0u - 2032, true}, {0xffffffffu, true}, {0xffffffffu, false},
                                  {0xffffffffu - 4064, true}, {0xffffffffu - 4065, false}}},
    {"low numbers are far behind the top", {0xffffff00u}, {{1, false}, {4064, false}}},
};

TEST(ReplayWindow, Table) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kov_replay_window w;
        w.window = KOV_REPLAY_WINDOW;
        for (uint32_t seq : c.received) {
            // A number the window refuses here means a bad row, so the test stops before its steps
            // run.
            ASSERT_EQ(kov_ipsec_replay_check(&w, seq), 0) << seq;
            kov_ipsec_replay_update(&w, seq);
        }
        for (const Step& s : c.steps) {
            // The check does not record the number; only the update does. That is why 7 passes
            // once and is refused the second time.
            EXPECT_EQ(kov_ipsec_replay_check(&w, s.seq) == 0, s.accepted) << s.seq;
            if (s.accepted)
                kov_ipsec_replay_update(&w, s.seq);
        }
    }
}

// The counts say why a packet was refused; a refused number changes nothing.
TEST(ReplayWindow, CountsAndRefusedUpdates) {
    kov_replay_window w;
    w.window = KOV_REPLAY_WINDOW;
    // The update alone moves highest to 10000, without a check before it.
    kov_ipsec_replay_update(&w, 10000);
    EXPECT_EQ(kov_ipsec_replay_check(&w, 10000), -1);
    EXPECT_EQ(kov_ipsec_replay_check(&w, 1), -1);
    EXPECT_EQ(kov_ipsec_replay_check(&w, 0), -1);
    // Three refusals but one in each count: 10000 is a replay, 1 is 9999 behind and so outside,
    // and 0 is refused without being counted in either.
    EXPECT_EQ(w.replay_count, 1u);
    EXPECT_EQ(w.outside_window_count, 1u);
    kov_ipsec_replay_update(&w, 1);  // outside: ignored
    kov_ipsec_replay_update(&w, 0);
    EXPECT_EQ(w.highest, 10000u);
    EXPECT_EQ(kov_ipsec_replay_check(&w, 9999), 0);
}

}  // namespace
