// Packets whose length fields say anything: the checksums must stay inside
// the buffer. The first byte picks the transport header's offset.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kov_checksum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    std::vector<uint8_t> packet(data + 1, data + size);
    size_t offset = packet.empty() ? 0 : data[0] % (packet.size() + 1);
    const uint8_t* ip = packet.data();
    kov_in_transport_checksum(ip, 2, ip + offset, 17, packet.size());
    kov_in_transport_checksum(ip, 23, ip + offset, 58, packet.size());
    kov_in_icmp_checksum(ip, ip + offset, packet.size());
    kov_in_checksum_partial(ip, packet.size());
    return 0;
}
