#pragma once
// The private header of a rejected portal or gateway request: what it says
// about the password (expired, empty, a failed change), the cookie, the
// quarantine and the gateway's own refusals, set into the credential store,
// the portal's sign-in prompt, the pre-logon retry interval, the portal
// stage, the enforcer's quarantine and the gateway. The service's credential
// flags are reached through the portal host.
#include <cstddef>

#include "CString.h"

class CKovGateway;
class IKovPortalHost;
class KovCredentialStore;
class KovUserIdentity;
class KovServiceMode;
class KovSignInPrompts;
class IKovTrafficEnforcer;
struct KovPortalStage;

class KovPrivateHeaderCheck {
public:
    KovPrivateHeaderCheck(IKovPortalHost& host, KovCredentialStore& credentials, const KovUserIdentity& user,
                          KovServiceMode& mode, IKovTrafficEnforcer& enforcer, KovPortalStage& stage,
                          KovSignInPrompts& signIn);

    // gateway null: the portal's header.
    void Check(const char* header, CKovGateway* gateway);

private:
    void CheckPortalHeader(const char* header, bool changePasswordFailed, bool parseChange);
    void CheckGatewayHeader(const char* header, CKovGateway& gateway, bool changePasswordFailed,
                            bool parseChange);
    // The gateway's refusal that the agent shows as an error (or only logs).
    void ShowGatewayError(const char* header, CKovGateway& gateway);
    // Parses the failure's code and message (the message at most
    // messageMax characters) into the store's password change.
    void RecordChangePasswordFailure(const char* header, size_t messageMax);

    IKovPortalHost& host_;
    KovCredentialStore& credentials_;
    const KovUserIdentity& user_;
    KovServiceMode& mode_;
    IKovTrafficEnforcer& enforcer_;
    KovPortalStage& stage_;  // its cookie flag
    KovSignInPrompts& signIn_;  // the portal's prompt: its password was empty
};
