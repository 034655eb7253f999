// The service's troubleshooting-record members: each forwards to the
// troubleshooting record (periphery/kov_troubleshooting_record).
#include "service/CKovMSService.h"

// Passes the service's troubleshooting calls on to m_troubleshootingRecord unchanged, adding no
// checks or locks.
int32_t CKovMSService::GetPortalConnectTime() {
    return m_troubleshootingRecord.PortalConnectTime();
}

void CKovMSService::SetAttemptedGateways() {
    m_troubleshootingRecord.AddAttemptedGateways();
}

// Takes the gateway as host text, which SetLastError fills from its context;
// ProcessTroubleshootingError takes the gateway object instead.
int CKovMSService::ProcessTroubleshootingErrorOf(const char* error, const char* gatewayHost, const char* detail) {
    return m_troubleshootingRecord.RecordErrorOf(error, gatewayHost, detail);
}

int CKovMSService::ProcessTroubleshootingError(const char* error, CKovGateway* gateway, const char* detail) {
    return m_troubleshootingRecord.RecordError(error, gateway, detail);
}
