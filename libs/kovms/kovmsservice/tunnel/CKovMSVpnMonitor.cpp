// The tunnel monitor of the other platforms: keep-alive and idleness
// checks, the quit reasons, the IPsec-to-SSL fail-over and the retry of a
// dropped tunnel. All times come from the tunnel's clock.
#include <algorithm>
#include <cinttypes>
#include <ctime>

#include "tunnel/kov_current_os_type.h"
#include "tunnel/CControlManager.h"
#include "tunnel/kov_tunnel_gateway.h"
#include "tunnel/kov_tunnel_host.h"
#include "tunnel/CKovMSVpn.h"
#include "CKovRegKey.h"
#include "tunnel/kov_tunnel_agent.h"
#include "kov_log.h"
#include "kov_os_types.h"
#include "kov_util.h"

namespace {

// One row per KOV_VPN_QUIT_ value. The three texts go to different readers, so rows may share one
// text and still differ in the others.
struct QuitRow {
    const char* text;        // quit reason text handed to the service
    const char* eventLog;    // the service's event-log line
    const char* failure;     // the control manager's failure text (null: unchanged)
};

// SetQuitReason uses the reason itself as the index, so the rows must stay in the order of the
// enum: 5, the keep-alive reason, picks "VPN timeout". A new reason needs a row here and a higher
// upper bound in SetQuitReason.
const QuitRow kQuitRows[] = {
    {"", "Tunnel is down due to disconnection.\n", nullptr},
    {"VPN send failed", "Tunnel is down due to packet sending failure.\n", "Send failure"},
    {"VPN recv failed", "Tunnel is down due to packet receiving failure.\n", "Receive failure"},
    {"Network change", "Tunnel is down due to network change.\n", "Network change"},
    {"VPN idle timeout", "Tunnel is down due to idle timeout.\n", "Inactivity timed out"},
    {"VPN timeout", "Tunnel is down due to keep-alive timeout.\n", "Keep-alive timed out"},
    {"VPN recv failed", "Tunnel is down due to ICMP packet size too big.\n", "Receive failure"},
    {"VPN recv failed", "Tunnel is down due to gateway logout.\n", "Gateway logout"},
};

// What an on-demand user is told when the tunnel ends for idleness, and
// when the gateway stopped answering the keep-alives.
constexpr char kIdleEndNotice[] =
    "Your endpoint has reached the specified time to remain idle. You will be logged out of Tavro.";
constexpr char kKeepAliveEndMessage[] =
    "Your Tavro session has been disconnected due to network connectivity issues or session timeouts.";

// A range test on the numeric order of the OS type constants: a type whose value falls between the
// two ends counts as mobile or Mac.
bool mobile_or_mac(int osType) {
    return osType >= KOV_OS_TYPE_MAC && osType <= KOV_OS_TYPE_ANDROID_OTHER;
}

}  // namespace

// The checks run in a fixed order: clock step, idleness, unanswered keep-alives, and last the
// sending of a new keep-alive. Idleness therefore wins when both limits are passed. It also
// returns 0, so a caller has to look at m_idleTimedOut before it takes 0 as "go on".
int CKovMSVpn::CheckTimeout(uint64_t lastKeepAliveAnswer, uint64_t& lastKeepAliveSent, uint64_t& lastReceive,
                            uint64_t& lastActivitySend, uint64_t& outstanding, uint64_t& downtime) {
    std::lock_guard guard(*m_mutexSend);
    const uint64_t now = Now();
    // The differences below are unsigned. A stamp later than now would wrap to a huge value and
    // look like an expired idle time, so the stamps are pulled back to now first.
    if (now < lastKeepAliveSent || now < lastReceive || now < lastActivitySend) {
        KOV_DEBUG("Incorrect ticks. ticks: %llu, last_keepalive_send_ticks: %llu, last_activity_rcvr_ticks: %llu, "
                  "last_activity_send_ticks: %llu\n",
                  static_cast<unsigned long long>(now), static_cast<unsigned long long>(lastKeepAliveSent),
                  static_cast<unsigned long long>(lastReceive), static_cast<unsigned long long>(lastActivitySend));
        KOV_DEBUG("Sync all of the three activity ticks to ticks.\n");
        lastKeepAliveSent = lastReceive = lastActivitySend = now;
    }
    // Seconds become clock milliseconds: 3600 gives 3,600,000. Both directions must have been
    // quiet that long; traffic in one direction alone keeps the tunnel up.
    const uint64_t idle = m_idleTimeout * 1000;
    if (now - lastReceive >= idle && now - lastActivitySend >= idle) {
        m_idleTimedOut = 1;
        downtime = now - lastReceive;
        KOV_DEBUG("No activities for %llu(recv) %llu(sent) ticks, exceeding tunnel inactivity timeout(%llu seconds)\n",
                  static_cast<unsigned long long>(now - lastReceive),
                  static_cast<unsigned long long>(now - lastActivitySend),
                  static_cast<unsigned long long>(m_idleTimeout));
        return 0;
    }
    // With a limit of 5 and the platform's timer, the sixth unanswered tick sends nothing but
    // raises the tick count to 6. PlatformOutstanding then gives 5 and the tunnel ends here.
    if (outstanding >= m_keepAliveLimit) {
        KOV_DEBUG("--Too many outstanding keepalive and no response from QV gateway, disconnect tunnel\n");
        // A received packet proves the path as well as an answer does, so the downtime counts from
        // the later of the two.
        downtime = now - std::max(lastKeepAliveAnswer, lastReceive);
        KOV_DEBUG("Tunnel downtime after keep-alive timeout is %u ms\n", static_cast<unsigned>(downtime));
        SetOnDemandDisconnectMessage(kKeepAliveEndMessage);
        return -1;
    }
    // Where the platform's timer sends the keep-alives, the tick only judges.
    if (m_platformKeepAlives)
        return 0;
    const uint64_t interval = m_keepAliveInterval * 1000;
    if (now - lastKeepAliveSent >= interval) {
        // On a quiet tunnel this check renews lastKeepAliveSent about once per interval. If even
        // the latest stamp is 8 intervals old (80,000 ms at 10 seconds), the check itself has not
        // run for a while, and the outstanding count says little about the gateway.
        const uint64_t latest = std::max({lastKeepAliveSent, lastActivitySend, lastReceive});
        if (now - latest >= 8 * interval) {
            if (!mobile_or_mac(kov_current_os_type())) {
                downtime = now - std::max(lastReceive, lastKeepAliveAnswer);
                KOV_DEBUG("No keepalive activity for %llu(%llu, %llu) ticks, downtime is %u ms, try reconnect\n",
                          static_cast<unsigned long long>(now - latest),
                          static_cast<unsigned long long>(now - lastReceive),
                          static_cast<unsigned long long>(now - lastActivitySend), static_cast<unsigned>(downtime));
                return 1;
            }
            // Shortens the wait instead of reconnecting. With a limit of 5 the count is raised to
            // 3, the keep-alive requested just below makes it 4, and one more without an answer
            // reaches the limit. The test for at least 2 keeps the unsigned subtraction from
            // wrapping.
            if (m_keepAliveLimit >= 2 && outstanding < m_keepAliveLimit - 2) {
                outstanding = m_keepAliveLimit - 2;
                KOV_DEBUG("For mobile or Mac, set keepalive count as %llu\n",
                          static_cast<unsigned long long>(outstanding));
            }
        }
        // One quiet direction is enough to ask for a keep-alive; it is left out only when packets
        // went both ways within the last interval.
        if (now - lastReceive >= interval || now - lastActivitySend >= interval) {
            // The keep-alive is only requested here, through the flag and the event that wakes the
            // waiter. It is counted as outstanding at once, before it has been sent.
            m_keepAliveRequest = 1;
            if (m_eDataFromDriver)
                m_eDataFromDriver->set();
            lastKeepAliveSent = now;
            ++outstanding;
            KOV_DEBUG("send keepalive\n");
            return 0;
        }
    }
    return 0;
}

void CKovMSVpn::SetQuitReason(int reason, bool socketClosed) {
    // Keeps the table index in range: a reason of 8, for example, is recorded as 2, a receive
    // failure.
    if (reason < 0 || reason > KOV_VPN_QUIT_GATEWAY_LOGOUT)
        reason = KOV_VPN_QUIT_RECV;
    m_quitReason = reason;
    const QuitRow& row = kQuitRows[reason];
    // The text is copied into the tunnel because it is needed after this call: EndMonitor hands it
    // to the service, and EndOfTunnelText uses it for reasons without a sentence of their own.
    kov_strlcpy(m_quitReasonText, row.text, sizeof m_quitReasonText);
    const char* eventLog = row.eventLog;
    const char* failure = row.failure;
    // A closed socket changes only the log line and the failure text; the reason stays 2 and the
    // quit text stays "VPN recv failed".
    if (reason == KOV_VPN_QUIT_RECV && socketClosed) {
        eventLog = "Tunnel is down due to socket closed.\n";
        failure = "Connection closed";
    }
    KOV_DEBUG("%s", eventLog);
    // The event log is the user's record of the session (the log-sharing
    // app packs it), so why the tunnel went down belongs there.
    if (m_service)
        m_service->LogTunnelEvent(eventLog);
    // A plain disconnect has no failure text, so one set earlier stays in place.
    if (failure)
        SetFailureText(failure);
}

void CKovMSVpn::SetOnDemandDisconnectMessage(const char* text) {
    if (!m_service || !m_service->TunnelOnDemand())
        return;
    m_service->SetTunnelDisconnectMessage(text ? text : "");
}

void CKovMSVpn::TellAgentOfIdleEnd() {
    if (!m_service || !m_service->TunnelOnDemand())
        return;
    m_service->NotifyTunnelGatewayFailed("notification", m_gateway ? m_gateway->TunnelDescription() : "", kIdleEndNotice,
                                   nullptr);
}

// Any one of three signs is enough: keep-alives at the limit, five receive errors, or a packet
// reported as too big. The first two are read from counters and not from the quit reason, so a
// network change can also lead to a fail-over. A true result makes ShouldRetry refuse the retry.
bool CKovMSVpn::CheckFailover(uint64_t outstanding, int failoverHours) {
    const int reason = m_quitReason.load();
    if (reason == KOV_VPN_QUIT_DISCONNECT || failoverHours <= 0)
        return false;
    if (m_service && (m_service->TunnelJustResumed()))
        return false;
    const bool keepAlive = outstanding >= m_keepAliveLimit;
    const bool errors = m_receiveErrors.load() >= 5;
    const bool tooBig = reason == KOV_VPN_QUIT_PACKET_TOO_BIG;
    if (!keepAlive && !errors && !tooBig)
        return false;
    KOV_DEBUG("IPSec tunnel should failover to SSL(keepalive count %llu, error packet count %llu, quit reason %d)\n",
              static_cast<unsigned long long>(outstanding), static_cast<unsigned long long>(m_receiveErrors.load()),
              reason);
    // The expiry is wall-clock time: it outlives this process.
    const uint64_t expiry = static_cast<uint64_t>(time(nullptr)) + static_cast<uint64_t>(failoverHours) * 3600;
    char text[32];
    snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(expiry));
    CKovRegKey key("KovQvS", 0);
    key.SetRegValue("IPSecFailoverSSLExpireTime", text);
    if (CControlManager* manager = g_controlManager) {
        std::lock_guard guard(manager->m_failureTextLock);
        // Several signs can hold at once and each later test overwrites the text, so too big wins
        // over receive errors, and these win over the keep-alive.
        if (keepAlive)
            manager->m_fallbackReason = "IPSec keep-alive timed out";
        if (errors)
            manager->m_fallbackReason = "Failed to receive IPSec tunnel packets";
        if (tooBig)
            manager->m_fallbackReason = "IPSec tunnel packets dropped";
    }
    return true;
}

// Each test can only refuse. Without a service the grace period is 0, so there is no retry.
bool CKovMSVpn::ShouldRetry(int quitReason, uint64_t downtime, bool failedOver) {
    if (quitReason == KOV_VPN_QUIT_DISCONNECT)
        return false;
    if (m_service && m_service->TunnelDisconnectSet()) {
        KOV_DEBUG("Disconnect is set in service, no need to do tunnel retry\n");
        return false;
    }
    const int grace = m_service ? m_service->TunnelRetryGracePeriod() : 0;
    if (grace == 0) {
        KOV_DEBUG("No tunnel retry since it is disabled\n");
        return false;
    }
    // The grace period is in seconds and the downtime in milliseconds. With 60 seconds, a downtime
    // of 60,000 is still retried and 60,001 is not.
    if (static_cast<uint64_t>(grace) * 1000 < downtime) {
        KOV_DEBUG("No tunnel retry since tunnel downtime (%u miliseconds) exceeds configured timeout (%u seconds)\n",
                  static_cast<unsigned>(downtime), static_cast<unsigned>(grace));
        return false;
    }
    if (failedOver || quitReason == KOV_VPN_QUIT_GATEWAY_LOGOUT)
        return false;
    if (quitReason == KOV_VPN_QUIT_IDLE || (m_service && !m_service->TunnelNetworkDiscoverReady()))
        return false;
    return true;
}

void CKovMSVpn::EndMonitor(bool retried, bool retryDisconnected) {
    StopFrameThreads(nullptr);
    // A tunnel counts as given up unless the retry itself reported a disconnect, the quit was a
    // plain disconnect, or the service is already disconnecting. In those cases no second
    // disconnect is started from here.
    const bool givenUp = (!retried || !retryDisconnected) && m_quitReason.load() != KOV_VPN_QUIT_DISCONNECT &&
                         !(m_service && m_service->TunnelDisconnectSet());
    if (givenUp && m_platformKeepAlives) {
        // The service's disconnect would stop this tunnel from its own
        // monitor. Here the tunnel carries nothing from now on, the status
        // says so, and the platform's connection ends with the reason; the
        // platform's disconnect then logs out and takes the interface down.
        const std::string reason = EndOfTunnelText();
        KOV_DEBUG("Before ProcMonitor quit, end the connection: %s\n", reason.c_str());
        ZorUnregister();
        if (m_service)
            m_service->SetTunnelVpnStatus(0, 0);
        IKovTunnelAgent* sink = g_controlManager ? g_controlManager->GetAgentSink() : nullptr;
        if (sink)
            sink->EndConnection(reason.c_str());
    } else if (givenUp && m_service) {
        if (retried)
            KOV_DEBUG("Before ProcMonitor quit, disconnect vpn\n");
        else
            KOV_DEBUG("Before ProcMonitor quit, disconnect vpn.\n");
        m_service->DisconnectFromTunnel(true, m_quitReasonText);
    }
    m_retrying = 0;
    KOV_DEBUG("ProcMonitor thread dies\n");
    // Set last, so that a waiter on this event finds the disconnect done and the retry flag
    // cleared.
    if (m_eMonitor)
        m_eMonitor->set();
}

// The monitor's set-up before its first wait: the stop flags of the owner,
// the failover hours and the first keepalive.
void CKovMSVpn::PrepareMonitor() {
    // Here the monitor starts at the end of Start, which set these already;
    // a stop that follows at once must find its own flag.
    if (CControlManager* owner = g_controlManager; owner && !m_platformKeepAlives) {
        owner->m_bTunnelSocketClosed = false;
        owner->m_bDisconnect = false;
    }
    m_failoverHours = 0;
    // For an SSL tunnel the hours stay 0, which makes CheckFailover return false.
    if (m_bSSL == 0 && m_service) {
        m_failoverHours = m_service->TunnelSettingInteger("ipsec-failover-ssl", 0);
        if (m_failoverHours != 0)
            KOV_DEBUG("ipsec-failover-ssl is configured for %d hours\n", m_failoverHours);
    }
}

void CKovMSVpn::RequestFirstKeepAlive() {
    if (!m_gateway)
        return;
    if (m_platformKeepAlives) {
        SendStartKeepAlive();
        return;
    }
    m_gateway->SetPostTunnelLatency(0);
    m_keepAliveRequest = 1;
    m_eDataFromDriver->set();
}

// Waits for the events of the tunnel until one ends it: the quit reason.
int CKovMSVpn::WaitForMonitorQuit(int startFailure, MonitorWait& wait) {
    // A start failure is already a quit reason, so the loop is skipped and no event is waited for.
    int reason = startFailure != 0 ? startFailure : -1;
    while (reason < 0) {
        // The case numbers are the positions of the events in WaitMonitorEvent, so both must
        // change together. Any other result, the one-second time-out included, leads to the
        // time-out check.
        const int which = WaitMonitorEvent();
        switch (which) {
        case 0:
            KOV_DEBUG("PktProcess: VPN disconnect event, get out of ProcMonitor\n");
            reason = KOV_VPN_QUIT_DISCONNECT;
            break;
        case 1:
            reason = MonitorSocketEvent(wait.outstanding, wait.lastKeepAliveAnswer, wait.lastReceive,
                                        wait.socketClosed);
            break;
        case 2:
            KOV_DEBUG("ProcMon: receive ProcDrv quit event\n");
            reason = KOV_VPN_QUIT_SEND;
            break;
        case 3:
            KOV_DEBUG("Network changed, break from ProcMonitor\n");
            reason = KOV_VPN_QUIT_NETWORK_CHANGE;
            break;
        case 4:
            KOV_DEBUG("ProcMon: receive ProcTunnel quit event\n");
            reason = KOV_VPN_QUIT_RECV;
            break;
        default:
            reason = MonitorTimeoutCheck(wait);
            break;
        }
    }
    return reason;
}

// The once-a-second look at the keepalives and the idle time: -1 to go on
// waiting, else the quit reason.
int CKovMSVpn::MonitorTimeoutCheck(MonitorWait& wait) {
    // Taking the later stamp keeps the fresh start that ProcMonitor sets after a retry: an older
    // recorded stamp cannot move it back.
    wait.lastActivitySend = std::max(wait.lastActivitySend, m_lastActivitySend.load());
    if (m_platformKeepAlives) {
        // What the platform's packet calls recorded.
        wait.lastReceive = std::max(wait.lastReceive, m_lastReceiveTicks.load());
        wait.lastKeepAliveAnswer = std::max(wait.lastKeepAliveAnswer, m_lastKeepAliveAnswerTicks.load());
        wait.lastKeepAliveSent = std::max(wait.lastKeepAliveSent, m_lastKeepAliveSentTicks.load());
        // Replaced at each look and not added up, so an answer that reset the tick count brings it
        // to 0 at once.
        wait.outstanding = PlatformOutstanding();
    }
    const int check = CheckTimeout(wait.lastKeepAliveAnswer, wait.lastKeepAliveSent, wait.lastReceive,
                                   wait.lastActivitySend, wait.outstanding, wait.downtime);
    if (check == 0 && !m_idleTimedOut)
        return -1;
    wait.haveDowntime = true;
    KOV_DEBUG("VPN timeout due to %s, get out of ProcMonitor\n", check == 0 ? "inactivity" : "keepalive");
    // The reconnect result 1 and the unanswered result -1 both become the keep-alive reason;
    // whether to reconnect is left to ShouldRetry.
    const int reason = m_idleTimedOut ? KOV_VPN_QUIT_IDLE : KOV_VPN_QUIT_KEEPALIVE;
    KOV_DEBUG("In timeout handling, tunnel downtime is %u miliseconds\n", static_cast<unsigned>(wait.downtime));
    return reason;
}

// Each pass of the loop covers one period in which the tunnel is up: wait for its end, record the
// reason, decide on fail-over and retry, then restore it or finish through EndMonitor. The frame
// threads and the first keep-alive are started once, before the loop.
int CKovMSVpn::ProcMonitor() {
    uint64_t now = Now();
    MonitorWait wait;
    wait.lastKeepAliveSent = wait.lastKeepAliveAnswer = wait.lastReceive = now;
    wait.lastActivitySend = now;
    m_lastActivitySend = now;
    PrepareMonitor();
    // A thread that cannot start ends the tunnel for the reason its end
    // would give, without a retry: the monitor does not run without them.
    const int startFailure = StartFrameThreads();
    RequestFirstKeepAlive();
    for (;;) {
        wait.outstanding = 0;
        wait.downtime = 0;
        wait.haveDowntime = false;
        wait.socketClosed = false;
        const int reason = WaitForMonitorQuit(startFailure, wait);
        SetQuitReason(reason, wait.socketClosed);
        if (reason == KOV_VPN_QUIT_IDLE)
            TellAgentOfIdleEnd();
        uint64_t downtime = wait.downtime;
        // Quits that came from an event have no downtime yet. With the last answer at 100,000, the
        // last packet at 104,000 and now 105,000, it is 1,000 ms.
        if (!wait.haveDowntime)
            downtime = Now() - std::max(wait.lastKeepAliveAnswer, wait.lastReceive);
        KOV_DEBUG("Tunnel downtime is %u miliseconds\n", static_cast<unsigned>(downtime));
        // Must come before ShouldRetry, which needs the result, and before the next pass clears
        // the outstanding count.
        const bool failedOver = reason != KOV_VPN_QUIT_DISCONNECT && CheckFailover(wait.outstanding, m_failoverHours);
        if (startFailure != 0 || !ShouldRetry(reason, downtime, failedOver)) {
            EndMonitor(false, false);
            return 0;
        }
        bool disconnected = false;
        if (!RetryTunnel(downtime, disconnected)) {
            EndMonitor(true, disconnected);
            return 0;
        }
        now = Now();
        wait.lastKeepAliveAnswer = 0;
        wait.lastKeepAliveSent = wait.lastReceive = wait.lastActivitySend = now;
        // Ticks left from the dropped tunnel would make the restored one look unanswered at the
        // first look and end it again.
        m_keepAliveTicksUnanswered = 0;
        m_idleTimedOut = 0;
        // A network change signalled while the retry ran belongs to the old connection; left set,
        // it could end the restored tunnel at once.
        m_eNetworkCheck->reset();
    }
}

// The argument must have been a CKovMSVpn pointer when it became void, since the cast back adjusts
// nothing, and the tunnel must outlive this call.
unsigned long KovMSVpnProcMonitor(void* vpn) {
    KOV_DEBUG("VpnProcMonitor thread starts\n");
    static_cast<CKovMSVpn*>(vpn)->ProcMonitor();
    KOV_DEBUG("ending monitor thread\n");
    return 0;
}
