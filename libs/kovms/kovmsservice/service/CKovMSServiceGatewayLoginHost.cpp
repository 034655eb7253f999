// The service as the host of a gateway record's login: each call forwards
// to the service's own members, so that the login needs nothing of the
// service but its interface.
#include "gateway/kov_gateway_login_host.h"

#include "service/CKovMSService.h"
#include "service/kov_service_gateway_host.h"

KovAgentReplyState& KovServiceGatewayHost::AgentReply() { return Service(); }

KovChallengeState& KovServiceGatewayHost::Challenge() { return Service(); }

const KovCredentialSlots& KovServiceGatewayHost::CredentialSlots() const { return Service(); }

const KovServiceSettings& KovServiceGatewayHost::Settings() const { return Service(); }

KovDiscoveryFlags& KovServiceGatewayHost::DiscoveryFlags() { return Service(); }

KovGatewayLoginSettings KovServiceGatewayHost::GatewayLoginSettings() const {
    const CKovMSService& service = Service();
    KovGatewayLoginSettings settings;
    settings.defaultBrowser = service.m_bDefaultBrowser;
    settings.promptCredential = service.m_bDpgc;
    settings.promptCredentialManualOnly = service.m_bManualOnlyDpgc;
    settings.promptCredentialExternal = service.m_bExtDpgc;
    settings.promptCredentialInternal = service.m_bIntDpgc;
    settings.stopOnKerberosFail = service.m_stopOnKerberosFail;
    settings.logAttemptedGateways = service.m_bLogGateway;
    return settings;
}

CString KovServiceGatewayHost::ConfigurationText(const char* name, const char* defaultValue) {
    return Service().GetConfigAttrValue(name, defaultValue);
}

CString KovServiceGatewayHost::DefaultBrowser(bool supported) { return Service().GetDefaultBrowser(supported); }

CString KovServiceGatewayHost::ClientProductVersion() const { return Service().GetProductVersion(); }

bool KovServiceGatewayHost::InPreservedTunnel() const { return Service().IsInPreserveTunnel(); }

bool KovServiceGatewayHost::UserJustLoggedOnInPrelogon() { return Service().IsUserJustLoginInPrelogon(); }

bool KovServiceGatewayHost::InRdpGracePeriod(bool checkOnly) { return Service().IsInRDPGracePeriod(checkOnly); }

void KovServiceGatewayHost::SetPromptGatewayName(const char* name) {
    Service().SetResponseMsg(name);
    // The gateway prompts' replies name the gateway ("gateway").
    Service().m_strCurrentGateway = name ? name : "";
}

bool KovServiceGatewayHost::PromptUserForGateway(CKovGateway* gateway, int kind) {
    return Service().HandleGatewayChallenge(gateway, kind) != 0;
}

std::string KovServiceGatewayHost::TakeChallengeAnswer() { return Service().TakeGatewayChallengeAnswer(); }

void KovServiceGatewayHost::AskAgentForUserCredential() { Service().SendUserCredentialRequest(); }

void KovServiceGatewayHost::QuitServiceThreads() { Service().SetThreadsQuitEvent(); }

bool KovServiceGatewayHost::TakeChallengePage(const char* page) { return Service().RetrieveChallenge(page) != 0; }

CString KovServiceGatewayHost::ChallengeInputEncoded() const { return Service().GetInputStr(); }

void KovServiceGatewayHost::ClearChallengeInput() { Service().ClearInputStr(); }

bool KovServiceGatewayHost::PortalUserAuthCookie(const char* user, CString& cookie) {
    return Service().GetPortalUserAuthCookie(user, cookie);
}

bool KovServiceGatewayHost::PortalPrelogonAuthCookie(CString& cookie) {
    return Service().UnserializePortalPrelogonAuthCookie(cookie);
}

void KovServiceGatewayHost::ForgetPortalUserAuthCookie(const char* user) { Service().ClearPortalUserAuthCookie(user); }

bool KovServiceGatewayHost::AuthCookieEmpty(const char* cookie) const {
    return CKovMSService::IsAuthCookieEmpty(cookie);
}

CString KovServiceGatewayHost::GatewayUserAuthCookie() const { return Service().m_strGatewayUserAuthCookie; }

CString KovServiceGatewayHost::EncodedPreloginCookie(const char* cookie, int length) {
    return Service().GetPreloginCookieEncoded(cookie, length);
}

void KovServiceGatewayHost::SetPortalRegionCode(const char* code) { Service().SetRegionCode(code); }

int64_t KovServiceGatewayHost::RegionChangeTime() const { return Service().m_tRegionChangeTime.load(); }

void KovServiceGatewayHost::SetRegionChangeTime(int64_t seconds) { Service().m_tRegionChangeTime = seconds; }

CString KovServiceGatewayHost::AttemptedGateways() {
    CString attempted;
    Service().GetAttemptedGws(attempted);
    return attempted;
}

void KovServiceGatewayHost::CheckPreloginAnswerForCaptivePortal(const char* answer) {
    Service().CheckPreLoginResponse(answer);
}

void KovServiceGatewayHost::CopyNewPassword(char* buffer) { Service().GetNewPassword(buffer); }

void KovServiceGatewayHost::SetPasswordChangeStatus(const char* status) { Service().SetChangePasswordStatus(status); }

void KovServiceGatewayHost::ForgetGatewayPasswordExpired() { Service().ClearGatewayPasswordExpired(); }

void KovServiceGatewayHost::ClearSsoPassword() { Service().SetSsoPassword(""); }

void KovServiceGatewayHost::ClearSavedPassword() { Service().SetSavedPassword(""); }

void KovServiceGatewayHost::ClearPortalPassword() { Service().SetPassword(""); }

void KovServiceGatewayHost::RetryScepEnrolment() { Service().ScepRetry(); }

bool KovServiceGatewayHost::NoteGatewayScepRetried() { return Service().m_bGatewayScepRetried.exchange(true); }

void KovServiceGatewayHost::ControlTrafficEnforcer() { Service().ControlQvEnforcer(); }
