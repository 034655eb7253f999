// Reading a private header of the portal or a gateway.
#include "portal/kov_private_header_check.h"

#include <cstring>
#include <string>
#include <string_view>

#include "kov_service_mode.h"
#include "gateway/kov_traffic_enforcer.h"
#include "gateway/CKovGateway.h"
#include "kov_credential_store.h"
#include "kov_log.h"
#include "kov_sign_in_prompts.h"
#include "kov_user_identity.h"
#include "portal/kov_portal_host.h"
#include "portal/kov_portal_stage.h"

namespace {

// Turns the private header of a refused request into state that other code reads: flags on the
// gateway, notes in the credential store, the sign-in prompt and the portal stage. Check() is the
// entry point; it decides once how a change-password failure is to be treated and passes that
// decision to the portal or the gateway branch. The gateway branch settles the quarantine state
// before it looks at the reason, and hands a header it has no branch for to ShowGatewayError().
// Nothing is returned, so the outcome lies entirely in the objects changed.
constexpr char kChangePasswordFailed[] = "auth-failed-change-password-failed";
// The longest message of a change failure kept from the portal's header.
constexpr size_t kPortalChangeMessageMax = 255;

// Messages shown for the headers of the error list (null: the header).
struct HeaderMessage {
    const char* header;
    const char* message;
};
// Headers are compared whole, so an entry must spell the header exactly. An entry with a null
// message still counts as known: its header text is shown to the user, while a header absent from
// this table is only logged.
constexpr HeaderMessage kHeaderMessages[] = {
    {"missing-required-input-parameters", nullptr},
    {"gateway-name-not-found", nullptr},
    {"found-gateway-with-invalid-type", nullptr},
    {"invalid-authentication-cookie",
     "Per your administrator's policy, enter login credentials to authenticate to Tavro."},
    {"client-rename-error",
     "Could not rename the pre - logon tunnel to the user tunnel.Tavro was disconnected from the VPN tunnel after "
     "the grace period expired."},
    {"client-rename-config-publish-error", nullptr},
    {"authentication-cookie-usage-is-restricted-to-specified-ip-addresses",
     "Tavro was unable to establish a connection. Try re-entering your login credentials to authenticate to the "
     "gateway. If the issue persists, contact your administrator."},
    {"existing-user-session-found", nullptr},
    {"server-out-of-memory", nullptr},
    {"error-register-new-user", nullptr},
    {"maximum-number-of-users-reached",
     "Could not connect to gateway. The maximum number of users is reached. If the issue persists, contact your "
     "administrator."},
    {"delete-user-failed", nullptr},
    {"invalid-user-name", nullptr},
    {"invalid-saml-info", nullptr},
};

// The code and message of a change-password failure header: the code starts
// one character after the marker and runs to the first '='; the message is
// what follows it. false (nothing parsed) when the header has no '=' after
// the code's first character.
bool parse_change_password_failure(std::string_view header, std::string& code, std::string& message) {
    size_t marker = header.find(kChangePasswordFailed);
    if (marker == std::string_view::npos)
        return false;
    // sizeof counts the terminating null, and that extra one stands for the separator. In
    // "auth-failed-change-password-failed:648=Expired" the marker is 34 characters long, so the
    // code starts at 35, the '=' is at 38, and the code is the 3 characters "648".
    size_t codeStart = marker + sizeof kChangePasswordFailed;  // one separator character
    // The search covers the whole header, so an '=' ahead of the code makes the parse fail below.
    // Later ones stay in the message.
    size_t equals = header.find('=');
    if (equals == std::string_view::npos || codeStart >= header.size() || equals <= codeStart)
        return false;
    code.assign(header.substr(codeStart, equals - codeStart));
    // With '=' as the last character this is an empty message, which still counts as parsed.
    message.assign(header.substr(equals + 1));
    return true;
}

// Whether a change-password failure header says that the password has
// expired: its code, as the parse reads it, is exactly "648". The digits
// elsewhere (in the message, or inside another code such as "0648") say
// nothing.
bool says_password_expired(std::string_view header) {
    std::string code;
    std::string message;
    return parse_change_password_failure(header, code, message) && code == "648";
}

}  // namespace

KovPrivateHeaderCheck::KovPrivateHeaderCheck(IKovPortalHost& host, KovCredentialStore& credentials,
                                             const KovUserIdentity& user, KovServiceMode& mode,
                                             IKovTrafficEnforcer& enforcer, KovPortalStage& stage,
                                             KovSignInPrompts& signIn)
    : host_(host),
      credentials_(credentials),
      user_(user),
      mode_(mode),
      enforcer_(enforcer),
      stage_(stage),
      signIn_(signIn) {}

void KovPrivateHeaderCheck::Check(const char* header, CKovGateway* gateway) {
    // Both branches build a string_view from the header and so rely on this test.
    if (!header) {
        KOV_DEBUG("phd is NULL for %s\n", gateway ? "gateway" : "portal");
        return;
    }
    const std::string_view text(header);
    // Searched for anywhere in the text, because a code and message may follow the marker; the
    // other headers must match in full.
    const bool changePasswordFailed = text.find(kChangePasswordFailed) != std::string_view::npos;
    // True when the user is changing the password, whatever the code, or when the code says the
    // password has expired. With no change under way, code 648 gives true and code 12 gives false.
    const bool parseChange =
        changePasswordFailed && (credentials_.IsChangingPassword() || says_password_expired(text));
    if (gateway)
        CheckGatewayHeader(header, *gateway, changePasswordFailed, parseChange);
    else
        CheckPortalHeader(header, changePasswordFailed, parseChange);
}

// Records the failure for both the portal and the gateway, which differ only in the message limit
// they pass. A header without a readable code is still recorded, with null for code and message,
// so the failed change is not lost.
void KovPrivateHeaderCheck::RecordChangePasswordFailure(const char* header, size_t messageMax) {
    std::string code;
    std::string message;
    if (parse_change_password_failure(header, code, message))
        credentials_.RecordChangePasswordFailure(code.c_str(), message.c_str(), messageMax);
    else
        credentials_.RecordChangePasswordFailure(nullptr, nullptr, messageMax);
}

void KovPrivateHeaderCheck::CheckPortalHeader(const char* header, bool changePasswordFailed, bool parseChange) {
    const std::string_view text(header);
    KOV_DEBUG("Auth failed. Private header is %s\n", header);
    // Runs before the header is examined, so whatever reason the portal gives lengthens the retry
    // interval of a pre-logon login.
    if (mode_.InPrelogon() && std::strcmp(user_.GetUserNameRaw(), "pre-logon") == 0) {
        KOV_DEBUG("Increase pre-logon retry interval to 30 minutes\n");
        // In milliseconds: 30 * 60 * 1000.
        mode_.SetPrelogonRetryIntervalMs(1800000);
    }
    if (changePasswordFailed) {
        if (parseChange) {
            KOV_DEBUG("Auth failed change password failed\n");
            RecordChangePasswordFailure(header, kPortalChangeMessageMax);
        } else if (std::string code, message; parse_change_password_failure(text, code, message)) {
            // No change asked for, no expiry: the failure is the reason the
            // portal gives for refusing this login.
            KOV_DEBUG("The portal refused the login with a change failure of code %s\n", code.c_str());
            // Kept apart from RecordChangePasswordFailure(), since no password change was under
            // way. A header whose code cannot be read leaves no note here.
            credentials_.NotePortalLoginRefusal(code, message, kPortalChangeMessageMax);
        }
    } else if (text == "auth-failed-password-expired") {
        KOV_DEBUG("Auth failed password expired for portal\n");
        credentials_.NotePortalPasswordExpired();
    } else if (text == "auth-failed-password-empty") {
        KOV_DEBUG("Auth failed empty password for portal\n");
        // What the user_credential reply tells the agent.
        signIn_.PortalPrompt().passwordEmpty = true;
    } else if (text == "auth-failed-invalid-cookie") {
        stage_.invalidCookie = true;
    }
}

void KovPrivateHeaderCheck::CheckGatewayHeader(const char* header, CKovGateway& gateway, bool changePasswordFailed,
                                               bool parseChange) {
    const std::string_view text(header);
    const char* host = gateway.GetHost();
    // Must come first: any other header is taken to mean that the quarantine is over, and the code
    // below lifts it.
    if (text == "device-quarantined") {
        KOV_DEBUG("Device is quarantined (block). Gateway %s\n", host);
        enforcer_.SetQuarantine(true, true, nullptr);
        return;
    }
    // The block is cleared before the general quarantine state is queried, so the next test sees
    // what remains after that.
    if (enforcer_.IsQuarantineBlock()) {
        KOV_DEBUG("Device is removed from quarantine (block)\n");
        enforcer_.ClearQuarantineBlock();
    }
    if (enforcer_.IsQuarantined())
        enforcer_.SetQuarantine(false, false, &gateway);
    else
        KOV_DEBUG("Quarantine status is already %s\n", "no");

    if (text == "invalid-license") {
        KOV_DEBUG("Gateway %s has invalid license.\n", host);
        gateway.m_bInvalidLicense = true;
    } else if (text == "invalid-client-certificate") {
        KOV_DEBUG("Client cert is invalid to the gateway %s\n", host);
        gateway.m_bClientCertValid = false;
    } else if (text == "auth-failed") {
        // Only the bare header lands here; longer ones that begin the same way, such as
        // "auth-failed-password-empty", have their own branches.
        KOV_DEBUG("user credential is invalid to the gateway %s\n", host);
        gateway.m_bInvalidUserCredential = true;
    } else if (text == "invalid-user-passwd-format") {
        KOV_DEBUG("invalid user password format. Gateway %s, user %s\n", host, user_.GetUserNameRaw());
        // Unlike the neighbouring branches, this one marks the credential through the host and
        // turns off m_bUseSso, and sets no flag on the gateway.
        host_.MarkUserCredentialInvalid();
        credentials_.m_bUseSso = false;
    } else if (text == "auth-failed-password-empty") {
        KOV_DEBUG("Auth failed empty password for gateway %s\n", host);
        gateway.m_bInvalidUserCredential = true;
        gateway.m_bAuthFailedPasswordEmpty = 1;
    } else if (text == "auth-failed-invalid-cookie") {
        KOV_DEBUG("invalid user auth cookie. Gateway %s\n", host);
        // Set along with the general credential flag, so a refused cookie can be told from a
        // refused password.
        gateway.m_bAuthCookieRejected = 1;
        gateway.m_bInvalidUserCredential = true;
    } else if (text == "auth-failed-password-expired") {
        KOV_DEBUG("Auth failed password expired for gateway %s\n", host);
        gateway.m_bInvalidUserCredential = true;
        credentials_.NoteGatewayPasswordExpired();
    } else if (changePasswordFailed && parseChange) {
        KOV_DEBUG("Auth failed change password failed for gateway %s\n", host);
        gateway.m_bInvalidUserCredential = true;
        // The gateway's message limit is 767, against 255 for the portal.
        RecordChangePasswordFailure(header, 767);
    } else if (changePasswordFailed) {
        KOV_DEBUG("user credential is invalid to the gateway %s\n", host);
        // No change was under way and the code is not 648, so this counts as a plain credential
        // refusal, just like "auth-failed", and the code and message are dropped.
        gateway.m_bInvalidUserCredential = true;
    } else {
        ShowGatewayError(header, gateway);
    }
}

void KovPrivateHeaderCheck::ShowGatewayError(const char* header, CKovGateway& gateway) {
    bool matched = false;
    for (const HeaderMessage& entry : kHeaderMessages) {
        if (std::strcmp(header, entry.header) != 0)
            continue;
        // For "server-out-of-memory" the entry has no message, so the user sees that header text
        // itself.
        const char* message = entry.message ? entry.message : header;
        gateway.ShowGatewayErrorOnClient(message, 0, message);
        matched = true;
        break;
    }
    // No status code reaches this method, so the log lines carry a fixed -1.
    KOV_DEBUG("Status code: %d, private header: %s\n", -1, header);
    if (!matched)
        KOV_DEBUG("unknown private header %s. Gateway %s, status code %d\n", header, gateway.GetHost(), -1);
}
