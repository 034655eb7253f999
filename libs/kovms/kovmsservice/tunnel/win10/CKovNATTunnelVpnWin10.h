#pragma once
// The IPsec tunnel of this platform: the ESP transform of CKovNATTunnelVPN
// over the platform's datagram socket. Connect proves the path with
// keep-alives, then hands the socket to the VPN channel; from then on the
// platform's packet calls (Encapsulate through the plug-in, Decapsulate and
// GetKeepAlivePayload here) carry the traffic.
#include <cstdint>
#include <memory>

#include "tunnel/CKovNATTunnelVPN.h"
#include "tunnel/win10/VpnPacketHandlerWin10.h"
#include "kovplatform/datagram_socket.h"
#include "kovplatform/event.h"

class CKovNATTunnelVpnWin10 : public CKovNATTunnelVPN, public VpnPacketHandlerWin10 {
public:
    static constexpr uint32_t kMaxDatagram = 2048;

    explicit CKovNATTunnelVpnWin10(IKovTunnelHost* service);
    ~CKovNATTunnelVpnWin10() override;

    int Connect(const char* host, uint16_t port, const ProxyParams* proxy, const char* user, const char* cookie,
                int receiveTimeout, int connectTimeout, int retryTimeout) override;
    void Disconnect() override;
    int Send(const uint8_t* data, uint32_t length) override;

    void Decapsulate(kovplatform::VpnChannel& channel, kovplatform::PacketBuffer& received,
                     kovplatform::PacketBufferList& decapsulated,
                     kovplatform::PacketBufferList& control_packets) override;
    void GetKeepAlivePayload(kovplatform::VpnChannel& channel, kovplatform::PacketBufferPtr& keep_alive) override;
    void GetNumberedKeepAlivePayload(kovplatform::VpnChannel& channel, kovplatform::PacketBufferPtr& keep_alive,
                                     const kov_esp_numbers& numbers) override;

    // How long Connect waits for the answer to each of its three
    // keep-alives (milliseconds).
    void SetConnectWait(int ms) { m_connectWaitMs = ms; }
    bool ConnectUnanswered() const override { return m_unanswered; }

private:
    // The receive thread's handler during the connect handshake: signals
    // the connect event when the answer to a keep-alive came.
    void OnMessage(std::span<const uint8_t> datagram);
    // Copies the datagram (at most kMaxDatagram bytes) into copy and opens
    // it there; false for a larger one.
    bool OpenCopy(std::span<const uint8_t> datagram, uint8_t (&copy)[kMaxDatagram], Received& received);

    std::unique_ptr<kovplatform::DatagramSocket> m_socket;
    kovplatform::Event m_connectEvent{kovplatform::EventReset::Auto};
    int m_connectWaitMs = 3000;
    bool m_unanswered = false;  // the connect's thread only
};
