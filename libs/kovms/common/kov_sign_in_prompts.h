#pragma once
// What the sign-ins ask the user and where they stand: the portal's and the
// gateways' prompts, the portal's SAML or CAS login and its Kerberos result,
// the client-certificate asks and their users, the gateway the next prompt
// names and the challenge's message. The service owns one; the portal run and
// the gateway logins fill it, the agent's replies read it. The flags are
// atomic and the texts are copied under the object's lock; the prompts and
// the SAML state are handed out whole, as today: the login that fills them
// and the reply that sends them run one after the other.
#include <atomic>
#include <mutex>

#include "CString.h"
#include "kov_saml_state.h"

class KovSignInPrompts {
public:
    KovSignInPrompts() = default;
    KovSignInPrompts(const KovSignInPrompts&) = delete;
    KovSignInPrompts& operator=(const KovSignInPrompts&) = delete;

    // What the portal's user_credential and the gateways'
    // invalid-gateway-credential replies carry.
    KovAuthPrompt& PortalPrompt() { return portalPrompt_; }
    KovAuthPrompt& GatewayPrompt() { return gatewayPrompt_; }

    // The portal's SAML or CAS login.
    KovSamlState& PortalSaml() { return saml_; }
    const KovSamlState& PortalSaml() const { return saml_; }
    // The portal signs its users in through SAML: a SAML login is going on
    // or the portal named a SAML method.
    bool PortalSamlAuth() const { return saml_.InSamlLogin() || !saml_.authMethod.IsEmpty(); }
    // The portal signs its users in through CAS.
    bool PortalCasAuth() const { return portalCasAuth_.load(); }
    void SetPortalCasAuth(bool cas) { portalCasAuth_ = cas; }
    // The CAS login's status (1: signed in; KOV_SAML_NOT_SAML: none).
    int CasAuthStatus() const { return casAuthStatus_.load(); }
    void SetCasAuthStatus(int status) { casAuthStatus_ = status; }
    // The portal's pre-login signed the user in through Kerberos.
    bool PortalKerberos() const { return portalKerberos_.load(); }
    void SetPortalKerberos(bool kerberos) { portalKerberos_ = kerberos; }

    // The portal's login submits the client certificate's user
    // ("autosubmit"), and that user.
    bool PortalAutosubmit() const { return portalAutosubmit_.load(); }
    CString PortalCertificateUser() const;
    void SetPortalCertificateUser(const char* user);
    void ClearPortalAutosubmit() { portalAutosubmit_ = false; }
    // The portal's pre-login asked for a client certificate.
    bool ClientCertRequired() const { return clientCertRequired_.load(); }
    void SetClientCertRequired(bool required) { clientCertRequired_ = required; }

    // The gateway the gateway prompts' replies name.
    CString PromptGateway() const;
    void SetPromptGateway(const char* gateway);
    // A gateway asked for a client certificate: the next gateway prompt
    // says so once.
    void AskGatewayCertificate() { gatewayCertificateAsked_ = true; }
    bool TakeGatewayCertificateAsk() { return gatewayCertificateAsked_.exchange(false); }
    // Whether the gateway's login submits the client certificate's user,
    // and that user (at most 255 characters; null: none). A gateway login
    // sets them while a tunnel's reconnect and the gateway prompt's reply
    // read the user.
    void SetGatewayCertificateUser(bool used, const char* user);
    bool GatewayAutosubmit() const { return gatewayAutosubmit_.load(); }
    CString GatewayCertificateUser() const;

    // The message the last challenge showed ("respmsg").
    CString ChallengeMessage() const;
    void SetChallengeMessage(const char* message);

private:
    KovAuthPrompt portalPrompt_;
    KovAuthPrompt gatewayPrompt_;
    KovSamlState saml_;
    std::atomic<bool> portalCasAuth_{false};
    std::atomic<int> casAuthStatus_{KOV_SAML_NOT_SAML};
    std::atomic<bool> portalKerberos_{false};
    std::atomic<bool> portalAutosubmit_{false};
    std::atomic<bool> clientCertRequired_{false};
    std::atomic<bool> gatewayCertificateAsked_{false};
    std::atomic<bool> gatewayAutosubmit_{false};
    mutable std::mutex textLock_;  // guards the texts below
    CString gatewayUser_;
    CString portalUser_;
    CString promptGateway_;
    CString challengeMessage_;
};
