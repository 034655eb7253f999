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
    // The caller gets a reference to the service's own object, not a copy, so what it does through
    // the trigger acts on the service at once, and the reference is good only as long as the
    // service lives.
    return svc_.m_discoveryTrigger;
}

IKovAgentNotifier& KovServicePeripheryHost::AgentNotifier() {
    // The service is itself the notifier: the reference returned is the service seen through its
    // notifier interface.
    return svc_;
}

KovEventLog& KovServicePeripheryHost::EventLog() {
    return svc_.m_eventLog;
}

CString KovServicePeripheryHost::ConfigText(const char* name, const char* fallback) {
    // The three configuration calls end in the service's m_configuration; the fallback is handed
    // down with the name, so the choice between stored value and fallback is made there and not
    // here.
    return svc_.GetConfigAttrValue(name, fallback);
}

int KovServicePeripheryHost::ConfigInteger(const char* name, int fallback) {
    return svc_.GetConfigAttrValueInteger(name, fallback);
}

bool KovServicePeripheryHost::ConfigFlag(const char* name, bool fallback) {
    return svc_.GetConfigAttrValueBool(name, fallback);
}

// ---- the lock-down notification ---------------------------------------------------

// ---- the grace-period monitor ------------------------------------------------------

void KovServicePeripheryHost::DisconnectTunnel(const char* reason) {
    svc_.Disconnect(false, reason);
}

KovPortal& KovServicePeripheryHost::Portal() {
    return svc_.m_portal;
}

// ---- the pre-logon thread ----------------------------------------------------------

int KovServicePeripheryHost::RunPrelogon() {
    // Runs the pre-logon work on the calling thread and returns its result, so the caller is held
    // here until that work ends.
    return svc_.PrelogonThreadImp();
}

int KovServicePeripheryHost::LoginToPortal(const KovLoginInputs& inputs) {
    // The first and last arguments are fixed for a login that comes from the periphery; only the
    // login inputs vary with the caller.
    return svc_.ProcessServerPortal(-1, inputs, 3);
}

bool KovServicePeripheryHost::UserJustLoggedOnOrOffInPrelogon() {
    CKovRequestLockGuard lock(svc_.m_csRequest);  // the user names change under it
    return svc_.IsUserJustLoginOrLogoffInPrelogon();
}

IKovPeripheryHost::RefreshSchedule KovServicePeripheryHost::ConfigRefreshSchedule() {
    // The flag and the interval are copied out under one hold of the request lock, so that a
    // holder of that lock cannot change one between the two reads.
    CKovRequestLockGuard lock(svc_.m_csRequest);
    return {svc_.m_portalSettings.m_bRefreshConfig, svc_.m_portalSettings.m_nRefreshConfigInterval};
}

void KovServicePeripheryHost::RefreshPortalConfig() {
    svc_.getPortalConfigAndRediscoverIfChanged();
}

// ---- the diagnostic run ------------------------------------------------------------

void KovServicePeripheryHost::StartPacketCapture() {
    svc_.StartPacketCapture();
}

void KovServicePeripheryHost::StopPacketCapture() {
    svc_.StopPacketCapture();
}

void KovServicePeripheryHost::NotifyDiagnosticProgress() {
    svc_.NotifyProgress();
}

void KovServicePeripheryHost::StartDiagnosticDiscovery() {
    // The done event is reset before the discovery is asked for. The other way round, a quick
    // discovery could finish first and the reset would erase its signal, while without the reset
    // an earlier discovery's signal would pass for this one's.
    svc_.m_diagDiscoverDoneEvent->reset();
    svc_.m_discoveryState.SetDisconnectFlag(false);
    // The lock covers only the request for the discovery; the done event and the disconnect flag
    // are already in order when the discovery is signalled.
    CKovRequestLockGuard lock(svc_.m_csRequest);
    KOV_DEBUG("Set network discover event from diagnostic process\n");
    svc_.SetNetworkDiscoverEvent();
}

std::vector<CString> KovServicePeripheryHost::DiagnosticServers() {
    // The caller gets a copy of the list that apply_settings took from the last configuration, so
    // it can walk its list while a later configuration brings another.
    return svc_.m_portalSettings.m_diagnosticServers;
}

void KovServicePeripheryHost::AddFurtherDiagnostics() {
    svc_.AddFurtherDiagnostics();
}

// ---- the diagnostic run's measurements -------------------------------------------

int64_t KovServicePeripheryHost::LastLogoutTime() {
    return svc_.m_settings.lastLogoutTime;
}

// ---- the troubleshooting record -----------------------------------------------------

const char* KovServicePeripheryHost::PortalStatusText(int status) {
    return svc_.GetPortalStatusText(status);
}

int KovServicePeripheryHost::RetryTimeoutSeconds() {
    // The value comes from the portal's configuration: GetDynamicQvAppConfiguration sets it at
    // each intake, so it can differ from one call to the next.
    return svc_.m_nRetryTimeout;
}

bool KovServicePeripheryHost::TunnelRenameInProgress() {
    return svc_.m_credentials.m_bTunnelRenameInProgress.load();
}

// ---- uploads of the logs and the measurements' requests ----------------------------

IKovPeripheryHost::HttpSettings KovServicePeripheryHost::HttpClientSettings() {
    // The members are filled by position: connect time-out, receive time-out, then a flag that is
    // true only for user profile type 2. Reordering HttpSettings would swap the two time-outs
    // without an error from the compiler.
    return {svc_.m_portalSettings.m_nConnectTimeout, svc_.m_portalSettings.m_nReceiveTimeout,
            svc_.m_user.m_nUserProfileType == 2};
}

IKovPeripheryHost::Cipher KovServicePeripheryHost::UploadCertPassphrase() {
    // The SCEP certificate's passphrase is taken only when that certificate is in use and its
    // object exists; in the other cases the passphrase of the lmx certificate is returned. Each
    // goes with its stored length, so no terminator has to be relied on.
    if (svc_.IsScepCertUsed() && svc_.m_pScepCert)
        return {svc_.m_pScepCert->m_passphrase, svc_.m_pScepCert->m_passphraseLen};
    return {svc_.m_credentials.m_lmxCertPassphrase, svc_.m_credentials.m_nLmxCertPassphraseLen};
}
