// The service as the certificate checks' host.
#include "service/CKovMSService.h"

void CKovMSService::ReportCertificateVerifyFailed() {
    SetLastError("Failed to verify certificate", 1, nullptr, nullptr);
}
