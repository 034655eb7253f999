// What arrives on the tunnel socket: keep-alive answers, the gateway's
// commands, and packets for the adapter; and the tunnel-info exchange.
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "tunnel/kov_tunnel_gateway.h"
#include "tunnel/kov_tunnel_host.h"
#include "tunnel/CKovMSVpn.h"
#include "kov_connect.h"
#include "tunnel/kov_frame_path.h"
#include "kov_ipsec_keepalive.h"
#include "kov_log.h"
#include "kov_server_msg.h"
#include "kov_util.h"

namespace {

// Value of Now() at the last statistics line; one per process, so all tunnels share the same pause
// between lines.
std::atomic<uint64_t> g_lastReceivedLog{0};

// The configuration's notice becomes the service's disconnect message when
// the client runs on demand.
void take_notice(CKovMSVpn* vpn, const CString CClientConfig::*message) {
    // Without a configuration the message set earlier stays in place.
    if (vpn->m_config)
        vpn->SetOnDemandDisconnectMessage((vpn->m_config->*message).c_str());
}

void tell_agent(CKovMSVpn* vpn, int kind) {
    if (IKovTunnelHost* service = vpn->GetService())
        service->SendTunnelAnswerToAgent(kind);
}

// A notice that the session nears its end: the message, the agent's
// status, the keep-alive that acknowledges it.
int acknowledge_notice(CKovMSVpn* vpn, const CString CClientConfig::*message, int acknowledgement) {
    // The result of the keep-alive is not looked at, so an acknowledgement that fails to go out
    // still returns 0 and receiving goes on.
    take_notice(vpn, message);
    tell_agent(vpn, KOV_SERVER_STATUS);
    vpn->SendKeepAlive(acknowledgement);
    return 0;
}

// A gateway command: its result, or 1 when the packet is data after all.
int handle_command(CKovMSVpn* vpn, int code) {
    // A negative result ends RecvFromSocket with that value, 0 ends it with the packet used up,
    // and 1 sends the packet on to the data path.
    switch (code) {
    case KOV_VPN_SERVER_COMMAND_LOGOUT:
        KOV_INFO("Received logout command from gateway\n");
        return -4;
    case KOV_VPN_SERVER_COMMAND_LIFETIME_EXPIRE_NOTIFY:
        KOV_INFO("Got lifetime expired notify\n");
        return acknowledge_notice(vpn, &CClientConfig::m_strLifetimeNotifyMessage,
                                  KOV_VPN_SERVER_COMMAND_LIFETIME_EXPIRED_ACK);
    // Nothing is stored or acknowledged here. Because of the 1, any inner packet that came with
    // the command is still delivered; without one, RecvFromSocket returns 0.
    case KOV_VPN_SERVER_COMMAND_LIFETIME_EXTENSION:
        KOV_INFO("Got KOV_VPN_SERVER_COMMAND_LIFETIME_EXTENSION\n");
        return 1;
    case KOV_VPN_SERVER_COMMAND_INACTIVITY_NOTIFY:
        KOV_INFO("Got inactivity notify\n");
        return acknowledge_notice(vpn, &CClientConfig::m_strInactivityNotifyMessage,
                                  KOV_VPN_SERVER_COMMAND_INACTIVITY_ACK);
    case KOV_VPN_SERVER_COMMAND_INACTIVITY_REACTIVE:
        KOV_INFO("Got KOV_VPN_SERVER_COMMAND_INACTIVITY_REACTIVE\n");
        tell_agent(vpn, KOV_SERVER_INACTIVITY_REACTIVE);
        return 0;
    // Unlike the plain logout, this returns 0 and not -4: it records the logout in m_bAdminLogout
    // and passes the notice on, and no acknowledgement is sent.
    case KOV_VPN_SERVER_COMMAND_ADMIN_LOGOUT_NOTIFY:
        KOV_INFO("Received admin logout command from gateway\n");
        vpn->m_bAdminLogout = true;
        take_notice(vpn, &CClientConfig::m_strAdminLogoutNotifyMessage);
        tell_agent(vpn, KOV_SERVER_STATUS);
        return 0;
    default:
        return 1;
    }
}

}  // namespace

// Takes at most one packet per call. Returns 1 for a keep-alive answer or a delivered packet, 0
// when there was nothing to deliver, and a negative value on failure, a closed socket (-2) or a
// gateway logout (-4). Packets are sorted in a fixed order: keep-alive answers first, then
// commands, then data. The two time stamps are written only on the paths that earn them, so a
// caller can tell a gateway that merely answers from one that sends traffic.
int RecvFromSocket(CKovMSVpn* vpn, uint64_t* lastKeepAliveAnswer, uint64_t* lastReceive) {
    const int ready = kov_socket_check_read(vpn->m_fd, vpn->m_eSocket.get());
    if (ready == -2) {
        KOV_INFO("--RecvFromSocket, socket closed\n");
        return -2;
    }
    if (ready < 0) {
        KOV_ERROR("RecvFromSocket, check read failed\n");
        return -1;
    }
    if (ready == 0)
        return 0;
    uint8_t buffer[KOV_FRAME_RECV_BUFFER];
    const int received = vpn->Recv(buffer, sizeof buffer, nullptr);
    // Recv's own negative code goes up unchanged, so callers can see values other than those set
    // in this function.
    if (received < 0) {
        KOV_ERROR("VPN: Socket Failed to receive! ret = %d\n", received);
        return received;
    }
    // Zero bytes count as nothing to read, not as a closed connection; closing is reported by the
    // check above.
    if (received == 0) {
        KOV_DEBUG("RecvFromSocket, get no data from server\n");
        return 0;
    }
    KOV_DUMP("RecvFromSocket, receive from socket len %d\n", received);
    uint8_t* inner = nullptr;
    uint32_t innerLength = 0;
    int keepAlive = 0, code = 0;
    uint16_t etherType = 0;
    if (vpn->DecapRecvData(buffer, static_cast<uint32_t>(received), &inner, &innerLength, &keepAlive, &etherType,
                           &code) < 0) {
        KOV_ERROR("RecvFromSocket, DecapRecvData() failed\n");
        return -1;
    }
    const uint64_t now = vpn->Now();
    // Returning here keeps keep-alive answers out of lastReceive and the packet counters, so they
    // do not pass for traffic.
    if (keepAlive) {
        *lastKeepAliveAnswer = now;
        vpn->OnKeepAliveAnswer();
        return 1;
    }
    if (code != 0) {
        const int command = handle_command(vpn, code);
        if (command != 1)
            return command;
    }
    if (!inner || innerLength == 0) {
        KOV_DUMP("RecvFromSocket, receive empty data\n");
        return 0;
    }
    bool headerValid = false;
    const bool dns = IsDnsTraffic(inner, innerLength, etherType, &headerValid);
    IKovSplitDnsEnv& env = *vpn->m_frames.dnsEnv;
    // Runs before the packet is queued, and only if there is at least one domain rule or the video
    // exclusion is on. Nothing it returns is looked at, so it cannot hold up delivery.
    if (env.IncludeDomainCount() + env.ExcludeDomainCount() > 0 || env.ExcludeVideo())
        ProcDataToDriver(vpn, inner, innerLength, etherType, headerValid);
    if (SendDataToDriverQueue(vpn, inner, innerLength, etherType) < 0) {
        KOV_INFO("RecvFromSocket, driver failed to process data %u\n", innerLength);
        return -1;
    }
    // Counted only once the queue has accepted the packet. The new totals are kept in locals, so
    // the log line below needs no second read.
    const uint64_t bytes = vpn->m_rxBytes += innerLength;
    const uint64_t packets = ++vpn->m_rxPackets;
    // DNS packets do not count as received traffic, except when a gateway is known and
    // TunnelKovos101OrLater() is false for it. With no gateway object they do not count either.
    if (!dns || (vpn->m_gateway && !vpn->m_gateway->TunnelKovos101OrLater())) {
        *lastReceive = now;
        vpn->OnTrafficReceived();
    }
    uint64_t last = g_lastReceivedLog.load();
    // With last at 100000, a packet at 159999 logs nothing and one at 160000 does. If several
    // threads get this far with the same last, the exchange lets one of them write the line.
    if (now - last >= 60000 && g_lastReceivedLog.compare_exchange_strong(last, now))
        KOV_DUMP("Received packet: packets count %llu, bytes count %llu\n", static_cast<unsigned long long>(packets),
                 static_cast<unsigned long long>(bytes));
    KOV_TRACE("Received packet: data length %d, decrypted ip length %u\n", received, innerLength);
    return 1;
}

// Sends the tunnel request up to three times and waits for an answer after each. Returns 1 once a
// packet that looks like a response has been handed on, even if it could not be applied, since
// that result is not used; returns 0 when all attempts are spent.
int HandleNLB(CKovMSVpn* vpn) {
    bool sent = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // errno is read before anything is logged, as a log call could overwrite it.
        if (vpn->SendTunnelRequest() < 0) {
            if (errno == ENETUNREACH)
                KOV_INFO("failed to send tunnel request due to route not ready\n");
            else
                KOV_INFO("failed to send tunnel request\n");
            continue;
        }
        sent = true;
        KOV_DEBUG("Sent tunnel request\n");
        uint8_t response[1024];
        // Set afresh for each attempt, so each wait starts from a full second whatever Recv does
        // with the structure.
        timeval wait{1, 0};
        const int received = vpn->Recv(response, sizeof response, &wait);
        if (received < 0) {
            KOV_INFO("failed to receive tunnel response\n");
            continue;
        }
        const uint32_t length = static_cast<uint32_t>(received);
        static const uint8_t zero[4] = {};
        // The length test comes first, so both comparisons stay within the bytes received: they
        // read up to offset 7. A packet of 16 bytes is refused whatever it holds. A refused packet
        // uses up the attempt, and the request is sent again.
        if (length >= 17 && (std::memcmp(response, zero, 4) == 0 || std::memcmp(response + 4, "QVTC", 4) == 0)) {
            KOV_DEBUG("Tunnel response packet is received\n");
            kov_frame_apply_tunnel_response(vpn, response, length);
            return 1;
        }
    }
    // One request that got out is enough to call the response lost; the other message means that
    // all three sends failed.
    if (sent)
        KOV_ERROR("Tunnel response is lost\n");
    else
        KOV_ERROR("Failed to send 3 tunnel request packets\n");
    return 0;
}
