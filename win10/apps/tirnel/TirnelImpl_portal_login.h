#pragma once
// The agent's first "portal" request, built in process and handed to the
// service's portal stage on the calling thread.
#include <string>

#include "service/kov_sign_in.h"

struct PortalRequestInputs {
    std::string portal;
    std::string user;          // the agent user name, a domain part included
    std::string password;      // secret
    std::string new_password;  // secret; empty when no change is pending
    std::string path;          // the local folder
    std::string sign_in;       // elements of a done sign-in (secret); empty: none
    bool allow_cached_portal = false;
    bool verify_portal_certificate = true;
};

// The request text. Every value is XML-escaped ("&" first, then "<", ">"
// and the double quote), so no value can change the request's structure.
std::string kov_build_portal_request(const PortalRequestInputs& inputs);

// 0 or the portal stage's result; -1 when the control manager or the service
// does not exist or the request does not parse. sign_in: the result of a
// single sign-on the request carries (none when null).
int LoginPortalFromQva(bool verify_portal_certificate, const KovSignInResult* sign_in = nullptr);
