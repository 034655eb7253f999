#pragma once
// The user's answer to a gateway login that waits for one: new credentials
// (perhaps with a new password), a sign-in's result, a challenge code, or
// the choice of a manual gateway. The plug-in's reply handlers fill it
// directly; the command channel's listener reads it from an agent's
// "invalid-gateway-credential", "challenge", "gateway-credential-cancel" or
// manual-gateway request. A member that is absent was not given; secrets
// wipe themselves when they go.
#include <optional>
#include <string>

#include "kovplatform/secret_text.h"

struct KovGatewayAnswer {
    using Text = std::optional<std::string>;
    using Secret = std::optional<KovSecretText>;

    bool manual = false;  // the answer is for the manual gateway's login
    Text gateway;         // the manual gateway chosen
    Text userProfileType;

    Text user;            // "domain\user" or the user
    Secret password;
    Secret newPassword;   // a password change; empty: none
    Secret challengeCode; // the code a challenge asked for

    Text samlUserName;
    Text samlAuthStatus;
    Text casUserName;
    Text casAuthStatus;
    Secret preloginCookie;
    Secret token;
};

// The member's text, or null when it is absent or empty.
inline const char* kov_answer_text(const KovGatewayAnswer::Text& text) {
    return text && !text->empty() ? text->c_str() : nullptr;
}

inline const char* kov_answer_text(const KovGatewayAnswer::Secret& secret) {
    return secret && !secret->empty() ? secret->c_str() : nullptr;
}
