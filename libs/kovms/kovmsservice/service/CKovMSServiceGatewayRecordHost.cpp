// The service as a gateway record's host: each call forwards to the
// service's own members, so that a record needs nothing of the service but
// its interface.
#include <cstring>

#include "gateway/kov_gateway_record_host.h"
#include "service/CKovMSService.h"
#include "kov_server_msg.h"
#include "service/kov_service_gateway_host.h"

namespace {

CKovMSService& service_of(KovServiceGatewayHost& host) { return static_cast<CKovMSService&>(host); }

const CKovMSService& service_of(const KovServiceGatewayHost& host) { return static_cast<const CKovMSService&>(host); }

}  // namespace


KovGatewayOtpSettings KovServiceGatewayHost::GatewayOtpSettings() const {
    const CKovMSService& service = service_of(*this);
    KovGatewayOtpSettings settings;
    settings.saveUserCredentials = service.m_nSaveUserCredentials;
    settings.portal = service.m_bOtpPortal;
    settings.internalGateway = service.m_bOtpInternalGateway;
    settings.externalGateway = service.m_bOtpExternalGateway;
    settings.manualGateway = service.m_bOtpManualGateway;
    settings.options = service.m_bOtpOptions;
    return settings;
}

CString KovServiceGatewayHost::PredefinedOsType() const { return service_of(*this).GetPredefinedOsType(); }

kov_mem_stats* KovServiceGatewayHost::MemoryStatistics() const { return service_of(*this).GetMemStats(); }

CKovGatewayList* KovServiceGatewayHost::GatewayList() const { return service_of(*this).GetGatewayList(); }

CString KovServiceGatewayHost::PreferredTunnelIpv4() const { return service_of(*this).GetPreferredIP(); }

CString KovServiceGatewayHost::PreferredTunnelIpv6() const { return service_of(*this).GetPreferredIPv6(); }

CString KovServiceGatewayHost::PreferredGatewayAddress() const {
    return service_of(*this).m_strPreferredGatewayAddress;
}

int KovServiceGatewayHost::ManualGatewayState() const { return service_of(*this).GetStateInDword(); }

bool KovServiceGatewayHost::InRetry() { return service_of(*this).IsInRetry(); }

bool KovServiceGatewayHost::OnInternalNetwork() const { return service_of(*this).IsInternalNetwork(); }

bool KovServiceGatewayHost::OnExternalNetwork() const { return service_of(*this).IsExternalNetwork(); }

bool KovServiceGatewayHost::NoteGatewayAddressChanged() { return service_of(*this).m_bGatewayIpChanged.exchange(true); }

void KovServiceGatewayHost::ClearGatewayAddressChanged() { service_of(*this).m_bGatewayIpChanged = false; }

void KovServiceGatewayHost::MarkDiscoveryComplete() { service_of(*this).SetDiscoveryComplete(); }

bool KovServiceGatewayHost::ScepCertificateUsed() const { return service_of(*this).IsScepCertUsed(); }

bool KovServiceGatewayHost::FileExists(const char* path) { return service_of(*this).IsFileExist(path); }

ProxyParams KovServiceGatewayHost::ProxyFor(const char* address, const char* host) const {
    return service_of(*this).GetProxyParamsFor(address, host);
}

uint32_t KovServiceGatewayHost::CheckServerCertificate(const char* address, const char* host, uint16_t port, int flag,
                                                       const ProxyParams* proxy, uint32_t* tcpConnectMs, int* error) {
    return service_of(*this).CheckServerCert(address, host, port, flag, proxy, tcpConnectMs, error);
}

std::string KovServiceGatewayHost::PinnedServerCertificate(const char* host, uint16_t port) const {
    return service_of(*this).GetPinnedServerCertificate(host, port);
}

char* KovServiceGatewayHost::GatewayHttpResponse(void* session, const char* hostName, const char* connectHost,
                                                 uint16_t port, const char* path, const char* body, int bodyLength,
                                                 int timeoutSeconds, int* status, unsigned char strict,
                                                 unsigned char* attempted, void* reserved, CKovGateway* gateway,
                                                 unsigned char scep) {
    return service_of(*this).GetHttpResponse(session, hostName, connectHost, port, path, body, bodyLength,
                                             timeoutSeconds, status, strict, attempted, reserved, gateway, scep);
}

void KovServiceGatewayHost::MarkConnectStage(const char* stage) { service_of(*this).SetCurrentStage(stage); }

void KovServiceGatewayHost::NoteConnectingGateway(const char* host) { service_of(*this).SetConnectingGateway(host); }

void KovServiceGatewayHost::ReportGatewayError(const char* text, int code, const char* context, const char* detail) {
    service_of(*this).SetLastError(text, code, context, detail);
}

void KovServiceGatewayHost::ReportLocalSystemError(int code) { service_of(*this).SetLocalSystemError(code); }

void KovServiceGatewayHost::ReportTunnelStatusToDem(const char* status) {
    service_of(*this).UpdateTunnelStatusForDem(status);
}

void KovServiceGatewayHost::SetTunnelAddresses(uint32_t clientIpv4, const unsigned char* clientIpv6,
                                               const char* clientText, const unsigned char* gatewayAddress) {
    CKovMSService& service = service_of(*this);
    service.m_nTunnelClientIPv4 = clientIpv4;
    std::memcpy(service.m_tunnelClientIPv6, clientIpv6, sizeof service.m_tunnelClientIPv6);
    std::memcpy(service.m_tunnelGatewayAddress, gatewayAddress, sizeof service.m_tunnelGatewayAddress);
    service.m_strTunnelClientIp = clientText;
}

int KovServiceGatewayHost::RunPostTunnelHandling() { return service_of(*this).PostTunnelHandling(); }

void KovServiceGatewayHost::EnableTunnelLifeTime(bool enable) { service_of(*this).EnableLifeTime(enable); }

void KovServiceGatewayHost::ClearConnectTime() { service_of(*this).m_tConnectTime = 0; }

CString KovServiceGatewayHost::VpnEventErrorMessage(const char* event) {
    return service_of(*this).GetVpnEventErrorMessage(event);
}

void KovServiceGatewayHost::NotePreVpnConnectError(const char* text) {
    service_of(*this).SetPreVpnConnectErrorMsg(text);
}

void KovServiceGatewayHost::NotePostVpnConnectError(const char* text) {
    service_of(*this).SetPostVpnConnectErrorMsg(text);
}

void KovServiceGatewayHost::NotePreVpnDisconnectError(const char* text) {
    service_of(*this).SetPreVpnDisconnectErrorMsg(text);
}

CString KovServiceGatewayHost::TakePreVpnConnectError() { return service_of(*this).TakePreVpnConnectErrorMsg(); }

CString KovServiceGatewayHost::TakePostVpnConnectError() { return service_of(*this).TakePostVpnConnectErrorMsg(); }

CString KovServiceGatewayHost::TakePreVpnDisconnectError() { return service_of(*this).TakePreVpnDisconnectErrorMsg(); }

void KovServiceGatewayHost::StorePortalUserAuthCookie(const char* user, const char* cookie) {
    service_of(*this).SetPortalUserAuthCookie(user, cookie);
}

void KovServiceGatewayHost::SavePortalPrelogonAuthCookie(const char* cookie) {
    service_of(*this).SerializePortalPrelogonAuthCookie(cookie);
}

void KovServiceGatewayHost::SetDeviceManagedStatus(int status) { service_of(*this).SetManagedStatus(status); }

bool KovServiceGatewayHost::ClientCertificateUserOverridden() const {
    return service_of(*this).IsCCUserNameOverridden();
}

KovLogoutOutcomes& KovServiceGatewayHost::LogoutOutcomes() { return service_of(*this).GetLogoutOutcomes(); }

void KovServiceGatewayHost::NoteLogoutTime(int64_t seconds, const char* reason) {
    service_of(*this).SetLastLogoutTime(seconds, reason);
}

void KovServiceGatewayHost::SendSamlLogoutToAgent(CKovGateway* gateway) {
    service_of(*this).SendResponseToClient(0, KOV_SERVER_SAML_LOGOUT, gateway);
}

void KovServiceGatewayHost::LogGatewayEventError(const char* line) { service_of(*this).LogEventError("%s", line); }

CKovHipCollect* KovServiceGatewayHost::HipCollector() const { return service_of(*this).GetHipCollect(); }

void KovServiceGatewayHost::NoteHipSendTime(int64_t seconds) { service_of(*this).SetLastHipSendTime(seconds); }

void KovServiceGatewayHost::MarkInternalHipCookieInvalid() {
    service_of(*this).m_hipSubmit.invalidInternalAuthCookie = 1;
}
