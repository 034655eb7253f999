/*
 * Turns the outcome of a failed connect into one readable sentence. The functions keep no state:
 * they join fixed words with the host, gateway, count or server message passed in and return a new
 * string. The texts end without a period or newline, so one cause can be embedded in another, as
 * the ESP fallback does with the TLS cause. Refusals that carry a server's code and message format
 * them through one shared helper. The transport mapping is the one that looks beyond its
 * arguments, asking how long a server stayed silent when a request timed out or was cancelled.
 */
#include "kov_connect_causes.h"

#include "kov_unanswered_names.h"
#include "kovplatform/http_client.h"

const char kCausePortalRefusedCredentials[] = "the portal refused the user name or password";

std::string kov_cause_portal_transport(uint32_t http_error, const std::string& host, int port) {
    // A port outside 1 to 65535 is shown as 443: host gw with port 0 gives gw:443, with port 8443
    // it gives gw:8443.
    const std::string address = host + ":" + std::to_string(port > 0 && port <= 65535 ? port : 443);
    switch (http_error) {
    // The two name failures show the host alone, because a name is resolved without regard to the
    // port.
    case kovplatform::kHttpErrorNameNotResolved: return "cannot resolve portal " + host;
    case kovplatform::kHttpErrorNameResolutionTimeout:
        return "could not resolve " + host + " (the name server did not answer)";
    case kovplatform::kHttpErrorCannotConnect: return "portal " + address + " refused the connection";
    case kovplatform::kHttpErrorNetworkUnreachable: return "portal " + address + " cannot be reached (no route to it)";
    case kovplatform::kHttpErrorTimeout:
    case kovplatform::kHttpErrorCancelled:
        // A nonzero count means the server took the connection and then stayed silent, so the text
        // can say more than a plain time-out: 30 gives "did not answer within 30 s". The port
        // falls back to 443 here as well, so that the lookup asks about the same address the text
        // shows.
        if (int silent = kov_silent_server_seconds(host, port > 0 && port <= 65535 ? port : 443))
            return "portal " + address + " accepted the connection but did not answer within " +
                   std::to_string(silent) + " s";
        return "portal " + address + " timed out";
    case kovplatform::kHttpErrorConnectionAborted: return "portal " + address + " closed the connection";
    case kovplatform::kHttpErrorSecureChannel: return "the TLS handshake with portal " + address + " failed";
    // An unreadable answer and one over the size limit share a single text, which names the host
    // without its port.
    case kovplatform::kHttpErrorInvalidResponse:
    case kovplatform::kHttpErrorResponseTooLarge: return kov_cause_portal_answer_malformed(host);
    // The empty string lets the caller tell an unmapped code from a real cause, so it must be
    // tested before it is shown.
    default: return std::string();
    }
}

std::string kov_cause_portal_answer_malformed(const std::string& host) {
    return "portal " + host + "'s answer is malformed";
}

std::string kov_cause_portal_config_malformed(const std::string& host) {
    return "portal " + host + "'s configuration answer is malformed";
}

std::string kov_cause_portal_saml(const std::string& portal) {
    return "portal " + portal + " did not accept the SAML sign-in";
}

std::string kov_cause_portal_prompt_unanswered(const std::string& why, const std::string& lost) {
    // The why text follows "and", so it has to be a clause of its own in lower case, such as
    // "there is no terminal". The same holds for the other unanswered prompts.
    const std::string asked = "the portal asked for a password and " + why;
    // The unreadable saved password comes first because it led to the prompt: lost "no key" gives
    // "the saved password cannot be read: no key; the portal asked for a password and ...".
    return lost.empty() ? asked : "the saved password cannot be read: " + lost + "; " + asked;
}

std::string kov_cause_portal_refused_saved_password(const std::string& user, const std::string& why) {
    return "the portal refused the saved password of " + user + " and " + why;
}

std::string kov_cause_new_password_unanswered(const std::string& where, const std::string& why) {
    // Here where opens the sentence and is used as given, so it must bring its own noun ("gateway
    // A"). Functions that take a gateway parameter add that word themselves.
    return where + " asked for a new password and " + why;
}

std::string kov_cause_code_unanswered(const std::string& where, const std::string& why) {
    return where + " asked for a one-time code and " + why;
}

namespace {

// " (code C: message)", or " (code C)" without a message.
std::string code_and_message(const std::string& code, const std::string& message) {
    // The leading space lets callers append the result straight after a word.
    return " (code " + code + (message.empty() ? std::string() : ": " + message) + ")";
}

}  // namespace

std::string kov_cause_new_password_refused_unanswered(const std::string& where, const std::string& code,
                                                      const std::string& message, const std::string& why) {
    // With where "gateway A", code 7, no message and why "there is no terminal", this reads
    // "gateway A refused the new password (code 7) and asked for another, and there is no
    // terminal".
    return where + " refused the new password" + code_and_message(code, message) + " and asked for another, and " +
           why;
}

std::string kov_cause_portal_refused_login(const std::string& code, const std::string& message) {
    return "the portal refused the login" + code_and_message(code, message);
}

std::string kov_cause_portal_logins_spent(int logins) {
    return "the portal took none of " + std::to_string(logins) + " logins; no more are tried";
}

std::string kov_cause_gateway_logins_spent(const std::string& gateway, int logins) {
    return "gateway " + gateway + " took none of " + std::to_string(logins) + " logins; no more are tried";
}

std::string kov_cause_portal_new_passwords_spent(int logins, const std::string& code, const std::string& message) {
    // The refusal is put before the count, so the line gives the reason first and then how many
    // logins were spent on it.
    return "the portal refused the new password" + code_and_message(code, message) + " and took none of " +
           std::to_string(logins) + " logins; no more are tried";
}

std::string kov_cause_gateway_prompt_unanswered(const std::string& gateway, const std::string& why) {
    return "gateway " + gateway + " asked for a password and " + why;
}

std::string kov_cause_gateway_refused_new_password(const std::string& gateway, const std::string& code,
                                                   const std::string& message) {
    return "gateway " + gateway + " refused the new password" + code_and_message(code, message);
}

std::string kov_cause_portal_certificate_unanswered(const std::string& portal, const std::string& why) {
    return "the certificate of portal " + portal + " needs confirming and " + why;
}

std::string kov_cause_sign_in_cancelled(const std::string& where) {
    return "the sign-in at " + where + " was cancelled";
}

std::string kov_cause_sign_in_timed_out(const std::string& where) {
    return "the sign-in at " + where + " timed out";
}

std::string kov_cause_sign_in_malformed(const std::string& where, const std::string& why) {
    // Unlike the prompt causes, why continues the sentence as its predicate here, for example "is
    // empty", without a joining "and".
    return where + "'s sign-in request " + why;
}

std::string kov_cause_gateway_refused_credentials(const std::string& gateway) {
    return "gateway " + gateway + " refused the user name or password";
}

std::string kov_cause_gateway_certificate_dates(const std::string& gateway, bool expired) {
    return "the certificate of gateway " + gateway + (expired ? " has expired" : " is not yet valid");
}

std::string kov_cause_gateway_config_malformed(const std::string& gateway) {
    return "gateway " + gateway + "'s configuration answer is malformed";
}

std::string kov_cause_gateway_answer_too_large(const std::string& gateway) {
    return "gateway " + gateway + "'s answer is larger than the client reads";
}

std::string kov_cause_gateway_login_malformed(const std::string& gateway) {
    return "gateway " + gateway + "'s login answer is malformed";
}

std::string kov_cause_gateway_prelogin_malformed(const std::string& gateway) {
    return "gateway " + gateway + "'s pre-login answer is malformed";
}

std::string kov_cause_gateway_no_tunnel(const std::string& gateway) {
    return "gateway " + gateway + " gives this login no tunnel";
}

std::string kov_cause_gateway_tls_tunnel(const std::string& gateway, const std::string& stage) {
    // Stages are matched by exact text. Whatever is neither "cookie" nor "answer" falls through to
    // the failed connection, so a new stage name needs its own branch here.
    if (stage == "cookie")
        return "gateway " + gateway + " refused the session's cookie for the TLS tunnel";
    if (stage == "answer")
        return "gateway " + gateway + " did not open the TLS tunnel";
    return "the TLS connection to gateway " + gateway + " for the tunnel failed";
}

std::string kov_cause_tls_after_unanswered_esp(const std::string& gateway, const std::string& tls_cause) {
    // tls_cause is expected to be a whole cause, such as kov_cause_gateway_tls_tunnel returns, and
    // follows the colon unchanged.
    return "ESP to gateway " + gateway + " got no answer, so TLS was tried: " + tls_cause;
}
