#include "tunnel/win10/CKovNATTunnelVpnWin10.h"

#include <cstring>
#include <string>

#include "tunnel/CControlManager.h"
#include "tunnel/kov_tunnel_agent.h"
#include "kov_ipsec_keepalive.h"
#include "kov_log.h"
#include "kovplatform/platform_error.h"

using kovplatform::PlatformError;

CKovNATTunnelVpnWin10::CKovNATTunnelVpnWin10(IKovTunnelHost* service) : CKovNATTunnelVPN(service) {}

CKovNATTunnelVpnWin10::~CKovNATTunnelVpnWin10() {
    // The receive thread ends before the members it writes go.
    m_socket.reset();
}

void CKovNATTunnelVpnWin10::OnMessage(std::span<const uint8_t> datagram) {
    // Only the answer to a keep-alive ends the handshake. Anything else (the
    // gateway's traffic for the session may reach the new socket first when
    // a tunnel is made again under traffic) is passed over, and the wait
    // goes on.
    uint8_t copy[kMaxDatagram];
    Received received;
    if (!OpenCopy(datagram, copy, received) || !received.IsKeepAliveAnswer()) {
        KOV_INFO("received data not keep alive\n");
        return;
    }
    m_connectEvent.set();
}

bool CKovNATTunnelVpnWin10::OpenCopy(std::span<const uint8_t> datagram, uint8_t (&copy)[kMaxDatagram],
                                     Received& received) {
    if (datagram.size() > kMaxDatagram)
        return false;
    std::memcpy(copy, datagram.data(), datagram.size());
    received = Open(copy, static_cast<uint32_t>(datagram.size()));
    return true;
}

int CKovNATTunnelVpnWin10::Connect(const char* host, uint16_t port, const ProxyParams* /*proxy*/,
                                   const char* /*user*/, const char* /*cookie*/, int /*receiveTimeout*/,
                                   int /*connectTimeout*/, int /*retryTimeout*/) {
    auto socket = std::make_unique<kovplatform::DatagramSocket>();
    m_connectEvent.reset();
    m_unanswered = false;
    if (init_ipsec() < 0) {
        KOV_ERROR("failed to init ipsec\n");
        return -1;
    }
    try {
        socket->connect(host ? host : "", std::to_string(port), [](int fd) {
            CControlManager* manager = g_controlManager;
            if (IKovTunnelAgent* agent = manager ? manager->GetAgentSink() : nullptr)
                agent->PrepareTunnelSocket(fd);
        });
        socket->set_message_handler([this](std::span<const uint8_t> datagram) { OnMessage(datagram); },
                                    [](int status) {
                                        KOV_DEBUG("IPSec recv error, 0x%X-%d\n", kovplatform::kErrorFail, status);
                                    });
    } catch (const PlatformError& error) {
        KOV_DEBUG("IPSec connection failed with error 0x%X, %s\n", error.code(), error.what());
        return -1;
    }
    // The handler goes on every way out of here; the socket stays for Send.
    struct Unregister {
        kovplatform::DatagramSocket* socket;
        ~Unregister() { socket->remove_message_handler(); }
    } unregister{socket.get()};
    m_socket = std::move(socket);

    bool answered = false;
    for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
        uint64_t none = 0;
        m_firstKeepAliveSent.compare_exchange_strong(none, Now());
        if (SendKeepAlive(KOV_KEEPALIVE_ORDINARY) < 0) {
            KOV_ERROR("failed to send keep alive\n");
            return -1;
        }
        // A stop (the tunnel's or the agent's) ends the wait at once.
        const int waited = WaitUnlessStopped(m_connectEvent, m_connectWaitMs);
        if (waited < 0) {
            KOV_DEBUG("IPSec connection stopped while waiting for the gateway's answer\n");
            return -1;
        }
        answered = waited == 0;
    }
    if (!answered) {
        KOV_DEBUG("IPSec connection failed: no response\n");
        m_unanswered = true;
        return -1;
    }
    KOV_DEBUG("IPSec connection succeeded\n");
    m_socket->remove_message_handler();
    CControlManager* manager = g_controlManager;
    IKovTunnelAgent* sink = manager ? manager->GetAgentSink() : nullptr;
    if (!sink || !sink->PrepareTunnelTransport(m_socket->transport(), nullptr)) {
        // A socket the channel does not carry would leave the tunnel without traffic.
        KOV_ERROR("IPSec connection failed: the VPN channel did not take the socket\n");
        return -1;
    }
    return 0;
}

void CKovNATTunnelVpnWin10::Disconnect() {
    // A tunnel taken down carries nothing more, in either direction.
    {
        std::unique_lock keying(m_saLock);
        m_ipsecReady = false;
    }
    KOV_DEBUG("IPSec anti-replay statistics: outside window count %u, replay count %u\n",
              m_sa.replay.outside_window_count, m_sa.replay.replay_count);
    // The channel may still hold the socket as its transport; it closes when
    // the channel lets go of it.
    if (m_socket)
        m_socket->remove_message_handler();
}

int CKovNATTunnelVpnWin10::Send(const uint8_t* data, uint32_t length) {
    KOV_DEBUG("Send is called\n");
    if (!m_socket || !m_socket->connected()) {
        KOV_DEBUG("IPSec failed to write %d bytes\n", static_cast<int>(length));
        return -1;
    }
    try {
        m_socket->send(std::span<const uint8_t>(data, length));
        return 0;
    } catch (const PlatformError& error) {
        KOV_DEBUG("IPSec failed to write %d bytes, error 0x%X\n", static_cast<int>(length), error.code());
        return -1;
    }
}

void CKovNATTunnelVpnWin10::Decapsulate(kovplatform::VpnChannel& channel, kovplatform::PacketBuffer& received,
                                        kovplatform::PacketBufferList& decapsulated,
                                        kovplatform::PacketBufferList& /*control_packets*/) {
    uint8_t* raw = nullptr;
    if (GetRawByteBuffer(&received, &raw) != 0)
        return;
    const size_t length = received.length();
    if (length > kMaxDatagram) {
        KOV_DEBUG("Received packet is too big, length %d\n", static_cast<int>(length));
        return;
    }
    // The received buffer is the loop's to reuse: the datagram is opened
    // in place, and only the inner packet is copied out.
    Received opened = Open(raw, static_cast<uint32_t>(length));
    const uint8_t* inner = opened.inner;
    const uint32_t innerLength = opened.innerLength;
    if (innerLength == 0)
        return;
    if (opened.keepAlive) {
        KOV_DEBUG("Received a keep-alive packet\n");
        return;
    }
    kovplatform::PacketBufferPtr packet;
    try {
        packet = channel.get_receive_packet_buffer();
    } catch (const PlatformError&) {
    }
    uint8_t* out = nullptr;
    if (!packet || GetRawByteBuffer(packet.get(), &out) != 0) {
        KOV_DEBUG("Cannot get receive buffer\n");
        return;
    }
    if (packet->capacity() < innerLength) {
        KOV_DEBUG("Decrypted buffer len %d is too small for buffer length %d\n", static_cast<int>(packet->capacity()),
                  static_cast<int>(innerLength));
        return;
    }
    std::memcpy(out, inner, innerLength);
    packet->set_length(innerLength);
    decapsulated.append(std::move(packet));
    KOV_DUMP("Decrypted a packet with length %d, decrypted length %d\n", static_cast<int>(length),
             static_cast<int>(innerLength));
}

void CKovNATTunnelVpnWin10::GetKeepAlivePayload(kovplatform::VpnChannel& channel,
                                                kovplatform::PacketBufferPtr& keep_alive) {
    GetNumberedKeepAlivePayload(channel, keep_alive, {});
}

void CKovNATTunnelVpnWin10::GetNumberedKeepAlivePayload(kovplatform::VpnChannel& channel,
                                                        kovplatform::PacketBufferPtr& keep_alive,
                                                        const kov_esp_numbers& numbers) {
    try {
        keep_alive = channel.get_send_packet_buffer();
    } catch (const PlatformError& error) {
        KOV_DEBUG("No send buffer for the keep-alive, error 0x%X: %s\n", error.code(), error.what());
        return;
    }
    uint8_t* raw = nullptr;
    if (GetRawByteBuffer(keep_alive.get(), &raw) != 0)
        return;
    if (!PlatformKeepAliveDue()) {
        // Retrying, or the tunnel is about to be given up: no frame.
        keep_alive->set_length(0);
        return;
    }
    uint32_t espLength = 0;
    if (BuildKeepAlive(KOV_KEEPALIVE_ORDINARY, raw, static_cast<uint32_t>(keep_alive->capacity()), &espLength,
                       numbers) <= 0) {
        // Nothing to send: the loop sends no empty frame.
        keep_alive->set_length(0);
        return;
    }
    keep_alive->set_length(espLength);
    KOV_DEBUG("IPSec Keepalive is sent\n");
}
