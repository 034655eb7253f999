// The service's side of the portal run's pre-login and login: each call
// forwards to the service's member of the same name, or sets the flag it
// names.
#include "service/CKovMSServicePortalHost.h"

bool CKovMSService::PortalHost::IsPortalSamlAuth() const {
    return svc_.IsPortalSamlAuth();
}

int CKovMSService::PortalHost::GetPrelogonStatus() {
    return svc_.GetPrelogonStatus();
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

void CKovMSService::PortalHost::DeterminePortalIP() {
    svc_.DeterminePortalIP();
}

bool CKovMSService::PortalHost::IsFipsCcActive() const {
    return svc_.IsFipsCcActive();
}

void CKovMSService::PortalHost::SetRegionCode(const char* code) {
    svc_.SetRegionCode(code);
}

void CKovMSService::PortalHost::UpdateDemFromPortalPrelogin(CObjDB* reply) {
    svc_.UpdateDemFromPortalPrelogin(reply);
}

bool CKovMSService::PortalHost::UrlEncode(const char* text, char* buffer, size_t size) {
    return svc_.UrlEncode(text, buffer, size);
}

int CKovMSService::PortalHost::GetPassword(char* buffer, int size, const unsigned char* cipher,
                                           int cipherLength) const {
    return svc_.GetPassword(buffer, size, cipher, cipherLength);
}

std::string CKovMSService::PortalHost::GetPasswordText() const {
    return svc_.GetPasswordText();
}

std::string CKovMSService::PortalHost::GetSavedPasswordText() const {
    return svc_.GetSavedPasswordText();
}

int CKovMSService::PortalHost::SetPassword(const char* password) {
    return svc_.SetPassword(password);
}

int CKovMSService::PortalHost::SetSavedPassword(const char* password) {
    return svc_.SetSavedPassword(password);
}

char* CKovMSService::PortalHost::GetNewPassword(char* buffer) {
    return svc_.GetNewPassword(buffer);
}

void CKovMSService::PortalHost::SetChangePasswordStatus(const char* status) {
    svc_.SetChangePasswordStatus(status);
}

CString CKovMSService::PortalHost::GetSerialNumber() {
    return svc_.GetSerialNumber();
}

int CKovMSService::PortalHost::ProcessConfigCriteria(const char* data) {
    return svc_.ProcessConfigCriteria(data);
}

bool CKovMSService::PortalHost::ProcessPortalConfig(const char* text) {
    return svc_.ProcessPortalConfig(text);
}

int CKovMSService::PortalHost::GetConfigAttrValueInteger(const char* name, int defaultValue) {
    return svc_.GetConfigAttrValueInteger(name, defaultValue);
}

void CKovMSService::PortalHost::ScepSetUser(const char* user) {
    svc_.ScepSetUser(user);
}

bool CKovMSService::PortalHost::ScepGetCertFromPortal(bool deleteOld) {
    return svc_.ScepGetCertFromPortal(deleteOld);
}

void CKovMSService::PortalHost::ScepRetry() {
    svc_.ScepRetry();
}

void CKovMSService::PortalHost::SkipNextSwitchOff() {
    svc_.m_userSwitch.m_bPreviousSwitchOffMsg = true;
}
