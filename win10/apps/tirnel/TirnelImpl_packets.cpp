// The packet path: outgoing packets into the current tunnel, received data
// out of it, keep-alives; and the hand-over of the tunnel's transport to
// the channel.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "tunnel/CControlManager.h"
#include "tunnel/CKovMSVpn.h"
#include "TirnelImpl.h"
#include "tunnel/win10/VpnPacketHandlerWin10.h"
#include "kov_log.h"
#include "kovplatform/platform_error.h"

using kovplatform::PlatformError;

namespace {

constexpr size_t kIpv4HeaderLength = 20;
constexpr size_t kIpv6HeaderLength = 40;
constexpr uint32_t kMaxMtu = 1400;

kov_esp_numbers esp_numbers(const kovplatform::FrameNumbers& numbers) {
    return {numbers.keying, numbers.first, numbers.count};
}

bool is_ipv6(const uint8_t* packet) {
    return (packet[0] >> 4) == 6;
}

// Shorter than the header of its IP version: no packet at all.
bool too_short(const uint8_t* packet, size_t length) {
    if (length < kIpv4HeaderLength)
        return true;
    return is_ipv6(packet) && length < kIpv6HeaderLength;
}

// What one packet call holds: the plug-in's lock shared (the control manager
// stays, the agent stop takes it exclusive) and, while there is a control
// manager, its tunnel lock shared (the tunnel stays: a replacement or
// teardown waits until the call is out). Both locks are reader-slot locks,
// so holding them writes only this thread's own cache lines.
class TunnelUse {
public:
    explicit TunnelUse(kovplatform::ReadWriteLock& plugin_lock) : plugin_guard_(plugin_lock) {
        if (manager_)
            tunnel_guard_.emplace(manager_->m_vpnLock);
    }
    TunnelUse(const TunnelUse&) = delete;
    TunnelUse& operator=(const TunnelUse&) = delete;

    // The current tunnel, null when there is none.
    CKovMSVpn* vpn() const { return manager_ ? manager_->m_vpn : nullptr; }
    VpnPacketHandlerWin10* handler() const { return manager_ ? manager_->GetVpnPacketHandler() : nullptr; }

private:
    kovplatform::ReadGuard plugin_guard_;
    CControlManager* const manager_ = g_controlManager;  // read under plugin_guard_
    std::optional<kovplatform::ReadGuard> tunnel_guard_;
};

}  // namespace

kovplatform::FrameNumbers TirnelImpl::ReserveFrameNumbers(size_t count) {
    const TunnelUse use(m_lock);
    CKovMSVpn* vpn = use.vpn();
    if (!vpn || !vpn->IsConnected() || count > UINT32_MAX)
        return {};
    const kov_esp_numbers numbers = vpn->ReserveSendNumbers(static_cast<uint32_t>(count));
    return {numbers.keying, numbers.first, numbers.count};
}

// The i-th packet given is sealed with numbers.first + i (the tunnel's next
// number when none were set aside).
void TirnelImpl::Encapsulate(VpnChannel& channel, PacketBufferList& packets, PacketBufferList& encapsulated,
                             const kovplatform::FrameNumbers& numbers) {
    KOV_DUMP("TirnelImpl:Encapsulate start.\n");
    const TunnelUse use(m_lock);
    CKovMSVpn* vpn = use.vpn();
    if (!vpn || !vpn->IsConnected()) {
        // No tunnel, no traffic: nothing leaves in clear, also while a
        // tunnel is still connecting or after it went down.
        KOV_DUMP("There is no active tunnel, drop the packets.\n");
        packets.clear();
        return;
    }
    const size_t count = packets.size();
    const kov_esp_numbers sealing = esp_numbers(numbers);
    for (size_t i = 0; i < count; ++i) {
        PacketBufferPtr packet = packets.remove_at_begin();
        if (!packet) {
            KOV_DEBUG("Received null packet during Encapsulate\n");
            continue;
        }
        if (kov_log_enabled(KOV_LEVEL_DUMP))
            KOV_DUMP("Encapsulate package with size %d.\n", static_cast<int>(packet->length()));
        uint8_t* bytes = nullptr;
        if (VpnPacketHandlerWin10::GetRawByteBuffer(packet.get(), &bytes) != 0)
            continue;
        const size_t length = packet->length();
        if (too_short(bytes, length)) {
            KOV_DEBUG("Drop packet of length %d, shorter than an IP header\n", static_cast<int>(length));
            continue;
        }
        // The packet's bytes never go to the log: the log is shared with the app.
        PacketBufferPtr send;
        try {
            send = channel.get_send_packet_buffer();
        } catch (const PlatformError& error) {
            KOV_DEBUG("No send buffer, error 0x%X: %s\n", error.code(), error.what());
            continue;
        }
        uint8_t* send_bytes = nullptr;
        if (VpnPacketHandlerWin10::GetRawByteBuffer(send.get(), &send_bytes) != 0)
            continue;
        const size_t header = vpn->GetHeaderLength();
        const size_t capacity = send->capacity();
        if (capacity < length + header) {
            KOV_DEBUG("Encrypted buffer len %d is too small for buffer length %d\n", static_cast<int>(capacity),
                      static_cast<int>(length));
            continue;
        }
        std::memcpy(send_bytes + header, bytes, length);
        uint8_t* frame = nullptr;
        uint32_t frame_length = 0;
        if (vpn->EncapSendNumbered(send_bytes + header, static_cast<uint32_t>(length), &frame, &frame_length,
                                   send_bytes, static_cast<uint32_t>(capacity), is_ipv6(bytes), sealing,
                                   static_cast<uint32_t>(i)) < 0 ||
            frame != send_bytes || frame_length > capacity) {
            KOV_DEBUG("Encapsulate packet with length %d failed\n", static_cast<int>(length));
            continue;
        }
        send->set_length(frame_length);
        encapsulated.append(std::move(send));
        packets.append(std::move(packet));
        KOV_DUMP("Send encrypted packet, length %d, original length %d\n", static_cast<int>(frame_length),
                 static_cast<int>(length));
    }
    KOV_DUMP("Encapsulate called.\n");
}

void TirnelImpl::Decapsulate(VpnChannel& channel, PacketBuffer& received, PacketBufferList& decapsulated,
                             PacketBufferList& control_packets) {
    const TunnelUse use(m_lock);
    if (VpnPacketHandlerWin10* handler = use.handler())
        handler->Decapsulate(channel, received, decapsulated, control_packets);
}

void TirnelImpl::GetKeepAlivePayload(VpnChannel& channel, PacketBufferPtr& keep_alive,
                                     const kovplatform::FrameNumbers& numbers) {
    const TunnelUse use(m_lock);
    if (VpnPacketHandlerWin10* handler = use.handler())
        handler->GetNumberedKeepAlivePayload(channel, keep_alive, esp_numbers(numbers));
}

// A socket the channel cannot mark still connects: the tunnel's gateway is
// excluded from the tunnel's networks whatever the mark.
void TirnelImpl::PrepareTunnelSocket(int socket) {
    std::shared_ptr<VpnChannel> channel;
    {
        std::lock_guard guard(m_textLock);
        channel = m_channel;
    }
    if (!channel)
        return;
    try {
        channel->prepare_transport_socket(socket);
    } catch (const PlatformError& error) {
        KOV_DEBUG("The tunnel's socket was not prepared, error 0x%x: %s.\n", error.code(), error.what());
    }
}

bool TirnelImpl::PrepareTunnelTransport(std::shared_ptr<TunnelTransport> main,
                                        std::shared_ptr<TunnelTransport> optional) {
    try {
        std::shared_ptr<VpnChannel> channel;
        {
            std::lock_guard guard(m_textLock);
            m_mainOuterTunnelTransport = main;
            m_optionalOuterTunnelTransport = optional;
            channel = m_channel;
        }
        KOV_DEBUG("Try to associate tunnel transport...\n");
        if (!channel)
            throw PlatformError(kovplatform::kErrorFail, "no VPN channel");
        channel->associate_transport(std::move(main), std::move(optional));
        KOV_DEBUG("Associating tunnel transport is successful.\n");
        if (CControlManager* manager = g_controlManager)
            manager->m_bFallbackAllowed.store(false);
        return true;
    } catch (const PlatformError& error) {
        ChannelLog(1, std::string("QV: Exception happens when associate tunnel transport, error is ") + error.what());
        KOV_DEBUG("Exception happens when associate tunnel transport, error 0x%x: %s.\n", error.code(), error.what());
        return false;
    }
}

bool TirnelImpl::StartTunnelTransport(const std::optional<std::vector<std::string>>& ipv4_addresses,
                                      const std::optional<std::vector<std::string>>& ipv6_addresses,
                                      const std::optional<std::vector<uint8_t>>& interface_id,
                                      const kovplatform::VpnRouteAssignment& routes,
                                      const std::optional<kovplatform::VpnDomainNameAssignment>& domain_names,
                                      uint32_t mtu) {
    try {
        KOV_DEBUG("Try to start tunnel transport...\n");
        if (mtu > kMaxMtu) {
            KOV_DEBUG("Trying to set mtu as %d, set to maximum value 1400.\n", static_cast<int>(mtu));
            mtu = kMaxMtu;
        }
        kovplatform::ChannelStartSettings settings;
        settings.ipv4_addresses = ipv4_addresses;
        settings.ipv6_addresses = ipv6_addresses;
        settings.interface_id = interface_id;
        settings.routes = routes;
        settings.domain_names = domain_names;
        settings.mtu = mtu;
        settings.max_frame_size = 1500;
        settings.reserved = true;
        std::shared_ptr<VpnChannel> channel;
        {
            std::lock_guard guard(m_textLock);
            settings.main_transport = m_mainOuterTunnelTransport;
            channel = m_channel;
        }
        if (!channel)
            throw PlatformError(kovplatform::kErrorFail, "no VPN channel");
        channel->start(settings);
        KOV_DEBUG("Starting tunnel transport is successful.\n");
        return true;
    } catch (const PlatformError& error) {
        ChannelLog(1, std::string("QV: Exception happens when trying to start tunnel transport, error is ") +
                          error.what());
        KOV_ERROR("Exception happens when trying to start tunnel transport, error 0x%X: %s.\n", error.code(),
                  error.what());
        return false;
    }
}
