#pragma once
// The form body of the portal's login request (its pre-login sends the
// shared pre-login form), and the reading of the few answer pieces that
// are not plain XML elements.
//
// The fields are built and joined the one way all forms are (see
// kov_form_fields.h: each value URL-encoded exactly once); the pre-login
// form is the gateway's as well (kov_prelogin_form.h).
#include <string>
#include <string_view>

#include "kov_form_fields.h"
#include "kov_prelogin_form.h"
#include "kovplatform/secret_text.h"

// What the login sends; the *Encoded members are kept URL-encoded by the
// service and go in unchanged, the others are encoded once. The secrets
// (password, cookies, token) wipe themselves.
struct KovLoginForm {
    std::string userEncoded;          // "user": domain\user or the user
    KovSecretText passwordEncoded;    // "passwd"
    std::string inputStrEncoded;      // "inputStr"
    KovSecretText userAuthCookie;     // "portal-userauthcookie" (encoded)
    KovSecretText prelogonAuthCookie; // "portal-prelogonuserauthcookie" (encoded)
    std::string clientOs;             // empty: "WindowsUWP"
    std::string clientVersion;        // "clientqvversion"
    std::string computer;
    std::string osVersion;
    std::string hostId;
    KovSecretText preloginCookieEncoded;
    std::string serialNumber;
    std::string cscDigest;
    std::string configDigest;
    bool cscSupport = false;
    KovSecretText token;
    std::string host;
    bool passwordChange = false;
    KovSecretText newPasswordEncoded; // "new-passwd"
    bool prelogon = false;
    void Wipe();
};
KovFormFields kov_login_fields(const KovLoginForm& form);

// The login answer's "password-exp-days": the number between the element's
// start tag and its end tag, bounded to 0..36500; -1 when the element is
// absent or not a number.
int kov_password_expiry_days(std::string_view answer);

// The text of the raw answer's <krb-norm-username> element (empty when
// absent or without an end).
std::string kov_krb_norm_username(std::string_view answer);

// The answer after leading white space starts like an XML document.
bool kov_starts_as_xml_document(std::string_view answer);
