// The service's captive-portal members: each forwards to the detection
// part (periphery/kov_captive_portal_detection).
#include "service/CKovMSService.h"

// Thin entry points that let callers reach captive-portal detection through the service object.
// The thread entry alone has logic of its own: it turns an untyped pointer back into the service
// and picks out its detection member.
void CKovMSService::StartCaptivePortalDetectionThread() {
    m_captivePortalDetection.StartThread();
}

void CKovMSService::TriggerCaptivePortalDetection() {
    m_captivePortalDetection.TriggerCaptivePortalDetection();
}

void CKovMSService::CheckPreLoginResponse(const char* answer) {
    m_captivePortalDetection.CheckPreLoginResponse(answer);
}

void CKovMSService::RemoveCaptivePortalException() {
    m_captivePortalDetection.RemoveException();
}

int CKovMSService::DetectCaptivePortal(int detections) {
    return m_captivePortalDetection.Detect(detections);
}

CString CKovMSService::GetInternetProbeHost() const {
    return KovCaptivePortalDetection::InternetProbeHost();
}

void CKovMSService::LoadCaptivePortalProbes() {
    m_captivePortalDetection.LoadProbes();
}

// The pointer must be the service itself, not its detection member, since it is cast straight
// back. Null is handed on as null instead of being dereferenced.
unsigned long CKovMSService::CaptivePortalDetectionThread(void* service) {
    auto* self = static_cast<CKovMSService*>(service);
    return KovCaptivePortalDetection::Thread(self ? &self->m_captivePortalDetection : nullptr);
}
