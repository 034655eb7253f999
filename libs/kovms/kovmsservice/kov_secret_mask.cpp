#include "kov_secret_mask.h"

#include <string_view>

#include "kov_cred_text.h"

namespace {

// Element names whose content never reaches a log (besides the password
// elements that kov_remove_password_from_xml already empties).
constexpr std::string_view kSecretElements[] = {
    "prelogin-cookie", "saml-request", "https-request", "token", "portal-userauthcookie",
    "portal-prelogonuserauthcookie", "authcookie", "cookie", "hs-key", "secret",
    "passcode", "pwd", "passwd", "new-password", "secure-id", "saved-passwd",
};

}  // namespace

std::string kov_mask_secrets_for_log(const char* text) {
    if (!text)
        return std::string();
    CString first = kov_remove_password_from_xml(text);
    return kov_mask_xml_elements(first.c_str(), kSecretElements, "******");
}
