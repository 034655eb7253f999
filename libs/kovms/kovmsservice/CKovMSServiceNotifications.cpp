// The lock-down notification timer and captive-portal detection. Both run
// only where the client OS is "Windows"; this platform starts neither.
#include "CControlManager.h"
#include "CKovMSService.h"
#include "kov_log.h"

int CKovMSService::CreateNotificationTimer() {
    CControlManager* manager = g_controlManager;
    if (!manager || !manager->IsClientOsWindows())
        return 0;
    KOV_DEBUG("Notification timer is not available\n");
    return 0;
}

int CKovMSService::StartCaptivePortalDetection() {
    KOV_DEBUG("Captive portal detection is not available\n");
    return 0;
}
