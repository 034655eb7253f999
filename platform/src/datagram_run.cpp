/*
 * Splits a buffer of coalesced datagrams into single ones. cut() checks the input and sets up the
 * run, then each take() returns the next piece as a view into the caller's bytes, which must
 * outlive the run.
 */
#include "kovplatform/datagram_run.h"

#include <algorithm>

namespace kovplatform {

std::optional<DatagramRun> DatagramRun::cut(std::span<const uint8_t> bytes, std::optional<size_t> segment_size,
                                            std::string& refusal) {
    DatagramRun run;
    if (!segment_size) {
        run.rest_ = bytes;
        run.segment_ = bytes.size();
        run.whole_ = true;
        return run;
    }
    if (*segment_size == 0) {
        refusal = "coalesced datagram of " + std::to_string(bytes.size()) + " bytes with segment size 0";
        return std::nullopt;
    }
    if (bytes.empty()) {
        refusal = "empty coalesced datagram with segment size " + std::to_string(*segment_size);
        return std::nullopt;
    }
    run.rest_ = bytes;
    run.segment_ = *segment_size;
    return run;
}

std::span<const uint8_t> DatagramRun::take() {
    whole_ = false;
    // The last datagram may be shorter: 2500 bytes with segment size 1200 give 1200, 1200 and 100.
    const size_t length = std::min(segment_, rest_.size());
    std::span<const uint8_t> datagram = rest_.first(length);
    rest_ = rest_.subspan(length);
    return datagram;
}

}  // namespace kovplatform
