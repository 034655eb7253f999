#pragma once
// The plug-in's own portal login: the inputs of the connect (the portal, the
// user and the secrets, a sign-in's result), handed to the service's portal
// stage on the calling thread.
#include "kov_login_inputs.h"
#include "service/kov_sign_in.h"

// The user, password and new password the plug-in holds, and the switches
// of its connect. The passwords always go, an empty one included; a saved
// user and password go when there is one.
struct PortalLoginCredential {
    std::string portal;
    std::string user;          // the agent user name, a domain part included
    KovSecretText password;
    KovSecretText newPassword; // empty when no change is pending
    std::string path;          // the local folder
};
// allow_cached_portal: a cached configuration of the portal and user is on
// disk, so the stage may use it when the portal cannot be.
KovLoginInputs kov_plugin_login_inputs(PortalLoginCredential credential, bool verify_portal_certificate,
                                       bool allow_cached_portal = false);

// 0 or the portal stage's result; -1 when the control manager or the service
// does not exist. sign_in: the result of a single sign-on the login carries
// (none when null). The logins the portal's answers ask for run after it,
// one after another (CKovMSServiceWin10::RunPortalLogins): the result is the
// last one's; one asked for inside an answer's delivery returns 0 at once
// and runs once the login that answer belongs to has returned.
int LoginPortalFromQva(bool verify_portal_certificate, const KovSignInResult* sign_in = nullptr);
