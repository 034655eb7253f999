#pragma once
// One receive of a UDP socket that coalesces datagrams (UDP_GRO): a run of
// bytes holding datagrams of one segment size back to back, the last of
// them possibly shorter. The run hands them out in order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kovplatform {

class DatagramRun {
public:
    DatagramRun() = default;

    // The run of bytes a receive gave. segment_size: the size the kernel
    // gave with the receive; nullopt when it gave none (the bytes are then
    // one datagram, which may be empty). A coalesced run that is empty or
    // has a segment size of 0 is refused: nullopt, with the reason in
    // refusal (e.g. "coalesced datagram of 2800 bytes with segment size 0").
    static std::optional<DatagramRun> cut(std::span<const uint8_t> bytes, std::optional<size_t> segment_size,
                                          std::string& refusal);

    bool empty() const { return !whole_ && rest_.empty(); }
    // The next datagram, taken out of the run; empty span once the run is
    // done (or for an empty datagram given whole).
    std::span<const uint8_t> take();

private:
    std::span<const uint8_t> rest_;
    size_t segment_ = 0;
    bool whole_ = false;  // one datagram (of any length, 0 included) still to take
};

}  // namespace kovplatform
