// The service's side of the portal run's pre-login and login: each call
// forwards to the service's member of the same name, or sets the flag it
// names.
#include "service/CKovMSServicePortalHost.h"

bool CKovMSService::PortalHost::IsPortalSamlAuth() const {
    return svc_.IsPortalSamlAuth();
}

void CKovMSService::PortalHost::SetCurrentStage(const char* stage) {
    svc_.SetCurrentStage(stage);
}

void CKovMSService::PortalHost::GetAuthMethodSrc() {
    svc_.GetAuthMethodSrc();
}

void CKovMSService::PortalHost::SetLastError(const char* text, int code, const char* context, const char* detail) {
    svc_.SetLastError(text, code, context, detail);
}

int CKovMSService::PortalHost::SendResponseToClient(int socket, int kind) {
    return svc_.SendResponseToClient(socket, kind);
}

void CKovMSService::PortalHost::SetResponseMsg(const char* message) {
    svc_.SetResponseMsg(message);
}

void CKovMSService::PortalHost::TriggerCaptivePortalDetection() {
    svc_.TriggerCaptivePortalDetection();
}

void CKovMSService::PortalHost::CheckPreLoginResponse(const char* answer) {
    svc_.CheckPreLoginResponse(answer);
}

uint32_t CKovMSService::PortalHost::CheckServerCert(const char* address, const char* host, uint16_t port, int flag,
                                                    const ProxyParams* proxy, uint32_t* tcpConnectMs, int* error) {
    return svc_.CheckServerCert(address, host, port, flag, proxy, tcpConnectMs, error);
}

bool CKovMSService::PortalHost::PortalCertificateRefused() const {
    return svc_.PortalCertificateRefused();
}

void CKovMSService::PortalHost::ForgetClientCertificate() {
    svc_.ForgetClientCertificate();
}

char* CKovMSService::PortalHost::GetHttpResponse(void* session, const char* hostName, const char* connectHost,
                                                 uint16_t port, const char* path, const char* body, int bodyLength,
                                                 int timeout, int* status, unsigned char strict,
                                                 unsigned char* attempted, void* reserved, CKovGateway* gateway,
                                                 unsigned char scep) {
    return svc_.GetHttpResponse(session, hostName, connectHost, port, path, body, bodyLength, timeout, status, strict,
                                attempted, reserved, gateway, scep);
}

kov_mem_stats* CKovMSService::PortalHost::GetMemStats() const {
    return svc_.GetMemStats();
}

void CKovMSService::PortalHost::UpdateDemFromPortalPrelogin(CObjDB* reply) {
    svc_.UpdateDemFromPortalPrelogin(reply);
}

bool CKovMSService::PortalHost::UrlEncode(const char* text, char* buffer, size_t size) {
    return svc_.UrlEncode(text, buffer, size);
}

bool CKovMSService::PortalHost::ProcessPortalConfig(const char* text) {
    return svc_.ProcessPortalConfig(text);
}

void CKovMSService::PortalHost::SkipNextSwitchOff() {
    svc_.m_userSwitch.m_bPreviousSwitchOffMsg = true;
}
