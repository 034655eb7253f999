// The service's side of the portal run's connect request and configuration
// retrieval (portal/kov_portal_run.h): each call forwards to the service's
// operation of the same name.
#include <string>

#include "service/CKovMSServicePortalHost.h"

// Lets a portal run act on the service that started it: a call goes through svc_ and any result
// comes straight back, with no state or checks added here. Arguments pass unchanged except in
// InRdpGracePeriod and ProcessManualSetGateway, which fill in one that the run does not supply.
const char* CKovMSService::PortalHost::GetConnectMethod() const { return svc_.GetConnectMethod(); }

void CKovMSService::PortalHost::ProbePortalForIssuers(const char* host, uint16_t port) {
    svc_.ProbePortalForIssuers(host, port);
}

bool CKovMSService::PortalHost::ExportClientCert(bool lmx) { return svc_.ExportClientCert(lmx); }

// The service's check takes a flag; for a portal run it is fixed at true.
bool CKovMSService::PortalHost::InRdpGracePeriod() { return svc_.IsInRDPGracePeriod(true); }

void CKovMSService::PortalHost::QuitPreserveTunnelMonitoring() { svc_.QuitPreserveTunnelMonitoring(); }

void CKovMSService::PortalHost::PostTunnelRenameHandling(int socket, bool grace, bool preserve) {
    svc_.PostTunnelRenameHandling(socket, grace, preserve);
}

void CKovMSService::PortalHost::UpdateStateAfterDiscovery() { svc_.UpdateStateAfterDiscovery(); }

bool CKovMSService::PortalHost::NeedToDoDiscoveryWithNewConfig() { return svc_.NeedToDoDiscoveryWithNewConfig(); }

// The null fills the service's first parameter, so the run can name the gateway only by its text.
void CKovMSService::PortalHost::ProcessManualSetGateway(const char* gateway, bool takeLock, bool resetSaml) {
    svc_.ProcessManualSetGateway(nullptr, gateway, takeLock, resetSaml);
}

int CKovMSService::PortalHost::NetworkRediscoverGateways() { return svc_.NetworkRediscoverGateways(); }

int CKovMSService::PortalHost::StopThreads() { return svc_.StopThreads(); }

int CKovMSService::PortalHost::StartThreads() { return svc_.StartThreads(); }

void CKovMSService::PortalHost::StartGracePeriodMonitorThread() { svc_.StartGracePeriodMonitorThread(); }

void CKovMSService::PortalHost::CheckTransparentUpgrade() { svc_.CheckTransparentUpgrade(); }

// The run learns whether a listener is set but does not get the pointer, so it cannot call or keep
// it.
bool CKovMSService::PortalHost::HasListener() const { return svc_.GetListener() != nullptr; }

void CKovMSService::PortalHost::SetProxySettings(const KovProxyTexts& active, const KovProxySettings& pending) {
    svc_.SetProxySettings(active, pending);
}

