// The lock-down notification timer and the start of captive-portal
// detection. The timer machinery runs only where the client OS is "Windows"
// (or OS type 16); this platform arms nothing. Captive-portal detection runs
// everywhere.
#include "CControlManager.h"
#include "CKovMSService.h"
#include "kov_log.h"
#include "kov_os_types.h"

namespace {

bool notification_timer_on() {
    CControlManager* manager = g_controlManager;
    return manager && (manager->IsClientOsWindows() || manager->GetOsType() == KOV_OS_TYPE_MAC);
}

}  // namespace

int CKovMSService::CreateNotificationTimer() {
    if (!notification_timer_on())
        return 0;
    KOV_DEBUG("Notification timer is not available\n");
    return 0;
}

int CKovMSService::StartCaptivePortalDetection() {
    StartCaptivePortalDetectionThread();
    return 0;
}

void CKovMSService::SetNotificationTimer(int ms) {
    if (!notification_timer_on())
        return;
    m_periphery.m_nNotificationTimerMs = ms;
    KOV_DEBUG("CKovMSService::SetNotificationTimer: start notification timer with duration = %d ms\n", ms);
    if (m_hEventNotificationTimer)
        m_hEventNotificationTimer->set();
}

void CKovMSService::ClearLockDownNotification() {
    // No lock-down notification is ever shown without the timer.
    if (m_dwVpnStatus.load() == QV_VPN_STATUS_CONNECTED)
        SetNotificationTimer(-1);
}
