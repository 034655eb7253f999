// The agent's side of the replies that ask the user something: the portal
// certificate, portal and gateway credentials, password changes, and the
// credential policy of the hip reply. Prompts and the vault are the
// plug-in's (through its sink); answers go back as a new portal login or an
// invalid-gateway-credential request handled in process.
#include <strings.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "tunnel/CControlManager.h"
#include "service/win10/CKovMSServiceWin10.h"
#include "CObjDB.h"
#include "service/IKovAgentSink.h"
#include "kov_connect_causes.h"
#include "kov_gateway_answer.h"
#include "kov_log.h"
#include "kov_util.h"
#include "service/kov_running_service.h"
#include "kov_text.h"
#include "kovplatform/ascii_text.h"

namespace {

IKovAgentSink* sink() {
    CControlManager* manager = g_controlManager;
    return kov_agent_sink(manager);
}

// The text of the reply's element (empty when absent or without text).
CString reply_text(CObjDB* reply, const char* name) {
    const char* text = reply ? reply->GetString(name) : nullptr;
    return CString(text ? text : "");
}

bool is_true_or_yes(const CString& text) {
    return kovplatform::equal_nocase(text.c_str(), "true") || kovplatform::equal_nocase(text.c_str(), "yes");
}

// The error message of a failed password change, after the generic
// "invalid user name or password" text of the known codes is dropped.
CString change_password_error(IKovAgentSink* agent, const CString& code, CString message) {
    static const char* const kCodes[] = {"646", "647", "648", "649", "691", "709"};
    for (const char* known : kCodes)
        if (code == known && message == "Authentication failed: Invalid username or password")
            message.Empty();
    if (message.IsEmpty())
        message = agent->PasswordChangeErrorMessage(code.c_str());
    return message;
}

// The prompt of a credential request: "Authentication Failed. " after a
// refused attempt, then the reply's message (its stock text localised).
CString credential_prompt(IKovAgentSink* agent, CObjDB* reply, bool after_failure) {
    CString prompt;
    if (after_failure) {
        prompt = agent->LocalizedString("Authentication Failed");
        prompt += ". ";
    }
    CString message = reply_text(reply, "authentication-message");
    if (message == "Enter login credentials")
        prompt += agent->LocalizedString("Collect Credential");
    else
        prompt += message;
    return prompt;
}

// The outcome texts of an attempt the user ended.
constexpr char kCertRefused[] = "Portal Cert Refused";
constexpr char kLoginCancelled[] = "Login Cancelled";

// The faults of a portal certificate that no acceptance lets through, in
// the words of the certificate question, naming the portal: "The
// certificate of portal X is not meant for server authentication."
std::string unacceptable_certificate_cause(IKovAgentSink* agent, const std::string& portal, uint32_t faults) {
    static constexpr std::pair<uint32_t, const char*> kTexts[] = {
        {CKovMSServiceWin10::kCertErrorWrongUsage, "Cert Wrong Usage"},
        {CKovMSServiceWin10::kCertErrorRevoked, "Cert Revoked"},
    };
    std::string cause;
    for (const auto& [bit, key] : kTexts) {
        if (!(faults & bit))
            continue;
        std::string text = agent->LocalizedString(key).c_str();
        if (const size_t at = text.find("portal"); at != std::string::npos)
            text.replace(at, 6, "portal " + portal);
        cause += (cause.empty() ? "" : " ") + text;
    }
    return cause;
}

// Ends the waiting connect: the user cancelled the prompt of this attempt.
void cancelled(IKovAgentSink* agent, const char* what) {
    KOV_DEBUG("%s was cancelled\n", what);
    agent->OnConnectionFinished(false, kLoginCancelled);
}

// A change the server refused with its code and message (code 691: the new
// password is not taken), which a new prompt follows.
struct RefusedChange {
    std::string code;
    std::string message;
};

// Why a password-change prompt gave no new password: the user cancelled it
// (empty), or nothing could answer it (the cause, for where: "the portal",
// "gateway X"; a refused new password that the prompt was to replace is
// named in it).
std::string new_password_unanswered(IKovAgentSink* agent, const std::string& where,
                                    const std::optional<RefusedChange>& refused = std::nullopt) {
    const std::string unanswered = agent->UnansweredPromptReason();
    if (unanswered.empty())
        return std::string();
    KOV_ERROR("The password-change prompt of %s got no answer: %s\n", where.c_str(), unanswered.c_str());
    if (refused)
        return kov_cause_new_password_refused_unanswered(where, refused->code, refused->message, unanswered);
    return kov_cause_new_password_unanswered(where, unanswered);
}

// The change a reply's failure code says was refused: code 691 refuses the
// new password; 648 asks for one (the password expired).
std::optional<RefusedChange> refused_change(const CString& code, const CString& message) {
    if (code != "691")
        return std::nullopt;
    return RefusedChange{code.c_str(), message.c_str()};
}

// The gateway the reply is about, as the prompts name it.
std::string reply_gateway(CObjDB* reply) {
    CString gateway = reply_text(reply, "gateway");
    if (gateway.IsEmpty())
        gateway = reply_text(reply, "manual-select-gateway-ip");
    return gateway.c_str();
}

// The gateway the reply is about, as the connect's lines name it: its
// address, else as the prompts name it.
std::string reply_gateway_address(CObjDB* reply) {
    const CString address = reply_text(reply, "manual-select-gateway-ip");
    return address.IsEmpty() ? reply_gateway(reply) : std::string(address.c_str());
}

// The ending of a connect whose refused portal login is not tried
// again: the change failure the portal named as the reason (one that
// answered no pending change), else the refused user name or password.
std::string portal_refusal_cause(const KovCredentialStore& credentials) {
    const KovCredentialStore::PasswordChangeFailure named = credentials.PortalLoginRefusal();
    return named.failed ? kov_cause_portal_refused_login(named.code, named.message)
                        : std::string(kCausePortalRefusedCredentials);
}

// What the portal's credential prompt says of the saved password, so that
// the user knows why a password is asked for again: the portal refused
// the saved one, or it cannot be read (loss says why); and whether what is
// typed is saved. Empty when nothing needs saying.
std::string saved_password_note(bool savedRefused, const std::string& user, const std::string& loss, bool saves,
                                bool savesNone) {
    constexpr char kNotSaved[] = "The portal's configuration saves no password: the password given here is not saved.";
    if (savedRefused)
        return "The portal refused the saved password of " + user + ".";
    if (!loss.empty())
        return "The saved password cannot be read: " + loss + ". " +
               (saves ? "The password given here is saved in its place." : savesNone ? kNotSaved : "");
    return savesNone ? kNotSaved : std::string();
}

// Logs in again with the answers; a login that fails at once ends the
// waiting connect (the agent reports it once, whoever comes first).
void login_again(IKovAgentSink* agent) {
    if (agent->LoginPortalFromAgent(false) < 0)
        agent->OnConnectionFinished(false, "Cannot setup VPN connection!");
}

}  // namespace

void CKovMSServiceWin10::SetStoredCredential(const char* user, const char* password) {
    std::lock_guard lock(m_csCredentialTexts);
    m_strStoredUserName = user ? user : "";
    m_strStoredPassword = password;
}

void CKovMSServiceWin10::SetStoredUserName(const char* user) {
    std::lock_guard lock(m_csCredentialTexts);
    m_strStoredUserName = user ? user : "";
}

CKovMSServiceWin10::PortalServer CKovMSServiceWin10::GetPortalServer() const {
    // The portal's requests go to the address chosen for it, else to its
    // host; a certificate is refused under one of the two. One reading of
    // the address: a portal run that changes it meanwhile gives either the
    // old or the new server, never a mix.
    const KovPortalAddress::Target target = m_portal.Address().RequestTarget();
    PortalServer server;
    server.connect = target.address;
    server.host = target.host;
    server.port = target.port;
    return server;
}

void CKovMSServiceWin10::AcceptPortalCertificate() {
    const PortalServer server = GetPortalServer();
    bool accepted = !server.connect.IsEmpty() && AcceptServerCertificate(server.connect.c_str(), server.port);
    if (!accepted && !server.host.IsEmpty() && server.host != server.connect)
        accepted = AcceptServerCertificate(server.host.c_str(), server.port);
    if (!accepted)
        KOV_DEBUG("No refused portal certificate to accept\n");
}

std::string CKovMSServiceWin10::GetRefusedPortalCertificate() const {
    const PortalServer server = GetPortalServer();
    std::string der = server.connect.IsEmpty() ? std::string()
                                               : GetRefusedServerCertificate(server.connect.c_str(), server.port);
    if (der.empty() && !server.host.IsEmpty() && server.host != server.connect)
        der = GetRefusedServerCertificate(server.host.c_str(), server.port);
    return der;
}

int CKovMSServiceWin10::RunPortalLogins(KovPortalLoginRounds::Round round, const KovPortalLoginRounds::Login& login) {
    // A connect's first login: no new password was refused yet.
    if (round.verifyCertificate)
        m_portalNewPasswordRefusal = KovCredentialStore::PasswordChangeFailure();
    return m_portalLogins.Run(std::move(round), login, [this](int logins) {
        const KovCredentialStore::PasswordChangeFailure& refused = m_portalNewPasswordRefusal;
        const std::string cause = refused.failed
                                      ? kov_cause_portal_new_passwords_spent(logins, refused.code, refused.message)
                                      : kov_cause_portal_logins_spent(logins);
        SetLastError(cause.c_str(), 0, nullptr, nullptr);
        if (IKovAgentSink* agent = sink())
            agent->OnConnectionFinished(false, cause.c_str());
    });
}

int CKovMSServiceWin10::AnswerPortalChallenge(int /*socket*/, const KovSecretText& code) {
    KovPortalLoginRounds::Round round;
    round.challengeAnswer = KovCopiedSecretText(code.text);
    return RunPortalLogins(std::move(round), [this](const KovPortalLoginRounds::Round& next) {
        return LoginWithChallengeAnswer(0, *next.challengeAnswer);
    });
}

void CKovMSServiceWin10::EndUnansweredChallenge(const std::string& unanswered) {
    if (!ChallengeIsThePortals()) {
        NoteChallengeUnanswered(unanswered);
        ProcessServerCancelGatewayLogin(0, KovGatewayAnswer());
        return;
    }
    const std::string cause = unanswered.empty()
                                  ? kov_cause_sign_in_cancelled("portal " + std::string(GetPortal().c_str()))
                                  : kov_cause_code_unanswered("the portal", unanswered);
    KOV_ERROR("%s\n", cause.c_str());
    SetLastError(cause.c_str(), 0, nullptr, nullptr);
    if (IKovAgentSink* agent = sink())
        agent->OnConnectionFinished(false, cause.c_str());
}

int CKovMSServiceWin10::HandlePortalCertificateVerification(CObjDB* reply) {
    IKovAgentSink* agent = sink();
    if (!agent)
        return 0;
    if (CanIgnoreInvalidServerCert()) {
        CString code = reply_text(reply, "error-code");
        uint32_t flags = code.IsEmpty() ? 0 : static_cast<uint32_t>(atoi(code.c_str()));
        const CString portal = GetPortal();
        if (const uint32_t never = NeverAcceptableCertErrors(flags)) {
            // "Continue" could never pass: nothing is asked, and the connect
            // ends naming why.
            const std::string cause = unacceptable_certificate_cause(agent, portal.c_str(), never);
            KOV_ERROR("%s\n", cause.c_str());
            SetLastError(cause.c_str(), 0, nullptr, nullptr);
            agent->OnConnectionFinished(false, cause.c_str());
            return 0;
        }
        if (!agent->IgnoreServerCertErrorPrompt(portal.c_str(), flags)) {
            const std::string unanswered = agent->UnansweredPromptReason();
            if (unanswered.empty()) {
                KOV_DEBUG("The portal certificate was refused\n");
                // The ending names the portal ("_s_" in its text).
                std::string refused = agent->LocalizedString(kCertRefused).c_str();
                if (const size_t at = refused.find("_s_"); at != std::string::npos)
                    refused.replace(at, 3, portal.c_str());
                agent->OnConnectionFinished(false, refused.c_str());
            } else {
                // Nobody could confirm it: that, not a refusal, is what happened.
                KOV_ERROR("The portal's certificate prompt got no answer: %s\n", unanswered.c_str());
                agent->OnConnectionFinished(false,
                                            kov_cause_portal_certificate_unanswered(portal.c_str(), unanswered).c_str());
            }
            return 0;
        }
        AcceptPortalCertificate();
        login_again(agent);
        return 0;
    }
    agent->OnConnectionFinished(false, "Cert Invalid");
    return 0;
}

int CKovMSServiceWin10::HandleInvalidPortalCredential(CObjDB* reply) {
    const bool challenge = m_credentials.m_bPortalChallengePending.load() != 0;
    KOV_DEBUG("Handle invalid portal credential, challenge is %s\n", challenge ? "yes" : "no");
    IKovAgentSink* agent = sink();
    if (challenge || !agent)
        return 0;
    CString user = reply_text(reply, "user-name");
    CString expired = reply_text(reply, "auth-failed-password-expired");
    CString changeFailed = reply_text(reply, "auth-failed-change-password-failed");

    // No new password from the prompt: this attempt ends here rather than
    // logging in again with the expired (or refused) password.
    auto no_new_password = [&](const std::optional<RefusedChange>& refused = std::nullopt) {
        const std::string cause = new_password_unanswered(agent, "the portal", refused);
        if (cause.empty())
            cancelled(agent, "Password change");
        else
            agent->OnConnectionFinished(false, cause.c_str());
    };
    if (is_true_or_yes(expired)) {
        if (!agent->CollectPasswordChange(user.c_str(), GetChangePasswordMessage().c_str(),
                                          agent->PasswordChangeErrorMessage("648").c_str())) {
            no_new_password();
            return 0;
        }
        CString password = agent->GetPluginPassword();
        SetAgentPassword(password.c_str());
        kov_wipe_text(password);
        login_again(agent);
        return 0;
    }
    CString code = reply_text(reply, "change-password-err-code");
    if (kovplatform::equal_nocase(changeFailed.c_str(), "true") && code.IsEmpty()) {
        // A refusal whose code cannot be read says only that the login was
        // refused: it is answered as one, never left without an answer.
        KOV_DEBUG("The portal refused the login with a password change failure without a code\n");
    } else if (kovplatform::equal_nocase(changeFailed.c_str(), "true")) {
        const CString sent = reply_text(reply, "change-password-err-msg");
        CString message = change_password_error(agent, code, sent);
        CString note = GetChangePasswordMessage();
        if (code == "648" || code == "691") {
            if (!agent->CollectPasswordChange(user.c_str(), note.c_str(), message.c_str())) {
                no_new_password(refused_change(code, sent));
                return 0;
            }
            CString password = agent->GetPluginPassword();
            SetAgentPassword(password.c_str());
            kov_wipe_text(password);
        } else {
            agent->DisplayPasswordChangeError(message.c_str(), code.c_str());
            if (KovPortalLoginRounds::LoginGaveNewPassword()) {
                // The login after it asks for another new password; the
                // connect whose logins are spent names this refusal.
                m_portalNewPasswordRefusal = {true, code.c_str(), sent.c_str()};
            } else {
                // The refused login asked for no change: another login
                // would be refused the same way. The connect ends naming
                // the refusal.
                const std::string cause = kov_cause_portal_refused_login(code.c_str(), sent.c_str());
                KOV_ERROR("%s\n", cause.c_str());
                SetLastError(cause.c_str(), 0, nullptr, nullptr);
                agent->OnConnectionFinished(false, cause.c_str());
                return 0;
            }
        }
        login_again(agent);
        return 0;
    }

    const bool passwordEmpty = is_true_or_yes(reply_text(reply, "auth-failed-password-empty"));
    const bool refused = !passwordEmpty && !user.IsEmpty();
    if (m_nPortalCredentialPrompts >= kPortalCredentialAttempts) {
        KOV_ERROR("The portal refused the credentials of %d prompts; the login ends\n", m_nPortalCredentialPrompts);
        agent->OnConnectionFinished(false, portal_refusal_cause(m_credentials).c_str());
        return 0;
    }
    // The refused login is the connect's first and took the saved password
    // (changed elsewhere since, say): the user is told it was that one.
    const KovSecretText storedPassword = GetStoredPassword();
    const bool savedRefused = refused && m_nPortalCredentialPrompts == 0 && !storedPassword.empty() &&
                              storedPassword.text == GetAgentPassword().text &&
                              !m_credentials.PortalLoginRefusal().failed;
    ++m_nPortalCredentialPrompts;
    CString prompt = credential_prompt(agent, reply, refused);
    const std::string note =
        saved_password_note(savedRefused, user.c_str(), refused ? std::string() : agent->SavedCredentialLoss(),
                            (m_nAuthTypes & 0x20) && !(m_nAuthTypes & 0x01), !(m_nAuthTypes & (0x01 | 0x20)));
    if (!agent->CollectPortalCredentialPrompt(prompt.c_str(), user.c_str(), note.c_str())) {
        const std::string unanswered = agent->UnansweredPromptReason();
        if (unanswered.empty()) {
            cancelled(agent, "Portal credential prompt");
        } else {
            // Nobody could answer: the refusal, or the request, is what happened.
            KOV_ERROR("The portal's credential prompt got no answer: %s\n", unanswered.c_str());
            const std::string cause =
                savedRefused ? kov_cause_portal_refused_saved_password(user.c_str(), unanswered)
                : refused    ? portal_refusal_cause(m_credentials)
                             : kov_cause_portal_prompt_unanswered(unanswered, agent->SavedCredentialLoss());
            agent->OnConnectionFinished(false, cause.c_str());
        }
        return 0;
    }
    CString newUser = agent->GetPluginUserName();
    CString password = agent->GetPluginPassword();
    SetAgentCredential(newUser.c_str(), password.c_str());
    kov_wipe_text(password);
    login_again(agent);
    return 0;
}

int CKovMSServiceWin10::HandleServerHip(CObjDB* reply) {
    // An accepted login: the next refusal starts a new count of prompts
    // and of logins.
    m_nPortalCredentialPrompts = 0;
    m_portalLogins.LoginAccepted();
    m_portalNewPasswordRefusal = KovCredentialStore::PasswordChangeFailure();
    kov_obj* root = reply ? reply->GetRootNode() : nullptr;
    if (kov_obj* agentUi = kov_obj_get_value(root, "agent-ui")) {
        kov_obj* canSave = kov_obj_get_value(agentUi, "can-save-password");
        if (canSave)
            m_bCanSavePassword = kovplatform::equal_nocase(text_or_empty(canSave->text), "yes");
        else
            KOV_DUMP("Cannot find setting of can-save-password in HIP message.\n");
    }
    kov_obj* agentConfig = kov_obj_get_value(root, "agent-config");
    if (!agentConfig) {
        KOV_DEBUG("Cannot find agent-config in HIP message.");
        return 0;
    }
    struct OtpBit {
        const char* child;
        int bit;
        const char* label;
    };
    static const OtpBit kBits[] = {
        {"portal-2fa", 0x01, "PORTAL OTP"},
        {"internal-gateway-2fa", 0x02, "INTERNAL GATEWAY OTP"},
        {"auto-discovery-external-gateway-2fa", 0x04, "EXTERNAL GATEWAY OTP"},
        {"manual-only-gateway-2fa", 0x08, "MANUAL GATEWAY OTP"},
    };
    int mask = m_nAuthTypes;
    for (const OtpBit& entry : kBits) {
        kov_obj* child = kov_obj_get_value(agentConfig, entry.child);
        mask &= ~entry.bit;
        if (!child) {
            KOV_DEBUG("HandleServerHip - %s not found \n", entry.label);
        } else if (kovplatform::equal_nocase(text_or_empty(child->text), "yes")) {
            mask |= entry.bit;
            KOV_DEBUG("HandleServerHip - %s = yes \n", entry.label);
        } else {
            KOV_DEBUG("HandleServerHip - %s = no \n", entry.label);
        }
    }
    mask &= ~(0x10 | 0x20 | 0x40);
    if (kov_obj* save = kov_obj_get_value(agentConfig, "save-user-credentials")) {
        const char* value = save->text ? save->text : "";
        KOV_DEBUG("HandleServerHip - save-user-credential = %s \n", value);
        mask |= std::strcmp(value, "0") == 0 ? 0x10 : (std::strcmp(value, "2") == 0 ? 0x40 : 0x20);
    } else {
        mask |= m_bCanSavePassword ? 0x20 : 0x10;
        KOV_DEBUG("HandleServerHip - save-user-credential not found \n");
    }
    SetAuthTypes(mask);

    IKovAgentSink* agent = sink();
    if ((mask & 0x10) || (mask & 0x40) || (mask & (0x01 | 0x04 | 0x20)) == (0x01 | 0x04 | 0x20)) {
        if (agent)
            agent->ClearCredential();
        SetSavedUserName("");
        KOV_DEBUG("Clear credential done.\n");
    }
    bool userMatches = false;
    if (m_signIn.PortalAutosubmit()) {
        CString stored = GetStoredUserName();
        CString agentUser = GetAgentUserName();
        userMatches = (stored.IsEmpty() || kovplatform::equal_nocase(stored.c_str(), agentUser.c_str())) &&
                      !agentUser.IsEmpty() && !GetAgentPassword().empty();
    }
    if (agent) {
        CString newPassword = agent->GetPluginNewPassword();
        if (!newPassword.IsEmpty()) {
            SetAgentPassword(newPassword.c_str());
            agent->SetPluginNewPassword("");
        }
        kov_wipe_text(newPassword);
    }
    if (!m_signIn.PortalAutosubmit() || userMatches) {
        CString agentUser = GetAgentUserName();
        if ((mask & 0x20) && !(mask & 0x01)) {
            const KovSecretText agentPassword = GetAgentPassword();
            bool saved = agent && agent->SaveAgentCredential(agentUser.c_str(), agentPassword.c_str());
            KOV_DEBUG("Save full credential %s after got portal config.\n", saved ? "Successfully" : "Fail");
            SetStoredCredential(agentUser.c_str(), agentPassword.c_str());
        } else if (mask & 0x40) {
            SetSavedUserName(agentUser.c_str());
            SetStoredUserName(agentUser.c_str());
            KOV_DEBUG("Save username only.\n");
        }
    }
    const char* changeMessage = kov_obj_get_string(agentConfig, "change-password-message", nullptr);
    if (changeMessage && changeMessage[0]) {
        KOV_DEBUG("change-password-message = %s\n", changeMessage);
        SetChangePasswordMessage(changeMessage);
    }
    return 0;
}

int CKovMSServiceWin10::HandleChangePasswordResult(CObjDB* reply) {
    IKovAgentSink* agent = sink();
    if (!agent)
        return 0;
    // A change that was made makes the new password the one this side
    // keeps: the vault's copy that the next hip reply saves, and the
    // password of the next portal login.
    if (reply_text(reply, "change-password-status") == "successful") {
        CString newPassword = agent->GetPluginNewPassword();
        if (!newPassword.IsEmpty()) {
            SetAgentPassword(newPassword.c_str());
            // A vault that holds the user's full credential holds the
            // password that is the user's now.
            const CString storedUser = GetStoredUserName();
            if (!storedUser.IsEmpty() && !GetStoredPassword().empty()) {
                bool saved = agent->SaveAgentCredential(storedUser.c_str(), newPassword.c_str());
                KOV_DEBUG("Save the changed password %s.\n", saved ? "Successfully" : "Fail");
                SetStoredCredential(storedUser.c_str(), newPassword.c_str());
            }
        }
        kov_wipe_text(newPassword);
    }
    agent->SetPluginNewPassword("");
    agent->SetPluginPassword("");
    return 0;
}

void CKovMSServiceWin10::EndGatewayPrompt(const std::string& cause) {
    KOV_ERROR("%s\n", cause.c_str());
    SetLastError(cause.c_str(), 0, nullptr, nullptr);
    if (IKovAgentSink* agent = sink())
        agent->OnConnectionFinished(false, cause.c_str());
    ProcessServerCancelGatewayLogin(0, KovGatewayAnswer());
}

int CKovMSServiceWin10::HandleInvalidGatewayCredential(CObjDB* reply) {
    IKovAgentSink* agent = sink();
    if (!agent)
        return 0;
    const CString user = reply_text(reply, "user-name");
    // The user the refused login used, as the vault and the portal know
    // it: a password change names and answers it (its prompt asks for
    // passwords only).
    CString loginUser = GetStoredUserName();
    if (loginUser.IsEmpty())
        loginUser = GetAgentUserName();
    if (loginUser.IsEmpty())
        loginUser = user;
    const CString& shownUser = user.IsEmpty() ? loginUser : user;
    CString expired = reply_text(reply, "auth-failed-password-expired");
    CString changeFailed = reply_text(reply, "auth-failed-change-password-failed");
    CString code = reply_text(reply, "change-password-err-code");
    const std::string gateway = reply_gateway(reply);
    const std::string where = "gateway " + gateway;
    // A refusal (of the credentials, of a new password) and a cancelled
    // sign-in are named as the connect's other lines name the gateway.
    const std::string address = reply_gateway_address(reply);
    // No new password from the prompt: the gateway login that waits for an
    // answer ends, and so does the connect, saying why.
    auto no_new_password = [&](const std::optional<RefusedChange>& refused = std::nullopt) {
        const std::string cause = refused ? new_password_unanswered(agent, "gateway " + address, refused)
                                          : new_password_unanswered(agent, where);
        EndGatewayPrompt(cause.empty() ? kov_cause_sign_in_cancelled("gateway " + address) : cause);
    };
    bool collected = false;
    bool change = false;
    if (is_true_or_yes(expired)) {
        change = true;
        collected = agent->CollectPasswordChange(shownUser.c_str(), GetChangePasswordMessage().c_str(),
                                                 agent->PasswordChangeErrorMessage("648").c_str());
        if (!collected) {
            no_new_password();
            return 0;
        }
    } else if (kovplatform::equal_nocase(changeFailed.c_str(), "true") && !code.IsEmpty()) {
        const CString sent = reply_text(reply, "change-password-err-msg");
        CString message = change_password_error(agent, code, sent);
        if (code == "648" || code == "691") {
            change = true;
            collected = agent->CollectPasswordChange(shownUser.c_str(), GetChangePasswordMessage().c_str(),
                                                     message.c_str());
            if (!collected) {
                no_new_password(refused_change(code, sent));
                return 0;
            }
            CString password = agent->GetPluginPassword();
            SetAgentPassword(password.c_str());
            kov_wipe_text(password);
        } else {
            // The change was refused for good: the user sees why (where a
            // prompt can show it), and the connect ends naming the refusal.
            agent->DisplayPasswordChangeError(message.c_str(), code.c_str());
            EndGatewayPrompt(kov_cause_gateway_refused_new_password(address, code.c_str(), sent.c_str()));
            return 0;
        }
    } else {
        // A refused login; also one whose password change failure carries
        // no code, which says no more than that.
        if (!changeFailed.IsEmpty())
            KOV_DEBUG("The gateway refused the login with a password change failure without a code\n");
        const bool otp = kovplatform::equal_nocase(reply_text(reply, "gateway-otp-prompt").c_str(), "true");
        CString prompt = credential_prompt(agent, reply, !otp);
        CString agentUser = GetAgentUserName();
        collected = agent->CollectGatewayCredentialPrompt(gateway.c_str(), prompt.c_str(), agentUser.c_str());
        if (!collected) {
            const std::string unanswered = agent->UnansweredPromptReason();
            const bool passwordEmpty = is_true_or_yes(reply_text(reply, "auth-failed-password-empty"));
            if (unanswered.empty())
                EndGatewayPrompt(kov_cause_sign_in_cancelled("gateway " + address));
            else if (passwordEmpty)
                EndGatewayPrompt(kov_cause_gateway_prompt_unanswered(gateway, unanswered));
            else
                EndGatewayPrompt(kov_cause_gateway_refused_credentials(address));
            return 0;
        }
    }

    CString pluginUser = agent->GetPluginUserName();
    if (change && pluginUser.IsEmpty())
        pluginUser = loginUser;
    CString pluginPassword = agent->GetPluginPassword();
    CString pluginNewPassword = agent->GetPluginNewPassword();
    CString storedUser = GetStoredUserName();
    if (!m_signIn.GatewayAutosubmit() || storedUser.IsEmpty() ||
        kovplatform::equal_nocase(storedUser.c_str(), pluginUser.c_str())) {
        if ((m_nAuthTypes & 0x20) && !(m_nAuthTypes & 0x04)) {
            // The password the gateway takes now: a new one becomes the
            // user's only once the gateway made the change (the change's
            // result saves it then), and a refused one is never saved.
            const CString& password = pluginPassword;
            bool saved = agent->SaveAgentCredential(pluginUser.c_str(), password.c_str());
            KOV_DEBUG("Save Gateway full credential %s .\n", saved ? "Successfully" : "Fail");
            SetStoredCredential(pluginUser.c_str(), password.c_str());
        } else if (m_nAuthTypes & 0x40) {
            SetStoredUserName(pluginUser.c_str());
            SetSavedUserName(pluginUser.c_str());
        }
    }

    // The new credential as the user gave it: the password always, an empty
    // new password meaning no change.
    KovGatewayAnswer answer;
    if (!pluginUser.IsEmpty())
        answer.user = std::string(pluginUser.c_str());
    answer.password = KovSecretText(std::string(pluginPassword.c_str()));
    answer.newPassword = KovSecretText(std::string(pluginNewPassword.c_str()));
    kov_wipe_text(pluginPassword);
    kov_wipe_text(pluginNewPassword);
    ProcessServerInvalidGatewayCredential(0, answer);
    return 0;
}
