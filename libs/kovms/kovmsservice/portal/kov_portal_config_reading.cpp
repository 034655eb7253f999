// The reading of a portal configuration's values for the service.
#include "portal/kov_portal_config_reading.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <strings.h>

#include "config/CKovPortalCfg.h"
#include "config/kov_portal_config_attributes.h"
#include "kov_log.h"
#include "kov_log_text.h"
#include "kov_text.h"

namespace {

// Both bounds are inclusive and in seconds; checked_timeout holds all four time-outs to them.
constexpr int kTimeoutMin = 1;
constexpr int kTimeoutMax = 600;
constexpr size_t kMaxDiagnosticServers = 10;

// The "Settings" values the intake copies from the configuration as they are.
constexpr const char* kCopiedSettings[] = {"certificate-store-lookup", "retain-connection-smartcard-removal",
                                           "ipv6-preferred", "change-password-message", "use-proxy"};

// A time-out from the configuration, reset to its default outside 1 to 600.
int checked_timeout(int value, int defaultValue, const char* label) {
    // An out-of-range value is replaced by the default, not moved to the nearest bound: with a
    // default of 30, both 0 and 601 give 30, while 1 and 600 are kept.
    if (value >= kTimeoutMin && value <= kTimeoutMax)
        return value;
    KOV_INFO("%s(%us) is outside allowed range (%u-%u sec), reset back to default: %us\n", label,
             static_cast<unsigned>(value), kTimeoutMin, kTimeoutMax, defaultValue);
    return defaultValue;
}

// A period counted in units of unitSeconds ("retry-tunnel" in minutes,
// "scep-certificate-renewal-period" in days), in seconds. The seconds are a
// signed 32-bit value: a count they cannot hold becomes the longest period
// they can, a negative one none (0: no tunnel retry, no renewal), and a
// line says so.
int period_seconds(int count, int unitSeconds, const char* name, const char* unit) {
    // Dividing first finds the largest count whose product still fits, so the multiplication at
    // the end cannot overflow. For minutes it is 35791394 (2147483640 seconds), for days 24855
    // (2147472000 seconds). unitSeconds must be positive.
    const int most = INT_MAX / unitSeconds;
    const int bounded = std::clamp(count, 0, most);
    if (bounded != count)
        KOV_INFO("\"%s\" of %d %s is outside 0 to %d %s, %d %s is used\n", name, count, unit, most, unit, bounded,
                 unit);
    return bounded * unitSeconds;
}

// Depends on app.forPrelogon, which the caller has to set beforehand. In pre-logon the
// configuration's own value wins, even an empty one, and the "_PL" name is looked up only when the
// attribute is absent. Otherwise the lookup through attributes decides, and the direct read serves
// only the log line.
void read_client_cert_oid(const KovPortalConfigAttributes& attributes, const CKovPortalCfg& cfg,
                          KovDynamicAppSettings& app) {
    const char* oid = cfg.GetAttrValueInternal("ext-key-usage-oid-for-client-cert");
    if (app.forPrelogon) {
        if (oid) {
            app.clientCertOid = oid;
        } else {
            KOV_DEBUG("no OIDPL, try read from registry key\n");
            app.clientCertOid = attributes.Text("ext-key-usage-oid-for-client-cert_PL", "");
        }
        KOV_DEBUG("OID, m_OIDPL is %s\n", kov_log_text(app.clientCertOid.c_str()).c_str());
    } else {
        if (!oid)
            KOV_DEBUG("no OID, try read from registry key\n");
        app.clientCertOid = attributes.Text("ext-key-usage-oid-for-client-cert", "");
        KOV_DEBUG("OID, m_OID is %s\n", kov_log_text(app.clientCertOid.c_str()).c_str());
    }
}

void read_timeouts(const KovPortalConfigAttributes& attributes, KovDynamicAppSettings& app) {
    // An absent value falls back to the agent settings table first, whose
    // defaults ("portal-timeout" 30, "connect-timeout" 60) hold over the
    // fixed defaults below.
    app.portalTimeout = checked_timeout(attributes.Number("portal-timeout", 0), 5, "Portal connect timeout");
    app.connectTimeout = checked_timeout(attributes.Number("connect-timeout", 5), 5, "Connect timeout");
    app.receiveTimeout = checked_timeout(attributes.Number("receive-timeout", 30), 30, "Receive timeout");
    app.retryTimeout = checked_timeout(attributes.Number("retry-timeout", 5), 5, "Retry timeout");
    KOV_DEBUG("Timeout value: portal %u, connect %u, receive %u, retry %u\n", app.portalTimeout, app.connectTimeout,
              app.receiveTimeout, app.retryTimeout);
    // Configured in minutes but kept in seconds: 30 becomes 1800. Unlike the time-outs above it
    // has no 1 to 600 limit; period_seconds bounds it instead.
    app.tunnelRetryGracePeriod = period_seconds(attributes.Number("retry-tunnel", 30), 60, "retry-tunnel", "minutes");
    KOV_DEBUG("Tunnel retry grace period is %u seconds\n", app.tunnelRetryGracePeriod);
}

KovDynamicAppSettings read_app_settings(const KovPortalConfigAttributes& attributes, const CKovPortalCfg& cfg,
                                        bool inPrelogon) {
    KovDynamicAppSettings app;
    // Must be set before the next call, which chooses between the pre-logon and the user OID by
    // this field.
    app.forPrelogon = inPrelogon;
    read_client_cert_oid(attributes, cfg, app);
    CString kerberos = attributes.Text("krb-auth-fail-fallback", "");
    // Only "no", in any letter case, sets the stop; an absent or empty setting gives 0, so the
    // fallback stays allowed.
    app.stopOnKerberosFail = strcasecmp(kerberos.c_str(), "no") == 0 ? 1 : 0;
    KOV_DEBUG("kerberos, dynamic config value is %s, m_stopOnKerberosFail=%d\n", kov_log_text(kerberos.c_str()).c_str(),
              app.stopOnKerberosFail);
    read_timeouts(attributes, app);
    app.overrideCcUsername = attributes.Flag("override-cc-username", false);
    KOV_DEBUG("override-cc-username is %s\n", app.overrideCcUsername ? "yes" : "no");
    CString split = attributes.Text("split-tunnel-option", "network-traffic");
    // The comparison is exact, and a text that matches none of the three leaves splitTunnelOption
    // at the value the struct starts with. An absent setting arrives as "network-traffic" unless
    // the lookup supplies another, and gives 0.
    if (split == "network-traffic")
        app.splitTunnelOption = 0;
    else if (split == "dns")
        app.splitTunnelOption = 1;
    else if (split == "both")
        app.splitTunnelOption = 2;
    KOV_DEBUG("split-tunnel-option is %s\n", kov_log_text(split.c_str()).c_str());
    app.demAgent = attributes.Text("dem-agent", "");
    // On unless the text is exactly "no", so an absent setting counts as on.
    app.demNotification = attributes.Text("dem-notification", "") != "no";

    app.autoProxyPac = attributes.Text("auto-proxy-pac", "");
    if (!app.autoProxyPac.IsEmpty())
        KOV_DEBUG("Deploy Proxy auto proxy pac is %s\n", kov_log_text(app.autoProxyPac.c_str()).c_str());
    else
        KOV_DEBUG("Deploy Proxy auto proxy pac is not enabled\n");

    app.logoutRemoveSso = attributes.Flag("logout-remove-sso", false);
    // Every name gets an entry, in the order of the table, with an empty text when there is no
    // value; whoever reads the list must take empty as not configured.
    for (const char* name : kCopiedSettings)
        app.copiedSettings.emplace_back(name, attributes.Text(name, ""));
    // The text as configured; the parsed form is kept apart, in the reading's trafficEnforcement.
    app.trafficEnforcementText = attributes.Text("traffic-enforcement", "");
    return app;
}

// The profile name, e-mail and cookie are read straight from the configuration, while the numbers
// and flags go through attributes and so can fall back to the agent settings.
void read_scep_and_credentials(const KovPortalConfigAttributes& attributes, const CKovPortalCfg& cfg,
                               KovPortalConfigReading& reading) {
    reading.scepProfileName = text_or_empty(cfg.GetAttrValueInternal("scep-profile-name"));
    reading.userEmail = text_or_empty(cfg.GetAttrValueInternal("user-email"));
    reading.scepCertAuthCookie = cfg.GetAttrValueInternal("scep-cert-auth-cookie");
    // Configured in days and kept in seconds: 7 becomes 604800. The log line below divides by
    // 86400 to show days again.
    reading.scepRenewalPeriod = period_seconds(attributes.Number("scep-certificate-renewal-period", 7), 86400,
                                               "scep-certificate-renewal-period", "days");
    // Only the cookie's length is logged, because the cookie is a credential and must stay out of
    // the log.
    KOV_DEBUG("Scep certificate renew period is %d days. Scep cert auth cookie length is %d\n",
              reading.scepRenewalPeriod / 86400, static_cast<int>(reading.scepCertAuthCookie.size()));
    reading.saveUserCredentials = attributes.Number("save-user-credentials", 0);
    // A negative number means that the setting makes no choice itself: the configuration's
    // save-password flag then decides, giving 1 when saving is allowed and 2 when it is not. Zero
    // and positive values are kept as they are.
    if (reading.saveUserCredentials < 0)
        reading.saveUserCredentials = cfg.m_bCanSavePassword ? 1 : 2;
    reading.otpPortal = attributes.Flag("portal-2fa", false);
    reading.otpInternalGateway = attributes.Flag("internal-gateway-2fa", false);
    reading.otpExternalGateway = attributes.Flag("auto-discovery-external-gateway-2fa", false);
    reading.otpManualGateway = attributes.Flag("manual-only-gateway-2fa", false);
    KOV_DEBUG("Otp portal %d, otp internal gateway %d, otp auto external gateway %d, otp manual only external "
              "gateway %d\n",
              reading.otpPortal, reading.otpInternalGateway, reading.otpExternalGateway, reading.otpManualGateway);
}

void read_settings(const KovPortalConfigAttributes& attributes, const CKovPortalCfg& cfg,
                   const KovPortalConfigInputs& inputs, KovPortalConfigReading& reading) {
    const char* mdm = cfg.GetAttrValueInternal("mdm-address");
    // A text of one character or none counts as no address, and mdmAddress then keeps its initial
    // value.
    if (mdm && std::strlen(mdm) > 1) {
        KOV_DEBUG("MDM is enabled. server addr=%s\n", kov_log_text(mdm).c_str());
        reading.mdmAddress = mdm;
    }
    read_scep_and_credentials(attributes, cfg, reading);
    // Defaults to true, unlike the other flags read here, so IPv6 is preferred unless a setting
    // says otherwise.
    reading.prefersIpv6 = attributes.Flag("ipv6-preferred", true);
    KOV_DEBUG("Prefer ipv6 is %d after processing portal configuration.\n", reading.prefersIpv6 ? 1 : 0);
    // Multi-factor notices exist only for some clients; the flag is read
    // only there.
    reading.mfaEnabled = inputs.mfaNoticesSupported && attributes.Flag("mfa-enabled", false);
    reading.quarantineAddMessage = text_or_empty(cfg.GetAttrValueInternal("quarantine-add-message"));
    reading.quarantineRemoveMessage = text_or_empty(cfg.GetAttrValueInternal("quarantine-remove-message"));
    KOV_DEBUG("Quarantine add message is %s\n", kov_log_text(reading.quarantineAddMessage.c_str()).c_str());
    KOV_DEBUG("Quarantine remove message is %s\n", kov_log_text(reading.quarantineRemoveMessage.c_str()).c_str());

    reading.fedMandateEnabled = attributes.Flag("user-accept-terms-before-creating-tunnel", false);
    KOV_DEBUG("Fed-mandate is %s\n", reading.fedMandateEnabled ? "yes" : "no");
    reading.advancedInternalHostDetection = attributes.Flag("adv-internal-host-detection", false);
    if (reading.advancedInternalHostDetection)
        KOV_DEBUG("Advanced IHD is %s\n", "yes");
    else
        KOV_DEBUG("Advanced IHD is not enabled.\n");
    reading.logGateway = attributes.Flag("log-gateway", false);
}

// "diagnostic-servers": split at "," and ";", each piece trimmed of blanks
// and tabs, empty ones dropped, the tenth ending the list.
std::vector<CString> read_diagnostic_servers(const KovPortalConfigAttributes& attributes) {
    std::vector<CString> servers;
    CString configured = attributes.Text("diagnostic-servers", "");
    KOV_DEBUG("Configured diagnostic servers are %s\n", kov_log_text(configured.c_str()).c_str());
    const std::string list = configured.c_str();
    size_t start = 0;
    // The limit is tested before each piece, so whatever follows the tenth kept server is ignored,
    // while dropped empty pieces do not count. start may equal the size, as after a final
    // separator: substr then gives an empty piece, which is dropped.
    while (start <= list.size() && servers.size() < kMaxDiagnosticServers) {
        size_t end = list.find_first_of(",;", start);
        std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A piece of blanks only has no first position and is skipped, so " a ;; b" gives "a" and
        // "b". For " a " both first and last are 1, which makes the length 1.
        size_t first = item.find_first_not_of(" \t");
        size_t last = item.find_last_not_of(" \t");
        if (first != std::string::npos)
            servers.emplace_back(item.substr(first, last - first + 1).c_str());
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    KOV_DEBUG("The number of configured diagnostic servers is %d\n", static_cast<int>(servers.size()));
    return servers;
}

// An absent attribute gives 0 without calling the parser, so the parser never sees a null pointer.
// The value comes from the configuration alone, without the fallback that the text in the app
// settings goes through.
int read_traffic_enforcement(const CKovPortalCfg& cfg) {
    const char* enforcement = cfg.GetAttrValueInternal("traffic-enforcement");
    if (!enforcement) {
        KOV_DEBUG("Traffic enforcement is not enabled\n");
        return 0;
    }
    KOV_DEBUG("Traffic enforcement type is %s\n", kov_log_text(enforcement).c_str());
    return ParseTrafficEnforcement(enforcement);
}

// What is read whatever the parse found: the log service, the browser and
// the proxy switch.
void read_always(const CKovPortalCfg& cfg, KovPortalConfigReading& reading) {
    // A negative value means that the configuration said nothing about it, and the reading keeps
    // its initial otpOptions; otherwise 1 gives true and other values false.
    if (cfg.GetOtpOptionsFound() >= 0)
        reading.otpOptions = cfg.GetOtpOptionsFound() == 1;
    reading.lmxLog = cfg.m_bLmxLog;
    // The report needs both the log service switched on and a certificate available for it.
    reading.troubleshootingReport = cfg.m_bLmxLog && cfg.m_bLmxCertAvailable;
    const char* browser = cfg.GetAttrValueInternal("default-browser");
    // Absent means yes, but a value that is present must be exactly "yes": "Yes" or an empty text
    // turns the default browser off.
    reading.defaultBrowser = !browser || std::strcmp(browser, "yes") == 0;
    KOV_DEBUG("CKovMSService::ProcessPortalConfig portal default-browser value is %d.\n",
              reading.defaultBrowser ? 1 : 0);
    const char* useProxy = cfg.GetAttrValueInternal("use-proxy");
    // The opposite leaning to the browser value: only "false" or "no", in any letter case, turns
    // the proxy off, so an absent, empty or unknown text leaves it on.
    reading.useProxy = !useProxy || (strcasecmp(useProxy, "false") != 0 && strcasecmp(useProxy, "no") != 0);
    KOV_DEBUG("Use proxy is %s\n", reading.useProxy ? "true" : "false");
}

}  // namespace

// Fills a fresh reading in two stages: first the values wanted in every case, then the full
// settings unless the parse result ends the work early. It returns the values and leaves applying
// them to the caller.
KovPortalConfigReading kov_read_portal_config(const std::shared_ptr<CKovPortalCfg>& cfg, int parsed,
                                              const KovPortalConfigInputs& inputs) {
    KovPortalConfigReading reading;
    // Without a configuration the caller gets a reading with its initial values only; the helpers
    // below take a reference and rely on this check.
    if (!cfg)
        return reading;
    // Has to stay ahead of the early return below, or a configuration with parse result 1 or 2
    // would lose its log, browser and proxy values.
    read_always(*cfg, reading);
    // Results 1 and 2 end the reading here, with content telling them apart and the remaining
    // fields at their initial values. Any other result goes on to the full reading.
    if (parsed == 1 || parsed == 2) {
        reading.content = parsed == 1 ? KovPortalConfigReading::Content::NoneGroupNotLoaded
                                      : KovPortalConfigReading::Content::NoneGroupLoaded;
        return reading;
    }
    reading.manualOnlyDpgc = cfg->m_bDpgcManualOnly;
    reading.dpgc = cfg->m_bDpgc;
    reading.extDpgc = cfg->m_bExtDifferentGatewayAuthPassword ? 1 : 0;
    reading.intDpgc = cfg->m_bIntDifferentGatewayAuthPassword ? 1 : 0;

    // Joins the configuration with the agent settings, so that an absent attribute can still get a
    // value from the settings table before the default given in each call applies.
    const KovPortalConfigAttributes attributes(cfg, inputs.agentSettings);
    reading.refreshConfig = attributes.Flag("refresh-config", false);
    // Counted in hours, as the log line says, and passed on without a range check or conversion; 0
    // is the default when nothing is configured.
    reading.refreshConfigInterval = attributes.Number("refresh-config-interval", 0);
    KOV_DEBUG("RefreshPortalConfig is %s, RefreshPortalConfigInterval is %d hours\n",
              reading.refreshConfig ? "yes" : "no", reading.refreshConfigInterval);
    reading.portalConfigVersion = attributes.Number("portal-config-version", 0);
    // Taken from the configuration only, since a digest describes that very configuration and a
    // fallback from the settings would not match it.
    reading.configDigest = text_or_empty(cfg->GetAttrValueInternal("config-digest"));
    reading.app = read_app_settings(attributes, *cfg, inputs.inPrelogon);

    read_settings(attributes, *cfg, inputs, reading);
    reading.diagnosticServers = read_diagnostic_servers(attributes);
    reading.trafficEnforcement = read_traffic_enforcement(*cfg);
    return reading;
}
