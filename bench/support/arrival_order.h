#pragma once
// How far out of order a stream of numbered packets arrived: each packet
// carries the number its sender gave it (counting up in sending order); a
// packet that arrives after one numbered higher came late, by the
// difference ("depth"). Lost packets are no disorder: only late arrivals
// count.
#include <algorithm>
#include <cstdint>

namespace kovbench {

struct ArrivalOrder {
    uint64_t packets = 0;    // arrived (with a number)
    uint64_t late = 0;       // arrived after one numbered higher
    uint64_t max_depth = 0;  // the largest difference of such a pair; 0: in order

    void arrived(uint64_t number) {
        ++packets;
        if (seen_any_ && number < highest_) {
            ++late;
            max_depth = std::max(max_depth, highest_ - number);
        } else {
            highest_ = number;
            seen_any_ = true;
        }
    }
    // Adds another window's figures (its own highest number stays its own).
    void add(const ArrivalOrder& other) {
        packets += other.packets;
        late += other.late;
        max_depth = std::max(max_depth, other.max_depth);
    }

private:
    uint64_t highest_ = 0;
    bool seen_any_ = false;
};

}  // namespace kovbench
