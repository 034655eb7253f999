#pragma once
// What a connect asks of the portal stage: the portal, the user and the
// secrets to log in with, the outcome of a sign-in in the browser, and the
// switches of the connect. The plug-in fills it directly; the command
// channel's listener reads it from an agent's request. A member that is
// absent was not asked for (the stage then keeps its default); a member that
// is present may be empty. Secrets wipe themselves when they go.
#include <optional>
#include <string>

#include "kovplatform/secret_text.h"

struct KovLoginInputs {
    using Text = std::optional<std::string>;
    using Secret = std::optional<KovSecretText>;

    // ---- whom to log in ----
    Text portal;
    Text user;            // "domain\user" or the user
    Text domain;          // the logon domain (kept empty on this platform)
    Secret password;
    Secret newPassword;   // a password change the user asked for
    Text savedUser;       // the credential kept for the next connect
    Secret savedPassword;
    Text path;            // the user's home folder
    Text winUser;
    Text pid;

    // ---- a sign-in done in the browser ----
    Text samlAuthStatus;
    Text samlUserName;
    Secret preloginCookie;
    Text samlLoadCache;
    Text samlAuthError;
    Text casAuthStatus;
    Text casUserName;
    Secret token;

    // ---- the form of the connect ----
    Text reconnectGatewayOnly;  // "yes": the gateways only
    Text checkUpdate;           // "yes": check for an upgrade
    Text retrieveCacheOnly;     // "yes": the cached configuration only
    Text allowCachedPortal;     // "no": never the cached configuration
    Text useCachedPortal;       // "yes": the cached configuration first
    Text prelogonPortalMsg;     // present: the pre-logon thread asks
    Text preLogonThenOnDemand;
    Text portalCertificateVerification;  // "no": the certificate the user accepted passes
    Text defaultBrowser;
    Text userProfileType;
    Text allowLocalAccess;

    // ---- gateways ----
    Text preferredGateway;
    Text preferredGatewayAddress;
    Text selectGatewayIp;
    Text manualSelectGatewayIp;
    Text useSslTunnel;
    Text certName;

    // ---- the device ----
    Text mdmEnrolled;
    Text jailbroken;
    Text mobileId;
    Text connectMethod;
    Text partnerApp;

    // ---- the proxy ----
    Text proxyAutoDetect;
    Text proxyConfigUrl;
    Text proxyBypass;
    Text proxy;
    Text proxyUser;
    Secret proxyPassword;
};
