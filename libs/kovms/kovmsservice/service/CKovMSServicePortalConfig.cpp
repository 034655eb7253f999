// The service's intake of a new portal configuration: the text parsed, read
// (portal/kov_portal_config_reading.h) and applied to the service's state
// and its parts in one call; the client policy likewise
// (portal/kov_portal_policy_reading.h); the pre-logon values. The attribute
// access forwards to config/kov_configuration.h.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "CAgentRegConf.h"
#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "hip/CKovHipCollect.h"
#include "service/CKovMSService.h"
#include "service/CKovMSServicePortalHost.h"
#include "portal/kov_portal_run.h"
#include "config/CKovPortalCfg.h"
#include "config/kov_portal_config_attributes.h"
#include "portal/kov_portal_config_reading.h"
#include "portal/kov_portal_policy_reading.h"
#include "CKovRegKey.h"
#include "kov_log.h"
#include "kov_md5.h"
#include "kov_os_types.h"
#include "kov_secret_mask.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

namespace {

// Writes one text to the settings key, with null written as empty text. A platform error is logged
// and goes no further, so one setting that cannot be written does not stop the others or the
// intake.
void write_portal_setting(const char* name, const char* value) {
    try {
        // The key is opened inside the try block, so a failure to open it is caught in the same
        // way as a failure to write.
        CKovRegKey("Settings", 1).SetRegValue(name, value ? value : "");
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot write setting %s, error 0x%X: %s\n", name, error.code(), error.what());
    }
}

}  // namespace

// ---- Attribute access -------------------------------------------------------

CString CKovMSService::GetConfigAttrValue(const char* name, const char* defaultValue) {
    return m_configuration.Text(name, defaultValue);
}

bool CKovMSService::GetConfigAttrValueBool(const char* name, bool defaultValue) {
    return m_configuration.Flag(name, defaultValue);
}

int CKovMSService::GetConfigAttrValueInteger(const char* name, int defaultValue) {
    return m_configuration.Number(name, defaultValue);
}

CKovPortalCfgVpnEvent CKovMSService::GetConfigAttrVpnEvent(const char* name) {
    return m_configuration.Attributes().VpnEvent(name);
}

void CKovMSService::UpdateConfigAttrValue(AgentRegConfEntry* rows) {
    m_configuration.Attributes().UpdateAgentSettings(rows);
}

int CKovMSService::ProcessConfigCriteria(const char* /*data*/) {
    if (!m_portalValues.m_portalCC) {
        KOV_ERROR("Failed to create m_portalCC\n");
        return 0;
    }
    return 0;
}

bool CKovMSService::IsValidPortalAddress(const char* address) {
    return kov_is_valid_portal_address(address);
}

// ---- Intake ---------------------------------------------------------------

namespace {

void write_number_setting(const char* name, int value) {
    // 32 bytes hold any 32-bit int: the longest, -2147483648, takes 11 characters and the
    // terminator.
    char number[32];
    snprintf(number, sizeof number, "%d", value);
    write_portal_setting(name, number);
}

// The values of a configuration the service and its parts act on (after the
// application's dynamic settings), in the order the intake has effects: the
// MDM address, the SCEP and credential values, the multi-factor monitor, the
// fed-mandate event.
void apply_settings(CKovMSService& svc, const KovPortalConfigReading& reading) {
    // Three cases: an empty address clears the stored one, a different one goes through
    // SetMdmAddress, and the same one does nothing. A refresh that brings the same address thus
    // has no effect here.
    if (reading.mdmAddress.IsEmpty())
        svc.m_portalNotices.ClearMdmAddress();
    else if (svc.m_portalNotices.MdmAddress() != reading.mdmAddress)
        svc.SetMdmAddress(reading.mdmAddress.c_str());
    svc.m_portalSettings.m_strScepProfileName = reading.scepProfileName;
    svc.m_portalSettings.m_strUserEmail = reading.userEmail;
    svc.m_portalSettings.m_strScepCertAuthCookie = std::string_view(reading.scepCertAuthCookie.text);
    svc.m_portalSettings.m_nScepRenewalPeriod = reading.scepRenewalPeriod;
    svc.m_portalSettings.m_nSaveUserCredentials = reading.saveUserCredentials;
    svc.m_portalSettings.m_bOtpPortal = reading.otpPortal;
    svc.m_portalSettings.m_bOtpInternalGateway = reading.otpInternalGateway;
    svc.m_portalSettings.m_bOtpExternalGateway = reading.otpExternalGateway;
    svc.m_portalSettings.m_bOtpManualGateway = reading.otpManualGateway;
    svc.Mode().SetPortalPrefersIpv6(reading.prefersIpv6);
    // The address takes its IPv6 preference from the mode, which was set just before, so the two
    // agree; the order of these two lines matters.
    svc.Portal().Address().SetUseIpv6(svc.Mode().PortalPrefersIpv6());
    svc.m_portalSettings.m_bMfaEnabled = reading.mfaEnabled;
    // This runs at each intake with the flag on, so a refresh that leaves the flag on calls the
    // start again.
    if (svc.m_portalSettings.m_bMfaEnabled)
        svc.StartMFAuthMonitor();
    svc.m_portalSettings.m_strQuarantineAddMessage = reading.quarantineAddMessage;
    svc.m_portalSettings.m_strQuarantineRemoveMessage = reading.quarantineRemoveMessage;
    svc.m_discoveryState.SetFedMandateEnabled(reading.fedMandateEnabled);
    // With the mandate off the event is set, so that a wait on it can end. The flag is stored
    // first: whoever wakes up finds it already off.
    if (!svc.m_discoveryState.IsFedMandateEnabled() && svc.m_hFedMandateEvent)
        svc.m_hFedMandateEvent->set();
    svc.Mode().SetAdvancedInternalHostDetection(reading.advancedInternalHostDetection);
    svc.m_portalSettings.m_bLogGateway = reading.logGateway;
    svc.m_portalSettings.m_diagnosticServers = reading.diagnosticServers;
    svc.m_portalSettings.m_nTrafficEnforcement = reading.trafficEnforcement;
}

// The policy's cookies: the gateways' (kept URL-encoded) and the portal's
// (saved for the next login, unless the configuration was the cached one).
void apply_cookies(CKovMSService& svc, const KovPortalPolicyReading& policy) {
    // A policy without a gateway cookie wipes the stored one, so that a cookie from an earlier
    // policy is not used any further.
    if (policy.gatewayUserAuthCookie)
        svc.m_credentials.m_strGatewayUserAuthCookie = std::string_view(policy.gatewayUserAuthCookie->text);
    else
        svc.m_credentials.m_strGatewayUserAuthCookie.Wipe();
    // A policy that says nothing about the managed status leaves the earlier value in place.
    if (policy.managedStatus)
        svc.m_hipState.SetManagedStatus(*policy.managedStatus);

    // A matched digest or a missing cookie leaves the saved user cookie as it is; only a new
    // configuration that carries one replaces it.
    if (svc.m_portalValues.m_bPortalCfgDigestMatched)
        KOV_DEBUG("Skip serialize portal user auth cookie for matched portal config digest\n");
    else if (policy.portalUserAuthCookie)
        svc.SerializePortalUserAuthCookie(svc.GetPortalUserName().c_str(), policy.portalUserAuthCookie->c_str());
    else
        KOV_DEBUG("No tag %s exists in portal config.\n", "portal-userauthcookie");
    // Unlike the user cookie, this call is made at each policy, matched digest or not, and null
    // stands for a policy without the cookie.
    svc.SerializePortalPrelogonAuthCookie(policy.portalPrelogonAuthCookie ? policy.portalPrelogonAuthCookie->c_str()
                                                                          : nullptr);
}

}  // namespace

// The portal's "use-proxy" switches the proxy settings: off clears the
// active ones and the record; on takes the pending ones a request left while
// it was off, when no proxy host is set yet.
void CKovMSService::SwitchProxySettings() {
    // Reads the stored switch and not an argument, so ApplyPortalConfig must set m_bUseProxy
    // before it calls this.
    if (!m_portalSettings.m_bUseProxy) {
        SetProxyParams(ProxyParams{});
        std::lock_guard lock(m_csDiscoveryTexts);
        m_proxySettings.active.Clear();
        m_proxySettings.ClearPending();
        return;
    }
    KovProxySettings pending;
    {
        // The pending texts are copied and cleared under one hold of the lock, so each request is
        // used at most once and one that arrives later stays for the next intake. The lock is
        // released before the parsing and the calls that set the record.
        std::lock_guard lock(m_csDiscoveryTexts);
        pending.pending = m_proxySettings.pending;
        pending.pendingUser = m_proxySettings.pendingUser;
        pending.pendingPassword = m_proxySettings.pendingPassword;
        m_proxySettings.ClearPending();
    }
    // A proxy host that is already set wins. The pending texts have been cleared by now, so in
    // that case they are dropped, not kept for later.
    if (HasProxyHost() || pending.pending.staticProxy.IsEmpty())
        return;
    KOV_DEBUG("rebuild proxy param.\n");
    ProxyParams record{};
    // At most 255 characters go to the parser: a text of 40 passes whole, one of 300 is cut to its
    // first 255 and is not refused for its length.
    const std::string text(pending.pending.staticProxy.c_str(), std::min<size_t>(pending.pending.staticProxy.GetLength(), 255));
    // Any result but 0 means the text could not be used. The record is then emptied, so that a
    // partly filled one does not come into use, and the active texts stay as they were.
    if (CClientConfig::SetProxyParams(&record, text.c_str(), pending.pendingUser.c_str(),
                                      pending.pendingPassword.c_str()) != 0) {
        KOV_ERROR("Invalid Proxy Configuration 2, ignore!\n");
        SetProxyParams(ProxyParams{});
    } else {
        SetProxyParams(record);
        std::lock_guard lock(m_csDiscoveryTexts);
        // The active texts are replaced only after the parser has accepted the proxy and the
        // record is set.
        m_proxySettings.active = pending.pending;
    }
    // The local record holds the password in the clear, so it is wiped whether the parser
    // succeeded or not. This must stay after SetProxyParams, which reads it.
    kov_wipe_bytes(record.password, sizeof record.password);
}

bool CKovMSService::ProcessPortalConfig(const char* text) {
    PortalHost host(*this);
    // The run parses and reads the text, then comes back to ApplyPortalConfig through PortalHost,
    // so the service's state changes there and not here.
    return KovPortalRun(host, PortalServices()).TakeConfigText(text);
}

// Returns true when a configuration was taken in whole and false when the portal had none for the
// user. Even then the configuration object, the browser choice and the proxy switch have been
// applied; what follows the two early returns keeps its earlier values.
bool CKovMSService::ApplyPortalConfig(const std::shared_ptr<CKovPortalCfg>& cfg, const char* text,
                                      const KovPortalConfigReading& reading) {
    // A configuration without this option leaves the earlier value.
    if (reading.otpOptions)
        m_portalSettings.m_bOtpOptions = *reading.otpOptions;
    m_portalSettings.m_bTroubleshootingReport = reading.troubleshootingReport;
    m_bTroubleshootingActive = m_portalSettings.m_bTroubleshootingReport;  // errors from now on are recorded
    m_portalNotices.SetLmxLog(reading.lmxLog);
    // The object is installed before the application settings are read, because
    // GetDynamicQvAppConfiguration fetches it again to put the proxy script in.
    SetPortalConfig(cfg);

    m_portalSettings.m_bDefaultBrowser = reading.defaultBrowser;
    m_portalSettings.m_bUseProxy = reading.useProxy;
    SwitchProxySettings();

    // The group is not known yet, so this is no final answer: the stage is marked and the cached
    // configuration is kept.
    if (reading.content == KovPortalConfigReading::Content::NoneGroupNotLoaded) {
        KOV_INFO("No portal configuration. User group is not loaded.\n");
        m_portalSettings.m_bNoPortalConfig = 1;
        m_portalStage.userGroupNotLoaded = 1;
        return false;
    }
    // Here the group is known and the portal still has nothing for it, so the cached configuration
    // no longer holds and is removed.
    if (reading.content == KovPortalConfigReading::Content::NoneGroupLoaded) {
        KOV_INFO("No portal configuration. User group is loaded.\n");
        m_portalSettings.m_bNoPortalConfig = 1;
        ClearCachedPortalConfiguration();
        return false;
    }
    m_portalSettings.m_bNoPortalConfig = 0;
    m_portalStage.userGroupNotLoaded = 0;

    m_portalSettings.m_bManualOnlyDpgc = reading.manualOnlyDpgc;
    m_portalSettings.m_bDpgc = reading.dpgc;
    m_portalSettings.m_bExtDpgc = reading.extDpgc;
    m_portalSettings.m_bIntDpgc = reading.intDpgc;
    // The text is saved as it was received, and only if the stage has a file name for it; without
    // a name the intake goes on with no cached copy.
    if (!m_portalStage.cachedCfgFile.IsEmpty())
        CKovBasePortalCfg::Serialize(m_portalStage.cachedCfgFile.c_str(), text);

    // The current digest moves to the previous one before the new one is computed; the other order
    // would lose the old value and make each configuration look unchanged. ApplyPortalPolicy
    // compares the two.
    std::memcpy(m_portalStage.prevCfgDigest, m_portalStage.cfgDigest, sizeof m_portalStage.cfgDigest);
    kov_md5_string(text, m_portalStage.cfgDigest);
    static const unsigned char kZero[16] = {};
    // An all-zero previous digest means there was no configuration before. The first text A then
    // gives A for both, which counts as unchanged; a following B gives previous A and current B,
    // and a second B gives B for both.
    if (std::memcmp(m_portalStage.prevCfgDigest, kZero, sizeof kZero) == 0)
        std::memcpy(m_portalStage.prevCfgDigest, m_portalStage.cfgDigest, sizeof m_portalStage.cfgDigest);

    m_portalSettings.m_bRefreshConfig = reading.refreshConfig;
    m_portalSettings.m_nRefreshConfigInterval = reading.refreshConfigInterval;
    m_portalNotices.SetConfigVersion(reading.portalConfigVersion);
    // The digest saved is the one from the reading, not the MD5 above, which serves the comparison
    // in memory.
    if (!m_portalStage.cachedDigestFile.IsEmpty())
        SerializePortalConfigDigest(reading.configDigest.c_str());
    GetDynamicQvAppConfiguration(reading.app);
    apply_settings(*this, reading);
    return true;
}

// Takes the application's settings into the service's members first and writes them to the
// registry last. A reading for pre-logon changes only the pre-logon OID, any other only the user's
// OID, so each keeps its value when the other is read.
void CKovMSService::GetDynamicQvAppConfiguration(const KovDynamicAppSettings& app) {
    if (app.forPrelogon)
        m_portalSettings.m_OIDPL = app.clientCertOid;
    else
        m_portalSettings.m_OID = app.clientCertOid;
    m_portalSettings.m_stopOnKerberosFail = app.stopOnKerberosFail;
    m_portalSettings.m_nPortalTimeout = app.portalTimeout;
    m_portalSettings.m_nConnectTimeout = app.connectTimeout;
    m_portalSettings.m_nReceiveTimeout = app.receiveTimeout;
    m_nRetryTimeout = app.retryTimeout;
    m_portalSettings.m_nTunnelRetryGracePeriod = app.tunnelRetryGracePeriod;
    m_certificates.SetUserNameOverridden(app.overrideCcUsername);
    // When the option is missing the member keeps its value, and that value is what goes to the
    // registry again.
    if (app.splitTunnelOption)
        m_portalSettings.m_nSplitTunnelOption = *app.splitTunnelOption;
    m_periphery.m_strDemAgent = app.demAgent;
    m_periphery.m_bDemNotification = app.demNotification;
    // The configuration in use carries the proxy script too.
    if (std::shared_ptr<CKovPortalCfg> cfg = GetPortalConfig())
        cfg->SetAutoProxyPac(app.autoProxyPac.c_str());
    // The script is kept here too, so it is stored even when there is no configuration object to
    // carry it.
    m_portalValues.m_strAutoProxyPac = app.autoProxyPac;
    // Must come last: most values are written from the members set above, not from the argument.
    SetDynamicQvAppSettingsToRegistry(app);
}

void CKovMSService::SetDynamicQvAppSettingsToRegistry(const KovDynamicAppSettings& app) {
    KOV_DEBUG("kerberos, m_stopOnKerberosFail is %d\n", m_portalSettings.m_stopOnKerberosFail);
    // The sense is turned round: the member says to stop when Kerberos fails, the setting says
    // whether to fall back. Stop set writes "no", stop not set writes "yes".
    write_portal_setting("krb-auth-fail-fallback", m_portalSettings.m_stopOnKerberosFail ? "no" : "yes");
    if (app.forPrelogon)
        write_portal_setting("ext-key-usage-oid-for-client-cert_PL", m_portalSettings.m_OIDPL.c_str());
    else
        write_portal_setting("ext-key-usage-oid-for-client-cert", m_portalSettings.m_OID.c_str());
    write_number_setting("portal-timeout", m_portalSettings.m_nPortalTimeout);
    write_number_setting("connect-timeout", m_portalSettings.m_nConnectTimeout);
    write_number_setting("receive-timeout", m_portalSettings.m_nReceiveTimeout);
    write_portal_setting("logout-remove-sso", app.logoutRemoveSso ? "yes" : "no");
    // The copied settings are written as text, unchanged. A name that is also written below ends
    // up with the value written below, since that comes later.
    for (const auto& [name, value] : app.copiedSettings)
        write_portal_setting(name, value.c_str());
    write_portal_setting("override-cc-username", m_certificates.UserNameOverridden() ? "yes" : "no");
    write_number_setting("split-tunnel-option", m_portalSettings.m_nSplitTunnelOption);
    write_portal_setting("dem-agent", m_periphery.m_strDemAgent.c_str());
    // An empty text leaves the stored setting as it is and does not blank it. The number used in
    // memory is set separately, in apply_settings.
    if (!app.trafficEnforcementText.IsEmpty())
        write_portal_setting("traffic-enforcement", app.trafficEnforcementText.c_str());
}

// ---- Client policy --------------------------------------------------------

int CKovMSService::GetPolicyForClient() {
    PortalHost host(*this);
    // The run reads the policy and hands it back to ApplyPortalPolicy through PortalHost, which
    // applies it to the service.
    return KovPortalRun(host, PortalServices()).TakePolicy();
}

void CKovMSService::ApplyPortalPolicy(CKovPortalCfg& cfg, const KovPortalPolicyReading& policy) {
    // The client version is stored before the early return, so it is known while an upgrade is
    // awaited. Nothing else of the policy is applied in that case, not even its cookies.
    m_portalStage.portalClientVersion = policy.clientVersion;
    if (policy.awaitingUpgrade)
        return;
    // A value in the policy replaces the one ApplyPortalConfig set; without one, that earlier
    // value stands.
    if (policy.defaultBrowser)
        m_portalSettings.m_bDefaultBrowser = *policy.defaultBrowser;
    if (policy.defaultBrowserNamed)
        KOV_DEBUG("CKovMSService::GetPolicyForClient portal default-browser value is %d.\n", m_portalSettings.m_bDefaultBrowser);

    // The old mode is kept so that leaving mode 2 can be noticed: 2 to 1 removes the cache, 2 to 2
    // and 1 to 0 do not.
    const int oldSsoMode = m_portalValues.m_nSsoMode;
    m_portalValues.m_nSsoMode = policy.ssoMode;
    if (oldSsoMode == 2 && m_portalValues.m_nSsoMode != 2)
        RemoveSsoCache();
    // The local setting wins over the portal's, so it is looked at after the policy's mode is
    // stored. It forces mode 0 and removes the cache at each policy, whatever the mode was before.
    if (GetInitSettings().ssoForceDisabled) {
        KOV_DEBUG("SSO is force disabled locally, cleanup\n");
        m_portalValues.m_nSsoMode = 0;
        RemoveSsoCache();
    }
    Mode().SetOnDemand(policy.onDemand);
    Mode().SetPrelogonThenOnDemand(policy.prelogonThenOnDemand);
    m_portalValues.m_strConnectMethod = policy.connectMethod;
    Mode().SetPrelogonEnabled(policy.prelogonEnabled);
    // The override works on the modes and the connect method just stored, so it follows them. It
    // comes before the log, the registry and SavePrelogon, so that these get the values in force
    // and not the portal's.
    OverrideConnectMethod();
    KOV_DEBUG("On-demand mode is %s.\n", IsOnDemand() ? "on" : "off");
    write_portal_setting("on-demand", IsOnDemand() ? "yes" : "no");
    SavePrelogon();

    m_portalValues.m_strPortalName = policy.portalName;
    m_portalValues.m_strAgentUserOverrideKey = policy.agentUserOverrideKey.c_str();

    // Ready means that the HIP policy was written out, which 0 reports. It is set before the check
    // is signalled below, so that the check finds the new state.
    m_hipState.SetPolicyReady(cfg.SerializeHipPolicy() == 0);
    // Without a collector only the interval and the checks are skipped; the cookies and time-outs
    // below are still applied.
    if (m_hipCollect) {
        KOV_DEBUG("RetrieveHipCheckInterval\n");
        m_hipCollect->SetHipCheckInterval(policy.hipCheckIntervalMs);
        KOV_DEBUG("Hip check interval is %u ms.\n", policy.hipCheckIntervalMs);
        // Both digests come from ApplyPortalConfig, so the configuration must have been applied
        // before the policy for this comparison to mean anything.
        bool unchanged = std::memcmp(m_portalStage.cfgDigest, m_portalStage.prevCfgDigest, sizeof m_portalStage.cfgDigest) == 0;
        // The check is skipped only if both hold: a refresh is running and the text is the same. A
        // refresh with a changed text, or a login with the same one, starts the HIP check and the
        // missing patch check.
        if (m_portalNotices.RefreshInProgress() && unchanged) {
            KOV_DEBUG("Skip resetting of check HIP event\n");
        } else {
            KOV_DEBUG("Set check hip event\n");
            m_hipCollect->SetHipCheckEvent();
            KOV_DEBUG("Set hip missing patch check event.\n");
            m_hipCollect->RequestMissingPatchCheck();
        }
    }
    apply_cookies(*this, policy);

    // The user switch state is the one home of the pre-logon tunnel's
    // rename time-out: the grace period check reads it there.
    m_userSwitch.SetPrelogonRenameTimeout(policy.prelogonTunnelRenameTimeout);
    m_portalValues.m_nUserSwitchTunnelRenameTimeout = policy.userSwitchTunnelRenameTimeout;
    m_portalValues.m_bDisplayTunnelFallback = policy.displayTunnelFallback;
    m_portalNotices.SetPreserveTunnelTimeout(policy.preserveTunnelTimeout);
    m_portalStage.canContinueIfCertInvalid = policy.canContinueIfCertInvalid;
    // With no portal address the policy's value is replaced by 1, so this must stay after the line
    // that stores it.
    if (GetPortal().IsEmpty()) {
        KOV_DEBUG("No portal address, reset CanContinue\n");
        m_portalStage.canContinueIfCertInvalid = 1;
    }
    KOV_DEBUG("returns true.\n");
}

// ---- Pre-logon values -----------------------------------------------------

int CKovMSService::CheckPrelogon() {
    const std::string portal = CKovRegKey::ReadText("KovSetup", "Portal", 256);
    const std::string prelogon = CKovRegKey::ReadText("KovSetup", "Prelogon", 32);
    // The installation's portal is the service's portal until a request
    // names another.
    SetPortal(portal.c_str());
    // The text is kept as it was read. The number made from it below only feeds the log line: "1"
    // gives yes, while "0", an empty text or a word such as "yes", which atoi turns into 0, give
    // no.
    m_strPrelogonValue = prelogon.c_str();
    // The value is a number: pre-logon is enabled when it is not 0.
    const bool enabled = std::atoi(prelogon.c_str()) != 0;
    KOV_DEBUG("CheckPrelogon: Portal is %s, PrelogonEnabled is %s\n", portal.c_str(), enabled ? "yes" : "no");
    return 0;
}
