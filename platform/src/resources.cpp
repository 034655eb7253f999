/*
 * Serves the program's fixed English texts by key from a table built at compile time. Both public
 * functions go through find, so they agree on which keys exist. The table is constant and needs no
 * lock or set-up call. Its size is written out, so a new entry needs the 35 raised as well, or the
 * build fails.
 */
#include "kovplatform/resources.h"

#include <array>
#include <utility>

#ifndef KOV_VERSION_TEXT
#error "KOV_VERSION_TEXT must be defined by the build"
#endif

namespace kovplatform {
namespace {

// Placeholders: "_s_" and the word "portal" stand for the server name in the
// certificate texts; "_version_" for the version in "VersionInfo".
constexpr std::array<std::pair<std::string_view, std::string_view>, 35> kTexts{{
    {"QvVersion", KOV_VERSION_TEXT},
    {"VersionInfo", "Tirnel version _version_"},
    {"ShareTitle", "Tirnel logs"},
    {"ShareDescription", "The diagnostic log files of the Tirnel VPN client."},
    {"Authentication Failed", "Authentication failed"},
    {"Collect Credential", "Enter your login credentials"},
    {"Gateway", "Gateway"},
    {"Username", "Username"},
    {"Password", "Password"},
    {"Current password", "Current password"},
    {"New password", "New password"},
    {"Confirm new password", "Confirm new password"},
    {"UnmatchedPassword", "The new passwords do not match. Please enter them again."},
    {"YourPasswordExpired", "Your password has expired."},
    {"YourPasswordInvalid", "Your password is not valid."},
    {"YourPasswordCannotBeChanged", "Your password cannot be changed."},
    {"ServerCertWarning1", "There is a problem with the security certificate of _s_."},
    {"ServerCertWarning2", "Connecting to _s_ may not be safe. Do you want to continue?"},
    {"Error Details", "Error details"},
    {"Cert Revocate Fail", "The revocation status of the certificate of portal cannot be checked."},
    {"Cert Invalid", "The certificate of portal is not valid."},
    {"Cert Revoked", "The certificate of portal has been revoked."},
    {"Cert Invalid CA", "The certificate of portal was not issued by a trusted certificate authority."},
    {"Cert CN Invalid", "The name on the certificate does not match portal."},
    {"Cert Expired", "The certificate of portal has expired."},
    {"Cert Not Yet Valid", "The certificate of portal is not yet valid."},
    {"Cert Dates Invalid", "The certificate of portal has expired or is not yet valid."},
    {"Cert Wrong Usage", "The certificate of portal is not meant for server authentication."},
    {"Portal Cert Refused", "The certificate of portal _s_ was not accepted."},
    {"Login Cancelled", "The login was cancelled."},
    {"ClientCertDisplay", "Choose a client certificate"},
    {"Cannot setup VPN connection!", "The VPN connection cannot be set up."},
    {"Cannot start tunnel.", "The VPN tunnel cannot be started."},
    {"Cannot find portal address.", "The VPN profile gives no portal address."},
    {"Receive Connect command while disconnecting, ignore it.",
     "The VPN is still disconnecting; connect again in a moment."},
}};

// Compares the keys one by one, exactly and with case: "username" does not find "Username". The
// result points into the constant table and stays valid for the whole run; it is null for an
// unknown key. Should a key appear twice, the first entry wins.
const std::string_view* find(std::string_view key) {
    for (const auto& [name, text] : kTexts)
        if (name == key)
            return &text;
    return nullptr;
}

}  // namespace

// Placeholders are handed out as they stand, so "VersionInfo" gives "Tirnel version _version_" and
// the caller fills in the version. An unknown key gives an empty string, not an error.
std::string resource_string(std::string_view key) {
    const std::string_view* text = find(key);
    return text ? std::string(*text) : std::string();
}

// Tells an unknown key from an entry with an empty text, which look the same in the result of
// resource_string.
bool has_resource_string(std::string_view key) {
    return find(key) != nullptr;
}

}  // namespace kovplatform
