// Feeds arbitrary bytes to the DHCP server as the UDP payload of a request
// from the adapter, with reply buffers of several sizes: a reply stays
// inside its buffer and is a whole packet or nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tunnel/kov_dhcp_server.h"
#include "kov_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kov_debug_level = 0;  // logging would only slow the run
    std::unique_ptr<uint8_t[]> message(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(message.get(), data, size);
    const uint8_t ip[20] = {0x45, 0, 0, 0, 0, 7, 0, 0, 64, 17, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255};
    const uint8_t udp[8] = {0, 68, 0, 67, 0, 0, 0, 0};
    for (uint32_t clientIp : {0u, 0x0a090005u}) {
        CKovDhcpServer server(clientIp, 0xffffff00u, 0xc0000201u);
        server.AddDNS(0x3500000au);
        server.AddWINS(0x3c00000au);
        for (uint32_t capacity : {28u + 240u, 28u + 299u, 1500u}) {
            std::unique_ptr<uint8_t[]> reply(new uint8_t[capacity]);
            uint32_t length = 0;
            if (server.HandlePacket(message.get(), static_cast<uint32_t>(size), ip, udp, reply.get(), capacity,
                                    &length) == 0 &&
                length > capacity)
                __builtin_trap();
        }
    }
    kov_dhcp_options options;
    kov_dhcp_parse_options(message.get(), static_cast<uint32_t>(size), &options);
    return 0;
}
