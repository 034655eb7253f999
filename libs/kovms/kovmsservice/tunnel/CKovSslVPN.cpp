// The portable SSL tunnel: TLS over its own socket, the tunnel request and
// its answer, and the frames both ways.
#include "tunnel/CKovSslVPN.h"

#include <arpa/inet.h>
#include <sys/time.h>

#include <cstring>
#include <new>
#include <string>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "tunnel/kov_tunnel_gateway.h"
#include "tunnel/kov_tunnel_host.h"
#include "CKovSSL.h"
#include "kov_connect_causes.h"
#include "kov_log.h"
#include "tunnel/kov_ssl_balanced_answer.h"
#include "kov_util.h"
#include "kovplatform/clock.h"
#include "kovplatform/printable_text.h"

namespace {

constexpr uint16_t kEthertypeIpv4 = 0x0800;
constexpr uint16_t kEthertypeIpv6 = 0x86DD;
// The most one read of the tunnel answer asks for; longer answers are gathered over several reads.
constexpr size_t kAnswerRoom = 511;
// The most a load-balanced gateway's answer may take before "START_TUNNEL".
constexpr size_t kBalancedAnswerRoom = 5399;

// The search is case-sensitive and goes by the string's length, so a zero byte inside an answer
// does not cut it short.
bool has_text(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

}  // namespace

CKovSslVPN::CKovSslVPN(IKovTunnelHost* service) : CKovMSVpn(service) {
    m_bSSL = 1;
}

// Inside a destructor the call reaches this class's Disconnect even when a derived class overrides
// it, so a derived class has to close a transport of its own in its own destructor.
CKovSslVPN::~CKovSslVPN() {
    Disconnect();
}

// Logs the cause and hands it to the service, then gives result back unchanged, so that Connect
// can report and return in one statement and -2 stays distinct from -1.
int CKovSslVPN::ConnectFailed(const char* stage, int result) {
    const std::string gateway = m_gateway ? m_gateway->TunnelGatewayHost() : (m_gatewayHost ? m_gatewayHost : "");
    std::string cause = kov_cause_gateway_tls_tunnel(gateway, stage);
    if (m_afterUnansweredIpsec)
        cause = kov_cause_tls_after_unanswered_esp(gateway, cause);
    KOV_ERROR("%s\n", cause.c_str());
    if (m_service)
        m_service->SetTunnelLastError(cause.c_str(), 0, gateway.c_str(), nullptr);
    return result;
}

// The frame is a bare header with ethertype and length 0; out must have room for
// KOV_SSL_FRAME_HEADER bytes.
void CKovSslVPN::KeepAliveFrame(uint8_t* out) {
    kov_ssl_frame_header(out, KOV_SSL_FRAME_KEEPALIVE, 0, 0);
}

int CKovSslVPN::SetConfig_priv(CClientConfig* config) {
    if (!config)
        return -1;
    m_tunnelPath = config->m_strSslTunnelUrl;
    // A port of 0 in the configuration means the HTTPS default, 443.
    m_port = config->m_port ? config->m_port : 443;
    m_proxy = config->GetProxyParams();
    KOV_DEBUG("SSL tunnel path is %s, port %u\n", kovplatform::printable_text(m_tunnelPath.c_str()).c_str(),
              static_cast<unsigned>(m_port));
    return 0;
}

// Prepares a TLS object without connecting it, or returns null. The gateway object decides how the
// certificate is judged, so there is no connection without one; verifyChain is written only on
// success.
std::unique_ptr<CKovSSL> CKovSslVPN::NewTls(const char* host, uint16_t port, int receiveTimeout, int connectTimeout,
                                            bool* verifyChain, std::string* serverName) {
    KOV_DEBUG("Trying to do SSL connection to %s(%u)\n", host ? host : "", static_cast<unsigned>(port));
    if (!m_gateway) {
        KOV_ERROR("m_pGateway is NULL\n");
        return nullptr;
    }
    std::unique_ptr<CKovSSL> tls(new (std::nothrow) CKovSSL(receiveTimeout, connectTimeout, 0));
    // The nothrow allocation reports failure as null, and an object without m_ctx counts as failed
    // too.
    if (!tls || !tls->m_ctx) {
        KOV_ERROR("failed to construct KovSSL\n");
        return nullptr;
    }
    tls->m_largeBuffers = 1;
    // The chain again when the login verified it; else only the certificate
    // the user accepted in this connect. A certificate some earlier probe
    // merely saw is never trusted here.
    const bool skip = !m_gateway->TunnelServerCertVerified();
    // A negative mode refuses the connection, 1 asks for the chain check, and another value leaves
    // verifyChain false, so Connect then does not demand KOV_SSL_RESULT_VERIFIED.
    const int mode = m_gateway->PrepareTunnelTls(*tls, host, port, skip, serverName);
    if (mode < 0)
        return nullptr;
    *verifyChain = mode == 1;
    return tls;
}

bool CKovSslVPN::ShortRequest(const char* user, const char* cookie, KovSecretText& request) const {
    return kov_ssl_tunnel_request(m_tunnelPath.c_str(), user, cookie, request);
}

bool CKovSslVPN::BalancedRequest(const char* user, KovSecretText& request) const {
    CControlManager* manager = g_controlManager;
    if (!manager)
        return false;
    // The request is built inside the callback, so the configuration's strings are used only while
    // WithConfig lends the configuration.
    return manager->WithConfig([&](CClientConfig* config) {
        if (!config) {
            KOV_ERROR("pConfig is NULL\n");
            return false;
        }
        // Without its tunnel-opaque value the gateway refuses the cookie,
        // which sends the client back to its login for a new one.
        if (config->m_strTunnelOpaque.IsEmpty())
            KOV_ERROR("UrlEncoding(): incorrect parameter\n");
        return kov_ssl_tunnel_balanced_request(m_tunnelPath.c_str(), user, config->m_strTunnelOpaque.c_str(),
                                               manager->m_preferredIp.c_str(), manager->m_preferredIpv6.c_str(),
                                               request);
    });
}

// Takes the answer up to and including the start marker. It is parsed in full first, so an
// unreadable answer changes neither the configuration nor this object; Connect treats false as a
// failed connect.
bool CKovSslVPN::ApplyBalancedAnswer(const std::string& head) {
    KovSslBalancedAnswer answer;
    if (!kov_ssl_balanced_answer_read(head, &answer))
        return false;
    CControlManager* manager = g_controlManager;
    const bool applied = manager && manager->WithConfig([&](CClientConfig* config) {
        if (!config) {
            KOV_ERROR("pConfig is NULL\n");
            return false;
        }
        KOV_DEBUG("vip: %s\n", answer.vip.c_str());
        config->SetVIP(answer.vip.c_str());
        KOV_DEBUG("inner_gw_ip: %s\n", answer.innerGatewayIp.c_str());
        if (m_gateway)
            m_gateway->SetTunnelPrivateIP(answer.innerGatewayIp.c_str());
        if (answer.hasIpv6) {
            KOV_DEBUG("NLB SSL IPv6\n");
            KOV_DEBUG("vip6: %s\n", answer.vip6.c_str());
            config->SetVIPv6(answer.vip6.c_str());
            KOV_DEBUG("in-tunnel-gw-ipv6: %s\n", answer.innerGatewayIpv6.c_str());
            if (m_gateway)
                m_gateway->SetTunnelPrivateIPv6(answer.innerGatewayIpv6.c_str(), true);
        }
        return true;
    });
    if (!applied)
        return false;
    // The tunnel's own inner addresses follow.
    in_addr ipv4{};
    m_clientIPv4 = inet_pton(AF_INET, answer.vip.c_str(), &ipv4) == 1 ? ipv4.s_addr : 0;
    if (answer.hasIpv6 && inet_pton(AF_INET6, answer.vip6.c_str(), m_clientIPv6) != 1)
        std::memset(m_clientIPv6, 0, sizeof m_clientIPv6);
    return true;
}

// Runs the request and answer over two callbacks, so it needs no socket of its own. receive
// returns a byte count, 0 when nothing came yet, or a negative value to end reading. The result is
// 0 for an open tunnel, -2 when the gateway refused the session and -1 otherwise; head and
// leftover are written only on 0.
int CKovSslVPN::OpenTunnel(const KovSecretText& request, int answerSeconds, TunnelAnswerForm form,
                           const std::function<int(const std::string&)>& send,
                           const std::function<int(char*, int)>& receive, std::string* head, std::string* leftover) {
    KOV_DEBUG("Sending the SSL tunnel request for %s (cookie not shown)\n", m_tunnelPath.c_str());
    if (send(request.text) < 0) {
        KOV_ERROR("SSL Failed to send!\n");
        return -1;
    }
    // The answer: "START_TUNNEL" (in the load-balanced form after the
    // address fields), possibly followed at once by frames.
    std::string answer;
    // The seconds are widened to 64 bits before the multiplication, so a large value cannot
    // overflow an int; 30 gives a deadline 30000 ms from now. Zero or less takes the default.
    const uint64_t deadline =
        kovplatform::monotonic_ms() + static_cast<uint64_t>(answerSeconds > 0 ? answerSeconds : kDefaultAnswerSeconds) * 1000;
    // sizeof counts the literal's closing zero, which is not sent, hence the minus one.
    const size_t startLength = sizeof KOV_SSL_TUNNEL_START - 1;
    // Tells when reading can stop. In the short form the marker must come first, so "STAR" waits
    // for more while "HTTP" ends the wait at once. In the balanced form address fields precede the
    // marker, so it is searched for anywhere, up to a size limit or a known refusal.
    auto complete = [&]() {
        if (!form.balanced)
            return answer.size() >= startLength ||
                   answer.compare(0, answer.size(), KOV_SSL_TUNNEL_START, answer.size()) != 0;
        return answer.find(KOV_SSL_TUNNEL_START) != std::string::npos || answer.size() >= kBalancedAnswerRoom ||
               has_text(answer, "Invalid authentication cookie") || has_text(answer, "502 Bad Gateway");
    };
    char buffer[kAnswerRoom + 1];
    while (!complete()) {
        // Checked between reads only, so the wait can overrun the deadline by one receive call. A
        // disconnect request ends it the same way.
        if (kovplatform::monotonic_ms() >= deadline || (m_eDisconnect && m_eDisconnect->is_set()))
            break;
        const int n = receive(buffer, static_cast<int>(kAnswerRoom));
        // A failed read ends the loop but not the method: a gateway may send its refusal and
        // close, and the text already gathered is still judged below.
        if (n < 0)
            break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    if (answer.empty()) {
        KOV_ERROR("SSL Failed to receive!\n");
        return -1;
    }
    KOV_DEBUG("receive(%u) \n%s:\n", static_cast<unsigned>(answer.size()),
              kovplatform::printable_text(answer, 200).c_str());
    // The short form accepts the marker only at offset 0, the balanced form at its first
    // occurrence.
    const size_t start = form.balanced ? answer.find(KOV_SSL_TUNNEL_START)
                                       : (answer.compare(0, startLength, KOV_SSL_TUNNEL_START) == 0 ? 0 : std::string::npos);
    if (start != std::string::npos) {
        const size_t end = start + startLength;
        const size_t rest = answer.size() - end;
        const auto* tail = reinterpret_cast<const uint8_t*>(answer.data() + end);
        // Frames may follow in the same read; anything else does not belong.
        if (rest == 0 || (rest >= 4 && tail[0] == 0x1A && tail[1] == 0x2B && tail[2] == 0x3C && tail[3] == 0x4D)) {
            // head ends with the marker, for ApplyBalancedAnswer to parse. The bytes after it are
            // already read from the TLS stream and would be lost unless leftover carried them to
            // the frame reader.
            head->assign(answer, 0, end);
            leftover->assign(reinterpret_cast<const char*>(tail), rest);
            return 0;
        }
    }
    // Refusals are looked for only after the start marker was not accepted. -2 makes Connect
    // report the "cookie" stage instead of "answer".
    if (has_text(answer, "Invalid authentication cookie")) {
        KOV_DEBUG("sslvpn connection received invalid authentication cookie\n");
        return -2;
    }
    if (form.badGatewayRefuses && has_text(answer, "502 Bad Gateway")) {
        KOV_DEBUG("sslvpn connection received 502 Bad Gateway: user got logged out from gateway\n");
        return -2;
    }
    KOV_ERROR("sslvpn connection received unexpected message: (%u) %s\n", static_cast<unsigned>(answer.size()),
              kovplatform::printable_text(answer, 200).c_str());
    return -1;
}

// Works on a local TLS object until the gateway has accepted the tunnel and, in the balanced form,
// its addresses are applied. A failed attempt therefore never replaces m_tls.
int CKovSslVPN::Connect(const char* host, uint16_t port, const ProxyParams* proxy, const char* user,
                        const char* cookie, int receiveTimeout, int connectTimeout, int /*retryTimeout*/) {
    // A load-balanced gateway is asked in the long form, which carries the
    // configuration's tunnel-opaque value instead of the cookie.
    const bool balanced = m_gateway && m_gateway->TunnelLoadBalanced();
    KovSecretText request;
    if (balanced ? !BalancedRequest(user, request) : !ShortRequest(user, cookie, request))
        return -1;
    bool verifyChain = false;
    std::string serverName;
    std::unique_ptr<CKovSSL> tls = NewTls(host, port, receiveTimeout, connectTimeout, &verifyChain, &serverName);
    if (!tls)
        return -1;
    int status = 0;
    const ProxyParams* useProxy = proxy && kov_proxy_in_use(proxy) ? proxy : nullptr;
    // When the chain must be checked, a zero return is not enough: the status has to say verified
    // as well.
    if (tls->do_connect(host, serverName.c_str(), port, useProxy, &status, verifyChain ? 1 : 0) != 0 ||
        (verifyChain && status != KOV_SSL_RESULT_VERIFIED)) {
        KOV_ERROR("ssl->do_connect(%s) failed\n", host ? host : "");
        return ConnectFailed("connect", -1);
    }
    // The callbacks borrow this pointer; it holds because tls keeps ownership until InstallTls,
    // after their last use.
    CKovSSL* raw = tls.get();
    std::string head, firstFrames;
    TunnelAnswerForm form;
    form.badGatewayRefuses = true;
    form.balanced = balanced;
    int opened = OpenTunnel(
        request, receiveTimeout, form,
        [raw](const std::string& text) {
            return raw->do_send(text.data(), static_cast<uint32_t>(text.size())) == 0 ? 0 : -1;
        },
        [raw](char* buffer, int room) {
            // Waits of 200 ms let OpenTunnel look at its deadline and the disconnect event about
            // five times a second on a silent connection.
            timeval wait{0, 200000};
            const int n = raw->do_recv(buffer, room, &wait);
            return n < 0 ? -1 : n;
        },
        &head, &firstFrames);
    // The request holds the cookie or the tunnel-opaque value, so it is wiped as soon as the
    // exchange ends, whether that succeeded or not.
    request.Wipe();
    // An opened tunnel whose addresses cannot be read or stored is unusable, so it is closed below
    // like a refused one.
    if (opened == 0 && balanced) {
        if (ApplyBalancedAnswer(head))
            KOV_DEBUG("NLB start tunnel\n");
        else
            opened = -1;
    }
    if (opened != 0) {
        tls->do_disconnect();
        return ConnectFailed(opened == -2 ? "cookie" : "answer", opened);
    }
    InstallTls(std::move(tls), firstFrames);
    {
        // InstallTls has released its locks by now. m_fd is written under the lock that Disconnect
        // holds when it sets it to -1.
        std::lock_guard guard(m_sslLock);
        m_fd = m_tls->m_socket;
    }
    KOV_INFO("Connected ssl tunnel to %s(%u)\n", host ? host : "", static_cast<unsigned>(port));
    return 0;
}

// Takes m_readerLock before m_sslLock, the same order as Recv; the opposite order in either could
// deadlock.
void CKovSslVPN::InstallTls(std::unique_ptr<CKovSSL> tls, const std::string& firstFrames) {
    std::lock_guard reading(m_readerLock);
    std::lock_guard guard(m_sslLock);
    m_tls = std::move(tls);
    // Drops any partial frame of the previous connection, which would otherwise be joined to the
    // new stream. The frames that came with the answer go in next, so Recv delivers them before it
    // reads the socket.
    m_reader.Reset();
    m_reader.Feed(reinterpret_cast<const uint8_t*>(firstFrames.data()), firstFrames.size());
}

// Closes the connection but keeps the object, so m_tls stays non-null until InstallTls replaces
// it.
void CKovSslVPN::Disconnect() {
    std::lock_guard guard(m_sslLock);
    if (m_tls)
        m_tls->do_disconnect();
    m_fd = -1;
}

// The lock covers the whole send, so frames from different threads cannot mix in the stream.
int CKovSslVPN::Send(const uint8_t* data, uint32_t length) {
    std::lock_guard guard(m_sslLock);
    if (!m_tls) {
        KOV_ERROR("ssl is not constructed\n");
        return -1;
    }
    return m_tls->do_send(data, length) == 0 ? 0 : -1;
}

int CKovSslVPN::SendKeepAlive(int /*type*/) {
    uint8_t frame[KOV_SSL_FRAME_HEADER];
    KeepAliveFrame(frame);
    return Send(frame, sizeof frame);
}

// Delivers one frame per call: its length, 0 when nothing arrived in time, or -1. TLS reads do not
// follow frame borders, so one read may bring several frames or part of one; the reader keeps the
// rest for later calls.
int CKovSslVPN::Recv(uint8_t* buffer, uint32_t size, const timeval* timeout) {
    std::lock_guard reading(m_readerLock);
    std::lock_guard guard(m_sslLock);
    if (!m_tls) {
        KOV_ERROR("ssl is not constructed\n");
        return -1;
    }
    uint8_t plain[4096];
    for (;;) {
        const uint8_t* frame = nullptr;
        size_t length = 0;
        // Buffered frames are taken before the socket is read; waiting first could stall on data
        // already here.
        const KovSslFrameReader::Status status = m_reader.Next(&frame, &length);
        if (status == KovSslFrameReader::Status::Broken)
            return -1;
        if (status == KovSslFrameReader::Status::Frame) {
            if (length > size) {
                KOV_ERROR("SSL tunnel frame of %u bytes is longer than the buffer; dropped\n",
                          static_cast<unsigned>(length));
                // Only this frame is lost; the reader stands at the next one, so the stream stays
                // in step.
                continue;
            }
            // Copied while m_readerLock is held, since InstallTls may reset the reader once it is
            // free.
            std::memcpy(buffer, frame, length);
            return static_cast<int>(length);
        }
        // Each read gets the full timeout again, so a frame arriving in pieces can take longer
        // than one timeout.
        const int n = m_tls->do_recv(plain, sizeof plain, timeout);
        if (n <= 0)
            return n == 0 ? 0 : -1;
        m_reader.Feed(plain, static_cast<size_t>(n));
    }
}

// Returns -1 for a malformed frame, otherwise 0 or 1. payload points into frame without a copy, so
// it lasts only as long as that buffer. code is written only for the four types that set it below,
// so the caller must initialise it.
int CKovSslVPN::DecapRecvData(uint8_t* frame, uint32_t length, uint8_t** payload, uint32_t* payloadLength,
                              int* keepAlive, uint16_t* ethertype, int* code) {
    *payload = nullptr;
    *payloadLength = 0;
    *keepAlive = 0;
    // Fields are read only as far as the length reaches, with 0 in their place otherwise, so a
    // short frame can still be logged.
    const uint32_t magic = length >= 4 ? (static_cast<uint32_t>(frame[0]) << 24 | frame[1] << 16 | frame[2] << 8 | frame[3]) : 0;
    const unsigned type = length > 8 ? frame[8] : 0;
    if (length < KOV_SSL_FRAME_HEADER || magic != KOV_SSL_FRAME_MAGIC || type >= KOV_SSL_FRAME_TYPE_LIMIT) {
        KOV_ERROR("invalid tunnel packet len %u magic 0x%x type %u\n", length, magic, type);
        return -1;
    }
    // The length is big-endian: bytes 05 78 declare 1400, and the frame must then be exactly the
    // header plus 1400 bytes. Missing and surplus bytes are both refused.
    const uint32_t declared = static_cast<uint32_t>(frame[6] << 8 | frame[7]);
    if (length != KOV_SSL_FRAME_HEADER + declared) {
        KOV_ERROR("unmatched tunnelled packet len %u %u type %u\n", length, declared, type);
        return -1;
    }
    switch (type) {
    case KOV_SSL_FRAME_KEEPALIVE:
        *keepAlive = 1;
        return 0;
    case KOV_SSL_FRAME_LOGOUT:
        *code = 1;
        return 0;
    case KOV_SSL_FRAME_INACTIVITY:
        *code = 5;
        return 0;
    case KOV_SSL_FRAME_LIFETIME:
        *code = 2;
        return 0;
    case KOV_SSL_FRAME_ADMIN_LOGOUT:
        *code = 8;
        return 0;
    // Types below the limit without a case of their own are handled as data.
    default:
        break;
    }
    if (ethertype)
        *ethertype = static_cast<uint16_t>(frame[4] << 8 | frame[5]);
    *payload = frame + KOV_SSL_FRAME_HEADER;
    *payloadLength = declared;
    // Both values mean success; 1 reports that the header's byte 9 is not zero.
    return frame[9] != 0 ? 1 : 0;
}

// Writes the header straight in front of the packet instead of copying it, so the caller must
// leave KOV_SSL_FRAME_HEADER bytes there, which are overwritten. frame points into buffer.
int CKovSslVPN::EncapSendData(uint8_t* packet, uint32_t length, uint8_t** frame, uint32_t* frameLength,
                              uint8_t* buffer, uint32_t capacity, bool ipv6) {
    // The start check comes before the subtraction, so the offset cannot be negative when cast.
    // The header's length field has 16 bits, hence the 0xFFFF limit. A 1400-byte packet at offset
    // 100 needs a capacity of at least 1500.
    if (!packet || !buffer || packet < buffer + KOV_SSL_FRAME_HEADER || length > 0xFFFF ||
        static_cast<size_t>(packet - buffer) + length > capacity) {
        KOV_ERROR("No room for the SSL tunnel header in front of a %u-byte packet\n", length);
        return -1;
    }
    uint8_t* start = packet - KOV_SSL_FRAME_HEADER;
    kov_ssl_frame_header(start, KOV_SSL_FRAME_DATA, ipv6 ? kEthertypeIpv6 : kEthertypeIpv4,
                         static_cast<uint16_t>(length));
    *frame = start;
    *frameLength = length + KOV_SSL_FRAME_HEADER;
    return 0;
}
