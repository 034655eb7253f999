#pragma once
// The state of a SAML or CAS login, kept by the service for the portal and
// by each gateway session for its own login, and sent in the SAML replies.
#include "CString.h"

// Status of a login that is not a SAML login.
inline constexpr int KOV_SAML_NOT_SAML = -2;

struct KovSamlState {
    int authStatus = KOV_SAML_NOT_SAML;  // -1 / -2: no SAML login going on
    CString authMethod;
    CString request;
    CString preloginCookie;  // secret
    CString chromeSsoSupport;
    CString casAuth;
    CString defaultBrowser;
    CString requestId;
    CString logoutStatus;
    CString logoutMethod;
    CString logout;

    bool InSamlLogin() const { return authStatus != -1 && authStatus != KOV_SAML_NOT_SAML; }
    bool operator==(const KovSamlState&) const = default;
};

// What a login that failed asks the user: the texts and flags the
// user_credential (portal) and invalid-gateway-credential (gateway) replies
// carry. What a private header said about the password (expired, a refused
// change) is the credential store's.
struct KovAuthPrompt {
    CString authMessage;
    CString usernameLabel;
    CString passwordLabel;
    bool authApi = false;
    bool passwordEmpty = false;
    bool otpPrompt = false;
};
