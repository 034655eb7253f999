// The answers to the tunnel's keep-alives and the post-tunnel latency they
// give.
#include <algorithm>

#include "CControlManager.h"
#include "CKovGateway.h"
#include "CKovMSService.h"
#include "CKovMSVpn.h"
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

void CKovMSVpn::OnKeepAliveAnswer() {
    const uint64_t now = Now();
    const uint32_t answers = ++m_keepAliveAnswers;
    KOV_DUMP("RecvFromSocket, receive keepalive\n");
    const bool here = !g_controlManager || g_controlManager->GetOsType() == KOV_OS_TYPE_UWP;
    const uint32_t needed = m_bSSL == 1 ? 1 : (here ? kLatencyAnswersHere : kLatencyAnswersSocketPath);
    if (!m_gateway || answers < needed || m_latencyReported.exchange(true))
        return;
    const uint64_t first = m_firstKeepAliveSent.load();
    const int32_t latency = static_cast<int32_t>(std::max<uint64_t>(first && now > first ? now - first : 1, 1));
    KOV_DEBUG("Received keep-alive response, latency is %d\n", latency);
    m_gateway->m_nPostTunnelLatency = latency;
    if (m_service && m_service->m_hKeepAliveEchoEvent)
        m_service->m_hKeepAliveEchoEvent->set();
}
