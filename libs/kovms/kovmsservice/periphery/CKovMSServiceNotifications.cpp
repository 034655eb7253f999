// The lock-down notification: a reply of kind "lock-down-notification" that
// tells the user traffic is held back while no tunnel is up (after a captive
// portal was found, or by the portal's traffic-blocking message). A timer
// thread decides when; the timer machinery runs only where the client OS is
// "Windows" (or the OS type 16), so this platform arms nothing. Clearing a
// notification and the reply's elements work everywhere. The start of
// captive-portal detection is here too.
#include "tunnel/CControlManager.h"
#include "service/CKovMSService.h"
#include "CObjDB.h"
#include "kov_log.h"
#include "kov_os_types.h"
#include "kov_server_msg.h"

namespace {

constexpr int kCaptivePortalRetries = 10;
constexpr int kCaptivePortalRetryMs = 1000;

// Asked by both CreateNotificationTimer and SetNotificationTimer, so where it is false there is
// neither a thread nor a stored duration. Without a control manager the answer is false too.
bool notification_timer_on() {
    CControlManager* manager = g_controlManager;
    return manager && (manager->IsClientOsWindows() || manager->GetOsType() == KOV_OS_TYPE_MAC);
}

const char* true_false(bool flag) {
    return flag ? "true" : "false";
}

}  // namespace

// 1 means a timer thread has been created, now or by an earlier call; 0 means that the timer is
// off here or that the thread could not be created.
int CKovMSService::CreateNotificationTimer() {
    if (!notification_timer_on())
        return 0;
    if (m_hNotificationTimer)
        return 1;
    if (kov_thread_create(&m_hNotificationTimer, &CKovMSService::NotificationTimerThread, this) != 0) {
        KOV_ERROR("Failed to start notification timer thread\n");
        return 0;
    }
    return 1;
}

// The 0 says just that the start was asked for; the outcome of the detection is not reported here.
int CKovMSService::StartCaptivePortalDetection() {
    StartCaptivePortalDetectionThread();
    return 0;
}

// Arms the timer for ms milliseconds; -1 disarms it, and any lower value is treated as -1. With
// quiet the value is stored without waking the thread, which picks it up on its next pass through
// the loop.
void CKovMSService::SetNotificationTimer(int ms, bool quiet) {
    if (!notification_timer_on())
        return;
    if (ms < -1) {
        KOV_ERROR("CKovMSService::SetNotificationTimer: duration %d ms is not valid, timer disarmed\n", ms);
        ms = -1;
    }
    // Stored before the event is set, since the woken thread reads the duration straight away.
    m_periphery.m_nNotificationTimerMs = ms;
    KOV_DEBUG("CKovMSService::SetNotificationTimer: start notification timer with duration = %d ms\n", ms);
    if (!quiet && m_hEventNotificationTimer)
        m_hEventNotificationTimer->set();
}

// With a notification showing, the text is emptied first, so that a reply built from it carries an
// empty message. The flag falls only if the send succeeds; after a failure a later call tries
// again. With none showing, a connected tunnel disarms the timer, so a pending notification does
// not appear.
void CKovMSService::ClearLockDownNotification() {
    if (m_monitors.m_bLockDownNotification.load()) {
        {
            // Released before the send: AddLockdownNotificationToResponse takes the same lock, and
            // with a non-recursive mutex a reply built on this thread would block on it.
            std::lock_guard lock(m_monitors.m_csLockDownNotification);
            m_monitors.m_strLockDownNotification.Empty();
        }
        if (SendResponseToClient(0, KOV_SERVER_LOCK_DOWN_NOTIFICATION) == 0)
            m_monitors.m_bLockDownNotification = false;
    } else if (m_dwVpnStatus.load() == QV_VPN_STATUS_CONNECTED) {
        SetNotificationTimer(-1);
    }
}

// Run by the timer thread when the timer expires. It picks the message, stores it for the reply
// and sends the notification.
void CKovMSService::CheckLockDownNotification() {
    const bool showing = m_monitors.m_bLockDownNotification.load();
    KOV_DEBUG("CheckLockDownNotification: Start with m_dwVpnStatus=%s, m_bLockDownNotification=%s, "
              "m_bIsInCaptivePortalException=%d\n",
              m_dwVpnStatus.load() == QV_VPN_STATUS_CONNECTED ? "Connected" : "Disconnected", true_false(showing),
              m_bIsInCaptivePortalException.load() ? 1 : 0);
    if (m_dwVpnStatus.load() == QV_VPN_STATUS_CONNECTED || showing || !m_bAgentEnabled.load())
        return;
    CString text;
    bool display = false;
    // The captive-portal flag is tested first because the exception and unreachable states in the
    // next branch would silence its message as well. The display defaults differ: with a text
    // configured but no display setting, the captive-portal message stays hidden while the
    // traffic-blocking one is shown.
    if (m_periphery.m_bCaptivePortalNotification.load()) {
        text = GetConfigAttrValue("captive-portal-detection-msg", nullptr);
        display = GetConfigAttrValueBool("display-captive-portal-detection-msg", false);
    } else if (m_bIsInCaptivePortalException.load() || m_bNetworkReachable.load() == 0) {
        KOV_INFO("CheckLockDownNotification: got notification when (m_bIsInCaptivePortalException = %d) or "
                 "(m_bNetworkReachable=%d), don't popup notification.\n",
                 m_bIsInCaptivePortalException.load() ? 1 : 0, m_bNetworkReachable.load());
        return;
    } else {
        text = GetConfigAttrValue("traffic-blocking-notification-msg", nullptr);
        display = GetConfigAttrValueBool("display-traffic-blocking-notification-msg", true);
    }
    if (text.IsEmpty() || !display) {
        // Dropped here so that a later check does not choose the captive-portal message again.
        m_periphery.m_bCaptivePortalNotification = false;
        KOV_INFO("CheckLockDownNotification: Notification message is empty, don't popup notification.\n");
        return;
    }
    {
        // The text must be in place before the send, as the reply takes it from this member and
        // not from a parameter.
        std::lock_guard lock(m_monitors.m_csLockDownNotification);
        m_monitors.m_strLockDownNotification = text;
    }
    // The flag records a delivered notification. After a failed send it stays false, so the next
    // expiry may try again, but that needs a new arming because the timer thread disarms after
    // each check.
    if (SendResponseToClient(0, KOV_SERVER_LOCK_DOWN_NOTIFICATION) == 0) {
        m_monitors.m_bLockDownNotification = true;
        KOV_DEBUG("CheckLockDownNotification: Lock Down notification is sent to QvA.\n");
    } else {
        KOV_INFO("CheckLockDownNotification: SendResponseToClient failed to send notification to QvA.\n");
    }
}

// The captive-portal flag selects the name under which the text is sent, so it must still be set
// while the reply is built. The text is copied under the lock and used after its release.
void CKovMSService::AddLockdownNotificationToResponse(kov_obj* root) {
    const char* name = m_periphery.m_bCaptivePortalNotification.load() ? "captive-portal-detection-msg"
                                                                        : "traffic-blocking-notification-msg";
    CString text;
    {
        std::lock_guard lock(m_monitors.m_csLockDownNotification);
        text = m_monitors.m_strLockDownNotification;
    }
    CObj node(root);
    node.SetString(name, text.c_str());
    // Without a setting the user may dismiss the notification; the two settings after it default
    // to empty and are still added.
    CString dismissal = GetConfigAttrValue("allow-traffic-blocking-notification-dismissal", "yes");
    node.SetString("allow-traffic-blocking-notification-dismissal", dismissal.c_str());
    node.SetString("captive-portal-login-url", GetConfigAttrValue("captive-portal-login-url", "").c_str());
    node.SetString("enforce-tavro", GetConfigAttrValue("enforce-tavro", "").c_str());
    KOV_DEBUG("CKovMSService::AddLockdownNotificationToResponse: Sending Lock Down notification message to QvA.\n\t "
              "%s=%s, %s=%s\n",
              name, text.c_str(), "allow-traffic-blocking-notification-dismissal", dismissal.c_str());
}

unsigned long CKovMSService::NotificationTimerThread(void* service) {
    auto* self = static_cast<CKovMSService*>(service);
    if (!self) {
        KOV_ERROR("NotificationTimerThread: parameter is NULL. quits.\n");
        return static_cast<unsigned long>(-1);
    }
    KOV_DEBUG("NotificationTimerThread: notification timer thread starts.\n");
    return static_cast<unsigned long>(self->RunNotificationTimer());
}

// The timer thread's loop: each pass reads the duration afresh, then waits for a new arming, the
// service's stop or the expiry. The missing-event exit lies before EnterWorkerThread, so that call
// and LeaveWorkerThread stay paired.
int CKovMSService::RunNotificationTimer() {
    {
        std::lock_guard lock(m_monitors.m_csLockDownNotification);
        m_monitors.m_strLockDownNotification.Empty();
    }
    if (!m_hEventNotificationTimer || !m_hThreadsQuitEvent) {
        KOV_ERROR("NotificationTimerThread: no timer or quit event. quits.\n");
        return -1;
    }
    EnterWorkerThread();
    // Each arming gets its own allowance of waits for a running detection.
    int retries = kCaptivePortalRetries;
    for (;;) {
        int ms = m_periphery.m_nNotificationTimerMs.load();
        KOV_DEBUG("NotificationTimerThread: wait (%d ms) for notification timer event.\n", ms);
        // Disarmed means the last check is over, its send included, so the flag that named the
        // message can go.
        if (ms == -1)
            m_periphery.m_bCaptivePortalNotification = false;
        // Index 0 restarts the wait with the newly stored duration, index 1 ends the thread. A
        // negative duration waits without limit, so a disarmed thread still reacts to both events.
        kovplatform::Event* events[] = {m_hEventNotificationTimer, m_hThreadsQuitEvent};
        int result = kovplatform::wait_any(events, 2, ms < 0 ? kovplatform::kInfinite : ms);
        if (result == 0) {
            KOV_DEBUG("NotificationTimerThread: NotificationTimer is started.\n");
            retries = kCaptivePortalRetries;
        } else if (result == 1) {
            KOV_DEBUG("NotificationTimerThread: got exit event.\n");
            // While a detection runs, an expiry is put off by a pause and then the full duration
            // again. With 5000 ms the expiries fall at 5 s, 11 s, 17 s and so on; the tenth uses
            // the last retry, and the eleventh, at 65 s, runs the check even if the detection is
            // not done. The count is last in the condition, so it drops only during a running
            // detection.
            break;
        } else if (m_periphery.m_bIsDetectingCaptivePortal.load() &&
                   !m_periphery.m_bCaptivePortalDetectionDone.load() && retries-- > 0) {
            KOV_DEBUG("NotificationTimerThread: Waiting for captive portal detection response, check again ....\n");
            if (m_hThreadsQuitEvent->wait(kCaptivePortalRetryMs)) {  // manual reset: not consumed
                KOV_DEBUG("NotificationTimerThread: got exit event.\n");
                break;
            }
        } else {
            CheckLockDownNotification();
            // One check per arming. Written directly, without the event, because this thread
            // itself reads the value at the top of the loop.
            m_periphery.m_nNotificationTimerMs = -1;
            KOV_DEBUG("CKovMSService::SetNotificationTimer: start notification timer with duration = %d ms\n", -1);
        }
    }
    LeaveWorkerThread();
    return 0;
}
