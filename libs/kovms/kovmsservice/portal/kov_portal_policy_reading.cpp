// The reading of a portal configuration's client policy.
#include "portal/kov_portal_policy_reading.h"

#include <cstdlib>
#include <cstring>

#include "config/CKovPortalCfg.h"
#include "config/kov_portal_config_attributes.h"
#include "kov_log.h"
#include "kov_log_text.h"
#include "kov_text.h"
#include "kov_util.h"
#include "kovplatform/printable_text.h"

namespace {

constexpr int kPreserveTunnelMax = 600;

// The optional stays unset for a text other than "yes" or "no". The separate named flag lets the
// caller tell such a text from an absent attribute, which the optional alone cannot do.
void read_default_browser(const CKovPortalCfg& cfg, KovPortalPolicyReading& policy) {
    const char* browser = cfg.GetAttrValueInternal("default-browser");
    policy.defaultBrowserNamed = browser != nullptr;
    if (!browser) {
        KOV_ERROR("CKovMSService::GetPolicyForClient failed to retrieve value of the tag %s.\n", "default-browser");
        return;
    }
    if (std::strcmp(browser, "no") == 0)
        policy.defaultBrowser = false;
    else if (std::strcmp(browser, "yes") == 0)
        policy.defaultBrowser = true;
}

// "use-sso-pin" "yes" gives 2; else "use-sso" "yes" 1, another text 0, none 1.
int read_sso_mode(const CKovPortalCfg& cfg) {
    // The PIN setting can only raise the mode: "use-sso-pin" "no" with "use-sso" "yes" still gives
    // 1, and "use-sso-pin" "no" without "use-sso" gives the default 1.
    const char* ssoPin = cfg.GetAttrValueInternal("use-sso-pin");
    const char* sso = cfg.GetAttrValueInternal("use-sso");
    if (ssoPin && std::strcmp(ssoPin, "yes") == 0)
        return 2;
    if (sso)
        return std::strcmp(sso, "yes") == 0 ? 1 : 0;
    KOV_DEBUG("failed to retrieve value of the tag %s. Set to default value true.\n", "use-sso");
    return 1;
}

// Three sources are merged in a fixed order: the two flags first, then the connect method, and the
// combined flag last. Each later step may switch on what an earlier one left off, so moving a step
// changes the result.
void read_connect_method(const KovPortalConfigAttributes& attributes, const CKovPortalCfg& cfg,
                         KovPortalPolicyReading& policy) {
    policy.ssoMode = read_sso_mode(cfg);
    policy.onDemand = attributes.Flag("on-demand", false);
    if (policy.onDemand)
        KOV_DEBUG("On-Demand mode is on\n");
    policy.prelogonThenOnDemand = attributes.Flag("pre-logon-then-on-demand", false);
    if (policy.prelogonThenOnDemand)
        KOV_DEBUG("Pre-logon-then-on-demand mode\n");
    const char* method = cfg.GetAttrValueInternal("connect-method");
    // The text is kept as given, even when it is none of the methods compared below.
    policy.connectMethod = text_or_empty(method);
    policy.prelogonEnabled = false;
    if (!method) {
        KOV_DEBUG("No connect-method, pre-login is disabled\n");
    } else if (std::strcmp(method, "on-demand") == 0) {
        // The other branches leave onDemand alone, so an "on-demand" flag that is set survives a
        // method of "pre-logon", and both modes are then on.
        policy.onDemand = true;
        KOV_DEBUG("Connect method is On-Demand\n");
    } else if (std::strcmp(method, "pre-logon") == 0) {
        policy.prelogonEnabled = true;
        KOV_DEBUG("Connect method is pre-logon\n");
    } else {
        KOV_DEBUG("Connect method is user-logon\n");
    }
    // This must follow the method's branches, because prelogonEnabled is reset above them. With
    // the combined flag set and another method such as "user-logon", both modes still end up true.
    if (policy.prelogonThenOnDemand) {
        policy.onDemand = true;
        policy.prelogonEnabled = true;
    }
}

void read_names(const CKovPortalCfg& cfg, KovPortalPolicyReading& policy) {
    const char* portalName = cfg.GetAttrValueInternal("portal-name");
    if (!portalName)
        KOV_ERROR("failed to retrieve value of the tag %s. \n", "portal-name");
    // The name is never left empty for an absent attribute; the placeholder text takes its place.
    policy.portalName = portalName ? portalName : "Error no portal name";
    const char* overrideKey = cfg.GetAttrValueInternal("agent-user-override-key");
    if (!overrideKey)
        KOV_ERROR("failed to retrieve value of the tag %s.\n", "agent-user-override-key");
    policy.agentUserOverrideKey = overrideKey ? overrideKey : "4826";
}

// Each optional is filled only when its attribute is there, so the caller can tell an absent
// cookie from an empty one. Only the gateway cookie is URL-encoded here; the two portal cookies
// are stored as read.
void read_cookies(const CKovPortalCfg& cfg, KovPortalPolicyReading& policy) {
    if (const char* userAuthCookie = cfg.GetAttrValueInternal("userauthcookie"))
        policy.gatewayUserAuthCookie.emplace(kov_url_encoded(userAuthCookie));
    else
        KOV_DUMP("No tag %s exists in portal config.\n", "userauthcookie");
    if (const char* managed = cfg.GetAttrValueInternal("managed")) {
        KOV_DEBUG("Managed is %s\n", kov_log_text(managed).c_str());
        if (std::strcmp(managed, "yes") == 0) {
            policy.managedStatus = 1;
        } else if (std::strcmp(managed, "no") == 0) {
            policy.managedStatus = 2;
        } else {
            // "unknown" and an unrecognized text both give 0, and only the latter is logged. An
            // absent attribute leaves the optional empty, which is not the same as 0.
            policy.managedStatus = 0;
            if (std::strcmp(managed, "unknown") != 0)
                KOV_DEBUG("Unknown managed status %s\n", kov_log_text(managed).c_str());
        }
    }
    if (const char* cookie = cfg.GetAttrValueInternal("portal-userauthcookie"))
        policy.portalUserAuthCookie.emplace(cookie);
    if (const char* cookie = cfg.GetAttrValueInternal("portal-prelogonuserauthcookie"))
        policy.portalPrelogonAuthCookie.emplace(cookie);
    else
        KOV_DEBUG("No tag %s exists in portal config.\n", "portal-prelogonuserauthcookie");
}

// A rename time-out's value as the configuration gives it, or its absence.
void log_retrieved(const char* name, const char* value) {
    // The null test comes first because the value is formatted as text only when there is one.
    if (value)
        KOV_DEBUG("Retrieved %s value %s\n", name, kovplatform::printable_text(value, 64).c_str());
    else
        KOV_DEBUG("Cannot retrieve %s\n", name);
}

void read_tunnel_timeouts(const KovPortalConfigAttributes& attributes, const CKovPortalCfg& cfg,
                          KovPortalPolicyReading& policy) {
    const char* rename = cfg.GetAttrValueInternal("pre-logon-tunnel-rename-timeout");
    log_retrieved("pre-logon-tunnel-rename-timeout", rename);
    // Absence gives -1 here and so stays distinct from a configured "0". The user-switch time-out
    // below has no such mark: absent and "0" both give 0. Text without a leading number becomes 0
    // through atoi.
    policy.prelogonTunnelRenameTimeout = rename ? atoi(rename) : -1;
    const char* switchRename = cfg.GetAttrValueInternal("user-switch-tunnel-rename-timeout");
    log_retrieved("user-switch-tunnel-rename-timeout", switchRename);
    policy.userSwitchTunnelRenameTimeout = switchRename ? atoi(switchRename) : 0;
    const char* fallback = cfg.GetAttrValueInternal("display-tunnel-fallback-notification");
    if (fallback)
        KOV_DEBUG("Tag %s value %s.\n", "display-tunnel-fallback-notification",
                  kovplatform::printable_text(fallback, 64).c_str());
    else
        KOV_DEBUG("no %s tag.\n", "display-tunnel-fallback-notification");
    // Only the exact text "no" turns the notification off; an absent attribute or another text
    // leaves it on.
    policy.displayTunnelFallback = !fallback || std::strcmp(fallback, "no") != 0;
    int preserve = attributes.Number("preserve-tunnel-upon-user-logoff-timeout", 0);
    // A value out of range is dropped to 0, not cut to the nearest bound: 600 is kept, while 601
    // and -1 both become 0.
    if (preserve > kPreserveTunnelMax || preserve < 0) {
        KOV_DEBUG("Invalid %s value %d. Set to 0\n", "preserve-tunnel-upon-user-logoff-timeout", preserve);
        preserve = 0;
    }
    policy.preserveTunnelTimeout = preserve;
    KOV_DEBUG("Set preserver tunnel timeout to %d\n", preserve);

    const char* canContinue = cfg.GetAttrValueInternal("can-continue-if-portal-cert-invalid");
    // Only an exact "no" gives 0, so an absent attribute or another text allows continuing.
    policy.canContinueIfCertInvalid = canContinue && std::strcmp(canContinue, "no") == 0 ? 0 : 1;
    if (!canContinue)
        KOV_DEBUG("failed to retrieve value of the tag %s. Set to default value true.\n",
                  "can-continue-if-portal-cert-invalid");
    else if (policy.canContinueIfCertInvalid)
        KOV_DEBUG("The value of can-continue-if-portal-cert-invalid is yes\n");
    else
        KOV_DEBUG("The value of can-continue-if-portal-cert-invalid is no\n");
}

}  // namespace

// Fills one value step by step and returns it, changing nothing in the service. Without a
// configuration the result holds just the member defaults. The null test has to stay first, since
// the steps after it dereference cfg.
KovPortalPolicyReading kov_read_portal_policy(const std::shared_ptr<CKovPortalCfg>& cfg, CAgentRegConf* agentSettings,
                                              bool clientNeedsUpgrade) {
    KovPortalPolicyReading policy;
    if (!cfg)
        return policy;
    // Read before the upgrade check, so the version is reported even when the rest is skipped.
    policy.clientVersion = text_or_empty(cfg->GetAttrValueInternal("version"));
    if (clientNeedsUpgrade) {
        KOV_DEBUG("Tavro client needs to be upgraded. Skip retrieving settings for KovQvA.\n");
        // The other members still hold their defaults at this return, not values from the
        // configuration. This flag is how the caller can tell the two apart.
        policy.awaitingUpgrade = true;
        return policy;
    }
    // Serves the reads that pass their own default, namely the two on-demand flags and the
    // preserve time-out. The other attributes are read from cfg directly, where a null result
    // shows absence.
    const KovPortalConfigAttributes attributes(cfg, agentSettings);
    read_default_browser(*cfg, policy);
    read_connect_method(attributes, *cfg, policy);
    read_names(*cfg, policy);
    // Taken from a member of the configuration object, not looked up by attribute name like the
    // values around it.
    policy.hipCheckIntervalMs = cfg->m_nHipReportInterval;
    read_cookies(*cfg, policy);
    read_tunnel_timeouts(attributes, *cfg, policy);
    return policy;
}
