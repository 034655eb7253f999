// Construction, destruction and the accessors of the service object.
#include "service/CKovMSService.h"

#include <cstring>

#include "kov_prelogon_user.h"
#include "CAgentRegConf.h"
#include "tunnel/CControlManager.h"
#include "gateway/CKovGatewayList.h"
#include "gateway/kov_default_browser.h"
#include "hip/CKovHipCollect.h"
#include "tunnel/CKovMSVpn.h"
#include "config/CKovPortalCfg.h"
#include "CKovRegKey.h"
#include "CTranslate.h"
#include "kov_log.h"
#include "kov_util.h"
#include "service/IKovAgentSink.h"
#include "service/kov_running_service.h"
#include "kovplatform/platform_error.h"
#include "kov_os_types.h"

CKovMSService::CKovMSService()
    : m_translateChannel(std::make_unique<CTranslate>()) {
    m_device.m_osInfo.Init();
    // Asked for when needed, not now: RetrieveHostId is virtual, and a call during this
    // constructor would reach the base version instead of the override of a derived class.
    m_device.SetHostIdSource([this] { return RetrieveHostId(); });
    // The control manager is looked up at each call, so one that appears or goes later is noticed;
    // without a sink the answer is an empty text.
    m_device.SetNetworkInterfacesSource([] {
        IKovAgentSink* sink = kov_agent_sink(g_controlManager);
        return sink ? sink->GetNetworkInterfaces() : std::string();
    });
}

// The order is the rule here: threads are joined first, then the configuration and lists they use
// are freed, then the events they wait on. Freeing an event earlier would leave a running worker
// with a dangling pointer.
CKovMSService::~CKovMSService() {
    // Nothing may run on the object any more: join what is still there
    // (StopServer normally did), then free.
    StopMonitorThreads();
    // The parts' workers, in the reverse order of their start.
    m_hostInformation.SignalQuit();
    for (kov_thread_handle* handle : {&m_hHipReport, &m_hNetworkDiscover, &m_hMFAMonitor, &m_hNetworkMonitor,
                                      &m_hCaptivePortal, &m_hNotificationTimer}) {
        // Skipped when the handle is empty or the event was never created, as after an incomplete
        // start. The join below is still called, so it must accept an empty handle.
        if (*handle && m_hThreadsQuitEvent)
            m_hThreadsQuitEvent->set();
        JoinAndCloseThread(*handle, "worker", KOV_THREAD_JOIN_TIMEOUT_MS);
    }
    // These threads have a quit event of their own; one remaining handle of the two is enough to
    // need the join.
    if (m_hLifeTime || m_hLifeTimeEnded) {
        if (m_hExitLifeTimeThreadEvent)
            m_hExitLifeTimeThreadEvent->set();
        JoinLifeTimeThreads(KOV_THREAD_JOIN_TIMEOUT_MS);
    }
    if (m_hEventLogThread && m_eventLogQuit)
        m_eventLogQuit->set();
    JoinAndCloseThread(m_hEventLogThread, "event log", KOV_THREAD_JOIN_TIMEOUT_MS);
    if (m_hDebugLevelThread && m_hDebugLevelThreadEvent)
        m_hDebugLevelThreadEvent->set();
    JoinAndCloseThread(m_hDebugLevelThread, "debug level", KOV_THREAD_JOIN_TIMEOUT_MS);

    // Drops only the service's own reference; a reader that still holds a snapshot keeps the
    // configuration alive.
    SetPortalConfig(std::shared_ptr<CKovPortalCfg>());
    m_configuration.SetAgentSettings(nullptr);
    // The name is a reference to the slot in m_gatewayChoice, so clearing it also keeps that part,
    // destroyed later, from seeing a freed list.
    delete m_gwList;
    m_gwList = nullptr;
    delete m_hipCollect;
    m_hipCollect = nullptr;

    // Pointers to the members are listed so that each can be reset as well as deleted. Events that
    // were never created are null, which delete accepts; a new owned event has to be added here.
    for (kovplatform::Event** event :
         {&m_hGatewayLoginCancelEvent, &m_hNetworkDiscoverEvent, &m_hNetworkDiscoverReadyEvent,
          &m_hChallengeEvent, &m_hDebugLevelThreadEvent,
          &m_hThreadsQuitEvent, &m_hVpnEventQuitEvent, &m_hExitLifeTimeThreadEvent,
          &m_hLifeTimeThreadDoneEvent, &m_hPrelogonThreadQuitEvent, &m_hPrelogonThreadFinishEvent,
          &m_wakeupEvent, &m_hRdpGracePeriodMonitorThreadQuitEvent,
          &m_hPreserveTunnelThreadQuitEvent, &m_hNetworkChangeEvent, &m_hFedMandateEvent,
          &m_hFedMandateCancelEvent, &m_hEventCaptivePortalDetection, &m_hEventNotificationTimer,
          &m_hMFAQuitEvent, &m_hUserPrelogonEvent, &m_diagDiscoverDoneEvent, &m_stopDiagEvent,
          &m_diagQuitEvent, &m_debugLogEvent, &m_hModernStandbyWakeup, &m_eventLogQuit,
          &m_hKeepAliveEchoEvent}) {
        delete *event;
        *event = nullptr;
    }

    // Comes after the event-log thread was joined, so that thread cannot write to a closed file.
    CloseEventLogFile();
    // Overwrites the names before the members' own destructors release their memory.
    kov_wipe_string(m_user.m_userName);
    kov_wipe_string(m_user.m_userNameRaw);
    kov_wipe_string(m_user.m_preUsername);
    kov_wipe_string(m_user.m_preUsernameRaw);
}

// ---- Constant and small virtual operations -------------------------------

CString CKovMSService::GetLastError() const {
    // The copy is made while the lock is held, so the caller gets a text that a later change
    // cannot touch.
    std::lock_guard lock(m_csLastError);
    return m_strLastError;
}

void CKovMSService::ReplaceLastError(const char* text) {
    std::lock_guard lock(m_csLastError);
    m_strLastError = text ? text : "";
}

void CKovMSService::SetLocalSystemError(int code) {
    m_nLocalSystemError = code;
}

bool CKovMSService::IsOsMajorVersionBelow6() const {
    CControlManager* manager = g_controlManager;
    // Without a control manager the answer is false, the same as for version 6 or higher.
    return manager && manager->GetOsMajorVersion() < 6;
}

void CKovMSService::SetNetworkDiscoverEvent() {
    m_discoveryTrigger.Wanted();
}

bool CKovMSService::IsNetworkDiscoverReady() {
    return m_discoveryTrigger.Ready();
}

void CKovMSService::StopCaptivePortalDetection() {
    m_captivePortalDetection.StopCaptivePortalDetection();
}

int CKovMSService::GetMobileNetworkType() {
    return -1;
}

const char* CKovMSService::GetUdid() {
    return nullptr;
}

CString CKovMSService::ExpandVpnEventCommand(const char* command) {
    return CString(command ? command : "");
}

int CKovMSService::SavePrelogon() {
    return 0;
}

CString CKovMSService::RetrieveHostId() {
    // A fixed text that a derived class is to override; it is not empty, so a test for emptiness
    // does not reveal it.
    return CString("invalid-host-id");
}

// ---- Accessors -----------------------------------------------------------

int CKovMSService::SendUserCredentialRequest() {
    return SendResponseToClient(0, 11);
}

void CKovMSService::SetThreadsQuitEvent() {
    Quit();
}

void CKovMSService::SetUserName(const char* userName) {
    m_user.SetUserName(userName);
}

void CKovMSService::SetPreUsername(const char* name) {
    m_user.SetPreUsername(name);
}

void CKovMSService::SetPreUsernameRaw(const char* name) {
    m_user.SetPreUsernameRaw(name);
}

void CKovMSService::SetResponseMsg(const char* message) {
    // The size is that of the array member, 3072 bytes, so a longer message is cut. If the member
    // became a pointer, sizeof would give the pointer's size instead.
    kov_strlcpy(m_responseMsg, message ? message : "", sizeof m_responseMsg);
}

void CKovMSService::SetGatewayUser(const char* user, int userType) {
    m_user.SetGatewayUser(user, userType);
}

const char* CKovMSService::GetConnectMethod() const {
    // The first match wins, so the more specific pre-logon mode is asked before the general one.
    // The results are literals and stay valid for the caller.
    if (m_mode.PrelogonThenOnDemand())
        return "pre-logon-then-on-demand";
    if (m_mode.PrelogonEnabled())
        return "pre-logon";
    if (IsOnDemand())
        return "on-demand";
    return "user-logon";
}

CString CKovMSService::GetDefaultBrowser(bool flag) {
    return kov_default_browser(flag);
}

void CKovMSService::RefreshConnTimoutForInternal() {
    const std::string text = CKovRegKey::ReadText("KovQvS", "connect-timeout", 256);
    // A missing setting gives 5. Text that is no number reads as 0, and -1 becomes a very large
    // unsigned value, so both fail the range check below and also end as 5; 600 is kept, 601 is
    // not.
    unsigned value = !text.empty() ? static_cast<unsigned>(atoi(text.c_str())) : 5;
    if (value < 1 || value > 600) {
        KOV_ERROR("Connect timeout(%us) is outside allowed range (%u-%u sec), reset back to default: %us\n",
                  value, 1u, 600u, 5u);
        value = 5;
    }
    // Stored only after the check, so this method leaves the member between 1 and 600.
    m_nInternalConnectTimeout = static_cast<int>(value);
}

void CKovMSService::SetPortalConfig(CKovPortalCfg* cfg) {
    // Takes ownership: the caller must not delete cfg, nor pass a pointer that a shared_ptr
    // already owns, which would free it twice. Null leaves the service without a configuration.
    SetPortalConfig(std::shared_ptr<CKovPortalCfg>(cfg));
}

