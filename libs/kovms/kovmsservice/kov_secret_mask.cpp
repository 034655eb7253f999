/*
 * Makes log copies of texts with their secrets replaced by "******". XML goes through the password
 * remover and then the element masker; form-encoded text is scanned once from left to right and
 * copied piece by piece. The two forms have separate name lists, so a new secret that occurs in
 * both must be added to both.
 */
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

namespace {

constexpr std::string_view kSecretFields[] = {
    "authcookie", "portal-userauthcookie", "portal-prelogonuserauthcookie", "prelogin-cookie", "passwd",
    "new-password", "secure-id", "passcode", "pwd", "token", "hs-key", "cookie",
};

bool is_secret_field(std::string_view name) {
    // The whole name must match: "token" is masked, "token2" is not.
    for (std::string_view secret : kSecretFields)
        if (name == secret)
            return true;
    return false;
}

}  // namespace

// Example: "user=a&passwd=b" is copied as "user=a", then "&", then "passwd=******". Each round
// moves past at least one character or ends the text.
std::string kov_mask_form_secrets(const char* text) {
    if (!text)
        return std::string();
    std::string_view in(text);
    std::string out;
    out.reserve(in.size());
    size_t at = 0;
    while (at < in.size()) {
        // A field name starts the text, or follows '&', '?' or a line break.
        size_t equals = in.find('=', at);
        size_t stop = in.find_first_of("&\r\n ", at);
        // No '=' before the next separator means this piece has no value; it is copied together
        // with its separator.
        if (equals == std::string_view::npos || (stop != std::string_view::npos && stop < equals)) {
            size_t next = stop == std::string_view::npos ? in.size() : stop + 1;
            out.append(in.substr(at, next - at));
            at = next;
            continue;
        }
        // '?' starts a name but does not end a piece: in "/login?token=x" the name is "token", not
        // "/login?token".
        size_t name_start = in.find_last_of("&?\n ", equals);
        name_start = (name_start == std::string_view::npos || name_start < at) ? at : name_start + 1;
        std::string_view name = in.substr(name_start, equals - name_start);
        size_t value_end = in.find_first_of("&\r\n ", equals + 1);
        if (value_end == std::string_view::npos)
            value_end = in.size();
        out.append(in.substr(at, equals + 1 - at));
        // An empty value stays empty, so the log shows that the field was sent without content.
        if (is_secret_field(name) && value_end > equals + 1)
            out.append("******");
        else
            out.append(in.substr(equals + 1, value_end - equals - 1));
        // The separator is left for the next round, which copies it.
        at = value_end;
    }
    return out;
}
