// The IPsec tunnel's ESP side and its portable UDP transport.
#include "tunnel/CKovNATTunnelVPN.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "tunnel/kov_tunnel_gateway.h"
#include "tunnel/kov_tunnel_host.h"
#include "kov_connect.h"
#include "kov_ipsec_keepalive.h"
#include "kov_log.h"
#include "tunnel/kov_tunnel_info.h"
#include "kov_util.h"
#include "kovplatform/clock.h"

namespace {

constexpr uint32_t kReplayWindow = 4064;

// "0x1A2B3C4D" or "1a2b3c4d" as a 32-bit number in network byte order;
// false for anything else.
bool parse_spi(const char* text, uint32_t* out) {
    // "0x1A2B3C4D" becomes the bytes 1A 2B 3C 4D in memory. A bare "0x" fails as it leaves no
    // digits, and the limit of 8 digits keeps the value within 32 bits.
    if (!text || !*text)
        return false;
    const char* digits = text;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits += 2;
    size_t length = std::strlen(digits);
    if (length == 0 || length > 8)
        return false;
    // strtoul would accept leading blanks and signs and stop quietly at a bad character, so each
    // character is checked first. The cast keeps isxdigit defined for bytes above 127.
    for (size_t i = 0; i < length; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(digits[i])))
            return false;
    *out = htonl(static_cast<uint32_t>(std::strtoul(digits, nullptr, 16)));
    return true;
}

// The key text decoded into out, exactly bits / 8 bytes long; false (out
// empty) otherwise.
bool decode_key(const KovEspKeyText& key, std::vector<unsigned char>& out) {
    out.clear();
    // No key at all is right for an algorithm without one ("null", GCM's integrity).
    if (key.bits == 0 && key.val.IsEmpty())
        return true;
    int count = 0;
    unsigned char* bytes = kov_str2val(key.val.c_str(), &count);
    if (!bytes)
        return false;
    // A key of 128 bits must decode to exactly 16 bytes. A size such as 130 bits is refused, as
    // the division would otherwise round it down to 16.
    const bool exact = key.bits % 8 == 0 && static_cast<uint32_t>(count) == key.bits / 8;
    if (exact)
        out.assign(bytes, bytes + count);
    // The decoded bytes belong to this function. They are wiped before they are freed so that the
    // key doesn't linger on the heap.
    kov_wipe_bytes(bytes, static_cast<size_t>(count));
    delete[] bytes;
    return exact;
}


}  // namespace

CKovNATTunnelVPN::CKovNATTunnelVPN(IKovTunnelHost* service) : CKovMSVpn(service) {
    m_bSSL = 0;
}

CKovNATTunnelVPN::~CKovNATTunnelVPN() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    FreeKeys();
}

// Clearing m_saKeyed matters as much as wiping the keys: it makes the next init_ipsec build a new
// association instead of going on with the one under the old keys.
void CKovNATTunnelVPN::FreeKeys() {
    m_saKeyed = false;
    kov_wipe_text(m_ekeyOut);
    kov_wipe_text(m_ekeyIn);
    kov_wipe_text(m_akeyOut);
    kov_wipe_text(m_akeyIn);
}

bool CKovNATTunnelVPN::GatewayIsIPv4() const {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(m_gatewayAddress, prefix, sizeof prefix) == 0;
}

// Reads port, SPIs, algorithms and keys into the members; the association itself is built from
// them later by init_ipsec, so this must come before Connect. On failure it returns -1 with the
// keys wiped.
int CKovNATTunnelVPN::SetConfig_priv(CClientConfig* config) {
    // The old keys go first, even when there is no new configuration.
    FreeKeys();
    if (!config)
        return -1;
    m_port = static_cast<uint16_t>(config->m_udpPort);
    // The range is checked on the configuration's own value, because the 16-bit cast above would
    // turn 65537 into 1.
    if (config->m_udpPort == 0 || config->m_udpPort > 65535) {
        KOV_WARN("no ip sec server port specified\n");
        return -1;
    }
    KOV_DEBUG("c2s-spi is %s, s2c-spi is %s\n", config->m_strC2sSpi.c_str(), config->m_strS2cSpi.c_str());
    // Holds the first failure; the steps after it are skipped, and the cleanup is done in one
    // place below. The two algorithm lookups return by themselves because their message carries
    // the name.
    const char* failure = nullptr;
    if (!parse_spi(config->m_strC2sSpi.c_str(), &m_outSpi) || !parse_spi(config->m_strS2cSpi.c_str(), &m_inSpi))
        failure = "SPI is not a 32-bit hexadecimal number\n";
    if (!failure) {
        m_encAlgo = kov_ipsec_get_enc_algo(config->m_strEncAlgo.c_str());
        if (m_encAlgo == KOV_ENC_NONE) {
            KOV_ERROR("kov_ipsec_get_enc_algo(%s) failed\n", config->m_strEncAlgo.c_str());
            FreeKeys();
            return -1;
        }
    }
    if (!failure && !decode_key(config->m_ekeyC2s, m_ekeyOut))
        failure = "kov_str2val(c2s_ekey) failed\n";
    if (!failure && !decode_key(config->m_ekeyS2c, m_ekeyIn))
        failure = "kov_str2val(s2c_ekey) failed\n";
    if (!failure) {
        m_authAlgo = kov_ipsec_get_auth_algo(config->m_strHmacAlgo.c_str());
        if (m_authAlgo == KOV_AUTH_NONE) {
            KOV_ERROR("kov_ipsec_get_auth_algo(%s) failed\n", config->m_strHmacAlgo.c_str());
            FreeKeys();
            return -1;
        }
    }
    if (!failure && !decode_key(config->m_akeyC2s, m_akeyOut))
        failure = "kov_str2val(c2s_akey) failed\n";
    if (!failure && !decode_key(config->m_akeyS2c, m_akeyIn))
        failure = "kov_str2val(s2c_akey) failed\n";
    if (failure) {
        KOV_ERROR("%s", failure);
        FreeKeys();
        return -1;
    }
    return 0;
}

// Holds the lock exclusively, so no packet is sealed or opened while the association changes.
// m_ipsecReady stays false until the work is done, and a failure therefore leaves the tunnel
// refusing traffic.
int CKovNATTunnelVPN::init_ipsec() {
    std::unique_lock keying(m_saLock);
    m_ipsecReady = false;
    m_keepAliveCounter = 0;
    if (m_saKeyed) {
        // The same association again (a retry's connect, with the keys this
        // configuration gave): it goes on as it stood. Keyed afresh, its
        // outbound counter would start again at 1, and a gateway refuses the
        // sequence numbers it has seen under these keys; its inbound window
        // would forget what the gateway sent, and let that be replayed.
        m_ipsecReady = true;
        return 0;
    }
    // Both directions use the same algorithms, but each has its own SPI and keys.
    kov_ipsec_sa_init(&m_sa, m_outSpi, m_inSpi, kReplayWindow);
    if (kov_esp_encap_set_cipher_key(&m_sa.out, m_encAlgo, m_ekeyOut.data(), m_ekeyOut.size(), 1) < 0) {
        KOV_ERROR("kov_esp_encap_set_cipher_key(c2s_ekey) failed\n");
        return -1;
    }
    if (kov_esp_encap_set_cipher_key(&m_sa.in, m_encAlgo, m_ekeyIn.data(), m_ekeyIn.size(), 0) < 0) {
        KOV_ERROR("kov_esp_encap_set_cipher_key(s2c_ekey) failed\n");
        return -1;
    }
    if (kov_esp_encap_set_auth_key(&m_sa.out, m_authAlgo, m_akeyOut.data(), m_akeyOut.size()) < 0) {
        KOV_ERROR("kov_esp_encap_set_auth_key(c2s_akey) failed\n");
        return -1;
    }
    if (kov_esp_encap_set_auth_key(&m_sa.in, m_authAlgo, m_akeyIn.data(), m_akeyIn.size()) < 0) {
        KOV_ERROR("kov_esp_encap_set_auth_key(s2c_akey) failed\n");
        return -1;
    }
    // Kept so that the send path can check a buffer's room before it touches the association.
    m_headerLength = kov_esp_encap_header_length(&m_sa.in);
    m_maxTrailer = kov_esp_encap_max_trailer(&m_sa.out);
    // Set only after all four keys were accepted. After a failure halfway, the next call starts
    // over from kov_ipsec_sa_init.
    m_saKeyed = true;
    m_ipsecReady = true;
    return 0;
}

int CKovNATTunnelVPN::EncapSendData(uint8_t* packet, uint32_t length, uint8_t** frame, uint32_t* frame_length,
                                    uint8_t* buffer, uint32_t capacity, bool ipv6) {
    // Empty numbers have a count of 0, which tells EncapLocked to seal without a reserved range.
    return EncapSendNumbered(packet, length, frame, frame_length, buffer, capacity, ipv6, {}, 0);
}

// The shared lock lets several threads seal at once and holds off init_ipsec and Disconnect
// meanwhile. index picks the packet's place in the reserved range. OnTrafficSent is called here
// and not in EncapLocked, so keep-alives don't count as traffic sent.
int CKovNATTunnelVPN::EncapSendNumbered(uint8_t* packet, uint32_t length, uint8_t** frame, uint32_t* frame_length,
                                        uint8_t* buffer, uint32_t capacity, bool ipv6, const kov_esp_numbers& numbers,
                                        uint32_t index) {
    std::shared_lock keyed(m_saLock);
    const int result = EncapLocked(packet, length, frame, frame_length, buffer, capacity, ipv6, numbers, index);
    if (result == 0)
        OnTrafficSent();
    return result;
}

// Takes a run of count sequence numbers for later use with EncapSendNumbered. The lock is released
// on return, so the tunnel may go down before they are used; EncapLocked checks m_ipsecReady again
// for that reason.
kov_esp_numbers CKovNATTunnelVPN::ReserveSendNumbers(uint32_t count) {
    kov_esp_numbers numbers;
    std::shared_lock keyed(m_saLock);
    if (m_ipsecReady)
        kov_ipsec_esp_reserve(&m_sa, count, &numbers);
    return numbers;
}

// The caller must hold m_saLock. It isn't taken here because BuildKeepAlive calls this with the
// lock already held, and a thread may not lock a shared mutex twice. The packet is sealed in
// place, so the caller leaves room for the ESP header in front of it and for the trailer behind.
int CKovNATTunnelVPN::EncapLocked(uint8_t* packet, uint32_t length, uint8_t** frame, uint32_t* frame_length,
                                  uint8_t* buffer, uint32_t capacity, bool ipv6, const kov_esp_numbers& numbers,
                                  uint32_t index) {
    // No keyed state, no traffic: nothing leaves in clear.
    if (!m_ipsecReady || !packet || !buffer || !frame || !frame_length)
        return -1;
    const uint32_t header = m_headerLength.load();
    if (packet < buffer || static_cast<size_t>(packet - buffer) < header) {
        KOV_ERROR("EncapSendData: no room for the ESP header in front of the packet\n");
        return -1;
    }
    // With a header of 24 and a trailer of 40, a packet of 1500 bytes needs a capacity of 1564.
    // The sum is made in 64 bits so that a huge length can't wrap around and pass.
    if (static_cast<uint64_t>(capacity) < static_cast<uint64_t>(header) + m_maxTrailer + length) {
        const int64_t room = static_cast<int64_t>(capacity) - m_maxTrailer - header;
        KOV_ERROR("data len too big %u max is %u\n", length, room > 0 ? static_cast<unsigned>(room) : 0u);
        return -1;
    }
    uint8_t* esp = packet - header;
    // The packet may lie deeper in the buffer than the header needs, so the room is counted from
    // the frame's real start: capacity 2048, packet at 64 and header 24 put the frame at 40 and
    // leave 2008.
    const size_t room = capacity - static_cast<size_t>(esp - buffer);
    uint32_t espLength = 0;
    const int sealed = numbers.count == 0
                           ? kov_ipsec_esp_encap(&m_sa, esp, room, &espLength, packet, length, ipv6 ? 1 : 0)
                           : kov_ipsec_esp_encap_reserved(&m_sa, &numbers, index, esp, room, &espLength, packet,
                                                          length, ipv6 ? 1 : 0);
    if (sealed < 0) {
        KOV_ERROR("kov_ipsec_esp_encap(%u) failed\n", length);
        return -1;
    }
    *frame = esp;
    *frame_length = espLength;
    // Counts the inner packet's bytes, without the ESP overhead; keep-alives are included as they
    // pass here too. Relaxed order is enough for plain counters.
    m_txBytes.fetch_add(length, std::memory_order_relaxed);
    m_txPackets.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// The result is 0 even for a packet that was refused; a null *inner is what tells the caller to
// drop it. *code is written only when a command was found, so the caller sets its starting value.
int CKovNATTunnelVPN::DecapRecvData(uint8_t* packet, uint32_t length, uint8_t** inner, uint32_t* innerLength,
                                    int* keepAlive, uint16_t* ethertype, int* code) {
    if (keepAlive)
        *keepAlive = 0;
    if (inner)
        *inner = nullptr;
    if (innerLength)
        *innerLength = 0;
    std::shared_lock keyed(m_saLock);
    if (!m_ipsecReady || !packet) {
        m_receiveErrors++;
        return 0;
    }
    unsigned char* plain = nullptr;
    uint16_t plainLength = 0;
    int isIPv6 = 0;
    // A packet that doesn't open is counted and dropped, and the tunnel goes on: one bad datagram
    // must not end it.
    if (kov_ipsec_esp_decap(&m_sa, packet, length, &plain, &plainLength, &isIPv6) < 0) {
        KOV_DUMP("kov_ipsec_esp_decap(%u) failed\n", length);
        m_receiveErrors++;
        return 0;
    }
    if (inner)
        *inner = plain;
    if (innerLength)
        *innerLength = plainLength;
    if (ethertype)
        *ethertype = isIPv6 ? 0x86DD : 0x0800;
    m_rxBytes.fetch_add(plainLength, std::memory_order_relaxed);
    m_rxPackets.fetch_add(1, std::memory_order_relaxed);
    int command = 0;
    int reply = 0;
    // The form of the keep-alive follows the gateway's address family, by the same test that
    // BuildKeepAlive uses, and not the family of the packet just opened.
    if (GatewayIsIPv4())
        reply = kov_ipsec_keep_alive_intercept(plain, plainLength, m_clientIPv4, &command);
    else
        reply = kov_ipsec_keep_alive_interceptv6(plain, plainLength, m_clientIPv6, &command);
    // *inner is already set at this point, so a caller must look at keepAlive before it passes the
    // packet on. An answer is reported through OnKeepAliveAnswer and not as received traffic.
    if (reply == 1) {
        if (keepAlive)
            *keepAlive = 1;
        OnKeepAliveAnswer();
        return 0;
    }
    if (command != 0 && code)
        *code = command;
    OnTrafficReceived();
    return 0;
}

// Builds the keep-alive behind space for the header, then seals it in place. Returns the ESP
// length, 0 when no keep-alive could be built, or -1 when sealing failed.
int CKovNATTunnelVPN::BuildKeepAlive(int type, uint8_t* buffer, uint32_t capacity, uint32_t* espLength,
                                     const kov_esp_numbers& numbers) {
    *espLength = 0;
    std::shared_lock keyed(m_saLock);
    const uint32_t header = m_headerLength.load();
    // Ensures that the unsigned subtraction for room below leaves at least 1 and can't wrap.
    if (!m_ipsecReady || capacity <= header + m_maxTrailer)
        return 0;
    uint8_t* packet = buffer + header;
    const uint32_t room = capacity - m_maxTrailer - header;
    uint32_t length = 0;
    const bool ipv4 = GatewayIsIPv4();
    if (ipv4) {
        // Copied as it lies, in network byte order; memcpy avoids an unaligned read.
        uint32_t gateway = 0;
        std::memcpy(&gateway, m_gatewayAddress + 12, 4);
        if (kov_ipsec_construct_keep_alive_packet(packet, &length, &m_keepAliveCounter, m_clientIPv4, gateway, room,
                                                  type) < 0) {
            KOV_ERROR("kov_ipsec_construct_keep_alive_packet() failed\n");
            return 0;
        }
    } else if (kov_ipsec_construct_keep_alive_packetv6(packet, &length, &m_keepAliveCounter, m_clientIPv6,
                                                       m_gatewayAddress, room, type) < 0) {
        KOV_ERROR("kov_ipsec_construct_keep_alive_packetv6() failed\n");
        return 0;
    }
    uint8_t* frame = nullptr;
    // Calls EncapLocked directly, since EncapSendNumbered would take the lock again. If numbers
    // were reserved, the keep-alive uses the first of them.
    if (EncapLocked(packet, length, &frame, espLength, buffer, capacity, !ipv4, numbers, 0) < 0) {
        KOV_ERROR("EncapSendData() failed\n");
        return -1;
    }
    return static_cast<int>(*espLength);
}

// The lock is held while building but not while sending, so a slow socket doesn't hold up
// init_ipsec or Disconnect. A result of 0 means that nothing was sent.
int CKovNATTunnelVPN::SendKeepAlive(int type) {
    uint8_t buffer[256];
    uint32_t espLength = 0;
    int built = BuildKeepAlive(type, buffer, sizeof buffer, &espLength);
    if (built <= 0)
        return built;
    return Send(buffer, espLength);
}

int CKovNATTunnelVPN::SendTunnelRequest() {
    // The request goes as it is, beside the ESP datagrams: its first four
    // bytes are zero, which no ESP packet has.
    uint8_t request[kov_tunnel_info_max_size];
    CControlManager* manager = g_controlManager;
    const int length = manager ? manager->HandleTunnelRequest(request) : 0;
    if (length <= 0)
        return -1;
    return Send(request, static_cast<uint32_t>(length));
}

// ---- the portable transport: an ordinary UDP socket ---------------------------------

int CKovNATTunnelVPN::Connect(const char* host, uint16_t port, const ProxyParams* /*proxy*/, const char* /*user*/,
                              const char* /*cookie*/, int receiveTimeout, int connectTimeout, int retryTimeout) {
    // An open UDP socket proves nothing about the gateway, so success means that a keep-alive
    // answer came back and opened under the keys. Returns 0 then, -3 when the keep-alive found no
    // route, and -1 otherwise; the failures after the socket opened go through Disconnect.
    KOV_DEBUG("Trying to do ipsec connection to %s[%u]\n", host, port);
    // Comes before the socket because the keep-alives below can't be sealed without the
    // association.
    if (init_ipsec() < 0) {
        KOV_ERROR("failed to init ipsec\n");
        return -1;
    }
    int error = 0;
    m_fd = kov_connect_socket(host, port, nullptr, nullptr, KOV_PROTO_UDP, receiveTimeout, connectTimeout, 0, 0,
                              &error, nullptr, 1);
    if (m_fd < 0) {
        KOV_INFO("failed to connect to ipsec : %s[%u]\n", host, port);
        return -1;
    }
    const bool nlb = m_gateway && m_gateway->TunnelLoadBalanced();
    // HandleNLB is needed only when the gateway no longer answers on the old tunnel; a result of 0
    // from it is a failure.
    if (nlb && !NlbTunnelStillKnown() && HandleNLB(this) == 0) {
        KOV_ERROR("Failed to handle NLB\n");
        Disconnect();
        return -1;
    }
    KOV_INFO("Connected to: %s[%u], Sending keep alive to ipsec socket...\n", host, port);
    // Three are sent because datagrams can get lost; one answer is enough.
    for (int i = 0; i < 3; ++i) {
        if (SendKeepAlive(KOV_KEEPALIVE_ORDINARY) < 0) {
            // Read before the logging and Disconnect, which may change errno.
            const bool route = errno == ENETUNREACH;
            KOV_INFO(route ? "failed to send keep alive due to route not ready\n" : "failed to send keep alive\n");
            Disconnect();
            return route ? -3 : -1;
        }
    }
    // retryTimeout is in seconds. At 0 or below the deadline is already reached, no answer is read
    // and the connect fails. A wait begun just before the deadline still runs its full 2 s.
    const uint64_t deadline = kovplatform::monotonic_ms() + static_cast<uint64_t>(retryTimeout > 0 ? retryTimeout : 0) * 1000;
    uint8_t buffer[1024];
    while (kovplatform::monotonic_ms() < deadline) {
        timeval wait{2, 0};
        int n = Recv(buffer, sizeof buffer, &wait);
        if (n < 0)
            break;
        // Skips timeouts, datagrams too short to hold an SPI, and those that begin with four zero
        // bytes, which aren't ESP.
        if (n < 4 || (buffer[0] | buffer[1] | buffer[2] | buffer[3]) == 0)
            continue;
        if (Open(buffer, static_cast<uint32_t>(n)).IsKeepAliveAnswer()) {
            KOV_INFO("Connected ipsec to %s(%u)\n", host, port);
            return 0;
        }
        KOV_WARN("received data not keep alive\n");
    }
    KOV_INFO("failed to receive keep alive\n");
    Disconnect();
    return -1;
}

// Applies only during a retry: the text compared here must stay the same as the state that
// RetryTunnel sets. Elsewhere the answer is false and Connect goes through HandleNLB.
bool CKovNATTunnelVPN::NlbTunnelStillKnown() {
    if (!m_service || m_service->TunnelState() != "Restoring VPN Connection")
        return false;
    KOV_DEBUG("Send keepalive first for NLB tunnel restoration\n");
    if (SendKeepAlive(KOV_KEEPALIVE_ORDINARY) < 0) {
        KOV_INFO(errno == ENETUNREACH ? "failed to send keep alive due to route not ready\n"
                                      : "failed to send keep alive\n");
        return false;
    }
    bool answered = false;
    uint8_t buffer[1024];
    const uint64_t end = kovplatform::monotonic_ms() + 2000;
    while (kovplatform::monotonic_ms() < end) {
        timeval wait{1, 0};
        const int n = Recv(buffer, sizeof buffer, &wait);
        if (n < 0) {
            KOV_INFO("failed to receive keep alive\n");
            break;
        }
        if (n < 4 || (buffer[0] | buffer[1] | buffer[2] | buffer[3]) == 0)
            continue;
        if (Open(buffer, static_cast<uint32_t>(n)).IsKeepAliveAnswer()) {
            KOV_INFO("Keepalive is received for NLB tunnel restoration\n");
            answered = true;
        } else {
            KOV_WARN("received data not keep alive\n");
        }
    }
    if (!answered)
        KOV_DEBUG("Failed to receive keepalive for NLB tunnel restoration\n");
    return answered;
}

// The exclusive lock waits for packets being sealed or opened to finish. The keys and m_saKeyed
// stay, so a later Connect goes on with the same association and its sequence numbers.
void CKovNATTunnelVPN::Disconnect() {
    // A tunnel taken down carries nothing more, in either direction.
    {
        std::unique_lock keying(m_saLock);
        m_ipsecReady = false;
    }
    KOV_DEBUG("IPSec anti-replay statistics: outside window count %u, replay count %u\n",
              m_sa.replay.outside_window_count, m_sa.replay.replay_count);
    if (m_fd >= 0) {
        KOV_DEBUG("Disconnect udp socket \n");
        ::close(m_fd);
        // Makes Recv and Send refuse, and keeps a second Disconnect or the destructor from closing
        // a descriptor that may belong to something else by then.
        m_fd = -1;
    }
}

// Returns the datagram's length, 0 when nothing came in time or the datagram was empty, -3 when it
// didn't fit the buffer, and -1 on other errors. Without a timeout it goes straight to recv.
int CKovNATTunnelVPN::Recv(uint8_t* buffer, uint32_t size, const timeval* timeout) {
    if (m_fd < 0) {
        KOV_ERROR("CKovNATTunnelVPN::Recv, not connected\n");
        return -1;
    }
    if (timeout) {
        pollfd p{m_fd, POLLIN, 0};
        const int ms = static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000);
        int rc = ::poll(&p, 1, ms);
        if (rc < 0) {
            KOV_ERROR("CKovNATTunnelVPN::Recv, select() failed: %d\n", errno);
            return -1;
        }
        if (rc == 0)
            return 0;
        // An error state is let through as well, so that recv picks up the socket's pending error
        // and reports it through errno.
        if (!(p.revents & (POLLIN | POLLERR))) {
            KOV_ERROR("CKovNATTunnelVPN::Recv, return %d, fd %d is not set\n", rc, m_fd);
            return -1;
        }
    }
    // With MSG_TRUNC the result is the datagram's real length, even if less was copied: 2000 bytes
    // into a buffer of 1024 give 2000, which the size check below turns into -3.
    ssize_t n = ::recv(m_fd, buffer, size, MSG_TRUNC);
    if (n == 0) {
        KOV_DUMP("IPSec tunnel receive no data\n");
        return 0;
    }
    if (n < 0) {
        const int error = errno;
        KOV_DEBUG("IPSec tunnel receive failed with error %u(%s)\n", error, strerror(error));
        return error == EMSGSIZE ? -3 : -1;
    }
    if (static_cast<size_t>(n) > size) {
        // Cut short by the buffer: not a whole ESP packet.
        KOV_DEBUG("IPSec tunnel receive failed with error %u(%s)\n", EMSGSIZE, strerror(EMSGSIZE));
        return -3;
    }
    return static_cast<int>(n);
}

// Returns the number of bytes sent, or -1. After a failed send call errno holds its error, which
// Connect uses to recognize a missing route.
int CKovNATTunnelVPN::Send(const uint8_t* data, uint32_t length) {
    if (m_fd < 0)
        return -1;
    uint32_t sent = 0;
    int successes = 0;
    int waits = 0;
    while (sent < length && successes < 3) {
        // Doesn't block even on a blocking socket; a full send buffer shows up as EAGAIN and is
        // waited out with the bounded polls below.
        ssize_t n = ::send(m_fd, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<uint32_t>(n);
            ++successes;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            for (;;) {
                // waits counts over the whole call and also when poll reports ready at once, so an
                // ENOBUFS that keeps coming back can't loop forever.
                if (++waits > 10) {
                    KOV_ERROR("send(select) failed, %d.\n", errno);
                    return -1;
                }
                pollfd p{m_fd, POLLOUT, 0};
                // The wait doubles each time: 10 ms, 20 ms and so on up to 5120 ms for the tenth,
                // about 10.2 s in all before giving up.
                int rc = ::poll(&p, 1, 5 << waits);
                if (rc > 0)
                    break;
                if (rc < 0) {
                    KOV_ERROR("send(select) failed, %d.\n", errno);
                    return -1;
                }
                KOV_DUMP("send(select) timed out, retry #%d.\n", waits);
            }
            continue;
        }
        const int error = errno;
        KOV_ERROR("send(%u) failed: %u(%s)\n", length, error, strerror(error));
        // Put back because the logging above may have changed it.
        errno = error;
        return -1;
    }
    if (successes >= 3)
        KOV_DEBUG("send(%u) %s success with %d tries, sent %u bytes\n", length, sent == length ? "" : "not", 3, sent);
    return static_cast<int>(sent);
}
