// The service's intake of a new portal configuration into its own state
// (settings of every part), the client policy and the pre-logon values;
// the attribute access forwards to config/kov_configuration.h.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "CAgentRegConf.h"
#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "hip/CKovHipCollect.h"
#include "service/CKovMSService.h"
#include "config/CKovPortalCfg.h"
#include "config/kov_portal_config_attributes.h"
#include "CKovRegKey.h"
#include "kov_log.h"
#include "kov_md5.h"
#include "kov_os_types.h"
#include "kov_secret_mask.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

namespace {

constexpr int kTimeoutMin = 1;
constexpr int kTimeoutMax = 600;
constexpr size_t kMaxDiagnosticServers = 10;

void write_portal_setting(const char* name, const char* value) {
    try {
        CKovRegKey("Settings", 1).SetRegValue(name, value ? value : "");
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot write setting %s, error 0x%X: %s\n", name, error.code(), error.what());
    }
}

// A time-out from the configuration, reset to its default outside 1 to 600.
int checked_timeout(int value, int defaultValue, const char* label) {
    if (value >= kTimeoutMin && value <= kTimeoutMax)
        return value;
    KOV_INFO("%s(%us) is outside allowed range (%u-%u sec), reset back to default: %us\n", label,
             static_cast<unsigned>(value), kTimeoutMin, kTimeoutMax, defaultValue);
    return defaultValue;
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

// The steps of a configuration's intake and of the client policy, each
// reading one group of the configuration's values into the service.
struct KovPortalConfigIntake {
    static void ReadSettings(CKovMSService& svc, CKovPortalCfg& cfg) {
        const char* mdm = cfg.GetAttrValueInternal("mdm-address");
        if (!mdm || std::strlen(mdm) <= 1) {
            svc.m_strMdmAddress.Empty();
        } else {
            KOV_DEBUG("MDM is enabled. server addr=%s\n", mdm);
            if (svc.m_strMdmAddress != mdm)
                svc.SetMdmAddress(mdm);
        }

        const char* scepProfile = cfg.GetAttrValueInternal("scep-profile-name");
        svc.m_portalSettings.m_strScepProfileName = scepProfile ? scepProfile : "";
        const char* email = cfg.GetAttrValueInternal("user-email");
        svc.m_portalSettings.m_strUserEmail = email ? email : "";
        const char* scepCookie = cfg.GetAttrValueInternal("scep-cert-auth-cookie");
        svc.m_portalSettings.m_strScepCertAuthCookie = scepCookie;
        int renewDays = svc.GetConfigAttrValueInteger("scep-certificate-renewal-period", 7);
        svc.m_portalSettings.m_nScepRenewalPeriod = renewDays * 86400;
        KOV_DEBUG("Scep certificate renew period is %d days. Scep cert auth cookie length is %d\n", renewDays,
                  static_cast<int>(svc.m_portalSettings.m_strScepCertAuthCookie.size()));
        svc.m_portalSettings.m_nSaveUserCredentials = svc.GetConfigAttrValueInteger("save-user-credentials", 0);
        if (svc.m_portalSettings.m_nSaveUserCredentials < 0)
            svc.m_portalSettings.m_nSaveUserCredentials = cfg.m_bCanSavePassword ? 1 : 2;
        svc.m_portalSettings.m_bOtpPortal = svc.GetConfigAttrValueBool("portal-2fa", false);
        svc.m_portalSettings.m_bOtpInternalGateway = svc.GetConfigAttrValueBool("internal-gateway-2fa", false);
        svc.m_portalSettings.m_bOtpExternalGateway = svc.GetConfigAttrValueBool("auto-discovery-external-gateway-2fa", false);
        svc.m_portalSettings.m_bOtpManualGateway = svc.GetConfigAttrValueBool("manual-only-gateway-2fa", false);
        KOV_DEBUG("Otp portal %d, otp internal gateway %d, otp auto external gateway %d, otp manual only external "
                  "gateway %d\n",
                  svc.m_portalSettings.m_bOtpPortal, svc.m_portalSettings.m_bOtpInternalGateway, svc.m_portalSettings.m_bOtpExternalGateway, svc.m_portalSettings.m_bOtpManualGateway);
        svc.Mode().SetPortalPrefersIpv6(svc.GetConfigAttrValueBool("ipv6-preferred", true));
        svc.Portal().Address().SetUseIpv6(svc.Mode().PortalPrefersIpv6());
        KOV_DEBUG("Prefer ipv6 is %d after processing portal configuration.\n", svc.Mode().PortalPrefersIpv6() ? 1 : 0);
        // Multi-factor notices: only where the client OS is "Windows" or the
        // OS type 16; the monitor starts with the first such configuration.
        CControlManager* manager = g_controlManager;
        svc.m_portalSettings.m_bMfaEnabled = manager && (manager->IsClientOsWindows() || manager->GetOsType() == KOV_OS_TYPE_MAC) &&
                            svc.GetConfigAttrValueBool("mfa-enabled", false);
        if (svc.m_portalSettings.m_bMfaEnabled)
            svc.StartMFAuthMonitor();
        const char* addMessage = cfg.GetAttrValueInternal("quarantine-add-message");
        svc.m_portalSettings.m_strQuarantineAddMessage = addMessage ? addMessage : "";
        const char* removeMessage = cfg.GetAttrValueInternal("quarantine-remove-message");
        svc.m_portalSettings.m_strQuarantineRemoveMessage = removeMessage ? removeMessage : "";
        KOV_DEBUG("Quarantine add message is %s\n", svc.m_portalSettings.m_strQuarantineAddMessage.c_str());
        KOV_DEBUG("Quarantine remove message is %s\n", svc.m_portalSettings.m_strQuarantineRemoveMessage.c_str());

        svc.m_bFedMandateEnabled = svc.GetConfigAttrValueBool("user-accept-terms-before-creating-tunnel", false);
        KOV_DEBUG("Fed-mandate is %s\n", svc.m_bFedMandateEnabled.load() ? "yes" : "no");
        if (!svc.m_bFedMandateEnabled.load() && svc.m_hFedMandateEvent)
            svc.m_hFedMandateEvent->set();
        svc.Mode().SetAdvancedInternalHostDetection(svc.GetConfigAttrValueBool("adv-internal-host-detection", false));
        if (svc.Mode().AdvancedInternalHostDetection())
            KOV_DEBUG("Advanced IHD is %s\n", "yes");
        else
            KOV_DEBUG("Advanced IHD is not enabled.\n");
        svc.m_portalSettings.m_bLogGateway = svc.GetConfigAttrValueBool("log-gateway", false);
    }

    static void ReadDiagnosticServers(CKovMSService& svc) {
        svc.m_portalSettings.m_diagnosticServers.clear();
        CString servers = svc.GetConfigAttrValue("diagnostic-servers", "");
        KOV_DEBUG("Configured diagnostic servers are %s\n", servers.c_str());
        std::string list = servers.c_str();
        size_t start = 0;
        while (start <= list.size() && svc.m_portalSettings.m_diagnosticServers.size() < kMaxDiagnosticServers) {
            size_t end = list.find_first_of(",;", start);
            std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
            size_t first = item.find_first_not_of(" \t");
            size_t last = item.find_last_not_of(" \t");
            if (first != std::string::npos)
                svc.m_portalSettings.m_diagnosticServers.emplace_back(item.substr(first, last - first + 1).c_str());
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        KOV_DEBUG("The number of configured diagnostic servers is %d\n", static_cast<int>(svc.m_portalSettings.m_diagnosticServers.size()));
    }

    static void ReadTrafficEnforcement(CKovMSService& svc, CKovPortalCfg& cfg) {
        const char* enforcement = cfg.GetAttrValueInternal("traffic-enforcement");
        if (enforcement) {
            svc.m_portalSettings.m_nTrafficEnforcement = ParseTrafficEnforcement(enforcement);
            KOV_DEBUG("Traffic enforcement type is %s\n", enforcement);
        } else {
            svc.m_portalSettings.m_nTrafficEnforcement = 0;
            KOV_DEBUG("Traffic enforcement is not enabled\n");
        }
    }

    static void ReadConnectMethod(CKovMSService& svc, CKovPortalCfg& cfg) {
        int oldMode = svc.m_portalValues.m_nSsoMode;
        const char* ssoPin = cfg.GetAttrValueInternal("use-sso-pin");
        const char* sso = cfg.GetAttrValueInternal("use-sso");
        if (ssoPin && std::strcmp(ssoPin, "yes") == 0) {
            svc.m_portalValues.m_nSsoMode = 2;
        } else if (sso) {
            svc.m_portalValues.m_nSsoMode = std::strcmp(sso, "yes") == 0 ? 1 : 0;
        } else {
            KOV_DEBUG("failed to retrieve value of the tag %s. Set to default value true.\n", "use-sso");
            svc.m_portalValues.m_nSsoMode = 1;
        }
        if (oldMode == 2 && svc.m_portalValues.m_nSsoMode != 2)
            svc.RemoveSsoCache();

        svc.Mode().SetOnDemand(svc.GetConfigAttrValueBool("on-demand", false));
        if (svc.IsOnDemand())
            KOV_DEBUG("On-Demand mode is on\n");
        svc.Mode().SetPrelogonThenOnDemand(svc.GetConfigAttrValueBool("pre-logon-then-on-demand", false));
        if (svc.Mode().PrelogonThenOnDemand())
            KOV_DEBUG("Pre-logon-then-on-demand mode\n");
        const char* method = cfg.GetAttrValueInternal("connect-method");
        svc.m_portalValues.m_strConnectMethod = method ? method : "";
        if (!method) {
            KOV_DEBUG("No connect-method, pre-login is disabled\n");
            svc.Mode().SetPrelogonEnabled(false);
        } else if (std::strcmp(method, "on-demand") == 0) {
            svc.Mode().SetPrelogonEnabled(false);
            svc.Mode().SetOnDemand(true);
            KOV_DEBUG("Connect method is On-Demand\n");
        } else if (std::strcmp(method, "pre-logon") == 0) {
            svc.Mode().SetPrelogonEnabled(true);
            KOV_DEBUG("Connect method is pre-logon\n");
        } else {
            svc.Mode().SetPrelogonEnabled(false);
            KOV_DEBUG("Connect method is user-logon\n");
        }
        if (svc.Mode().PrelogonThenOnDemand()) {
            svc.Mode().SetOnDemand(true);
            svc.Mode().SetPrelogonEnabled(true);
        }
        svc.OverrideConnectMethod();
        KOV_DEBUG("On-demand mode is %s.\n", svc.IsOnDemand() ? "on" : "off");
        write_portal_setting("on-demand", svc.IsOnDemand() ? "yes" : "no");
        svc.SavePrelogon();
    }

    static void ReadCookies(CKovMSService& svc, CKovPortalCfg& cfg) {
        const char* userAuthCookie = cfg.GetAttrValueInternal("userauthcookie");
        if (userAuthCookie) {
            size_t size = 3 * std::strlen(userAuthCookie) + 1;
            std::unique_ptr<char[]> encoded(new char[size]());
            if (svc.UrlEncode(userAuthCookie, encoded.get(), size))
                svc.m_credentials.m_strGatewayUserAuthCookie = encoded.get();
            kov_wipe_bytes(encoded.get(), size);
        } else {
            KOV_DUMP("No tag %s exists in portal config.\n", "userauthcookie");
            svc.m_credentials.m_strGatewayUserAuthCookie.Wipe();
        }
        const char* managed = cfg.GetAttrValueInternal("managed");
        if (managed) {
            KOV_DEBUG("Managed is %s\n", managed);
            if (std::strcmp(managed, "yes") == 0)
                svc.m_hipState.SetManagedStatus(1);
            else if (std::strcmp(managed, "no") == 0)
                svc.m_hipState.SetManagedStatus(2);
            else {
                svc.m_hipState.SetManagedStatus(0);
                if (std::strcmp(managed, "unknown") != 0)
                    KOV_DEBUG("Unknown managed status %s\n", managed);
            }
        }

        if (svc.m_portalValues.m_bPortalCfgDigestMatched) {
            KOV_DEBUG("Skip serialize portal user auth cookie for matched portal config digest\n");
        } else if (const char* cookie = cfg.GetAttrValueInternal("portal-userauthcookie")) {
            svc.SerializePortalUserAuthCookie(svc.GetPortalUserName().c_str(), cookie);
        } else {
            KOV_DEBUG("No tag %s exists in portal config.\n", "portal-userauthcookie");
        }
        const char* prelogonCookie = cfg.GetAttrValueInternal("portal-prelogonuserauthcookie");
        if (!prelogonCookie)
            KOV_DEBUG("No tag %s exists in portal config.\n", "portal-prelogonuserauthcookie");
        svc.SerializePortalPrelogonAuthCookie(prelogonCookie);
    }

    static void ReadTunnelTimeouts(CKovMSService& svc, CKovPortalCfg& cfg) {
        const char* rename = cfg.GetAttrValueInternal("pre-logon-tunnel-rename-timeout");
        svc.m_portalValues.m_nPrelogonTunnelRenameTimeout = rename ? atoi(rename) : -1;
        const char* switchRename = cfg.GetAttrValueInternal("user-switch-tunnel-rename-timeout");
        svc.m_portalValues.m_nUserSwitchTunnelRenameTimeout = switchRename ? atoi(switchRename) : 0;
        const char* fallback = cfg.GetAttrValueInternal("display-tunnel-fallback-notification");
        svc.m_portalValues.m_bDisplayTunnelFallback = !fallback || std::strcmp(fallback, "no") != 0;
        int preserve = svc.GetConfigAttrValueInteger("preserve-tunnel-upon-user-logoff-timeout", 0);
        if (preserve > 600 || preserve < 0) {
            KOV_DEBUG("Invalid %s value %d. Set to 0\n", "preserve-tunnel-upon-user-logoff-timeout", preserve);
            preserve = 0;
        }
        svc.m_nPreserveTunnelTimeout = preserve;
        KOV_DEBUG("Set preserver tunnel timeout to %d\n", preserve);

        const char* canContinue = cfg.GetAttrValueInternal("can-continue-if-portal-cert-invalid");
        svc.m_portalStage.canContinueIfCertInvalid = canContinue && std::strcmp(canContinue, "no") == 0 ? 0 : 1;
        KOV_DEBUG("The value of can-continue-if-portal-cert-invalid is %s\n",
                  svc.m_portalStage.canContinueIfCertInvalid ? "yes" : "no");
    }
};


// The portal's "use-proxy" switches the proxy settings: off clears the
// active ones and the record; on takes the pending ones a request left while
// it was off, when no proxy host is set yet.
void CKovMSService::SwitchProxySettings() {
    if (!m_portalSettings.m_bUseProxy) {
        SetProxyParams(ProxyParams{});
        std::lock_guard lock(m_csDiscoveryTexts);
        m_proxySettings.active.Clear();
        m_proxySettings.ClearPending();
        return;
    }
    KovProxySettings pending;
    {
        std::lock_guard lock(m_csDiscoveryTexts);
        pending.pending = m_proxySettings.pending;
        pending.pendingUser = m_proxySettings.pendingUser;
        pending.pendingPassword = m_proxySettings.pendingPassword;
        m_proxySettings.ClearPending();
    }
    if (HasProxyHost() || pending.pending.staticProxy.IsEmpty())
        return;
    KOV_DEBUG("rebuild proxy param.\n");
    ProxyParams record{};
    const std::string text(pending.pending.staticProxy.c_str(), std::min<size_t>(pending.pending.staticProxy.GetLength(), 255));
    if (CClientConfig::SetProxyParams(&record, text.c_str(), pending.pendingUser.c_str(),
                                      pending.pendingPassword.c_str()) != 0) {
        KOV_ERROR("Invalid Proxy Configuration 2, ignore!\n");
        SetProxyParams(ProxyParams{});
    } else {
        SetProxyParams(record);
        std::lock_guard lock(m_csDiscoveryTexts);
        m_proxySettings.active = pending.pending;
    }
    kov_wipe_bytes(record.password, sizeof record.password);
}

bool CKovMSService::ProcessPortalConfig(const char* text) {
    if (!text)
        return false;
    auto cfg = std::make_shared<CKovPortalCfg>();
    cfg->SetPortalAddress(GetPortalUserName().c_str());
    int parsed = cfg->ParseConfig(text, GetRegionCode().c_str());
    m_portalStage.configUnparsable = parsed < 0;
    if (parsed < 0) {
        KOV_ERROR("Failed to parse portal config: %s\n", kov_mask_secrets_for_log(text).c_str());
        return false;
    }
    if (cfg->GetOtpOptionsFound() >= 0)
        m_portalSettings.m_bOtpOptions = cfg->GetOtpOptionsFound() == 1;
    m_portalSettings.m_bTroubleshootingReport = cfg->m_bLmxLog && cfg->m_bLmxCertAvailable;
    m_bTroubleshootingActive = m_portalSettings.m_bTroubleshootingReport;  // errors from now on are recorded
    m_bLmxLog = cfg->m_bLmxLog;
    SetPortalConfig(cfg);

    const char* browser = cfg->GetAttrValueInternal("default-browser");
    m_portalSettings.m_bDefaultBrowser = !browser || std::strcmp(browser, "yes") == 0;
    KOV_DEBUG("CKovMSService::ProcessPortalConfig portal default-browser value is %d.\n", m_portalSettings.m_bDefaultBrowser ? 1 : 0);
    const char* useProxy = cfg->GetAttrValueInternal("use-proxy");
    m_portalSettings.m_bUseProxy = !useProxy || (strcasecmp(useProxy, "false") != 0 && strcasecmp(useProxy, "no") != 0);
    KOV_DEBUG("Use proxy is %s\n", m_portalSettings.m_bUseProxy ? "true" : "false");
    SwitchProxySettings();

    if (parsed == 1) {
        KOV_INFO("No portal configuration. User group is not loaded.\n");
        m_portalSettings.m_bNoPortalConfig = 1;
        m_portalStage.userGroupNotLoaded = 1;
        return false;
    }
    if (parsed == 2) {
        KOV_INFO("No portal configuration. User group is loaded.\n");
        m_portalSettings.m_bNoPortalConfig = 1;
        ClearCachedPortalConfiguration();
        return false;
    }
    m_portalSettings.m_bNoPortalConfig = 0;
    m_portalStage.userGroupNotLoaded = 0;

    m_portalSettings.m_bManualOnlyDpgc = cfg->m_bDpgcManualOnly;
    m_portalSettings.m_bDpgc = cfg->m_bDpgc;
    m_portalSettings.m_bExtDpgc = cfg->m_bExtDifferentGatewayAuthPassword ? 1 : 0;
    m_portalSettings.m_bIntDpgc = cfg->m_bIntDifferentGatewayAuthPassword ? 1 : 0;
    if (!m_portalStage.cachedCfgFile.IsEmpty())
        CKovBasePortalCfg::Serialize(m_portalStage.cachedCfgFile.c_str(), text);

    std::memcpy(m_portalStage.prevCfgDigest, m_portalStage.cfgDigest, sizeof m_portalStage.cfgDigest);
    kov_md5_string(text, m_portalStage.cfgDigest);
    static const unsigned char kZero[16] = {};
    if (std::memcmp(m_portalStage.prevCfgDigest, kZero, sizeof kZero) == 0)
        std::memcpy(m_portalStage.prevCfgDigest, m_portalStage.cfgDigest, sizeof m_portalStage.cfgDigest);

    m_portalSettings.m_bRefreshConfig = GetConfigAttrValueBool("refresh-config", false);
    m_portalSettings.m_nRefreshConfigInterval = GetConfigAttrValueInteger("refresh-config-interval", 0);
    KOV_DEBUG("RefreshPortalConfig is %s, RefreshPortalConfigInterval is %d hours\n",
              m_portalSettings.m_bRefreshConfig ? "yes" : "no", m_portalSettings.m_nRefreshConfigInterval);
    m_nPortalConfigVersion = GetConfigAttrValueInteger("portal-config-version", 0);
    const char* configDigest = cfg->GetAttrValueInternal("config-digest");
    if (!m_portalStage.cachedDigestFile.IsEmpty())
        SerializePortalConfigDigest(configDigest ? configDigest : "");
    GetDynamicQvAppConfiguration();

    KovPortalConfigIntake::ReadSettings(*this, *cfg);
    KovPortalConfigIntake::ReadDiagnosticServers(*this);
    KovPortalConfigIntake::ReadTrafficEnforcement(*this, *cfg);
    return true;
}

void CKovMSService::GetDynamicQvAppConfiguration() {
    std::shared_ptr<CKovPortalCfg> cfg = GetPortalConfig();
    const char* oid = cfg ? cfg->GetAttrValueInternal("ext-key-usage-oid-for-client-cert") : nullptr;
    if (IsInPrelogon()) {
        if (oid) {
            m_portalSettings.m_OIDPL = oid;
        } else {
            KOV_DEBUG("no OIDPL, try read from registry key\n");
            m_portalSettings.m_OIDPL = GetConfigAttrValue("ext-key-usage-oid-for-client-cert_PL", "");
        }
        KOV_DEBUG("OID, m_OIDPL is %s\n", m_portalSettings.m_OIDPL.c_str());
    } else {
        if (!oid)
            KOV_DEBUG("no OID, try read from registry key\n");
        m_portalSettings.m_OID = GetConfigAttrValue("ext-key-usage-oid-for-client-cert", "");
        KOV_DEBUG("OID, m_OID is %s\n", m_portalSettings.m_OID.c_str());
    }
    CString kerberos = GetConfigAttrValue("krb-auth-fail-fallback", "");
    m_portalSettings.m_stopOnKerberosFail = strcasecmp(kerberos.c_str(), "no") == 0 ? 1 : 0;
    KOV_DEBUG("kerberos, dynamic config value is %s, m_stopOnKerberosFail=%d\n", kerberos.c_str(),
              m_portalSettings.m_stopOnKerberosFail);

    // An absent value falls back to the agent settings table first, whose
    // defaults ("portal-timeout" 30, "connect-timeout" 60) hold over the
    // fixed defaults below.
    m_portalSettings.m_nPortalTimeout = checked_timeout(GetConfigAttrValueInteger("portal-timeout", 0), 5, "Portal connect timeout");
    m_portalSettings.m_nConnectTimeout = checked_timeout(GetConfigAttrValueInteger("connect-timeout", 5), 5, "Connect timeout");
    m_portalSettings.m_nReceiveTimeout = checked_timeout(GetConfigAttrValueInteger("receive-timeout", 30), 30, "Receive timeout");
    m_nRetryTimeout = checked_timeout(GetConfigAttrValueInteger("retry-timeout", 5), 5, "Retry timeout");
    KOV_DEBUG("Timeout value: portal %u, connect %u, receive %u, retry %u\n", m_portalSettings.m_nPortalTimeout, m_portalSettings.m_nConnectTimeout,
              m_portalSettings.m_nReceiveTimeout, m_nRetryTimeout);

    m_portalSettings.m_nTunnelRetryGracePeriod = GetConfigAttrValueInteger("retry-tunnel", 30) * 60;
    KOV_DEBUG("Tunnel retry grace period is %u seconds\n", m_portalSettings.m_nTunnelRetryGracePeriod);
    m_certificates.SetUserNameOverridden(GetConfigAttrValueBool("override-cc-username", false));
    KOV_DEBUG("override-cc-username is %s\n", m_certificates.UserNameOverridden() ? "yes" : "no");
    CString split = GetConfigAttrValue("split-tunnel-option", "network-traffic");
    if (split == "network-traffic")
        m_portalSettings.m_nSplitTunnelOption = 0;
    else if (split == "dns")
        m_portalSettings.m_nSplitTunnelOption = 1;
    else if (split == "both")
        m_portalSettings.m_nSplitTunnelOption = 2;
    KOV_DEBUG("split-tunnel-option is %s\n", split.c_str());
    m_periphery.m_strDemAgent = GetConfigAttrValue("dem-agent", "");
    m_periphery.m_bDemNotification = GetConfigAttrValue("dem-notification", "") != "no";

    CString pac = GetConfigAttrValue("auto-proxy-pac", "");
    if (!pac.IsEmpty()) {
        if (cfg)
            cfg->SetAutoProxyPac(pac.c_str());
        m_portalValues.m_strAutoProxyPac = pac;
        KOV_DEBUG("Deploy Proxy auto proxy pac is %s\n", pac.c_str());
    } else {
        if (cfg)
            cfg->SetAutoProxyPac("");
        m_portalValues.m_strAutoProxyPac.Empty();
        KOV_DEBUG("Deploy Proxy auto proxy pac is not enabled\n");
    }
    SetDynamicQvAppSettingsToRegistry();
}

void CKovMSService::SetDynamicQvAppSettingsToRegistry() {
    KOV_DEBUG("kerberos, m_stopOnKerberosFail is %d\n", m_portalSettings.m_stopOnKerberosFail);
    write_portal_setting("krb-auth-fail-fallback", m_portalSettings.m_stopOnKerberosFail ? "no" : "yes");
    if (IsInPrelogon())
        write_portal_setting("ext-key-usage-oid-for-client-cert_PL", m_portalSettings.m_OIDPL.c_str());
    else
        write_portal_setting("ext-key-usage-oid-for-client-cert", m_portalSettings.m_OID.c_str());
    char number[32];
    snprintf(number, sizeof number, "%d", m_portalSettings.m_nPortalTimeout);
    write_portal_setting("portal-timeout", number);
    snprintf(number, sizeof number, "%d", m_portalSettings.m_nConnectTimeout);
    write_portal_setting("connect-timeout", number);
    snprintf(number, sizeof number, "%d", m_portalSettings.m_nReceiveTimeout);
    write_portal_setting("receive-timeout", number);
    write_portal_setting("logout-remove-sso", GetConfigAttrValueBool("logout-remove-sso", false) ? "yes" : "no");
    for (const char* name : {"certificate-store-lookup", "retain-connection-smartcard-removal", "ipv6-preferred",
                             "change-password-message", "use-proxy"})
        write_portal_setting(name, GetConfigAttrValue(name, "").c_str());
    write_portal_setting("override-cc-username", m_certificates.UserNameOverridden() ? "yes" : "no");
    snprintf(number, sizeof number, "%d", m_portalSettings.m_nSplitTunnelOption);
    write_portal_setting("split-tunnel-option", number);
    write_portal_setting("dem-agent", m_periphery.m_strDemAgent.c_str());
    CString enforcement = GetConfigAttrValue("traffic-enforcement", "");
    if (!enforcement.IsEmpty())
        write_portal_setting("traffic-enforcement", enforcement.c_str());
}

// ---- Client policy --------------------------------------------------------

int CKovMSService::GetPolicyForClient() {
    KOV_DEBUG("enters GetPolicyForClient().\n");
    std::shared_ptr<CKovPortalCfg> cfg = GetPortalConfig();
    if (!cfg) {
        KOV_DEBUG("No portal config. Returns false.\n");
        return 0;
    }
    const char* version = cfg->GetAttrValueInternal("version");
    m_portalStage.portalClientVersion = version ? version : "";
    if (m_bClientNeedsUpgrade) {
        KOV_DEBUG("Tavro client needs to be upgraded. Skip retrieving settings for KovQvA.\n");
        return 1;
    }
    const char* browser = cfg->GetAttrValueInternal("default-browser");
    if (browser) {
        if (std::strcmp(browser, "no") == 0)
            m_portalSettings.m_bDefaultBrowser = false;
        else if (std::strcmp(browser, "yes") == 0)
            m_portalSettings.m_bDefaultBrowser = true;
        KOV_DEBUG("CKovMSService::GetPolicyForClient portal default-browser value is %d.\n", m_portalSettings.m_bDefaultBrowser);
    } else {
        KOV_ERROR("CKovMSService::GetPolicyForClient failed to retrieve value of the tag %s.\n", "default-browser");
    }

    KovPortalConfigIntake::ReadConnectMethod(*this, *cfg);

    const char* portalName = cfg->GetAttrValueInternal("portal-name");
    if (!portalName)
        KOV_ERROR("failed to retrieve value of the tag %s. \n", "portal-name");
    m_portalValues.m_strPortalName = portalName ? portalName : "Error no portal name";
    const char* overrideKey = cfg->GetAttrValueInternal("agent-user-override-key");
    if (!overrideKey)
        KOV_ERROR("failed to retrieve value of the tag %s.\n", "agent-user-override-key");
    m_portalValues.m_strAgentUserOverrideKey = overrideKey ? overrideKey : "4826";

    m_hipState.SetPolicyReady(cfg->SerializeHipPolicy() == 0);
    if (m_hipCollect) {
        KOV_DEBUG("RetrieveHipCheckInterval\n");
        m_hipCollect->SetHipCheckInterval(cfg->m_nHipReportInterval);
        KOV_DEBUG("Hip check interval is %u ms.\n", cfg->m_nHipReportInterval);
        bool unchanged = std::memcmp(m_portalStage.cfgDigest, m_portalStage.prevCfgDigest, sizeof m_portalStage.cfgDigest) == 0;
        if (m_bRefreshInProgress.load() && unchanged) {
            KOV_DEBUG("Skip resetting of check HIP event\n");
        } else {
            KOV_DEBUG("Set check hip event\n");
            m_hipCollect->SetHipCheckEvent();
            KOV_DEBUG("Set hip missing patch check event.\n");
            m_hipCollect->RequestMissingPatchCheck();
        }
    }

    KovPortalConfigIntake::ReadCookies(*this, *cfg);
    KovPortalConfigIntake::ReadTunnelTimeouts(*this, *cfg);
    KOV_DEBUG("returns true.\n");
    return 1;
}

// ---- Pre-logon values -----------------------------------------------------

int CKovMSService::CheckPrelogon() {
    const std::string portal = CKovRegKey::ReadText("KovSetup", "Portal", 256);
    const std::string prelogon = CKovRegKey::ReadText("KovSetup", "Prelogon", 256);
    m_portalStage.prelogonPortal = portal.c_str();
    m_strPrelogonValue = prelogon.c_str();
    KOV_DEBUG("CheckPrelogon: Portal is %s, PrelogonEnabled is %s\n", portal.c_str(), prelogon.c_str());
    return 0;
}
