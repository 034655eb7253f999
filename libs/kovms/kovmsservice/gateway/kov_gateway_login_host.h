#pragma once
// What a gateway record's login needs of the service beyond the rest of the
// record's host: the sign-in prompts it fills and reads, the prompts it
// asks the user through the agent, the portal's cookies and region, and the
// settings of the portal's configuration that shape the login. The service implements it as
// part of the record's host (IKovGatewayRecordHost).
#include <cstdint>
#include <string>

#include "CString.h"

class CKovGateway;
class KovDeviceIdentity;
class IKovCaptivePortalCheck;
class KovSignInPrompts;

// What the portal's configuration says of a gateway login: whether the
// browser may sign in, when the gateway's credential is always asked for
// (default prompt: everywhere, only for manual-only gateways, external or
// internal ones), whether a failed Kerberos pre-login ends the login and
// whether the login reports the gateways it attempted.
struct KovGatewayLoginSettings {
    bool defaultBrowser = true;
    int promptCredential = 0;
    int promptCredentialManualOnly = 0;
    int promptCredentialExternal = 0;
    int promptCredentialInternal = 0;
    int stopOnKerberosFail = 0;
    bool logAttemptedGateways = false;
};

class IKovGatewayLoginHost {
public:
    // ---- the service's plain state ---------------------------------------------
    // The sign-ins' prompts: the gateway prompt's texts and its certificate
    // user, the portal's SAML and CAS login.
    virtual KovSignInPrompts& SignIn() = 0;
    // The device the logins speak for.
    virtual const KovDeviceIdentity& DeviceIdentity() const = 0;

    // ---- the settings and the client ---------------------------------------------
    virtual KovGatewayLoginSettings GatewayLoginSettings() const = 0;
    // A text attribute of the portal's configuration (defaultValue when absent).
    virtual CString ConfigurationText(const char* name, const char* defaultValue) = 0;
    // The RDP grace period after a user switch runs (a check: nothing changes).
    virtual bool InRdpGracePeriod() = 0;

    // ---- the agent and the user --------------------------------------------------
    // The gateway the next prompt names.
    virtual void SetPromptGatewayName(const char* name) = 0;
    // The gateway user the next prompt shows, and its kind.
    virtual void SetGatewayUser(const char* user, int userType) = 0;
    // Asks the user through the agent what the gateway wants (a credential,
    // a challenge answer, a SAML sign-in: kind); true when the user cancelled.
    virtual bool PromptUserForGateway(CKovGateway* gateway, int kind) = 0;
    // Asks the agent for the user's credential (the portal is not logged in).
    virtual void AskAgentForUserCredential() = 0;
    // Notes the challenge a login answer holds; false when it holds none.
    virtual bool TakeChallengePage(const char* page) = 0;

    // ---- the portal's cookies and region -----------------------------------------
    // The portal's authentication cookie of a user, and of the pre-logon
    // user; false when there is none.
    virtual bool PortalUserAuthCookie(const char* user, CString& cookie) = 0;
    virtual bool PortalPrelogonAuthCookie(CString& cookie) = 0;
    virtual void ForgetPortalUserAuthCookie(const char* user) = 0;
    // The attempted gateways as the login form reports them.
    virtual CString AttemptedGateways() = 0;
    // The captive-portal detection, which a pre-login answer may end.
    virtual IKovCaptivePortalCheck& CaptivePortalCheck() = 0;

    // ---- passwords and certificates ------------------------------------------------
    // A gateway asked for a client certificate: the SCEP one is enrolled again.
    virtual void RetryScepEnrolment() = 0;
    // Notes that a gateway's login retried SCEP: true when that was done already.
    virtual bool NoteGatewayScepRetried() = 0;

protected:
    ~IKovGatewayLoginHost() = default;
};
