#pragma once
// What the host calls on a VPN plug-in. connect and disconnect come on the
// host's control thread; the packet calls come on the packet loop's threads,
// concurrently with each other and with connect and disconnect.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kovplatform/packet_buffer.h"
#include "kovplatform/vpn_channel.h"

namespace kovplatform {

// Sequence numbers of the tunnel's frames set aside for frames that are
// built on several threads but sent in the order the packets were read:
// first .. first + count - 1, valid under the keying named (count 0: none).
struct FrameNumbers {
    uint64_t keying = 0;
    uint32_t first = 0;
    uint32_t count = 0;
};

class VpnPlugIn {
public:
    virtual ~VpnPlugIn() = default;
    // Blocks until the connection is up or has failed.
    virtual void connect(const std::shared_ptr<VpnChannel>& channel) = 0;
    virtual void disconnect(const std::shared_ptr<VpnChannel>& channel) = 0;
    // May leave keep_alive null (nothing to send) or fill it with a frame.
    virtual void get_keep_alive_payload(VpnChannel& channel, PacketBufferPtr& keep_alive) = 0;
    // Packets from the device in, frames for the outer transport out, one
    // per packet framed. An empty frame stands for a packet the tunnel sent
    // on the transport itself (a stream tunnel that writes its records in
    // order): nothing more is sent for it, and it counts as sent.
    virtual void encapsulate(VpnChannel& channel, PacketBufferList& packets,
                             PacketBufferList& encapsulated) = 0;
    // Sets numbers aside for the next count frames, in the order they will
    // be sent; called by one thread at a time, in sending order. A tunnel
    // whose frames carry no numbers sets none aside (the default).
    virtual FrameNumbers reserve_frame_numbers(VpnChannel& channel, size_t count) {
        (void)channel, (void)count;
        return {};
    }
    // encapsulate, the i-th packet given sealed with numbers.first + i;
    // frames of numbers of a keying gone are dropped.
    virtual void encapsulate_numbered(VpnChannel& channel, PacketBufferList& packets, PacketBufferList& encapsulated,
                                      const FrameNumbers& numbers) {
        (void)numbers;
        encapsulate(channel, packets, encapsulated);
    }
    // get_keep_alive_payload, the frame sealed with numbers.first.
    virtual void get_numbered_keep_alive_payload(VpnChannel& channel, PacketBufferPtr& keep_alive,
                                                 const FrameNumbers& numbers) {
        (void)numbers;
        get_keep_alive_payload(channel, keep_alive);
    }
    // Data from the outer transport in; packets for the device out, and
    // control frames to send back on the transport. received is the
    // plug-in's to work on (a datagram may be opened in place); the host
    // reuses it afterwards.
    virtual void decapsulate(VpnChannel& channel, PacketBuffer& received,
                             PacketBufferList& decapsulated, PacketBufferList& control_packets) = 0;
    // One line on the connection as the plug-in sees it (gateway, tunnel,
    // addresses, uptime, traffic), for the host's status line; empty when
    // the plug-in has nothing to tell (not connected, or no such report).
    // Called on the host's control thread while a connection is up.
    virtual std::string status_text() { return {}; }
};

}  // namespace kovplatform
