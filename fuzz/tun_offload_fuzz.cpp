// What a TUN device with offloads hands over, with a header that says
// anything: the checksum completion and the TCP cut stay inside the packet
// and every segment they give fits its buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "kovplatform/tun_offload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kovplatform::TunPacketHeader header;
    if (size < sizeof header)
        return 0;
    std::memcpy(&header, data, sizeof header);
    std::vector<uint8_t> packet(data + sizeof header, data + size);
    std::vector<uint8_t> completed = packet;
    kovplatform::complete_tun_checksum(completed, header.checksum_start, header.checksum_offset);
    kovplatform::TcpSegmenter cutter;
    if (!cutter.load(header, packet).empty())
        return 0;
    std::vector<uint8_t> out(cutter.largest_segment());
    size_t total = 0;
    while (cutter.pending()) {
        const size_t length = cutter.next(out);
        if (length == 0 || length > out.size())
            abort();
        total += length;
    }
    (void)total;
    return 0;
}
