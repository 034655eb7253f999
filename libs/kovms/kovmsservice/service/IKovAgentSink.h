#pragma once
// What the service asks of the plug-in object (the agent role in this
// process). The control manager holds one; without one every call does
// nothing and answers the neutral value.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CString.h"
#include "service/kov_sign_in.h"
#include "tunnel/kov_tunnel_agent.h"
#include "kovplatform/certificate.h"
#include "kovplatform/event.h"
#include "kovplatform/tunnel_transport.h"
#include "kovplatform/vpn_channel.h"

class IKovAgentSink : public IKovTunnelAgent {
public:
    ~IKovAgentSink() override = default;

    // Removes the credentials saved in the credential vault.
    virtual void ClearCredential() {}
    // The saved credential; true when it gave a user name and a password.
    virtual bool GetCredential(CString& /*user*/, CString& /*password*/) { return false; }
    // A gateway did not confirm the stop's logout (no answer, or not a
    // success): the session may live on there. Called once per stop, with
    // the first such gateway.
    virtual void LogoutUnconfirmed(const char* /*gateway*/) {}
    // Whether a tunnel transport is associated with the VPN channel.
    virtual bool HasTunnelTransport() { return false; }
    // The plug-in's VPN status (1 connected, 0 disconnected) and its message.
    virtual void SetVpnStatus(int /*status*/, const char* /*message*/) {}
    // The network-interface block of the HIP report; empty when the
    // platform gives none.
    virtual std::string GetNetworkInterfaces() { return std::string(); }

    // ---- The agent side of the conversation --------------------------------
    // Handles a reply text of the service (parse, dispatch by type); 0, or
    // -1 when the text is refused.
    virtual int SendResponseToQva(const char* /*text*/) { return 0; }
    // Runs the portal login again from the agent side; 0 or the portal
    // stage's result.
    virtual int LoginPortalFromAgent(bool /*verifyPortalCertificate*/) { return -1; }
    // Prompts (each blocks until the user answers; false / empty when the
    // user cancelled or the prompt failed).
    virtual bool IgnoreServerCertErrorPrompt(const char* /*server*/, uint32_t /*errorFlags*/) { return false; }
    // note: why the password is asked for and whether it is saved (may be
    // empty).
    virtual bool CollectPortalCredentialPrompt(const char* /*message*/, const char* /*userName*/,
                                               const char* /*note*/) {
        return false;
    }
    virtual bool CollectGatewayCredentialPrompt(const char* /*gateway*/, const char* /*message*/,
                                                const char* /*userName*/) {
        return false;
    }
    // Why the last credential prompt got no answer when nothing could answer
    // it (no terminal to ask, say); empty when the user answered or cancelled.
    virtual std::string UnansweredPromptReason() { return std::string(); }
    // Why the saved credential could not be read, when the vault that holds
    // it cannot serve; empty when it was read, or none was saved.
    virtual std::string SavedCredentialLoss() { return std::string(); }
    virtual CString CollectServerChallengePrompt(const char* /*message*/) { return CString(); }
    virtual bool CollectPasswordChange(const char* /*userName*/, const char* /*note*/, const char* /*headline*/) {
        return false;
    }
    virtual bool DisplayPasswordChangeError(const char* /*message*/, const char* /*detail*/) { return false; }
    virtual CString PasswordChangeErrorMessage(const char* code) { return CString(code ? code : ""); }
    virtual CString LocalizedString(const char* key) { return CString(key ? key : ""); }
    // Single sign-on: shows where to sign in (the ask) and waits up to
    // timeoutSeconds for the result the user brings back.
    enum class SignInOutcome { Answered, Cancelled, TimedOut };
    virtual SignInOutcome CollectSignInResult(const KovSignInAsk& /*ask*/, const std::string& /*server*/,
                                              int /*timeoutSeconds*/, KovSignInResult& /*result*/) {
        return SignInOutcome::Cancelled;
    }
    // Runs the portal login again with the result of a sign-in; 0 or the
    // portal stage's result, -1 when it could not start.
    virtual int LoginPortalAfterSignIn(const KovSignInResult& /*result*/) { return -1; }
    // Saves the credential in the vault; true on success.
    virtual bool SaveAgentCredential(const char* /*user*/, const char* /*password*/) { return false; }
    // The plug-in's credential texts (the prompts write them).
    virtual CString GetPluginUserName() { return CString(); }
    virtual CString GetPluginPassword() { return CString(); }
    virtual CString GetPluginNewPassword() { return CString(); }
    virtual void SetPluginNewPassword(const char* /*password*/) {}
    virtual void SetPluginPassword(const char* /*password*/) {}

    // ---- Client certificates ------------------------------------------------
    // The user's choice among the candidates (an index into them), or
    // nullopt when the user cancelled.
    virtual std::optional<size_t> ChooseClientCertificate(const std::vector<kovplatform::Certificate>& /*candidates*/) {
        return std::nullopt;
    }
    // Whether the platform grants the use of the certificate's private key.
    virtual bool VerifyClientCertKeyAccess(const kovplatform::Certificate& certificate) {
        return certificate.has_private_key();
    }
};
