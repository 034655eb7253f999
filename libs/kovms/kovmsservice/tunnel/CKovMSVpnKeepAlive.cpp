// The tunnel's keep-alive record when the platform's timer sends the
// keep-alives, the first keep-alive sent as the tunnel starts, the answers
// that reset the record, the post-tunnel latency they give, and the line
// that ends a tunnel given up.
#include <algorithm>

#include "tunnel/CControlManager.h"
#include "tunnel/kov_tunnel_gateway.h"
#include "tunnel/kov_tunnel_host.h"
#include "tunnel/CKovMSVpn.h"
#include "kov_ipsec_keepalive.h"
#include "kov_log.h"
#include "kov_os_types.h"

namespace {

// Answers a connect of this platform gets before the latency is taken: its
// handshake proves the path with one answered keep-alive, and the next ones
// come only at the platform's keep-alive interval. The socket-driven path
// of the other platforms waits for the third.
constexpr uint32_t kLatencyAnswersHere = 1;
constexpr uint32_t kLatencyAnswersSocketPath = 3;

}  // namespace

bool CKovMSVpn::PlatformKeepAliveDue() {
    if (IsInRetry())
        return false;
    const uint64_t ticks = ++m_keepAliveTicksUnanswered;
    if (ticks > m_keepAliveLimit) {
        // The monitor ends the tunnel at its next look; nothing more to send.
        m_keepAliveTicksUnanswered = m_keepAliveLimit + 1;
        return false;
    }
    const uint64_t now = Now();
    m_lastKeepAliveSentTicks = now;
    uint64_t none = 0;
    m_firstKeepAliveSent.compare_exchange_strong(none, now);
    return true;
}

void CKovMSVpn::SendStartKeepAlive() {
    if (!m_platformKeepAlives || m_latencyReported.load() || !PlatformKeepAliveDue())
        return;
    if (SendKeepAlive(KOV_KEEPALIVE_ORDINARY) < 0)
        KOV_ERROR("The first keep-alive of the tunnel could not be sent\n");
    else
        KOV_DEBUG("The first keep-alive of the tunnel is sent\n");
}

uint64_t CKovMSVpn::PlatformOutstanding() const {
    const uint64_t ticks = m_keepAliveTicksUnanswered.load();
    return ticks > 0 ? ticks - 1 : 0;
}

void CKovMSVpn::OnKeepAliveAnswer() {
    const uint64_t now = Now();
    m_keepAliveTicksUnanswered = 0;
    m_lastKeepAliveAnswerTicks = now;
    const uint32_t answers = ++m_keepAliveAnswers;
    KOV_DUMP("RecvFromSocket, receive keepalive\n");
    const bool here = !g_controlManager || g_controlManager->GetOsType() == KOV_OS_TYPE_UWP;
    const uint32_t needed = m_bSSL == 1 ? 1 : (here ? kLatencyAnswersHere : kLatencyAnswersSocketPath);
    if (!m_gateway || answers < needed || m_latencyReported.exchange(true))
        return;
    const uint64_t first = m_firstKeepAliveSent.load();
    const int32_t latency = static_cast<int32_t>(std::max<uint64_t>(first && now > first ? now - first : 1, 1));
    KOV_DEBUG("Received keep-alive response, latency is %d\n", latency);
    m_gateway->SetPostTunnelLatency(latency);
    if (m_service)
        m_service->SignalKeepAliveEcho();
}

std::string CKovMSVpn::EndOfTunnelText() const {
    const std::string gateway = m_gatewayHost && *m_gatewayHost ? m_gatewayHost : "(unknown)";
    switch (m_quitReason.load()) {
    case KOV_VPN_QUIT_KEEPALIVE:
        return "gateway " + gateway + " stopped answering";
    case KOV_VPN_QUIT_IDLE:
        return "gateway " + gateway + ": no traffic for " + std::to_string(m_idleTimeout) + " seconds";
    case KOV_VPN_QUIT_GATEWAY_LOGOUT:
        return "gateway " + gateway + " logged the session out";
    default:
        return "tunnel to gateway " + gateway + " went down: " + m_quitReasonText;
    }
}
