// The lock-down notification's timer thread, its check and the reply's
// elements.
#include "periphery/kov_lock_down_notification.h"

#include "tunnel/CControlManager.h"
#include "CObjDB.h"
#include "kov_log.h"
#include "kov_os_types.h"
#include "kov_server_msg.h"
#include "kov_text.h"
#include "kov_vpn_status.h"

namespace {

constexpr int kCaptivePortalRetries = 10;
constexpr int kCaptivePortalRetryMs = 1000;

// Without a control manager the client OS is unknown and the timer counts as off. CreateTimer and
// SetTimer both ask this first, so neither touches the thread or the duration elsewhere.
bool notification_timer_on() {
    CControlManager* manager = g_controlManager;
    return manager && (manager->IsClientOsWindows() || manager->GetOsType() == KOV_OS_TYPE_MAC);
}

}  // namespace

int KovLockDownNotification::CreateTimer() {
    if (!notification_timer_on())
        return 0;
    // An existing handle means the thread was already started, so repeated calls are harmless and
    // still report 1.
    if (monitors_.notificationTimer)
        return 1;
    if (kov_thread_create(&monitors_.notificationTimer, &KovLockDownNotification::TimerThread, this) != 0) {
        KOV_ERROR("Failed to start notification timer thread\n");
        return 0;
    }
    return 1;
}

void KovLockDownNotification::SetTimer(int ms, bool quiet) {
    if (!notification_timer_on())
        return;
    // -1 is the only negative value with a meaning; -5, for instance, is logged and stored as -1.
    // Zero is accepted as a duration.
    if (ms < -1) {
        KOV_ERROR("CKovMSService::SetNotificationTimer: duration %d ms is not valid, timer disarmed\n", ms);
        ms = -1;
    }
    // The duration is stored before the event is set, because RunTimer rereads it as soon as it
    // wakes. With quiet the event is skipped, so the new value counts only from the thread's next
    // pass.
    periphery_.m_nNotificationTimerMs = ms;
    KOV_DEBUG("CKovMSService::SetNotificationTimer: start notification timer with duration = %d ms\n", ms);
    kovplatform::Event* timer = host_.Signals().NotificationTimerEvent();
    if (!quiet && timer)
        timer->set();
}

void KovLockDownNotification::Clear() {
    if (monitors_.state.m_bLockDownNotification.load()) {
        {
            // The text is emptied before the reply is sent, so that AddToResponse finds no
            // message. The lock covers only the change, since AddToResponse takes the same lock.
            std::lock_guard lock(monitors_.state.m_csLockDownNotification);
            monitors_.state.m_strLockDownNotification.Empty();
        }
        // The flag drops only after a successful send. After a failure the notification still
        // counts as showing and the next Clear tries again.
        if (host_.AgentNotifier().SendResponseToClient(0, KOV_SERVER_LOCK_DOWN_NOTIFICATION) == 0)
            monitors_.state.m_bLockDownNotification = false;
    } else if (host_.AgentNotifier().GetVpnStatus() == QV_VPN_STATUS_CONNECTED) {
        // Nothing is showing and the tunnel is up, so a pending check has no purpose; the thread
        // is woken to see the disarmed duration.
        SetTimer(-1, false);
    }
}

void KovLockDownNotification::Check() {
    const bool connected = host_.AgentNotifier().GetVpnStatus() == QV_VPN_STATUS_CONNECTED;
    const bool inException = host_.InCaptivePortalException();
    const bool showing = monitors_.state.m_bLockDownNotification.load();
    KOV_DEBUG("CheckLockDownNotification: Start with m_dwVpnStatus=%s, m_bLockDownNotification=%s, "
              "m_bIsInCaptivePortalException=%d\n",
              connected ? "Connected" : "Disconnected", true_false(showing), inException ? 1 : 0);
    // A notification already showing is not raised twice; the flag must first be taken back by
    // Clear.
    if (connected || showing || !mode_.AgentEnabled())
        return;
    CString text;
    bool display = false;
    // A captive portal notice comes first and is chosen even during an exception or without a
    // network. Its display setting defaults to off, while the traffic-blocking one defaults to on,
    // so only the latter appears with just its text configured.
    if (periphery_.m_bCaptivePortalNotification.load()) {
        text = host_.ConfigText("captive-portal-detection-msg", nullptr);
        display = host_.ConfigFlag("display-captive-portal-detection-msg", false);
    } else if (inException || host_.NetworkReachable() == 0) {
        KOV_INFO("CheckLockDownNotification: got notification when (m_bIsInCaptivePortalException = %d) or "
                 "(m_bNetworkReachable=%d), don't popup notification.\n",
                 inException ? 1 : 0, host_.NetworkReachable());
        return;
    } else {
        text = host_.ConfigText("traffic-blocking-notification-msg", nullptr);
        display = host_.ConfigFlag("display-traffic-blocking-notification-msg", true);
    }
    if (text.IsEmpty() || !display) {
        // The captive portal flag is dropped as well, so that a later check falls through to the
        // traffic-blocking message.
        periphery_.m_bCaptivePortalNotification = false;
        KOV_INFO("CheckLockDownNotification: Notification message is empty, don't popup notification.\n");
        return;
    }
    {
        // The text has to be in place before the send, because AddToResponse reads it from there.
        // The showing flag follows only when the send succeeds, so a failed one can be raised by a
        // later check.
        std::lock_guard lock(monitors_.state.m_csLockDownNotification);
        monitors_.state.m_strLockDownNotification = text;
    }
    if (host_.AgentNotifier().SendResponseToClient(0, KOV_SERVER_LOCK_DOWN_NOTIFICATION) == 0) {
        monitors_.state.m_bLockDownNotification = true;
        KOV_DEBUG("CheckLockDownNotification: Lock Down notification is sent to QvA.\n");
    } else {
        KOV_INFO("CheckLockDownNotification: SendResponseToClient failed to send notification to QvA.\n");
    }
}

void KovLockDownNotification::AddToResponse(kov_obj* root) {
    // The member name follows the captive portal flag at the moment the reply is built, not the
    // choice Check made earlier.
    const char* name = periphery_.m_bCaptivePortalNotification.load() ? "captive-portal-detection-msg"
                                                                        : "traffic-blocking-notification-msg";
    CString text;
    {
        std::lock_guard lock(monitors_.state.m_csLockDownNotification);
        // Copying under the lock keeps the reply and the log line consistent with each other, even
        // if Clear empties the shared text meanwhile.
        text = monitors_.state.m_strLockDownNotification;
    }
    CObj node(root);
    node.SetString(name, text.c_str());
    CString dismissal = host_.ConfigText("allow-traffic-blocking-notification-dismissal", "yes");
    node.SetString("allow-traffic-blocking-notification-dismissal", dismissal.c_str());
    node.SetString("captive-portal-login-url", host_.ConfigText("captive-portal-login-url", "").c_str());
    node.SetString("enforce-tavro", host_.ConfigText("enforce-tavro", "").c_str());
    KOV_DEBUG("CKovMSService::AddLockdownNotificationToResponse: Sending Lock Down notification message to QvA.\n\t "
              "%s=%s, %s=%s\n",
              name, text.c_str(), "allow-traffic-blocking-notification-dismissal", dismissal.c_str());
}

unsigned long KovLockDownNotification::TimerThread(void* notification) {
    auto* self = static_cast<KovLockDownNotification*>(notification);
    if (!self) {
        KOV_ERROR("NotificationTimerThread: parameter is NULL. quits.\n");
        return static_cast<unsigned long>(-1);
    }
    KOV_DEBUG("NotificationTimerThread: notification timer thread starts.\n");
    return static_cast<unsigned long>(self->RunTimer());
}

int KovLockDownNotification::RunTimer() {
    {
        std::lock_guard lock(monitors_.state.m_csLockDownNotification);
        monitors_.state.m_strLockDownNotification.Empty();
    }
    kovplatform::Event* timer = host_.Signals().NotificationTimerEvent();
    kovplatform::Event* quit = host_.Signals().QuitEvent();
    // This return comes before EnterWorker, so it owes no LeaveWorker. Past that point both ways
    // out of the loop use break and reach the LeaveWorker at the end.
    if (!timer || !quit) {
        KOV_ERROR("NotificationTimerThread: no timer or quit event. quits.\n");
        return -1;
    }
    host_.Signals().EnterWorker();
    // Each arming gets its own allowance of waits for a running detection.
    int retries = kCaptivePortalRetries;
    for (;;) {
        int ms = periphery_.m_nNotificationTimerMs.load();
        KOV_DEBUG("NotificationTimerThread: wait (%d ms) for notification timer event.\n", ms);
        // Disarmed also means that no captive portal notice is pending, so the flag is cleared
        // before the endless wait.
        if (ms == -1)
            periphery_.m_bCaptivePortalNotification = false;
        kovplatform::Event* events[] = {timer, quit};
        // The result is the index of the signalled event: 0 for a new arming or disarming, 1 for
        // quit. Anything else is handled as an elapsed duration.
        int result = kovplatform::wait_any(events, 2, ms < 0 ? kovplatform::kInfinite : ms);
        if (result == 0) {
            KOV_DEBUG("NotificationTimerThread: NotificationTimer is started.\n");
            retries = kCaptivePortalRetries;
        } else if (result == 1) {
            KOV_DEBUG("NotificationTimerThread: got exit event.\n");
            // A detection still running postpones the check. Each retry waits one second and then
            // the full duration again: with 5000 ms and no new arming, Check runs after 11 waits
            // of 5 s and 10 of 1 s, about 65 s.
            break;
        } else if (periphery_.m_bIsDetectingCaptivePortal.load() &&
                   !periphery_.m_bCaptivePortalDetectionDone.load() && retries-- > 0) {
            KOV_DEBUG("NotificationTimerThread: Waiting for captive portal detection response, check again ....\n");
            // Waiting on the quit event instead of sleeping lets a shutdown end the pause at once.
            if (quit->wait(kCaptivePortalRetryMs)) {  // manual reset: not consumed
                KOV_DEBUG("NotificationTimerThread: got exit event.\n");
                break;
            }
        } else {
            Check();
            // The timer fires once per arming. The next pass sees -1 and waits without limit until
            // SetTimer signals the event.
            periphery_.m_nNotificationTimerMs = -1;
            KOV_DEBUG("CKovMSService::SetNotificationTimer: start notification timer with duration = %d ms\n", -1);
        }
    }
    host_.Signals().LeaveWorker();
    return 0;
}
