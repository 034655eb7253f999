// The service's HIP report members: each forwards to the host information's
// report part (hip/kov_hip_reporter.h).
#include "service/CKovMSService.h"

// Connects the service's HIP report methods to KovHipReporter. The text steps, from the managed
// block through encoding and digest to the report head, go to calls on the class, with the head
// also drawing on m_device and m_user. The restored-tunnel check and the report thread use the
// service's own m_hipReporter, while the send time is kept in m_hipState.
int CKovMSService::GetHipMaxSendingDelaySeconds() {
    return KovHipReporter::GetHipMaxSendingDelaySeconds();
}

CString CKovMSService::InsertManagedBlock(const CString& report, int managedStatus, const char* serialNumber) {
    return KovHipReporter::InsertManagedBlock(report, managedStatus, serialNumber);
}

CString CKovMSService::EncodeHipReport(const CString& report) {
    return KovHipReporter::EncodeHipReport(report);
}

CString CKovMSService::HipReportDigest(const CString& encoded) {
    return KovHipReporter::HipReportDigest(encoded);
}

CString CKovMSService::BuildHipReportHead(const CString& encoded, const char* digest) {
    return KovHipReporter::BuildHipReportHead(encoded, digest, KovHipReporter::HeadIdentity(m_device, m_user));
}

unsigned long CKovMSService::HipReportThread(void* service) {
    auto* self = static_cast<CKovMSService*>(service);
    // A null service is passed on as a null reporter, so the member's address is not taken through
    // a null pointer.
    return KovHipReporter::HipReportThread(self ? &self->m_hipReporter : nullptr);
}

void CKovMSService::SetLastHipSendTime(int64_t seconds) {
    KovHipReporter::SetLastHipSendTime(m_hipState, seconds);
}

bool CKovMSService::HipAfterTunnelRestored(bool loadBalanced, uint64_t downtimeMs) {
    return m_hipReporter.HipAfterTunnelRestored(loadBalanced, downtimeMs);
}
