#pragma once
// Single sign-on in the user's browser (SAML or CAS): what a saml-pre-login
// reply asks for, read and checked, and the answers built from the result
// the user brings back.
#include <string>

#include "CObjDB.h"
#include "CString.h"
#include "kov_gateway_answer.h"
#include "kov_login_inputs.h"

enum class KovSignInBinding {
    Redirect,  // the browser opens a URL
    Post,      // the browser posts a form (an HTML page)
};

// Where and how to sign in.
struct KovSignInAsk {
    bool cas = false;     // CAS; else SAML
    bool portal = true;   // the portal's login; else a gateway's
    std::string gateway;  // the gateway's name (gateway logins)
    KovSignInBinding binding = KovSignInBinding::Redirect;
    std::string url;      // Redirect: the sign-in URL (http or https, printable)
    std::string page;     // Post: the HTML page with the form to post
};

// Reads a saml-pre-login reply. False, with why set, when the reply carries
// no usable sign-in request: a "saml-request" that is absent, not Base64,
// larger than 64 KiB decoded, or (redirect) no printable http(s) URL.
bool kov_sign_in_ask_from_reply(kov_obj* root, KovSignInAsk& ask, std::string& why);

// What the user brought back from the browser.
struct KovSignInResult {
    bool cas = false;
    CString user;    // the signed-in user, "domain\user" allowed
    CString secret;  // SAML: the pre-login cookie; CAS: the token (secret)
};

// The portal login's inputs of a done sign-in: the SAML status 1, user and
// pre-login cookie, or the CAS status 1, user and token (an empty user or
// secret stays absent).
void kov_sign_in_login_inputs(const KovSignInResult& result, KovLoginInputs& inputs);

// The answer that hands a waiting gateway login the result of its sign-in:
// the SAML status 1, user and pre-login cookie, or the CAS status 1, user,
// and the token (given as the pre-login cookie as well, which the gateway
// login takes it from). An empty user or secret stays absent.
KovGatewayAnswer kov_sign_in_gateway_answer(const KovSignInResult& result);
