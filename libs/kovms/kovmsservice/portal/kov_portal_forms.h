#pragma once
// The form bodies of the portal's pre-login and login requests, and the
// reading of the few answer pieces that are not plain XML elements.
//
// Field values go into a body URL-encoded exactly once: texts that the
// service keeps encoded (user, password, cookies) pass unchanged, raw texts
// (host id, OS version, host, token, ...) are encoded here. A value that
// already reads as an encoded text (only unreserved characters, "+" and
// "%XX" escapes) is left as it is, so nothing is encoded twice, and no value
// can add a field of its own ("&" and "=" are always escaped).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using KovFormFields = std::vector<std::pair<std::string, std::string>>;

// True when the text holds only unreserved characters, "+" and complete
// "%XX" escapes.
bool kov_form_is_encoded(std::string_view text);

// The value encoded once (see above).
std::string kov_form_encode_once(std::string_view text);

// name=value pairs joined with "&", in the given order. The values must be
// encoded already.
std::string kov_form_join(const KovFormFields& fields);

// Wipes every value of the fields (they may hold secrets).
void kov_form_wipe(KovFormFields& fields);

// What the pre-login sends.
struct KovPreloginForm {
    std::string hostId;
    std::string clientOs;  // empty: "WindowsUWP"
    std::string osVersion;
    std::string defaultBrowser;
    bool prelogon = false;
};
KovFormFields kov_prelogin_fields(const KovPreloginForm& form);

// What the login sends; the *Encoded members are kept URL-encoded by the
// service and go in unchanged, the others are encoded once.
struct KovLoginForm {
    std::string userEncoded;          // "user": domain\user or the user
    std::string passwordEncoded;      // "passwd" (secret)
    std::string inputStrEncoded;      // "inputStr"
    std::string userAuthCookie;       // "portal-userauthcookie" (secret, encoded)
    std::string prelogonAuthCookie;   // "portal-prelogonuserauthcookie" (secret, encoded)
    std::string clientOs;             // empty: "WindowsUWP"
    std::string clientVersion;        // "clientqvversion"
    std::string computer;
    std::string osVersion;
    std::string hostId;
    std::string preloginCookieEncoded;  // secret
    std::string serialNumber;
    std::string cscDigest;
    std::string configDigest;
    bool cscSupport = false;
    std::string token;                // secret
    std::string host;
    bool passwordChange = false;
    std::string newPasswordEncoded;   // "new-passwd" (secret)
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
