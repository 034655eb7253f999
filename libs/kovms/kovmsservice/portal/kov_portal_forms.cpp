#include "portal/kov_portal_forms.h"

#include <cctype>
#include <cstdlib>

#include "kov_util.h"

namespace {

constexpr int kMaxExpiryDays = 36500;

}  // namespace

KovFormFields kov_login_fields(const KovLoginForm& form) {
    // Values kept encoded by the service still go through the check, so a
    // stray "&" cannot add a field.
    KovFormFields fields = {
        {"user", kov_form_encode_once(form.userEncoded)},
        {"passwd", kov_form_encode_once(form.passwordEncoded.text)},
        {"inputStr", kov_form_encode_once(form.inputStrEncoded)},
        {"ok", "Login"},
        {"clientVer", "4100"},
        {"portal-userauthcookie", kov_form_encode_once(form.userAuthCookie.text)},
        {"portal-prelogonuserauthcookie", kov_form_encode_once(form.prelogonAuthCookie.text)},
        {"clientos", kov_form_encode_once(form.clientOs.empty() ? kKovDefaultClientOs : form.clientOs)},
        {"clientqvversion", kov_form_encode_once(form.clientVersion)},
        {"computer", kov_form_encode_once(form.computer)},
        {"os-version", kov_form_encode_once(form.osVersion)},
        {"host-id", kov_form_encode_once(form.hostId)},
        {"prelogin-cookie", kov_form_encode_once(form.preloginCookieEncoded.text)},
        {"ipv6-support", "yes"},
        {"serialno", kov_form_encode_once(form.serialNumber)},
        {"csc-digest", kov_form_encode_once(form.cscDigest)},
        {"config-digest", kov_form_encode_once(form.configDigest)},
        {"csc-support", form.cscSupport ? "yes" : "no"},
        {"token", kov_form_encode_once(form.token.text)},
        {"host", kov_form_encode_once(form.host)},
    };
    if (form.passwordChange)
        fields.emplace_back("new-passwd", kov_form_encode_once(form.newPasswordEncoded.text));
    if (form.prelogon)
        fields.emplace_back("prelogon", "yes");
    return fields;
}

void KovLoginForm::Wipe() {
    for (KovSecretText* secret : {&passwordEncoded, &userAuthCookie, &prelogonAuthCookie, &preloginCookieEncoded,
                                  &token, &newPasswordEncoded})
        secret->Wipe();
}

int kov_password_expiry_days(std::string_view answer) {
    constexpr std::string_view open = "<password-exp-days>";
    constexpr std::string_view close = "</password-exp-days>";
    size_t start = answer.find(open);
    if (start == std::string_view::npos)
        return -1;
    start += open.size();
    size_t end = answer.find(close, start);
    if (end == std::string_view::npos)
        return -1;
    std::string_view digits = answer.substr(start, end - start);
    while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.front())))
        digits.remove_prefix(1);
    while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back())))
        digits.remove_suffix(1);
    if (digits.empty() || digits.size() > 9)
        return -1;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value > kMaxExpiryDays ? kMaxExpiryDays : value;
}

std::string kov_krb_norm_username(std::string_view answer) {
    constexpr std::string_view open = "<krb-norm-username>";
    size_t start = answer.find(open);
    if (start == std::string_view::npos)
        return std::string();
    start += open.size();
    size_t end = answer.find('<', start);
    if (end == std::string_view::npos)
        return std::string();
    return std::string(answer.substr(start, end - start));
}

bool kov_starts_as_xml_document(std::string_view answer) {
    size_t i = 0;
    while (i < answer.size() && std::isspace(static_cast<unsigned char>(answer[i])))
        ++i;
    return answer.substr(i).rfind("<?xml version=", 0) == 0;
}
