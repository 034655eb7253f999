// The service as the periphery's host: each call forwards to the service's
// own members, so that the periphery needs nothing of the service but its
// interface.
#include "service/kov_service_periphery_host.h"

#include <mutex>

#include "CKovClientCert.h"
#include "service/CKovMSService.h"

// ---- the service's life ----------------------------------------------------------

bool KovServicePeripheryHost::ServiceRunning() {
    return svc_.IsServiceRunning();
}

void KovServicePeripheryHost::EnterWorker() {
    svc_.EnterWorkerThread();
}

void KovServicePeripheryHost::LeaveWorker() {
    svc_.LeaveWorkerThread();
}

kovplatform::Event* KovServicePeripheryHost::ThreadsQuitEvent() {
    return svc_.m_hThreadsQuitEvent;
}

int KovServicePeripheryHost::SendToAgent(int kind) {
    return svc_.SendResponseToClient(0, kind);
}

CString KovServicePeripheryHost::ConfigText(const char* name, const char* fallback) {
    return svc_.GetConfigAttrValue(name, fallback);
}

int KovServicePeripheryHost::ConfigInteger(const char* name, int fallback) {
    return svc_.GetConfigAttrValueInteger(name, fallback);
}

// ---- the grace-period monitor ------------------------------------------------------

kovplatform::Event* KovServicePeripheryHost::GraceQuitEvent() {
    return svc_.m_hRdpGracePeriodMonitorThreadQuitEvent;
}

int KovServicePeripheryHost::GracePeriodSeconds() {
    return svc_.m_userSwitch.m_nGracePeriod;
}

int64_t KovServicePeripheryHost::LastUserSwitchTime() {
    return svc_.GetLastUserSwitchTime();
}

void KovServicePeripheryHost::ClearLastUserSwitchTime() {
    std::lock_guard lock(svc_.m_csUserSwitch);
    svc_.m_userSwitch.m_tLastUserSwitchTime = 0;
}

bool KovServicePeripheryHost::TunnelConnected() {
    return svc_.IsVPNConnected();
}

void KovServicePeripheryHost::DisconnectTunnel(const char* reason) {
    svc_.Disconnect(false, reason);
}

bool KovServicePeripheryHost::OnDemand() {
    return svc_.IsOnDemand();
}

int KovServicePeripheryHost::PortalStatus() {
    return svc_.GetPortalStatus();
}

void KovServicePeripheryHost::RequestNetworkDiscovery() {
    if (svc_.m_hNetworkDiscoverEvent)
        svc_.m_hNetworkDiscoverEvent->set();
}

void KovServicePeripheryHost::ResetNetworkDiscoveryReady() {
    if (svc_.m_hNetworkDiscoverReadyEvent)
        svc_.m_hNetworkDiscoverReadyEvent->reset();
}

// ---- the MFA listener --------------------------------------------------------------

kovplatform::Event* KovServicePeripheryHost::MfaQuitEvent() {
    return svc_.m_hMFAQuitEvent;
}

bool KovServicePeripheryHost::HeadlessMode() {
    return svc_.IsHeadlessMode();
}

std::shared_ptr<CKovPortalCfg> KovServicePeripheryHost::PortalConfig() {
    return svc_.GetPortalConfig();
}

// ---- the pre-logon thread ----------------------------------------------------------

bool KovServicePeripheryHost::DaemonProcess() {
    return svc_.IsDaemonProcess();
}

bool KovServicePeripheryHost::InPrelogon() {
    return svc_.IsInPrelogon();
}

void KovServicePeripheryHost::ClearChosenCertName() {
    svc_.m_strChosenCertName.Empty();
}

int KovServicePeripheryHost::RunPrelogon() {
    return svc_.PrelogonThreadImp();
}

bool KovServicePeripheryHost::PrelogonThenOnDemand() {
    return svc_.m_bConnectPrelogonThenOnDemand;
}

bool KovServicePeripheryHost::UserJustLoggedInOrOffInPrelogon() {
    return svc_.IsUserJustLoginOrLogoffInPrelogon();
}

kov_mem_stats* KovServicePeripheryHost::MemStats() {
    return svc_.GetMemStats();
}

void KovServicePeripheryHost::StopUsingSso() {
    svc_.m_bUseSso = false;
}

void KovServicePeripheryHost::SetPrelogonInProcess(bool inProcess) {
    svc_.m_nPrelogonInProcess = inProcess ? 1 : 0;
}

int KovServicePeripheryHost::LoginToPortal(CObjDB* request) {
    return svc_.ProcessServerPortal(-1, request, 3);
}

int KovServicePeripheryHost::PrelogonRetryIntervalMs() {
    CKovRequestLockGuard lock(svc_.m_csRequest);
    return svc_.m_nPrelogonRetryIntervalMs;
}

IKovPeripheryHost::RefreshSchedule KovServicePeripheryHost::ConfigRefreshSchedule() {
    CKovRequestLockGuard lock(svc_.m_csRequest);
    return {svc_.m_bRefreshConfig, svc_.m_nRefreshConfigInterval};
}

void KovServicePeripheryHost::RefreshPortalConfig() {
    svc_.getPortalConfigAndRediscoverIfChanged();
}

kovplatform::Event* KovServicePeripheryHost::PrelogonQuitEvent() {
    return svc_.m_hPrelogonThreadQuitEvent;
}

kovplatform::Event* KovServicePeripheryHost::PrelogonFinishEvent() {
    return svc_.m_hPrelogonThreadFinishEvent;
}

// ---- the diagnostic run ------------------------------------------------------------

kovplatform::Event* KovServicePeripheryHost::StopDiagnosticEvent() {
    return svc_.m_stopDiagEvent;
}

kovplatform::Event* KovServicePeripheryHost::DiagnosticQuitEvent() {
    return svc_.m_diagQuitEvent;
}

kovplatform::Event* KovServicePeripheryHost::DebugLogEvent() {
    return svc_.m_debugLogEvent;
}

bool KovServicePeripheryHost::DiagnosticRunning() {
    return svc_.m_bDiagRunning.load();
}

void KovServicePeripheryHost::SetDiagnosticRunning(bool running) {
    svc_.m_bDiagRunning = running;
}

void KovServicePeripheryHost::SetDiagnosticStatus(int status) {
    svc_.m_nDiagStatus = status;
}

void KovServicePeripheryHost::CheckLmxRegistrar(CObjDB* request) {
    svc_.CheckLmxRegistrar(request);
}

void KovServicePeripheryHost::StartPacketCapture() {
    svc_.StartPacketCapture();
}

void KovServicePeripheryHost::StopPacketCapture() {
    svc_.StopPacketCapture();
}

void KovServicePeripheryHost::RunDiagnostic() {
    svc_.ProcessDiagnostic();
}

// ---- uploads of the logs -----------------------------------------------------------

bool KovServicePeripheryHost::FileExists(const char* path) {
    return svc_.IsFileExist(path);
}

void KovServicePeripheryHost::LogEvent(const char* line) {
    svc_.LogEventInfo("%s", line);
}

IKovPeripheryHost::HttpSettings KovServicePeripheryHost::UploadHttpSettings() {
    return {svc_.m_nConnectTimeout, svc_.m_nReceiveTimeout, svc_.m_nUserProfileType == 2};
}

ProxyParams KovServicePeripheryHost::UploadProxy() {
    return svc_.GetProxyParams();
}

IKovPeripheryHost::Cipher KovServicePeripheryHost::UploadCertPassphrase() {
    if (svc_.IsScepCertUsed() && svc_.m_pScepCert)
        return {svc_.m_pScepCert->m_passphrase, svc_.m_pScepCert->m_passphraseLen};
    return {svc_.m_lmxCertPassphrase, svc_.m_nLmxCertPassphraseLen};
}
