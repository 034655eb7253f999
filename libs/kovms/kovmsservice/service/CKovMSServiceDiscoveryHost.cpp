// The service as the network discovery's host: each call forwards to the
// service's own members, so that the discovery needs nothing of the service
// but its interface.
#include "service/kov_service_discovery_host.h"

#include "hip/kov_host_information.h"
#include "service/CKovMSService.h"

CKovMSService& KovServiceDiscoveryHost::Service() {
    return static_cast<CKovMSService&>(*this);
}

const CKovMSService& KovServiceDiscoveryHost::Service() const {
    return static_cast<const CKovMSService&>(*this);
}

// ---- thread, events and lock -------------------------------------------------------

int KovServiceDiscoveryHost::WaitBeforeNextDiscovery(int ms) {
    return Service().WaitForNextDiscovery(ms);
}

// ---- what the agent sees ------------------------------------------------------------

void KovServiceDiscoveryHost::SetDiscoveryStage(const char* stage) {
    Service().SetCurrentStage(stage);
}

void KovServiceDiscoveryHost::SetStateText(const char* state) {
    Service().SetState(state);
}

CString KovServiceDiscoveryHost::StateText() const {
    return Service().GetState();
}

void KovServiceDiscoveryHost::ReportVpnStatus(bool connected, int flag) {
    Service().SetVpnStatus(connected ? QV_VPN_STATUS_CONNECTED : QV_VPN_STATUS_DISCONNECTED, flag);
}

bool KovServiceDiscoveryHost::VpnStatusDisconnected() const {
    return Service().m_dwVpnStatus.load() == QV_VPN_STATUS_DISCONNECTED;
}

void KovServiceDiscoveryHost::StoreVpnStatusDisconnected() {
    Service().m_dwVpnStatus = QV_VPN_STATUS_DISCONNECTED;
}

void KovServiceDiscoveryHost::SetDiscoveryError(const char* text, const char* context) {
    Service().SetLastError(text, 0, context, nullptr);
}

CString KovServiceDiscoveryHost::LastErrorText() const {
    return Service().GetLastError();
}

void KovServiceDiscoveryHost::LogEventLine(bool error, const char* line) {
    if (error)
        Service().LogEventError("%s", line);
    else
        Service().LogEventInfo("%s", line);
}

void KovServiceDiscoveryHost::AnswerAgent(int kind) {
    Service().SendResponseToClient(0, kind);
}

void KovServiceDiscoveryHost::UpdateDemTunnelStatus(const char* status) {
    Service().UpdateTunnelStatusForDem(status);
}

// ---- the network and what a pass works on ------------------------------------------------

int KovServiceDiscoveryHost::DiscoveredNetworkType() const {
    return Service().m_dwNetworkType.load();
}

void KovServiceDiscoveryHost::SetDiscoveredNetworkType(int type) {
    Service().m_dwNetworkType = type;
}

int KovServiceDiscoveryHost::ResetDiscoveredNetworkType() {
    return Service().m_dwNetworkType.exchange(KOV_NETWORK_UNKNOWN);
}

int KovServiceDiscoveryHost::DetectNetworkTypeIPv4() {
    return Service().GetNetworkType();
}

void KovServiceDiscoveryHost::RecordIPv6NetworkType(int type) {
    Service().m_nIPv6NetworkResult = type;
}

CKovGatewayList* KovServiceDiscoveryHost::DiscoveryGatewayList() const {
    return Service().m_gwList;
}

CString KovServiceDiscoveryHost::PreferredGatewayText() const {
    return Service().GetPreferredGateway();
}

// ---- modes ---------------------------------------------------------------------------

bool KovServiceDiscoveryHost::VpnConnected() {
    return Service().IsVPNConnected();
}

int KovServiceDiscoveryHost::LocalSystemErrorValue() const {
    return Service().m_nLocalSystemError.load();
}

void KovServiceDiscoveryHost::ClearLocalSystemError() {
    Service().m_nLocalSystemError = 0;
}

// ---- captive portal -------------------------------------------------------------------

// ---- host-information report ----------------------------------------------------------

void KovServiceDiscoveryHost::StopHipReport() {
    Service().SetHipReportQuitEvent();
}

void KovServiceDiscoveryHost::AllowHipReport() {
    Service().ResetHipReportQuitEvent();
}

IKovHipReportSchedule& KovServiceDiscoveryHost::HipReportSchedule() {
    return Service().m_hostInformation;
}
