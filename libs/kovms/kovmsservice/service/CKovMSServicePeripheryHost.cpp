// The service as the periphery's host: each call forwards to the service's
// own members, so that the periphery needs nothing of the service but its
// interface.
#include "service/kov_service_periphery_host.h"

#include <algorithm>
#include <mutex>

#include "CKovClientCert.h"
#include "kov_log.h"
#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "service/CKovMSService.h"

// ---- the service's life ----------------------------------------------------------

KovServiceSignals& KovServicePeripheryHost::Signals() {
    return svc_.Signals();
}

KovDiscoveryTrigger& KovServicePeripheryHost::DiscoveryTrigger() {
    return svc_.m_discoveryTrigger;
}

IKovAgentNotifier& KovServicePeripheryHost::AgentNotifier() {
    return svc_;
}

KovEventLog& KovServicePeripheryHost::EventLog() {
    return svc_.m_eventLog;
}

CString KovServicePeripheryHost::ConfigText(const char* name, const char* fallback) {
    return svc_.GetConfigAttrValue(name, fallback);
}

int KovServicePeripheryHost::ConfigInteger(const char* name, int fallback) {
    return svc_.GetConfigAttrValueInteger(name, fallback);
}

bool KovServicePeripheryHost::ConfigFlag(const char* name, bool fallback) {
    return svc_.GetConfigAttrValueBool(name, fallback);
}

// ---- the lock-down notification ---------------------------------------------------

bool KovServicePeripheryHost::InCaptivePortalException() {
    return svc_.m_bIsInCaptivePortalException.load();
}

int KovServicePeripheryHost::NetworkReachable() {
    return svc_.m_bNetworkReachable.load();
}

// ---- the captive-portal detection --------------------------------------------------

void KovServicePeripheryHost::SetInCaptivePortalException(bool inException) {
    svc_.m_bIsInCaptivePortalException = inException;
}

bool KovServicePeripheryHost::PreLoginDone() {
    return svc_.m_bPreLoginIsDone.load();
}

void KovServicePeripheryHost::SetPreLoginDone() {
    svc_.m_bPreLoginIsDone = true;
}

void KovServicePeripheryHost::StopCaptivePortalDetection() {
    svc_.StopCaptivePortalDetection();
}

void KovServicePeripheryHost::UpdateEnforcer() {
    svc_.UpdateQvEnforcer();
}

// ---- the grace-period monitor ------------------------------------------------------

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

void KovServicePeripheryHost::DisconnectTunnel(const char* reason) {
    svc_.Disconnect(false, reason);
}

KovPortal& KovServicePeripheryHost::Portal() {
    return svc_.m_portal;
}

// ---- the pre-logon thread ----------------------------------------------------------

int KovServicePeripheryHost::RunPrelogon() {
    return svc_.PrelogonThreadImp();
}

int KovServicePeripheryHost::LoginToPortal(const KovLoginInputs& inputs) {
    return svc_.ProcessServerPortal(-1, inputs, 3);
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

// ---- the diagnostic run ------------------------------------------------------------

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

int KovServicePeripheryHost::DiagnosticStatus() {
    return svc_.m_nDiagStatus;
}

void KovServicePeripheryHost::SetDiagnosticError(const char* text) {
    svc_.m_strDiagError = text;
}

void KovServicePeripheryHost::SetDiagnosticProgress(int percent) {
    svc_.SetProgress(percent);
}

void KovServicePeripheryHost::NotifyDiagnosticProgress() {
    svc_.NotifyProgress();
}

void KovServicePeripheryHost::StartDiagnosticDiscovery() {
    svc_.m_diagDiscoverDoneEvent->reset();
    svc_.m_bDisconnect = false;
    CKovRequestLockGuard lock(svc_.m_csRequest);
    KOV_DEBUG("Set network discover event from diagnostic process\n");
    svc_.SetNetworkDiscoverEvent();
}

std::vector<CString> KovServicePeripheryHost::DiagnosticServers() {
    return svc_.m_diagnosticServers;
}

void KovServicePeripheryHost::AddClientStateToReport() {
    svc_.AddClientStateToTSLog();
}

void KovServicePeripheryHost::AddFurtherDiagnostics() {
    svc_.AddFurtherDiagnostics();
}

// ---- the diagnostic run's measurements -------------------------------------------

void KovServicePeripheryHost::AdvanceDiagnosticProgress(int points) {
    svc_.SetProgress(std::min(svc_.m_nDiagProgress + points, 100));
    svc_.NotifyProgress();
}

std::string KovServicePeripheryHost::BestGatewayAddress() {
    CKovGateway* gateway = svc_.m_gwList ? svc_.m_gwList->m_pBestGateway : nullptr;
    if (!gateway)
        return std::string();
    return gateway->m_pszRemoteHost && gateway->m_pszRemoteHost[0] ? gateway->m_pszRemoteHost
                                                                   : gateway->m_szRemoteHostV6;
}

int64_t KovServicePeripheryHost::LastHipSendTime() {
    return svc_.m_hipSubmit.lastHipSendTime.load();
}

int64_t KovServicePeripheryHost::LastLogoutTime() {
    return svc_.m_settings.lastLogoutTime;
}

// ---- the troubleshooting record -----------------------------------------------------

CString KovServicePeripheryHost::PortalName() {
    return svc_.GetPortal();
}

const char* KovServicePeripheryHost::PortalStatusText(int status) {
    return svc_.GetPortalStatusText(status);
}

IKovPeripheryHost::PortalAddress KovServicePeripheryHost::PortalResolvedAddress() {
    return {svc_.GetPortalResolvedIpv4(), svc_.GetPortalResolvedIpv6(), svc_.Mode().PortalPrefersIpv6(),
            svc_.m_nPortalPort};
}

int KovServicePeripheryHost::RetryTimeoutSeconds() {
    return svc_.m_nRetryTimeout;
}

bool KovServicePeripheryHost::TunnelRenameInProgress() {
    return svc_.m_credentials.m_bTunnelRenameInProgress;
}

CKovGatewayList* KovServicePeripheryHost::GatewayList() {
    return svc_.m_gwList;
}

CString KovServicePeripheryHost::InternetProbeHost() {
    return KovCaptivePortalDetection::InternetProbeHost();
}

bool KovServicePeripheryHost::InternalNetwork() {
    return svc_.m_dwNetworkType.load() == KOV_NETWORK_INTERNAL;
}

bool KovServicePeripheryHost::CaptivePortalDetected() {
    return svc_.m_periphery.m_bCaptivePortalDetected.load();
}

// ---- the DEM settings ---------------------------------------------------------------

bool KovServicePeripheryHost::OnInternalNetwork() {
    return svc_.IsInternalNetwork();
}

// ---- uploads of the logs and the measurements' requests ----------------------------

IKovPeripheryHost::HttpSettings KovServicePeripheryHost::HttpClientSettings() {
    return {svc_.m_nConnectTimeout, svc_.m_nReceiveTimeout, svc_.m_nUserProfileType == 2};
}

IKovPeripheryHost::Cipher KovServicePeripheryHost::UploadCertPassphrase() {
    if (svc_.IsScepCertUsed() && svc_.m_pScepCert)
        return {svc_.m_pScepCert->m_passphrase, svc_.m_pScepCert->m_passphraseLen};
    return {svc_.m_credentials.m_lmxCertPassphrase, svc_.m_credentials.m_nLmxCertPassphraseLen};
}
