#pragma once
// A tunnel that encrypts nothing: a 16-byte header in front of each packet
// on the way out, taken off on the way in. Installed as the current tunnel
// of a platform control manager that the test makes (and never starts).
#include <cstring>
#include <mutex>

#include "CControlManager.h"
#include "CControlManagerWin10.h"
#include "CKovMSVpn.h"
#include "VpnPacketHandlerWin10.h"

namespace kovtest {

class PassThroughTunnel final : public CKovMSVpn, public VpnPacketHandlerWin10 {
public:
    static constexpr uint32_t kHeader = 16;
    // Connected from the start: the plug-in passes packets only to a
    // connected tunnel.
    PassThroughTunnel() : CKovMSVpn(nullptr) { m_connected = 1; }

    uint32_t GetHeaderLength() const override { return kHeader; }
    int EncapSendData(uint8_t* packet, uint32_t length, uint8_t** frame, uint32_t* frame_length, uint8_t* buffer,
                      uint32_t capacity, bool ipv6) override {
        if (packet != buffer + kHeader || length + kHeader > capacity)
            return -1;
        std::memset(buffer, 0, kHeader);
        buffer[0] = 0x1A, buffer[1] = 0x2B, buffer[2] = 0x3C, buffer[3] = 0x4D;
        buffer[4] = ipv6 ? 0x86 : 0x08, buffer[5] = ipv6 ? 0xDD : 0x00;
        *frame = buffer;
        *frame_length = length + kHeader;
        return 0;
    }
    void Decapsulate(kovplatform::VpnChannel& channel, kovplatform::PacketBuffer& received,
                     kovplatform::PacketBufferList& decapsulated, kovplatform::PacketBufferList&) override {
        if (received.length() <= kHeader)
            return;
        kovplatform::PacketBufferPtr packet = channel.get_receive_packet_buffer();
        packet->assign(received.bytes().subspan(kHeader));
        decapsulated.append(std::move(packet));
    }
    void GetKeepAlivePayload(kovplatform::VpnChannel& channel, kovplatform::PacketBufferPtr& keep_alive) override {
        keep_alive = channel.get_send_packet_buffer();
        std::memset(keep_alive->data(), 0, kHeader);
        keep_alive->set_length(kHeader);
    }
};

// Makes a platform control manager with a pass-through tunnel; removes both.
class PassThroughTunnelScope {
public:
    PassThroughTunnelScope() {
        g_controlManager = new CControlManagerWin10();
        g_controlManager->ReplaceTunnel(new PassThroughTunnel());
    }
    ~PassThroughTunnelScope() {
        if (g_controlManager)
            g_controlManager->DisconnectVPN();
        if (g_controlManager)
            CControlManager::ReleaseInstance();
    }
    PassThroughTunnelScope(const PassThroughTunnelScope&) = delete;
    PassThroughTunnelScope& operator=(const PassThroughTunnelScope&) = delete;
};

}  // namespace kovtest
