/*
 * Lets gateway code reach the service without knowing its class: a call on the host interface
 * lands in an override here, which works on the service obtained through Service(). The class
 * holds no data of its own. Calls that return a reference hand out an object to work on in place,
 * while calls that return a CString or a settings struct give the caller its own value. The
 * overrides are final, so a platform service such as CKovMSServiceWin10 changes an answer through
 * the service's members and not by overriding the call.
 */
#pragma once
// The service's side of the gateway host: every call of IKovGatewayHost and
// IKovGatewayRecordHost answered from the service's own members
// (CKovMSServiceGatewayHost.cpp, CKovMSServiceGatewayRecordHost.cpp).
// CKovMSService derives from it, so a gateway list and its records hold the
// service as their host.
#include "gateway/kov_gateway_record_host.h"

// A declaration is enough, as the class is named here only by reference; including its header
// would close a circle, since CKovMSService derives from the class below.
class CKovMSService;

// The record host interface is the single base, and through it the gateway host's calls are
// covered too. An object of this class has to be part of a CKovMSService, since no member names
// the service.
class KovServiceGatewayHost : public IKovGatewayRecordHost {
public:
    KovUserIdentity& UserIdentity() final;
    KovCertificateState& Certificates() final;
    KovPortal& Portal() final;
    IKovAgentNotifier& AgentNotifier() final;
    IKovTrafficEnforcer& TrafficEnforcer() final;
    KovServiceMode& Mode() final;
    KovNetworkLocation& Location() final;
    KovGatewayChoice& GatewayChoice() final;
    KovDiscoveryTrigger& DiscoveryTrigger() final;
    KovDiscoveryState& DiscoveryState() final;
    void RefreshPhysicalIpv4() final;
    void ConnectManualGateway(const char* gateway) final;
    const KovServiceSettings& Settings() const final;
    void RefreshInternalConnectTimeout() final;
    int ConfigurationInteger(const char* name, int defaultValue) final;
    IKovHipReportSchedule& HipReportSchedule() final;
    KovHipState& HipState() final;
    KovHostInformation& HostInformation() final;
    KovEventLog& EventLog() final;
    void NotifyGatewayFailure(const char* type, const char* name, const char* error, const char* extra) final;
    uint8_t RunVpnEvent(const char* event) final;
    KovServiceSignals& Signals() final;
    IKovHttpsTransport& HttpsTransport() final;
    void AttachGateway(CKovGateway& gateway) final;
    // The gateway record's calls (CKovMSServiceGatewayRecordHost.cpp).
    KovGatewayOtpSettings GatewayOtpSettings() const final;
    CString PredefinedOsType() const final;
    bool InRetry() final;
    void NoteConnectingGateway(const char* host) final;
    void SetTunnelAddresses(uint32_t clientIpv4, const unsigned char* clientIpv6, const char* clientText,
                            const unsigned char* gatewayAddress) final;
    int RunPostTunnelHandling() final;
    void EnableTunnelLifeTime(bool enable) final;
    KovConnectNotes& ConnectNotes() final;
    CString VpnEventErrorMessage(const char* event) final;
    void StorePortalUserAuthCookie(const char* user, const char* cookie) final;
    void SavePortalPrelogonAuthCookie(const char* cookie) final;
    KovLogoutOutcomes& LogoutOutcomes() final;
    void NoteLogoutTime(int64_t seconds, const char* reason) final;
    // The gateway login's calls (CKovMSServiceGatewayLoginHost.cpp).
    KovSignInPrompts& SignIn() final;
    KovCredentialStore& Credentials() final;
    KovGatewayLoginSettings GatewayLoginSettings() const final;
    CString ConfigurationText(const char* name, const char* defaultValue) final;
    const KovDeviceIdentity& DeviceIdentity() const final;
    bool InRdpGracePeriod() final;
    void SetPromptGatewayName(const char* name) final;
    bool PromptUserForGateway(CKovGateway* gateway, int kind) final;
    void AskAgentForUserCredential() final;
    bool TakeChallengePage(const char* page) final;
    bool PortalUserAuthCookie(const char* user, CString& cookie) final;
    bool PortalPrelogonAuthCookie(CString& cookie) final;
    void ForgetPortalUserAuthCookie(const char* user) final;
    CString AttemptedGateways() final;
    IKovCaptivePortalCheck& CaptivePortalCheck() final;
    void RetryScepEnrolment() final;
    bool NoteGatewayScepRetried() final;

private:
    // The const form lets const calls such as Settings() reach the service for reading; the other
    // serves the calls that may change it.
    CKovMSService& Service();
    const CKovMSService& Service() const;
};
