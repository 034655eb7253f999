#pragma once
// The client policy a portal configuration sets (the browser, single sign-on,
// the connect method, the portal's name, the HIP check interval, the cookies,
// the tunnel rename and preserve time-outs), read into a plain value that the
// service applies in one call. An attribute the configuration does not carry
// falls back to the agent settings; the cookies and the override key are
// wiping texts and are never logged.
#include <cstdint>
#include <memory>
#include <optional>

#include "CString.h"
#include "kovplatform/secret_text.h"

class CAgentRegConf;
class CKovPortalCfg;

struct KovPortalPolicyReading {
    CString clientVersion;  // "version"
    // The client waits for its upgrade: nothing but the version was read.
    bool awaitingUpgrade = false;

    bool defaultBrowserNamed = false;    // "default-browser" is there
    std::optional<bool> defaultBrowser;  // "yes" or "no"; another text keeps the flag
    int ssoMode = 1;                     // 0 off, 1 "use-sso", 2 "use-sso-pin"
    bool onDemand = false;
    bool prelogonThenOnDemand = false;
    bool prelogonEnabled = false;
    CString connectMethod;  // empty when none
    CString portalName;
    KovSecretText agentUserOverrideKey;
    uint32_t hipCheckIntervalMs = 0;
    // The cookie the gateway logins present, URL-encoded; none when the
    // configuration has none.
    std::optional<KovSecretText> gatewayUserAuthCookie;
    // "managed": 1 "yes", 2 "no", 0 another text; none when not there.
    std::optional<int> managedStatus;
    std::optional<KovSecretText> portalUserAuthCookie;
    std::optional<KovSecretText> portalPrelogonAuthCookie;
    int prelogonTunnelRenameTimeout = -1;  // seconds; -1 when absent
    int userSwitchTunnelRenameTimeout = 0;
    bool displayTunnelFallback = true;
    int preserveTunnelTimeout = 0;  // seconds, 0 to 600
    int canContinueIfCertInvalid = 1;
};

// cfg: the configuration in use (not null). agentSettings: the fall-back
// (may be null). clientNeedsUpgrade: the client waits for its upgrade, so
// the policy beyond the version is left as it is.
KovPortalPolicyReading kov_read_portal_policy(const std::shared_ptr<CKovPortalCfg>& cfg, CAgentRegConf* agentSettings,
                                              bool clientNeedsUpgrade);
