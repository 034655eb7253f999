// The service's side of the portal run's connect request and configuration
// retrieval (portal/kov_portal_run.h): each call forwards to the service's
// operation of the same name.
#include <cstdarg>
#include <string>

#include "service/CKovMSServicePortalHost.h"

CString CKovMSService::PortalHost::GetState() const { return svc_.GetState(); }

int CKovMSService::PortalHost::SetState(const char* state) { return svc_.SetState(state); }

void CKovMSService::PortalHost::LogEventInfo(const char* format, ...) {
    va_list args;
    va_start(args, format);
    svc_.WriteEventLogLine(false, format, args);
    va_end(args);
}

void CKovMSService::PortalHost::LogEventError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    svc_.WriteEventLogLine(true, format, args);
    va_end(args);
}

bool CKovMSService::PortalHost::IsVPNConnected() { return svc_.IsVPNConnected(); }

const char* CKovMSService::PortalHost::GetConnectMethod() const { return svc_.GetConnectMethod(); }

void CKovMSService::PortalHost::ProbePortalForIssuers(const char* host, uint16_t port) {
    svc_.ProbePortalForIssuers(host, port);
}

void CKovMSService::PortalHost::ResetPortalCertificateRefused() { svc_.ResetPortalCertificateRefused(); }

bool CKovMSService::PortalHost::ExportClientCert(bool lmx) { return svc_.ExportClientCert(lmx); }

int CKovMSService::PortalHost::GetPolicyForClient() { return svc_.GetPolicyForClient(); }

bool CKovMSService::PortalHost::InRdpGracePeriod() { return svc_.IsInRDPGracePeriod(true); }

void CKovMSService::PortalHost::QuitPreserveTunnelMonitoring() { svc_.QuitPreserveTunnelMonitoring(); }

void CKovMSService::PortalHost::PostTunnelRenameHandling(int socket, bool grace, bool preserve) {
    svc_.PostTunnelRenameHandling(socket, grace, preserve);
}

void CKovMSService::PortalHost::UpdateStateAfterDiscovery() { svc_.UpdateStateAfterDiscovery(); }

bool CKovMSService::PortalHost::NeedToDoDiscoveryWithNewConfig() { return svc_.NeedToDoDiscoveryWithNewConfig(); }


void CKovMSService::PortalHost::SetPreferredGateway(const char* gateway) { svc_.SetPreferredGateway(gateway); }

void CKovMSService::PortalHost::ProcessManualSetGateway(const char* gateway, bool takeLock, bool resetSaml) {
    svc_.ProcessManualSetGateway(nullptr, gateway, takeLock, resetSaml);
}

int CKovMSService::PortalHost::NetworkRediscoverGateways() { return svc_.NetworkRediscoverGateways(); }

void CKovMSService::PortalHost::ForgetServerCertificates() { svc_.ForgetServerCertificates(); }

int CKovMSService::PortalHost::StopThreads() { return svc_.StopThreads(); }

int CKovMSService::PortalHost::StartThreads() { return svc_.StartThreads(); }

void CKovMSService::PortalHost::SetVpnStatus(int status, int flag) { svc_.SetVpnStatus(status, flag); }

void CKovMSService::PortalHost::StartGracePeriodMonitorThread() { svc_.StartGracePeriodMonitorThread(); }

bool CKovMSService::PortalHost::HasListener() const { return svc_.GetListener() != nullptr; }

void CKovMSService::PortalHost::SetProxyParams(const ProxyParams& proxy) { svc_.SetProxyParams(proxy); }

void CKovMSService::PortalHost::SetProxySettings(const KovProxyTexts& active, const KovProxySettings& pending) {
    svc_.SetProxySettings(active, pending);
}

