// The service's DEM members: each forwards to the DEM settings
// (periphery/kov_dem_settings); and the modern-standby wait and the
// physical address (periphery/kov_physical_address).
#include "service/CKovMSService.h"
#include "periphery/kov_physical_address.h"

// Hands the service's DEM calls to m_dem, which holds the settings and does the work, so these
// members keep no state of their own. The last two members use periphery functions instead, one to
// wait for a wake-up and one to refresh the stored physical address.
int CKovMSService::AES256CBC_EncryDecryString(bool encrypt, const unsigned char* in, int length,
                                               unsigned char* out, int* outLength, int outSize) {
    return m_dem.Cipher(encrypt, in, length, out, outLength, outSize);
}

CString CKovMSService::GetDemCcId() const {
    return m_dem.CcId();
}

void CKovMSService::ReadDemUserId() {
    m_dem.ReadUserId();
}

void CKovMSService::UpdateDemUserId(const char* user, const char* domain, const char* tenantId,
                                    const char* subTenantId) {
    m_dem.UpdateUserId(user, domain, tenantId, subTenantId);
}

int CKovMSService::UpdateDemAgent() {
    return m_dem.UpdateAgent();
}

void CKovMSService::RefreshDemAgentSettings() {
    m_dem.RefreshAgentSettings();
}

// Only the socket is passed on; the content of the request is not used. Disabling works the same
// way.
int CKovMSService::ProcessServerDemEnable(int socket, CObjDB* /*request*/) {
    return m_dem.Enable(socket);
}

int CKovMSService::ProcessServerDemDisable(int socket, CObjDB* /*request*/) {
    return m_dem.Disable(socket);
}

bool CKovMSService::IsDemAgentEnabled() {
    return m_dem.AgentEnabled();
}

void CKovMSService::UpdateDemTunnelSetting(bool connected) {
    m_dem.UpdateTunnelSetting(connected);
}

void CKovMSService::UpdateTunnelStatusForDem(const char* status) {
    m_dem.UpdateTunnelStatus(status);
}

// The quit event goes in beside the wake-up event, so that the wait also has the signal for ending
// the threads.
void CKovMSService::WaitForModernWakeup() {
    kov_wait_for_modern_wakeup(m_hModernStandbyWakeup, m_hThreadsQuitEvent);
}

// The stored address is a snapshot. It has to be refreshed by another call after the network
// changes.
void CKovMSService::RefreshPhysicalIPv4() {
    m_periphery.m_nPrimaryPhysicalIPv4 = kov_primary_physical_ipv4();
}
