// One gateway's HIP round: the check with the report's digest, and the
// report when the gateway asks for it, spaced by the collector's schedule.
#include <climits>
#include <cstring>
#include <string>

#include "tunnel/CControlManager.h"
#include "gateway/CKovGateway.h"
#include "hip/CKovHipCollect.h"
#include "hip/CKovHipResp.h"
#include "gateway/kov_gateway_record_host.h"
#include "tunnel/CKovMSVpn.h"
#include "config/CKovPortalCfg.h"
#include "kov_cred_text.h"
#include "hip/kov_hip_report.h"
#include "kov_log.h"
#include "kov_util.h"

namespace {

// In seconds, the unit of the collector's clock as HipCheckDelayMs uses it.
constexpr int64_t kRecentCheckSeconds = 120;
constexpr size_t kHeadLogLength = 300;
// Must match the text that AssembleHipReport writes after the IPv6 address; FinishHipRound
// searches for it to find where the body starts.
constexpr char kIpv6End[] = "</ipv6-address>\n";

// False when there is no control manager or no tunnel, so a missing tunnel does not hold back a
// HIP round.
bool tunnel_in_retry() {
    CControlManager* manager = g_controlManager;
    return manager && manager->WithTunnel([](CKovMSVpn* vpn) { return vpn && !vpn->IsConnected() && vpn->IsInRetry(); });
}

// A missing configuration counts as collecting. The shared pointer keeps the configuration alive
// while it is read.
bool collects_hip_data(IKovGatewayRecordHost* host) {
    std::shared_ptr<CKovPortalCfg> cfg = host->Portal().Config();
    return !cfg || cfg->m_nCollectHipData != 0;
}

}  // namespace

// Stores the whole response text, not just the notification in it, and owns that copy. An answer
// without a notification leaves the former one in place. An empty "what" stands for the report's
// answer.
void CKovGateway::TakeHipNotification(const CKovHipResp& answer, const std::string& text, const char* what) {
    const std::string kind = *what ? std::string(what) + " " : std::string();
    if (answer.HasHipNotification()) {
        KOV_DEBUG("Hip notification is not empty in the HIP report %sresponse from gateway %s. Update hip "
                  "notification for the gateway.\n",
                  kind.c_str(), GetHost());
        delete[] m_pszHipNotification;
        m_pszHipNotification = kov_strdup(text.c_str());
    } else {
        KOV_DEBUG("Hip notification is empty in the HIP report %sresponse from gateway %s\n", kind.c_str(), GetHost());
    }
}

// The delay before the check (ms), or -1 when the check is skipped because
// the next scheduled check comes first.
int64_t CKovGateway::HipCheckDelayMs(CKovHipCollect& collector) {
    // Read before it is set: this round decides by the old value, and later rounds find the flag
    // on.
    const bool scheduled = collector.GetScheduleFlag();
    KOV_DEBUG("m_bScheduleFlag is %d\n", scheduled ? 1 : 0);
    collector.SetScheduleFlag(true);
    const int64_t nextCheck = collector.GetNextScheduledHipCheckTime();
    const int64_t interval = collector.GetHipCheckIntervalMs();
    const int64_t now = collector.Now();
    // In seconds, with the two settings converted from ms. A last check at 1000, an interval of
    // 3600000 and a delay of 20000 give 1000 + 3600 + 20 = 4620. Zero means that no check was sent
    // yet.
    const int64_t nextSend =
        m_tLastHipCheckSent ? m_tLastHipCheckSent + interval / 1000 + m_dwHipReportDelay / 1000 : 0;
    KOV_DEBUG("Gateway %s: now is %lu, next hip checking is %lu, next hip report check sending time is %lu, last hip "
              "report check sending time is %lu, sending hip delay is %u ms\n",
              GetHost(), static_cast<unsigned long>(now), static_cast<unsigned long>(nextCheck),
              static_cast<unsigned long>(nextSend), static_cast<unsigned long>(m_tLastHipCheckSent), m_dwHipReportDelay);
    // With a send time of 4620 and the next scheduled check at 4600, a round at 4590 is skipped:
    // the scheduled one comes first, and the last check is 3590 s old. Within 120 s of the last
    // check the round is not skipped.
    if (nextCheck && nextSend && nextCheck < nextSend && now - m_tLastHipCheckSent > kRecentCheckSeconds) {
        KOV_DEBUG("Gateway %s: next sending hip report check is after the next scheduled hip checking. Skip this "
                  "one.\n",
                  GetHost());
        return -1;
    }
    // An unknown time, a flag that was off or a send time already reached means sending at once.
    if (!scheduled || !nextCheck || !nextSend || now >= nextSend)
        return 0;
    // Back to ms: at 4500 with a send time of 4620 the delay is 120000. The cap is needed because
    // WaitHipDelay takes an int.
    const int64_t delay = (nextSend - now) * 1000;
    return delay > INT_MAX ? INT_MAX : delay;
}

// Waits the delay unless the round is called off; true when it is time to send.
bool CKovGateway::WaitHipDelay(CKovHipCollect& collector, int delayMs) {
    KOV_DEBUG("Wait for %u ms to send hip report check to gateway %s\n", static_cast<unsigned>(delayMs), GetHost());
    // The order matters: the wait returns an event's index, and the cases below go by it.
    kovplatform::Event* events[] = {m_host->HipSendStopEvent(), m_host->Signals().QuitEvent(),
                                    m_host->DiscoveryTrigger().WantedEvent(), m_host->HostInformationQuitEvent()};
    // Without all four events the wait could not be called off, so only a round without a delay
    // goes on.
    if (!events[0] || !events[1] || !events[2] || !events[3])
        return delayMs == 0;
    int result = collector.WaitFor(events, 4, delayMs);
    switch (result) {
    case kovplatform::kWaitTimeout:
        KOV_DEBUG("Time to send hip report to gateway %s\n", GetHost());
        return true;
    case 0:
        KOV_DEBUG("SendHipReportToGateway thread got quit event during delay %d ms\n", delayMs);
        return false;
    case 1:
        KOV_DEBUG("SendHipReportToGateway thread got threads quit event during delay %d ms\n", delayMs);
        return false;
    case 2:
        // The wait took the discovery's wake-up; it stays the discovery's.
        m_host->DiscoveryTrigger().Wanted();
        KOV_DEBUG("SendHipReportToGateway thread got network discover event. Abort sending hip report to gateway %s\n",
                  GetHost());
        return false;
    case 3:
        KOV_DEBUG("SendHipReportToGateway thread got the stop's quit event during delay %d ms\n", delayMs);
        return false;
    default:
        KOV_ERROR("Wait for m_dwHipReportDelay result %d\n", result);
        return false;
    }
}

// The head has to end inside an open ip-address element, since the text added here starts with the
// address and closes it. With the connected tunnel the caller's addresses are used, otherwise the
// recorded ones.
std::string CKovGateway::AssembleHipReport(const char* ipv4, const char* ipv6, const char* head, const char* body) {
    std::string v4 = m_szClientIP;
    std::string v6 = m_szClientIPv6;
    if (CarriesConnectedTunnel()) {
        GetClientIpForGateway(m_bUseIpv6 != 0);
        v4 = ipv4 ? ipv4 : "";
        v6 = ipv6 ? ipv6 : "";
    }
    std::string report = std::string(head) + v4 + "</ip-address>\n\t<ipv6-address>" + v6 + "</ipv6-address>\n";
    // The body's first KOV_HIP_REPORT_PREAMBLE characters are dropped, as the head takes their
    // place; a body no longer than that adds nothing.
    if (std::strlen(body) > KOV_HIP_REPORT_PREAMBLE)
        report += body + KOV_HIP_REPORT_PREAMBLE;
    if (collects_hip_data(m_host))
        KOV_DEBUG("Hip report head to gateway %s is\n%.*s\n", GetHost(), static_cast<int>(kHeadLogLength), head);
    return report;
}

// Runs one round: delay, check, then the report if wanted. True also covers a round skipped on
// purpose, for a tunnel in retry or an earlier scheduled check; false means that it failed or was
// called off.
bool CKovGateway::SendHipReportToGateway(const char* digest, const char* ipv4, const char* ipv6, const char* head,
                                         const char* body, int serial) {
    KOV_DEBUG("Entering SendHipReportToGateway(). Gateway: %s\n", GetHost());
    // Comes before the parameter test, so it has to test m_host itself.
    if (m_host && tunnel_in_retry() && (m_bBestGateway || m_host->Mode().OnDemand() || m_host->OnExternalNetwork())) {
        KOV_DEBUG("In modern standby and tunnel in retry. Skip sending HIP report to gateway %s\n", GetHost());
        return true;
    }
    if (!m_host || !digest || !head || !body || (!ipv4 && !ipv6)) {
        KOV_ERROR("invalid parameters.\n");
        return false;
    }
    {
        // The inner scope drops the plain cookie before the delay, which can be long.
        KovPlainCookie cookie;
        if (!m_bLoggedIn || !GetAuthCookie(cookie) || !cookie.text[0]) {
            KOV_DEBUG("has not logged into gateway %s. Skip sending hip report to this gateway.\n", GetHost());
            return false;
        }
    }
    CKovHipCollect* collector = m_host->HipCollector();
    if (!collector) {
        KOV_ERROR("m_msp->GetHipCollect() or m_msp is NULL\n");
        return false;
    }
    const int64_t delay = HipCheckDelayMs(*collector);
    if (delay < 0)
        return true;
    if (!WaitHipDelay(*collector, static_cast<int>(delay)))
        return false;
    // Put together after the wait, so that the recorded addresses are read as they are at sending
    // time.
    const std::string report = AssembleHipReport(ipv4, ipv6, head, body);

    // Set before the send, so a failed check also counts for the spacing of the next one.
    m_tLastHipCheckSent = collector->Now();
    CKovHipResp check;
    std::string text;
    if (!SendHipReportNReceive(digest, report, true, check, &text, serial) || text.empty()) {
        KOV_DEBUG("Send hip report check failed\n");
        return false;
    }
    KOV_DEBUG("SendHipReportNReceive returns TRUE for gateway %s\n", GetHost());
    // Kept for the next round, where HipCheckDelayMs adds it to the interval: 30 seconds become
    // 30000 ms.
    m_dwHipReportDelay = check.DelaySeconds() * 1000u;
    TakeHipNotification(check, text, "check");
    return FinishHipRound(*collector, check, report, serial);
}

// Takes over what the check's answer says and sends the report if the gateway asks for it. It runs
// only after an answered check; its result becomes that of the whole round.
bool CKovGateway::FinishHipRound(CKovHipCollect& collector, const CKovHipResp& check, const std::string& report,
                                 int serial) {
    m_strLastHipSentTime = kov_get_local_time_string();
    KOV_DEBUG("SendHipReportNReceive ok, set last-hip-sent time: [%s] for gw %s\n", m_strLastHipSentTime.c_str(),
              GetHost());
    m_host->NoteHipSendTime(collector.Now());
    const bool quarantine = check.IsQuarantine();
    // Applied only on a change, and only from the check's answer; the report's answer is not asked
    // for a quarantine.
    if (quarantine != m_host->Quarantined())
        m_host->ApplyQuarantine(quarantine, false, this);
    m_host->EventLog().Info("Completed HIP Report check with Gateway %s.\n", GetHost());
    const bool needed = check.IsReportNeeded();
    KOV_INFO("Hip report is %s needed for gateway %s.\n", needed ? "" : "not ", GetHost());
    // Looked at between the two requests, so a stop keeps the check's results but does not start
    // the larger report.
    kovplatform::Event* stop = m_host->HipSendStopEvent();
    kovplatform::Event* quit = m_host->HostInformationQuitEvent();
    if ((stop && stop->is_set()) || (quit && quit->is_set())) {
        KOV_DEBUG("SendHipReportToGateway thread got quit event after hip report check\n");
        return false;
    }
    if (!needed || !collects_hip_data(m_host))
        return true;

    KOV_INFO("Send hip report to gateway %s.\n", GetHost());
    CKovHipResp answer;
    std::string text;
    // The digest is empty because a report request has no md5 field. The personalised copy is used
    // for sending only; the log file below is written from the report as it was.
    if (!SendHipReportNReceive("", PersonalizeHipReport(report), false, answer, &text, serial))
        return false;
    KOV_INFO("Got hip notification from gateway %s.\n", GetHost());
    TakeHipNotification(answer, text, "");
    m_host->EventLog().Info("HIP Report submitted to the Gateway %s.\n", GetHost());
    // Writes just the body to the log file, starting behind the marker; the "- 1" leaves out the
    // literal's closing zero. Without the marker the whole report is written.
    size_t at = report.find(kIpv6End);
    WriteHipReport(at == std::string::npos ? report.c_str() : report.c_str() + at + sizeof kIpv6End - 1);
    KOV_DEBUG("SSL is disconnected. Returns TRUE.\n");
    return true;
}
