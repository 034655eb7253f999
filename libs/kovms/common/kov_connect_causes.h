#pragma once
// The one-line causes a failed connect ends with. Each names what failed
// and where (the portal or gateway as the user configured or was given it),
// so that the line a user reads tells the real reason: a name that does not
// resolve, a refused port, a silence, a refused password, an answer that
// cannot be read, or a kind of sign-in or tunnel this client lacks.
#include <cstdint>
#include <string>

// The cause of a portal request that failed in its transport (the HTTP
// client's error code); empty when the code names no cause of its own.
std::string kov_cause_portal_transport(uint32_t http_error, const std::string& host, int port);

// The portal answered, but its answer cannot be read.
std::string kov_cause_portal_answer_malformed(const std::string& host);

// The portal's answer to the login (its configuration) cannot be read:
// it does not parse, or it is larger than the client takes.
std::string kov_cause_portal_config_malformed(const std::string& host);

// The portal asked for credentials and nothing could answer the prompt
// (why: "there is no terminal to ask ..."); lost: why the saved password
// could not be read, when that is what left the portal without one.
std::string kov_cause_portal_prompt_unanswered(const std::string& why, const std::string& lost = std::string());

// The portal refused the password the vault saved for user (changed
// elsewhere since, say), and nothing could answer the prompt for another
// (why: "there is no terminal to ask ...").
std::string kov_cause_portal_refused_saved_password(const std::string& user, const std::string& why);

// where ("the portal", "gateway X") asked for a new password (the old one
// expired, or the last change was refused) and nothing could answer that
// prompt (why: "there is no terminal to ask ...").
std::string kov_cause_new_password_unanswered(const std::string& where, const std::string& why);

// where ("the portal", "gateway X") asked for a one-time code (its
// challenge) and nothing could answer that prompt (why: "there is no
// terminal to ask ...").
std::string kov_cause_code_unanswered(const std::string& where, const std::string& why);

// where refused the new password of a change with its code and message
// (the message may be empty), asked for another, and nothing could answer
// that prompt.
std::string kov_cause_new_password_refused_unanswered(const std::string& where, const std::string& code,
                                                      const std::string& message, const std::string& why);

// The portal refused a login that asked for no password change, saying that
// a change failed, with its code and message (the message may be empty).
std::string kov_cause_portal_refused_login(const std::string& code, const std::string& message);

// The portal took none of the logins a connect runs (logins of them).
std::string kov_cause_portal_logins_spent(int logins);

// The same, where the portal refused new passwords for good (code and
// message of the last refusal) and each login after asked for another.
std::string kov_cause_portal_new_passwords_spent(int logins, const std::string& code, const std::string& message);

// The gateway took none of the logins of one login run (logins of them:
// each answered with another challenge or prompt).
std::string kov_cause_gateway_logins_spent(const std::string& gateway, int logins);

// A gateway asked for credentials and nothing could answer the prompt.
std::string kov_cause_gateway_prompt_unanswered(const std::string& gateway, const std::string& why);

// The gateway refused the new password of a change with its code and
// message (the message may be empty).
std::string kov_cause_gateway_refused_new_password(const std::string& gateway, const std::string& code,
                                                   const std::string& message);

// The portal's certificate is to be confirmed by the user and nothing
// could answer that prompt (why: "there is no terminal to ask ...").
std::string kov_cause_portal_certificate_unanswered(const std::string& portal, const std::string& why);

// The portal did not take the result of a SAML sign-in.
std::string kov_cause_portal_saml(const std::string& portal);

// A sign-in in the browser (SAML or CAS) at where ("portal X", "gateway
// Y") that ended without a result: the user cancelled it, it timed out, or
// the request to sign in could not be read (why says what is wrong).
std::string kov_cause_sign_in_cancelled(const std::string& where);
std::string kov_cause_sign_in_timed_out(const std::string& where);
std::string kov_cause_sign_in_malformed(const std::string& where, const std::string& why);

// The portal refused the credentials once more after the prompts'
// attempts were spent.
extern const char kCausePortalRefusedCredentials[];

// The gateway refused the credentials once more after the prompts'
// attempts were spent.
std::string kov_cause_gateway_refused_credentials(const std::string& gateway);

// An answer of the gateway (a header or the body) is larger than the
// client reads.
std::string kov_cause_gateway_answer_too_large(const std::string& gateway);

// The gateway's certificate is outside its dates: past its end (expired) or
// before its start.
std::string kov_cause_gateway_certificate_dates(const std::string& gateway, bool expired);

// The gateway's configuration answer cannot be read.
std::string kov_cause_gateway_config_malformed(const std::string& gateway);

// The gateway's login answer carries no usable login document (none, one
// without arguments, or one without an authentication cookie).
std::string kov_cause_gateway_login_malformed(const std::string& gateway);

// The gateway's pre-login answer cannot be read.
std::string kov_cause_gateway_prelogin_malformed(const std::string& gateway);

// The gateway's login gives a session without a tunnel.
std::string kov_cause_gateway_no_tunnel(const std::string& gateway);

// The TLS tunnel to the gateway could not be opened: the TLS connection
// failed (stage "connect"), the gateway refused the session's cookie
// ("cookie") or answered the tunnel request otherwise ("answer").
std::string kov_cause_gateway_tls_tunnel(const std::string& gateway, const std::string& stage);

// The TLS tunnel was the fallback after ESP to the gateway got no answer;
// tls_cause says how the TLS tunnel failed.
std::string kov_cause_tls_after_unanswered_esp(const std::string& gateway, const std::string& tls_cause);
