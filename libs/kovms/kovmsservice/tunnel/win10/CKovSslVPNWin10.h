#pragma once
// The SSL tunnel of this platform: the frames of CKovSslVPN inside TLS over
// a stream transport that the VPN channel carries. Connect hands the
// transport to the channel, connects it, runs the TLS handshake over it and
// opens the tunnel; from then on the platform's packet calls carry the
// traffic (Encapsulate through the plug-in, Decapsulate and
// GetKeepAlivePayload here).
//
// TLS records must reach the wire in the order they were made. Records are
// therefore made and sent here, never left for the channel to send: a
// record is made under m_sslLock and, before that lock is let go, the wire
// lock is taken, so records leave in the order of their sequence numbers
// while the other direction may already decrypt. Encapsulate gets frames of
// length 0 back: sent already, nothing left to send (the host counts such a
// packet as sent).
//
// The gateway ends the session with a logout frame, or after a lifetime or
// inactivity notice closes the stream; a stream that ends or breaks is
// reported to the tunnel's monitor (RecvFromSocket), which ends the
// connection with the reason.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tunnel/CKovSslVPN.h"
#include "tunnel/win10/VpnPacketHandlerWin10.h"
#include "kovplatform/tunnel_transport.h"

class CKovSslVPNWin10 : public CKovSslVPN, public VpnPacketHandlerWin10 {
public:
    explicit CKovSslVPNWin10(IKovTunnelHost* service);
    ~CKovSslVPNWin10() override;

    int Connect(const char* host, uint16_t port, const ProxyParams* proxy, const char* user, const char* cookie,
                int receiveTimeout, int connectTimeout, int retryTimeout) override;
    void Disconnect() override;
    int Recv(uint8_t* buffer, uint32_t size, const timeval* timeout) override;
    int Send(const uint8_t* data, uint32_t length) override;
    int SendKeepAlive(int type) override;
    // Frames the packet and sends it as TLS records; *frameLength 0.
    int EncapSendData(uint8_t* packet, uint32_t length, uint8_t** frame, uint32_t* frameLength, uint8_t* buffer,
                      uint32_t capacity, bool ipv6) override;
    // The monitor's look at the stream: 0 while it carries, -2 when it
    // ended or broke, -4 when the gateway ended the session.
    int RecvFromSocket(uint64_t*, uint64_t*) override { return m_streamEnd.load(); }
    std::string EndOfTunnelText() const override;

    void Decapsulate(kovplatform::VpnChannel& channel, kovplatform::PacketBuffer& received,
                     kovplatform::PacketBufferList& decapsulated,
                     kovplatform::PacketBufferList& control_packets) override;
    void GetKeepAlivePayload(kovplatform::VpnChannel& channel, kovplatform::PacketBufferPtr& keep_alive) override;

    // Frames the gateway sent that were dropped (unknown type, too long, a
    // data frame with a flag, no room).
    uint64_t DroppedFrames() const { return m_droppedFrames.load(); }

private:
    // Makes TLS records of plain (in scratch, which may be plain itself) and
    // sends them in order. 0, or -1 (the stream is then reported ended).
    int SealAndSend(const uint8_t* plain, uint32_t length, uint8_t* scratch, uint32_t room);
    // One whole frame from the gateway.
    void HandleFrame(const uint8_t* frame, size_t length, kovplatform::VpnChannel& channel,
                     kovplatform::PacketBufferList& decapsulated);
    void HandleNotice(int code);
    // Reports the end of the stream to the monitor once (-2 or -4).
    void EndStream(int result, const char* why);
    // The peer closed the connection (a check without reading).
    bool PeerClosed();

    std::shared_ptr<kovplatform::SocketTransport> m_transport;  // under m_sslLock
    std::mutex m_wireLock;  // taken before m_sslLock is let go; see above
    std::atomic<int> m_streamEnd{0};
    std::atomic<int> m_notice{0};  // the last notice code of the gateway
    std::atomic<uint64_t> m_droppedFrames{0};
    std::vector<uint8_t> m_plain = std::vector<uint8_t>(16384);  // decrypted bytes, under m_sslLock
};
