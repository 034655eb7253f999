/*
 * Carries tunnel traffic as length-framed data inside one TLS stream. Connect does the TCP
 * connection, TLS handshake and tunnel request on local objects, and stores them in the members
 * only once the gateway has accepted. After that EncapSendData and SendKeepAlive go out through
 * SealAndSend, while Decapsulate decrypts received bytes, cuts them into frames and passes them to
 * HandleFrame. Where locks nest, the order is m_readerLock, m_sslLock, m_wireLock. Failures,
 * closes and logout notices meet in EndStream, which records the first result and signals the
 * socket event.
 */
#include "tunnel/win10/CKovSslVPNWin10.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "tunnel/CControlManager.h"
#include "CKovSSL.h"
#include "IBasicIO.h"
#include "tunnel/kov_tunnel_agent.h"
#include "kov_connect.h"
#include "kov_log.h"
#include "kovplatform/platform_error.h"

using kovplatform::PlatformError;

namespace {

// A keep-alive frame as TLS records: header, record overhead, padding.
constexpr uint32_t kKeepAliveRecordRoom = 256;

// The connect's byte transport for the TLS handshake and the tunnel
// request: reads wait a little for data, writes send everything.
class HandshakeIO final : public IBasicIO {
public:
    explicit HandshakeIO(kovplatform::SocketTransport& transport) : transport_(transport) {}
    // Returns the byte count, 0 when nothing came within 100 ms or the wait was interrupted, and
    // -1 on an error or a close. A receive of zero bytes means end of stream, so it is turned into
    // -1 and not confused with "nothing yet".
    int Read(void* buffer, int length) override {
        pollfd p{transport_.native_handle(), POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0)
            return errno == EINTR ? 0 : -1;
        if (ready == 0)
            return 0;
        try {
            std::optional<size_t> n = transport_.receive({static_cast<uint8_t*>(buffer), static_cast<size_t>(length)});
            if (!n)
                return 0;
            return *n == 0 ? -1 : static_cast<int>(*n);  // closed by the gateway
        } catch (const PlatformError& error) {
            KOV_DEBUG("SSL tunnel read failed, error 0x%X: %s\n", error.code(), error.what());
            return -1;
        }
    }
    int Write(const void* buffer, int length) override {
        try {
            transport_.send({static_cast<const uint8_t*>(buffer), static_cast<size_t>(length)});
            return length;
        } catch (const PlatformError& error) {
            KOV_DEBUG("SSL tunnel write failed, error 0x%X: %s\n", error.code(), error.what());
            return -1;
        }
    }

private:
    // Only a reference: the transport must outlive this object. In Connect it does, because moving
    // the shared pointer into m_transport leaves the transport object itself in place.
    kovplatform::SocketTransport& transport_;
};

}  // namespace

CKovSslVPNWin10::CKovSslVPNWin10(IKovTunnelHost* service) : CKovSslVPN(service) {}

CKovSslVPNWin10::~CKovSslVPNWin10() {
    CKovSslVPNWin10::Disconnect();
}

int CKovSslVPNWin10::Connect(const char* host, uint16_t port, const ProxyParams* proxy, const char* user,
                             const char* cookie, int receiveTimeout, int connectTimeout, int /*retryTimeout*/) {
    bool verifyChain = false;
    std::string serverName;
    std::unique_ptr<CKovSSL> tls = NewTls(host, port, receiveTimeout, connectTimeout, &verifyChain, &serverName);
    if (!tls)
        return -1;
    auto transport = std::make_shared<kovplatform::SocketTransport>(kovplatform::TransportKind::Stream);
    CControlManager* manager = g_controlManager;
    IKovTunnelAgent* sink = manager ? manager->GetAgentSink() : nullptr;
    // The channel is offered the transport while it has no socket yet, so a refusal ends the
    // attempt before the gateway is contacted. The connected socket is attached to the same object
    // further down.
    if (!sink || !sink->PrepareTunnelTransport(transport, nullptr)) {
        KOV_ERROR("SSL tunnel: the VPN channel did not take the transport\n");
        return -1;
    }
    int proxyStatus = 0, error = 0;
    const ProxyParams* useProxy = proxy && kov_proxy_in_use(proxy) ? proxy : nullptr;
    // A connectTimeout of zero or less becomes 5. The callback gives the agent the socket through
    // PrepareTunnelSocket.
    const int fd = kov_connect_socket(host, port, useProxy, &proxyStatus, KOV_PROTO_TCP, 0,
                                      connectTimeout > 0 ? connectTimeout : 5, 0, 0, &error, nullptr, 1,
                                      [sink](int socket) { sink->PrepareTunnelSocket(socket); });
    if (fd < 0) {
        if (error == KOV_CONNECT_ERROR_TIMEOUT)
            KOV_DEBUG("Tunnel SSL connection is cancelled by timeout.\n");
        else
            KOV_DEBUG("SSL VPN connection failed with error 0x%X, %s\n",
                      static_cast<unsigned>(kovplatform::kErrorFail), "connect failed");
        return ConnectFailed("connect", -1);
    }
    try {
        transport->attach(fd);
    } catch (const PlatformError& failure) {
        KOV_ERROR("SSL tunnel: cannot take the socket, error 0x%X: %s\n", failure.code(), failure.what());
        return -1;
    }
    HandshakeIO io(*transport);
    int status = 0;
    // A completed handshake is not enough when verifyChain is set: the status must also be
    // KOV_SSL_RESULT_VERIFIED. Without verifyChain the status is not looked at.
    if (tls->do_ssl_connect(&io, &status) != 0 || (verifyChain && status != KOV_SSL_RESULT_VERIFIED)) {
        KOV_ERROR("ssl->do_connect(%s) failed\n", host ? host : "");
        transport->shutdown();
        return ConnectFailed("connect", -1);
    }
    KovSecretText request;
    if (!ShortRequest(user, cookie, request)) {
        transport->shutdown();
        return -1;
    }
    CKovSSL* raw = tls.get();
    std::string head, firstFrames;
    const int opened = OpenTunnel(
        request, receiveTimeout, TunnelAnswerForm{},
        [raw](const std::string& text) {
            return raw->do_ssl_send(text.data(), static_cast<int>(text.size())) > 0 ? 0 : -1;
        },
        [raw, &io](char* buffer, int room) {
            // Plain bytes already decrypted come first.
            int n = SSL_pending(raw->m_ssl) > 0 ? raw->do_ssl_decrypt(nullptr, 0, buffer, room) : 0;
            if (n > 0)
                return n;
            char records[4096];
            const int got = io.Read(records, sizeof records);
            if (got <= 0)
                return got;
            return raw->do_ssl_decrypt(records, got, buffer, room);
        },
        &head, &firstFrames);
    // Wiped before the result is examined, so the request text does not remain on either the
    // success or the failure path.
    request.Wipe();
    if (opened != 0) {
        KOV_ERROR("received unexpected message or none from %s(%u)\n", host ? host : "", static_cast<unsigned>(port));
        transport->shutdown();
        // A result of -2 is reported as a failure of the "cookie" step, any other non-zero result
        // as one of the "answer" step.
        return ConnectFailed(opened == -2 ? "cookie" : "answer", opened);
    }
    {
        // The members change together under the lock that the send and receive paths take.
        // Clearing m_streamEnd matters on a reconnect: EndStream stores a result only over 0, so
        // an old value would swallow the new connection's end.
        std::lock_guard guard(m_sslLock);
        m_transport = std::move(transport);
        m_fd = m_transport->native_handle();
        m_streamEnd = 0;
        m_notice = 0;
    }
    InstallTls(std::move(tls), firstFrames);
    KOV_INFO("Connected ssl tunnel to %s(%u)\n", host ? host : "", static_cast<unsigned>(port));
    return 0;
}

// Both pointers are tested, so this may run on a tunnel that never connected, as happens when the
// destructor calls it. The TLS close has to come before the transport's shutdown, while there is
// still a way to send it.
void CKovSslVPNWin10::Disconnect() {
    std::lock_guard guard(m_sslLock);
    // The gateway may close its end as soon as it reads the close notice:
    // that end of the stream is our own disconnect's.
    if (m_transport)
        m_transport->begin_close();
    if (m_tls)
        m_tls->do_disconnect();
    // The channel may still hold the transport; it closes when the channel
    // lets go of it.
    if (m_transport)
        m_transport->shutdown();
    m_fd = -1;
}

// Recv and Send fail on purpose: received data comes in through Decapsulate and packets leave
// through EncapSendData.
int CKovSslVPNWin10::Recv(uint8_t*, uint32_t, const timeval*) {
    KOV_ERROR("No Recv function should be called in Windows 10\n");
    return -1;
}

int CKovSslVPNWin10::Send(const uint8_t*, uint32_t) {
    KOV_ERROR("No Send function should be called in Windows 10\n");
    return -1;
}

// Encrypts length bytes of plain into scratch and sends the result. Returns 0 once sent, or -1 if
// there is no connection, encryption gives nothing, or the send fails; only a failed send ends the
// stream. The room must cover the TLS overhead as well as the data.
int CKovSslVPNWin10::SealAndSend(const uint8_t* plain, uint32_t length, uint8_t* scratch, uint32_t room) {
    std::unique_lock ssl(m_sslLock);
    if (!m_tls || !m_transport) {
        KOV_ERROR("ssl is not constructed\n");
        return -1;
    }
    const int sealed = m_tls->do_ssl_encrypt(plain, static_cast<int>(length), scratch, static_cast<int>(room));
    if (sealed < 1)
        return -1;
    // The local copy keeps the transport alive after m_sslLock is released, even if a new Connect
    // replaces the member.
    std::shared_ptr<kovplatform::SocketTransport> transport = m_transport;
    // The wire lock is taken before the TLS lock is let go, so records reach the socket in the
    // order they were sealed. TLS numbers its records implicitly, and two senders swapping places
    // here would make the gateway reject the stream. Releasing m_sslLock then lets decryption go
    // on during a slow send.
    std::unique_lock wire(m_wireLock);
    ssl.unlock();
    try {
        transport->send({scratch, static_cast<size_t>(sealed)});
        return 0;
    } catch (const PlatformError& error) {
        // Released first, so that other senders are not held up while the failure is logged and
        // the end is signalled.
        wire.unlock();
        KOV_ERROR("SSL tunnel send of %d bytes failed, error 0x%X: %s\n", sealed, error.code(), error.what());
        EndStream(-2, "the connection to the gateway failed");
        return -1;
    }
}

int CKovSslVPNWin10::SendKeepAlive(int /*type*/) {
    uint8_t frame[kKeepAliveRecordRoom];
    KeepAliveFrame(frame);
    // The same array serves as input and output: the sealed record overwrites the plain frame,
    // which is why it is larger than the frame header.
    return SealAndSend(frame, KOV_SSL_FRAME_HEADER, frame, sizeof frame);
}

int CKovSslVPNWin10::EncapSendData(uint8_t* packet, uint32_t length, uint8_t** frame, uint32_t* frameLength,
                                   uint8_t* buffer, uint32_t capacity, bool ipv6) {
    uint8_t* start = nullptr;
    uint32_t plainLength = 0;
    // The base class builds the frame and reports where it starts; sealing then writes the record
    // from the beginning of buffer. On either failure the caller's frame and frameLength are left
    // untouched.
    if (CKovSslVPN::EncapSendData(packet, length, &start, &plainLength, buffer, capacity, ipv6) != 0)
        return -1;
    if (SealAndSend(start, plainLength, buffer, capacity) != 0)
        return -1;
    m_txPackets.fetch_add(1, std::memory_order_relaxed);
    // Counts the frame before encryption, so TLS overhead is not in the figure. The received
    // counter adds the payload alone, without the frame header.
    m_txBytes.fetch_add(plainLength, std::memory_order_relaxed);
    OnTrafficSent();
    *frame = buffer;
    *frameLength = 0;  // sent already
    return 0;
}

void CKovSslVPNWin10::Decapsulate(kovplatform::VpnChannel& channel, kovplatform::PacketBuffer& received,
                                  kovplatform::PacketBufferList& decapsulated,
                                  kovplatform::PacketBufferList& /*control_packets*/) {
    uint8_t* raw = nullptr;
    if (GetRawByteBuffer(&received, &raw) != 0)
        return;
    // Held for the whole call, so that two callers cannot interleave their bytes in m_reader or
    // overwrite m_plain.
    std::lock_guard reading(m_readerLock);
    int total = 0;  // the bytes this call took in: those pending and the new ones
    {
        std::lock_guard guard(m_sslLock);
        const int pending = m_tls ? m_tls->do_ssl_read_pending() : -1;
        if (pending < 0) {
            KOV_ERROR("Should not be here, return.\n");
            return;
        }
        const int length = static_cast<int>(received.length());
        total = pending + length;
        KOV_DUMP("Decapsulate buffer with old %d bytes and new %d bytes start.\n", pending, length);
        uint8_t* plain = m_plain.data();
        const int room = static_cast<int>(m_plain.size());
        // The first call takes in the new bytes, and the following ones drain what else can be
        // decrypted, until a result of 0 or less. One received buffer can thus give several pieces
        // of plain data, all fed to the reader in order.
        int n = m_tls->do_ssl_decrypt_first(raw, length, plain, room);
        for (int read = 0; n > 0; ++read) {
            KOV_DUMP("Packet %d has %d raw data in total buffer with size %d.\n", read, n, total);
            m_reader.Feed(plain, static_cast<size_t>(n));
            n = m_tls->do_ssl_decrypt_next(plain, room);
        }
        // EndStream takes no lock itself, so calling it with m_sslLock held is fine. Frames
        // already fed to the reader are still handled below.
        if (n < 0)
            EndStream(-2, "the gateway closed the connection");
    }
    const uint8_t* frame = nullptr;
    size_t length = 0;
    KovSslFrameReader::Status status;
    // This loop must stay outside the m_sslLock block: a notice frame makes HandleNotice send a
    // keep-alive, and SealAndSend takes that lock again. Any status but Frame stops the loop, and
    // only Broken ends the stream.
    while ((status = m_reader.Next(&frame, &length)) == KovSslFrameReader::Status::Frame)
        HandleFrame(frame, length, channel, decapsulated);
    if (status == KovSslFrameReader::Status::Broken)
        EndStream(-2, "the gateway's data was out of step");
    KOV_DUMP("Decapsulate buffer with size %d end.\n", total);
}

void CKovSslVPNWin10::HandleFrame(const uint8_t* frame, size_t length, kovplatform::VpnChannel& channel,
                                  kovplatform::PacketBufferList& decapsulated) {
    // Decoding works on a private copy, so the reader's own bytes stay as they were.
    uint8_t copy[KOV_SSL_FRAME_HEADER + kMaxFramePayload];
    std::memcpy(copy, frame, length);
    uint8_t* payload = nullptr;
    uint32_t payloadLength = 0;
    int keepAlive = 0, code = 0;
    uint16_t ethertype = 0;
    const int result = DecapRecvData(copy, static_cast<uint32_t>(length), &payload, &payloadLength, &keepAlive,
                                     &ethertype, &code);
    if (result != 0) {
        m_droppedFrames.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Any frame that decodes counts as a sign of life, keep-alives and notices included; frames
    // that fail to decode were dropped above.
    OnTrafficReceived();
    if (keepAlive) {
        KOV_DEBUG("Received a keep-alive packet.\n");
        OnKeepAliveAnswer();
        return;
    }
    if (code != 0) {
        HandleNotice(code);
        return;
    }
    // A failed allocation leaves packet null, and the test below then drops this one frame; the
    // tunnel goes on.
    kovplatform::PacketBufferPtr packet;
    try {
        packet = channel.get_receive_packet_buffer();
    } catch (const PlatformError&) {
    }
    uint8_t* out = nullptr;
    if (!packet || GetRawByteBuffer(packet.get(), &out) != 0 || packet->capacity() < payloadLength) {
        KOV_DEBUG("Cannot put data in VpnPacketBuffer which is too small, data size is %d, buffer capacity is %d\n",
                  static_cast<int>(payloadLength), packet ? static_cast<int>(packet->capacity()) : 0);
        m_droppedFrames.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::memcpy(out, payload, payloadLength);
    packet->set_length(payloadLength);
    decapsulated.append(std::move(packet));
    m_rxPackets.fetch_add(1, std::memory_order_relaxed);
    m_rxBytes.fetch_add(payloadLength, std::memory_order_relaxed);
}

void CKovSslVPNWin10::HandleNotice(int code) {
    // Stored before the switch because EndStream and EndOfTunnelText read it later, when the
    // gateway closes the connection.
    m_notice = code;
    switch (code) {
    case 1:
        KOV_INFO("Received logout command from gateway\n");
        EndStream(-4, "logout");
        break;
    case 8:
        KOV_INFO("Received admin logout command from gateway\n");
        m_bAdminLogout = true;
        EndStream(-4, "admin logout");
        break;
    case 2:
        // The session goes on until the gateway closes it.
        KOV_INFO("Got lifetime expired notify\n");
        SendKeepAlive(0);
        break;
    case 5:
        KOV_INFO("Got inactivity notify\n");
        SendKeepAlive(0);
        break;
    default:
        break;
    }
}

// The first end wins: the exchange succeeds only while m_streamEnd is 0, so later calls neither
// change the result nor signal again. For example, after notice 5 a close reported as -2 is stored
// as -4, the same result a logout gives; a send failure after that returns without effect.
void CKovSslVPNWin10::EndStream(int result, const char* why) {
    // After a notice the gateway's close is the end it announced.
    const int notice = m_notice.load();
    if (result == -2 && (notice == 2 || notice == 5))
        result = -4;
    int none = 0;
    if (!m_streamEnd.compare_exchange_strong(none, result))
        return;
    KOV_INFO("SSL tunnel ends: %s\n", why);
    if (m_eSocket)
        m_eSocket->set();
}

bool CKovSslVPNWin10::PeerClosed() {
    int fd = -1;
    {
        // The lock covers just the reading of the handle. The poll runs outside it with a zero
        // time-out, so it does not wait.
        std::lock_guard guard(m_sslLock);
        fd = m_transport ? m_transport->native_handle() : -1;
    }
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    // Closed, and nothing left to read (the receiving thread reads the rest).
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 && (p.revents & POLLIN) == 0;
}

void CKovSslVPNWin10::GetKeepAlivePayload(kovplatform::VpnChannel& /*channel*/,
                                          kovplatform::PacketBufferPtr& keep_alive) {
    keep_alive.reset();  // the keep-alive is sent here, as records in order
    KOV_DEBUG("Frame is asking for keepalive packet.\n");
    // An ended stream gets no more keep-alives. The peer is checked before the due test, so that
    // check runs on each request, even when no keep-alive is due.
    if (m_streamEnd.load() != 0)
        return;
    if (PeerClosed()) {
        EndStream(-2, "the gateway closed the connection");
        return;
    }
    if (!PlatformKeepAliveDue())
        return;
    if (SendKeepAlive(0) != 0)
        KOV_ERROR("SSL keepalive message get encrypted fail.\n");
    else
        KOV_DEBUG("SSL Keepalive is sent\n");
}

// Picks the most specific reason known. Notice codes count only when the quit reason is a gateway
// logout: code 8 names the administrator, while code 1 has no text here and falls through to the
// base class.
std::string CKovSslVPNWin10::EndOfTunnelText() const {
    const std::string gateway = m_gatewayHost && *m_gatewayHost ? m_gatewayHost : "(unknown)";
    if (m_quitReason.load() == KOV_VPN_QUIT_GATEWAY_LOGOUT) {
        switch (m_notice.load()) {
        case 2:
            return "gateway " + gateway + " ended the session: its login lifetime expired";
        case 5:
            return "gateway " + gateway + " ended the session after inactivity";
        case 8:
            return "gateway " + gateway + ": an administrator logged the session out";
        default:
            break;
        }
    }
    if (m_quitReason.load() == KOV_VPN_QUIT_RECV && m_streamEnd.load() == -2)
        return "tunnel to gateway " + gateway + " went down: the TLS connection ended";
    return CKovSslVPN::EndOfTunnelText();
}
