#pragma once
// The packet side of a tunnel of this platform: what the plug-in calls for
// received transport data and keep-alives. Both tunnels derive from it
// beside their tunnel base class.
#include <cstdint>

#include "kov_esp_numbers.h"
#include "kovplatform/packet_buffer.h"
#include "kovplatform/vpn_channel.h"

class VpnPacketHandlerWin10 {
public:
    virtual ~VpnPacketHandlerWin10() = default;
    // Both tunnels leave this one empty.
    virtual void OnPacketHandlerReserved() {}
    // Turns transport data into IP packets for the device (decapsulated) and
    // frames to send back on the transport (control_packets).
    virtual void Decapsulate(kovplatform::VpnChannel& channel, kovplatform::PacketBuffer& received,
                             kovplatform::PacketBufferList& decapsulated,
                             kovplatform::PacketBufferList& control_packets) = 0;
    // Builds the tunnel's keep-alive frame in a buffer of the channel, or
    // leaves keep_alive null.
    virtual void GetKeepAlivePayload(kovplatform::VpnChannel& channel, kovplatform::PacketBufferPtr& keep_alive) = 0;
    // GetKeepAlivePayload for a frame sent in its turn among the outbound
    // frames, sealed with the first of the numbers set aside for it (see
    // CKovMSVpn::ReserveSendNumbers); a tunnel without numbers ignores them.
    virtual void GetNumberedKeepAlivePayload(kovplatform::VpnChannel& channel, kovplatform::PacketBufferPtr& keep_alive,
                                             const kov_esp_numbers& numbers) {
        (void)numbers;
        GetKeepAlivePayload(channel, keep_alive);
    }

    // 0 with the buffer's bytes in *out, -1 (and a null *out) for no buffer.
    static int32_t GetRawByteBuffer(kovplatform::PacketBuffer* buffer, uint8_t** out) {
        if (!out)
            return -1;
        *out = nullptr;
        if (!buffer)
            return -1;
        *out = buffer->data();
        return 0;
    }
};
