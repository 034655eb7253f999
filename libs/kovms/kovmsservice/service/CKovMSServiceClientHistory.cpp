// The service's client-history members: each forwards to the client
// history part (periphery/kov_client_history).
#include "service/CKovMSService.h"

// Gives the rest of the service one place to reach the client history. The install check also
// supplies the client version from m_device; the other calls pass arguments and results through
// unchanged.
void CKovMSService::CheckInstallHistory() {
    m_clientHistory.CheckInstall(m_device.m_clientVersion);
}

CString CKovMSService::GetInstallHistory() {
    return m_clientHistory.InstallHistory();
}

void CKovMSService::ParseDisableHistory(const char* text) {
    m_clientHistory.ParseDisable(text);
}

void CKovMSService::AddDisableHistory(bool disable) {
    m_clientHistory.AddDisable(disable);
}

std::vector<CString> CKovMSService::GetDisableHistory() {
    return m_clientHistory.DisableHistory();
}

int CKovMSService::AddClientStateToTSLog() {
    return m_clientHistory.AddClientStateToReport();
}
