// The service's lock-down notification members: each forwards to the
// notification part (periphery/kov_lock_down_notification); and the start
// of the captive-portal detection with the service's workers.
#include "service/CKovMSService.h"

int CKovMSService::CreateNotificationTimer() {
    return m_lockDownNotification.CreateTimer();
}

int CKovMSService::StartCaptivePortalDetection() {
    StartCaptivePortalDetectionThread();
    return 0;
}

void CKovMSService::SetNotificationTimer(int ms, bool quiet) {
    m_lockDownNotification.SetTimer(ms, quiet);
}

void CKovMSService::ClearLockDownNotification() {
    m_lockDownNotification.Clear();
}

void CKovMSService::CheckLockDownNotification() {
    m_lockDownNotification.Check();
}

void CKovMSService::AddLockdownNotificationToResponse(kov_obj* root) {
    m_lockDownNotification.AddToResponse(root);
}

unsigned long CKovMSService::NotificationTimerThread(void* service) {
    auto* self = static_cast<CKovMSService*>(service);
    return KovLockDownNotification::TimerThread(self ? &self->m_lockDownNotification : nullptr);
}
