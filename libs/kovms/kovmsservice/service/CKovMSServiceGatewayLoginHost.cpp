// The service as the host of a gateway record's login: each call forwards
// to the service's own members, so that the login needs nothing of the
// service but its interface.
#include "gateway/kov_gateway_login_host.h"

#include "service/CKovMSService.h"
#include "service/kov_service_gateway_host.h"

// Gives a gateway login its view of the service by forwarding each call through Service(). Sign-in
// prompts, credentials, device identity and the captive portal check are handed out as references
// to the service's live members, so changes made through the non-const ones reach the service at
// once. Login settings are instead copied into a value, and the int results of the challenge calls
// are turned into bool, nonzero meaning true.
KovSignInPrompts& KovServiceGatewayHost::SignIn() { return Service().m_signIn; }

KovCredentialStore& KovServiceGatewayHost::Credentials() { return Service().m_credentials; }

// The result is a snapshot of m_portalSettings: a login that keeps it does not see a later change
// of the portal settings until it asks again. A field added to KovGatewayLoginSettings needs its
// own line here to be filled from the service.
KovGatewayLoginSettings KovServiceGatewayHost::GatewayLoginSettings() const {
    const CKovMSService& service = Service();
    KovGatewayLoginSettings settings;
    settings.defaultBrowser = service.m_portalSettings.m_bDefaultBrowser;
    settings.promptCredential = service.m_portalSettings.m_bDpgc;
    settings.promptCredentialManualOnly = service.m_portalSettings.m_bManualOnlyDpgc;
    settings.promptCredentialExternal = service.m_portalSettings.m_bExtDpgc;
    settings.promptCredentialInternal = service.m_portalSettings.m_bIntDpgc;
    settings.stopOnKerberosFail = service.m_portalSettings.m_stopOnKerberosFail;
    settings.logAttemptedGateways = service.m_portalSettings.m_bLogGateway;
    return settings;
}

CString KovServiceGatewayHost::ConfigurationText(const char* name, const char* defaultValue) {
    return Service().GetConfigAttrValue(name, defaultValue);
}

const KovDeviceIdentity& KovServiceGatewayHost::DeviceIdentity() const { return Service().m_device; }

bool KovServiceGatewayHost::InRdpGracePeriod() { return Service().IsInRDPGracePeriod(true); }

void KovServiceGatewayHost::SetPromptGatewayName(const char* name) {
    Service().SetResponseMsg(name);
    // The gateway prompts' replies name the gateway ("gateway").
    Service().m_signIn.SetPromptGateway(name);
}

bool KovServiceGatewayHost::PromptUserForGateway(CKovGateway* gateway, int kind) {
    return Service().HandleGatewayChallenge(gateway, kind) != 0;
}

void KovServiceGatewayHost::AskAgentForUserCredential() { Service().SendUserCredentialRequest(); }

bool KovServiceGatewayHost::TakeChallengePage(const char* page) { return Service().RetrieveChallenge(page) != 0; }

bool KovServiceGatewayHost::PortalUserAuthCookie(const char* user, CString& cookie) {
    return Service().GetPortalUserAuthCookie(user, cookie);
}

bool KovServiceGatewayHost::PortalPrelogonAuthCookie(CString& cookie) {
    return Service().UnserializePortalPrelogonAuthCookie(cookie);
}

void KovServiceGatewayHost::ForgetPortalUserAuthCookie(const char* user) { Service().ClearPortalUserAuthCookie(user); }


CString KovServiceGatewayHost::AttemptedGateways() {
    CString attempted;
    Service().GetAttemptedGws(attempted);
    return attempted;
}

IKovCaptivePortalCheck& KovServiceGatewayHost::CaptivePortalCheck() {
    return Service().m_captivePortalDetection;
}

void KovServiceGatewayHost::RetryScepEnrolment() { Service().ScepRetry(); }

// The exchange sets the flag and returns its previous value in one step. With the flag clear, the
// first call gives false and later calls give true until something clears it, so a caller can use
// false as its permission to retry once.
bool KovServiceGatewayHost::NoteGatewayScepRetried() { return Service().m_scep.gatewayRetried.exchange(true); }
