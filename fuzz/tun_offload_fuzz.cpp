// What a TUN device with offloads hands over, with a header that says
// anything: the checksum completion and the TCP and UDP cuts stay inside
// the packet and every segment they give fits its buffer; what is cut
// joins again without reading past a segment.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <utility>
#include <vector>

#include "kovplatform/tun_offload.h"

namespace {

template <typename Segmenter, typename Run>
void cut_and_join(const kovplatform::TunPacketHeader& header, const std::vector<uint8_t>& packet) {
    Segmenter cutter;
    if (!cutter.load(header, packet).empty())
        return;
    std::vector<std::vector<uint8_t>> pieces;
    while (cutter.pending()) {
        std::vector<uint8_t> out(cutter.largest_segment());
        const size_t length = cutter.next(out);
        if (length == 0 || length > out.size())
            abort();
        out.resize(length);
        pieces.push_back(std::move(out));
    }
    Run run;
    if (!run.open(pieces[0]))
        return;
    for (size_t i = 1; i < pieces.size() && run.join(pieces[i]); ++i) {
    }
    kovplatform::TunPacketHeader device;
    uint8_t headers[Run::kMaxHeaders];
    if (run.headers(device, headers) > sizeof headers)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kovplatform::TunPacketHeader header;
    if (size < sizeof header)
        return 0;
    std::memcpy(&header, data, sizeof header);
    std::vector<uint8_t> packet(data + sizeof header, data + size);
    std::vector<uint8_t> completed = packet;
    kovplatform::complete_tun_checksum(completed, header.checksum_start, header.checksum_offset);
    cut_and_join<kovplatform::TcpSegmenter, kovplatform::TcpRun>(header, packet);
    cut_and_join<kovplatform::UdpSegmenter, kovplatform::UdpRun>(header, packet);
    return 0;
}
