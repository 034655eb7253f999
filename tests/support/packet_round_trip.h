#pragma once
// One round of the host's packet loop against the plug-in: a packet from the
// device through Encapsulate, every frame back through Decapsulate, and the
// keep-alive ask; what came back is compared with what was sent.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "TirnelImpl.h"
#include "kovplatform/vpn_channel.h"

namespace kovtest {

struct PacketRound {
    int wrong_packets = 0;  // a packet back that differs from the one sent
    int clear_frames = 0;   // a frame that is_tunnel_frame refused
};

class PacketRoundTrip {
public:
    // is_tunnel_frame: how a frame the tunnel made is told from a packet in
    // clear; none counts no clear frames.
    explicit PacketRoundTrip(std::function<bool(std::span<const uint8_t>)> is_tunnel_frame = {})
        : is_tunnel_frame_(std::move(is_tunnel_frame)) {}

    PacketRound Run(TirnelImpl& plugin, kovplatform::VpnChannel& channel, const std::vector<uint8_t>& bytes) {
        PacketRound round;
        kovplatform::PacketBufferPtr packet = channel.get_receive_packet_buffer();
        packet->assign(bytes);
        packets_.append(std::move(packet));
        plugin.Encapsulate(channel, packets_, encapsulated_);
        for (size_t i = 0; i < encapsulated_.size(); ++i) {
            if (is_tunnel_frame_ && !is_tunnel_frame_(encapsulated_.at(i)->bytes()))
                ++round.clear_frames;
            plugin.Decapsulate(channel, *encapsulated_.at(i), decapsulated_, control_);
        }
        for (size_t i = 0; i < decapsulated_.size(); ++i) {
            std::span<const uint8_t> out = decapsulated_.at(i)->bytes();
            if (!std::equal(out.begin(), out.end(), bytes.begin(), bytes.end()))
                ++round.wrong_packets;
        }
        kovplatform::PacketBufferPtr keep_alive;
        plugin.GetKeepAlivePayload(channel, keep_alive);
        packets_.clear();
        encapsulated_.clear();
        decapsulated_.clear();
        return round;
    }

private:
    std::function<bool(std::span<const uint8_t>)> is_tunnel_frame_;
    kovplatform::PacketBufferList packets_, encapsulated_, decapsulated_, control_;
};

}  // namespace kovtest
