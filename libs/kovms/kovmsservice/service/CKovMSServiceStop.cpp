// The service's final stop: every thread it started is joined, in reverse
// order of their start, before the caller frees what they use.
#include <string>
#include <vector>

#include "tunnel/CControlManager.h"
#include "gateway/CKovGatewayList.h"
#include "service/CKovMSService.h"
#include "CZorDrvCtrl.h"
#include "service/IKovAgentSink.h"
#include "kov_log.h"
#include "kovplatform/thread.h"
#include "service/kov_running_service.h"

namespace {

constexpr int kEventLogThreadWaitMs = 1000;
constexpr int kDebugThreadWaitMs = 5000;

}  // namespace

// ---- StopServer --------------------------------------------------------------

// A gateway that did not confirm the stop's logout may keep the session: the
// user is told (through the plug-in), once.
void CKovMSService::ReportUnconfirmedLogouts() {
    const std::vector<std::string> gateways = m_logoutOutcomes.Unconfirmed();
    if (gateways.empty())
        return;
    for (const std::string& gateway : gateways)
        KOV_ERROR("Gateway %s did not confirm the logout.\n", gateway.c_str());
    CControlManager* manager = g_controlManager;
    if (IKovAgentSink* sink = kov_agent_sink(manager))
        sink->LogoutUnconfirmed(gateways.front().c_str());
}

void CKovMSService::StopServer() {
    KOV_DEBUG("StopServer() called\n");
    m_logoutOutcomes.Clear();
    if (m_hVpnEventQuitEvent)
        m_hVpnEventQuitEvent->set();
    m_mode.SetRunning(false);
    if (m_hPrelogonThreadQuitEvent)
        m_hPrelogonThreadQuitEvent->set();
    m_location.SetKind(KOV_NETWORK_UNKNOWN);

    KOV_DEBUG("StopServer() SetVpnStatus to QV_VPN_STATUS_DISCONNECTED\n");
    SetVpnStatus(QV_VPN_STATUS_DISCONNECTED, 0);

    // The host-information threads send on their own copies of the gateway
    // sessions: they end before the logout, so that none of their requests
    // follows it.
    StopHostInformationThreads();
    if (m_gwList)
        m_gwList->Disconnect(1, "Stop");

    if (m_bDriverStarted) {
        if (g_zorDrvCtrl)
            g_zorDrvCtrl->Stop();
        SetDriverStarted(false);
        KOV_DEBUG("zor stop called\n");
    }

    {
        CKovRequestLockGuard request(m_csRequest);
        StopThreads();
    }
    StopMonitorThreads();
    KOV_INFO("Wait until all threads exit\n");

    kov_thread_handle lifeTime;
    {
        std::lock_guard lock(m_csLifeTime);
        lifeTime = m_hLifeTime;
    }
    if (lifeTime) {
        KOV_ERROR("m_hLifeTime is still alive, it should already been exited in ssl disconnect\n");
        if (m_hExitLifeTimeThreadEvent)
            m_hExitLifeTimeThreadEvent->set();
    }
    KOV_DEBUG("wait for threads:lifeTime(%p), \nNetworkDiscover(%p), m_hHipReport(%p), NetworkMonitor(%p)\n",
              static_cast<void*>(lifeTime), static_cast<void*>(m_hNetworkDiscover),
              static_cast<void*>(m_hHipReport), static_cast<void*>(m_hNetworkMonitor));
    JoinLifeTimeThreads(KOV_THREAD_JOIN_TIMEOUT_MS);
    JoinAndCloseThread(m_hNetworkDiscover, "network discover", KOV_THREAD_JOIN_TIMEOUT_MS);
    JoinAndCloseThread(m_hHipReport, "hip report", KOV_THREAD_JOIN_TIMEOUT_MS);
    JoinAndCloseThread(m_hNetworkMonitor, "network connection monitor", KOV_THREAD_JOIN_TIMEOUT_MS);
    JoinDiagnosticThread();
    KOV_INFO("All threads exit\n");
    ReportUnconfirmedLogouts();

    LogEventInfo("Tavro service stopped.\n");
    if (m_eventLogQuit)
        m_eventLogQuit->set();
    if (m_hEventLogThread) {
        JoinAndCloseThread(m_hEventLogThread, "event log", kEventLogThreadWaitMs);
        KOV_DEBUG("Event log thread ended\n");
    }
    FlushEventLog();  // the last lines reach the file even if the object lingers

    if (m_hDebugLevelThreadEvent)
        m_hDebugLevelThreadEvent->set();
    if (m_hDebugLevelThread) {
        KOV_DEBUG("To stop Debug thread.\n");
        JoinAndCloseThread(m_hDebugLevelThread, "debug level", kDebugThreadWaitMs);
        KOV_DEBUG("Waiting for debug thread exit is done.\n");
    }
}
