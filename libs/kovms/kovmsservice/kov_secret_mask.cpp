#include "kov_secret_mask.h"

#include <cctype>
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

std::string_view secret_element_at(std::string_view text) {
    for (std::string_view name : kSecretElements) {
        if (text.size() > name.size() + 1 && text.compare(1, name.size(), name) == 0) {
            char next = text[name.size() + 1];
            if (next == '>' || next == '/' || isspace(static_cast<unsigned char>(next)))
                return name;
        }
    }
    return {};
}

}  // namespace

std::string kov_mask_secrets_for_log(const char* text) {
    if (!text)
        return std::string();
    CString first = kov_remove_password_from_xml(text);
    std::string_view in(first.c_str());
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        size_t open = in.find('<', i);
        if (open == std::string_view::npos) {
            out.append(in.substr(i));
            break;
        }
        std::string_view name = secret_element_at(in.substr(open));
        size_t tag_end = name.empty() ? std::string_view::npos : in.find('>', open);
        if (tag_end == std::string_view::npos) {
            out.append(in.substr(i, open + 1 - i));
            i = open + 1;
            if (!name.empty())  // a start tag cut short: nothing after it is shown
                break;
            continue;
        }
        out.append(in.substr(i, tag_end + 1 - i));
        if (in[tag_end - 1] == '/') {
            i = tag_end + 1;
            continue;
        }
        std::string end_tag = "</" + std::string(name) + ">";
        size_t close = in.find(end_tag, tag_end + 1);
        if (close == std::string_view::npos)
            break;
        out.append("******");
        i = close;
    }
    return out;
}
