/*
 * Translates message names to numeric codes and back through one table. Incoming names are
 * searched for row by row, while outgoing names are picked by using the code as the index, so the
 * table's order matters as much as its content. The two directions are not mirror images: some
 * kinds can only be written, and others are accepted but written as "unknown".
 */
#include "kov_server_msg.h"

#include <strings.h>

#include "kov_log.h"
#include "kovplatform/printable_text.h"

namespace {

// Separate names let a kind be one-way. With a null read name, "mfa-notification" is written for
// 35 but not recognised when received.
struct KindName {
    int code;
    const char* read;     // name accepted from a message, or null
    const char* written;  // name written into a message
};

// Each row must sit at the index equal to its code, without gaps, because kov_server_msg_name
// indexes the table directly. A new kind goes at the end with the next code, and
// KOV_SERVER_KIND_COUNT grows with it.
const KindName kKinds[] = {
    {0, "start", "start"},
    {1, "stop", "stop"},
    {2, "status", "status"},
    {3, "connect", "connect"},
    {4, "disconnect", "disconnect"},
    {5, "statistics", "statistics"},
    {6, "setdebug", "setdebug"},
    {7, "exit", "exit"},
    {8, "sleep", "sleep"},
    {9, nullptr, "unknown"},
    {10, "portal", "portal"},
    {11, "user_credential", "user_credential"},
    {12, "hip", "hip"},
    {13, "hip-ack", "hip-ack"},
    {14, "disable", "disable"},
    {15, "challenge", "challenge"},
    {16, "disk_encryption", "disk_encryption"},
    {17, "disk_encryption_fail", "disk_encryption_fail"},
    {18, "upgrade", "upgrade"},
    {19, "checkupdate", "checkupdate"},
    {20, "choose_identity", "choose_identity"},
    {21, "switch-off", "switch-off"},
    {22, "checkcert", "checkcert"},
    {23, "manual-gateway", "manual-gateway"},
    {24, "software-upgrade", "software-upgrade"},
    {25, "refresh-configuration", "refresh-configuration"},
    {26, "invalid-gateway-credential", "invalid-gateway-credential"},
    {27, "gateway-credential-cancel", "gateway-credential-cancel"},
    {28, "portal-certificate-verification", "portal-certificate-verification"},
    {29, "https_request", "https_request"},
    {30, "portal-require-client-cert", "unknown"},
    {31, "mdm_confirm", "unknown"},
    {32, "kov_msg_ping", "kov_msg_ping"},
    {33, "switch-on-rename-grace-period", "switch-on-rename-grace-period"},
    {34, nullptr, "lock-down-notification"},
    {35, nullptr, "mfa-notification"},
    {36, "saml-pre-login", "saml-pre-login"},
    {37, "saml-logout", "saml-logout"},
    {38, "hello", "hello"},
    {39, "import-certificate", "import-certificate"},
    {40, "gateway-failed", "gateway-failed"},
    {41, "proxy-update", "unknown"},
    {42, nullptr, "change-password-result"},
    {43, "qva_exit", "qva_exit"},
    {44, nullptr, "kov-fips-initialization-status"},
    {45, "kov-fips-initialization-failed", "kov-fips-initialization-failed"},
    {46, "set_config", "set_config"},
    {47, "flt-extension", "flt-extension"},
    {48, "sp-extension", "sp-extension"},
    {49, "network-extension", "network-extension"},
    {50, "fed-mandate-accept", "fed-mandate-accept"},
    {51, "report-issue", "report-issue"},
    {52, "start-diagnostic", "start-diagnostic"},
    {53, "stop-diagnostic", "stop-diagnostic"},
    {54, "cancel-diagnostic", "cancel-diagnostic"},
    {55, "diagnostic-result", "diagnostic-result"},
    {56, "collect-debug-log", "collect-debug-log"},
    {57, "troubleshooting-log", "troubleshooting-log"},
    {58, "dem-install-completed", "dem-install-completed"},
    {59, "dem-upgrade", "dem-upgrade"},
    {60, "dem-uninstall", "dem-uninstall"},
    {61, "dem-enable", "dem-enable"},
    {62, "dem-disable", "dem-disable"},
    {63, nullptr, "dem-admin-disable"},
    {64, "remove_sso_cache", "remove_sso_cache"},
    {65, "inactivity-reactive", "inactivity-reactive"},
    {66, "force-portal", "force-portal"},
    {67, "webview2-pid", "unknown"},
    {68, "webview-enforcer-exception-set", "webview-enforcer-exception-set"},
};

// Catches a row added or dropped without the count being changed, but not two rows swapped: the
// order has to be kept by hand.
static_assert(sizeof kKinds / sizeof kKinds[0] == KOV_SERVER_KIND_COUNT);

}  // namespace

// Compares without regard to case, so "CONNECT" gives 3 just as "connect" does. Rows without a
// read name are skipped, which means the text "unknown" matches no row and ends as
// KOV_SERVER_UNKNOWN.
int kov_server_msg(const char* name) {
    for (const KindName& kind : kKinds)
        if (kind.read && strcasecmp(kind.read, name) == 0)
            return kind.code;
    KOV_ERROR("unknown message %s found\n", name ? kovplatform::printable_text(name, 256).c_str() : "(null)");
    return KOV_SERVER_UNKNOWN;
}

// Codes outside the table, such as -1 or KOV_SERVER_KIND_COUNT itself, give "unknown" instead of
// indexing past its ends. The result points to a string literal, so the caller must not free it.
const char* kov_server_msg_name(int code) {
    if (code < 0 || code >= KOV_SERVER_KIND_COUNT)
        return "unknown";
    // Does not always round-trip: "proxy-update" is read as 41, but 41 is written as "unknown".
    return kKinds[code].written;
}
