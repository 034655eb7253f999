/*
 * Masks a portal configuration text in three passes: the service's general masker, the elements
 * named here, then PEM private key blocks wherever they stand. The last pass works on plain text,
 * so it also finds keys outside the named elements.
 */
#include "kov_portal_cfg_mask.h"

#include <string_view>

#include "kov_cred_text.h"
#include "kov_secret_mask.h"

namespace {

constexpr std::string_view kConfigSecrets[] = {
    "userauthcookie", "scep-cert-auth-cookie", "agent-user-override-key", "passphrase", "pem", "uninstall-passwd",
};

// Cuts every "-----BEGIN ... PRIVATE KEY-----" block down to its markers.
void mask_private_keys(std::string& text) {
    size_t from = 0;
    while ((from = text.find("-----BEGIN ", from)) != std::string::npos) {
        size_t header_end = text.find("-----", from + 11);
        // A marker whose header never closes cannot be judged, so the text is cut from there to
        // its end.
        if (header_end == std::string::npos) {
            text.erase(from);
            text += "******";
            return;
        }
        std::string_view header(text.data() + from, header_end - from);
        // Other blocks, such as certificates, stay; the search goes on behind their header.
        if (header.find("PRIVATE KEY") == std::string_view::npos) {
            from = header_end + 5;
            continue;
        }
        size_t body = header_end + 5;
        size_t end = text.find("-----END ", body);
        // Without an END marker the rest of the text counts as key and goes too.
        text.replace(body, end == std::string::npos ? std::string::npos : end - body, "******");
        // Continues behind the six asterisks just written.
        from = body + 6;
    }
}

}  // namespace

std::string kov_mask_portal_config_for_log(const char* text) {
    if (!text)
        return "(null)";
    std::string first = kov_mask_secrets_for_log(text);
    std::string masked = kov_mask_xml_elements(first, kConfigSecrets, "******");
    mask_private_keys(masked);
    return masked;
}
