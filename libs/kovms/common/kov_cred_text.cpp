#include "kov_cred_text.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <span>
#include <string_view>

#include "kov_util.h"

namespace {

constexpr std::string_view kPasswordElements[] = {
    "pwd",        "passwd",     "password",   "new-password", "new-passwd", "saved-passwd",
    "secure-id",  "passcode",   "passphrase", "proxypasswd",  "client-cert-passcode",
    "uninstall-passwd", "pass",
};

}  // namespace

std::string kov_mask_xml_elements(std::string_view in, std::span<const std::string_view> names,
                                  std::string_view replacement) {
    // The listed element whose start tag begins at text[0] ('<'), or empty.
    auto element_at = [names](std::string_view text) -> std::string_view {
        for (std::string_view name : names) {
            if (text.size() > name.size() + 1 && text.compare(1, name.size(), name) == 0) {
                char next = text[name.size() + 1];
                if (next == '>' || next == '/' || isspace(static_cast<unsigned char>(next)))
                    return name;
            }
        }
        return {};
    };
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        size_t open = in.find('<', i);
        if (open == std::string_view::npos) {
            out.append(in.substr(i));
            break;
        }
        std::string_view name = element_at(in.substr(open));
        size_t tag_end = name.empty() ? std::string_view::npos : in.find('>', open);
        if (tag_end == std::string_view::npos) {
            // Not a listed element, or a start tag cut short: copy through '<'.
            out.append(in.substr(i, open + 1 - i));
            i = open + 1;
            if (!name.empty()) {  // a cut start tag may still hold a value
                out.append(name);
                break;
            }
            continue;
        }
        out.append(in.substr(i, tag_end + 1 - i));
        if (in[tag_end - 1] == '/') {  // empty element
            i = tag_end + 1;
            continue;
        }
        std::string end_tag = "</" + std::string(name) + ">";
        size_t close = in.find(end_tag, tag_end + 1);
        if (close == std::string_view::npos)
            break;  // no end: nothing after the start tag is shown
        out.append(replacement);
        i = close;
    }
    return out;
}

CString kov_remove_password_from_xml(const char* text) {
    if (!text)
        return CString("");
    return CString(kov_mask_xml_elements(text, kPasswordElements, "").c_str());
}

bool kov_is_xml_text(const char* text) {
    if (!text)
        return false;
    while (*text && isspace(static_cast<unsigned char>(*text)))
        ++text;
    return strncmp(text, "<?xml version=", 14) == 0;
}

void kov_split_domain_user(const char* name, char* domain_out, char* user_out) {
    if (!domain_out || !user_out)
        return;
    domain_out[0] = '\0';
    user_out[0] = '\0';
    if (!name)
        return;
    const char* slash = strchr(name, '\\');
    if (name[0] && slash) {
        size_t n = static_cast<size_t>(slash - name);
        if (n > 255)
            n = 255;
        memcpy(domain_out, name, n);
        domain_out[n] = '\0';
        kov_strlcpy(user_out, slash + 1, 256);
    } else {
        kov_strlcpy(user_out, name, 256);
    }
}

CString kov_get_local_time_string() {
    time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local) || local.tm_year + 1900 <= 1970)
        return CString("n/a");
    CString text;
    text.Format("%02d/%02d/%04d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900,
                local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}
