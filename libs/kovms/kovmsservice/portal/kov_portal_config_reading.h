#pragma once
// What a portal configuration says for the service to take over, read into
// a plain value: each value with its default, the time-outs checked against
// their range, the lists and enumerations parsed. The service applies the
// reading in one call, in the order its steps have effects. An attribute the
// configuration does not carry falls back to the agent settings, as every
// attribute read does; the secrets are wiping texts and are never logged.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "CString.h"
#include "kovplatform/secret_text.h"

class CAgentRegConf;
class CKovPortalCfg;

// The values the app takes from the configuration at each intake (the client
// certificate's OID, the Kerberos fall-back, the time-outs, the split-tunnel
// option, DEM, the proxy script) and the "Settings" values they are written
// back as.
struct KovDynamicAppSettings {
    // The OID is the pre-logon one ("ext-key-usage-oid-for-client-cert_PL").
    bool forPrelogon = false;
    CString clientCertOid;
    int stopOnKerberosFail = 0;  // "krb-auth-fail-fallback" is "no"
    // Seconds, each from 1 to 600.
    int portalTimeout = 5;
    int connectTimeout = 5;
    int receiveTimeout = 30;
    int retryTimeout = 5;
    int tunnelRetryGracePeriod = 30 * 60;  // seconds
    bool overrideCcUsername = false;
    // 0 "network-traffic", 1 "dns", 2 "both"; none for another text, which
    // keeps the option the service has.
    std::optional<int> splitTunnelOption;
    CString demAgent;
    bool demNotification = true;
    CString autoProxyPac;  // empty: none
    // Written to "Settings" as read.
    bool logoutRemoveSso = false;
    std::vector<std::pair<const char*, CString>> copiedSettings;
    CString trafficEnforcementText;  // written only when not empty
};

struct KovPortalConfigReading {
    // What the parse found.
    enum class Content {
        Configuration,
        NoneGroupNotLoaded,  // no configuration for the user
        NoneGroupLoaded,     // none, with the user group loaded
    };
    Content content = Content::Configuration;

    // ---- read whatever the content ----
    std::optional<bool> otpOptions;  // none: there was no "agent-config"
    bool lmxLog = false;
    bool troubleshootingReport = false;  // the log service is on and has its certificate
    bool defaultBrowser = true;
    bool useProxy = true;

    // ---- read only for a configuration ----
    int manualOnlyDpgc = 0;
    int dpgc = 0;
    int extDpgc = 0;
    int intDpgc = 0;
    bool refreshConfig = false;
    int refreshConfigInterval = 0;  // hours
    int portalConfigVersion = 0;
    CString configDigest;
    KovDynamicAppSettings app;
    CString mdmAddress;  // empty: none (absent, or one character)
    CString scepProfileName;
    CString userEmail;
    KovSecretText scepCertAuthCookie;
    int scepRenewalPeriod = 7 * 86400;  // seconds
    int saveUserCredentials = 0;
    bool otpPortal = false;
    bool otpInternalGateway = false;
    bool otpExternalGateway = false;
    bool otpManualGateway = false;
    bool prefersIpv6 = true;
    bool mfaEnabled = false;
    CString quarantineAddMessage;
    CString quarantineRemoveMessage;
    bool fedMandateEnabled = false;
    bool advancedInternalHostDetection = false;
    bool logGateway = false;
    std::vector<CString> diagnosticServers;  // at most 10
    int trafficEnforcement = 0;
};

// What the reading needs besides the configuration.
struct KovPortalConfigInputs {
    CAgentRegConf* agentSettings = nullptr;  // the fall-back (may be null)
    bool inPrelogon = false;
    // The multi-factor notices exist for this client (client OS "Windows"
    // or OS type 16).
    bool mfaNoticesSupported = false;
};

// cfg: parsed, with parsed the parse's answer (0 a configuration, 1 none
// for the user, 2 none with the user group loaded).
KovPortalConfigReading kov_read_portal_config(const std::shared_ptr<CKovPortalCfg>& cfg, int parsed,
                                              const KovPortalConfigInputs& inputs);
