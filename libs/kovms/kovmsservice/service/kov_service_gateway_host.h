#pragma once
// The service's side of the gateway host: every call of IKovGatewayHost and
// IKovGatewayRecordHost answered from the service's own members
// (CKovMSServiceGatewayHost.cpp, CKovMSServiceGatewayRecordHost.cpp).
// CKovMSService derives from it, so a gateway list and its records hold the
// service as their host.
#include "gateway/kov_gateway_record_host.h"

class CKovMSService;

class KovServiceGatewayHost : public IKovGatewayRecordHost {
public:
    KovUserIdentity& UserIdentity() final;
    bool PrelogonRenameAuthFailed() const final;
    KovCertificateState& Certificates() final;
    KovPortal& Portal() final;
    CString PortalAddressIpv4() const final;
    CString PortalAddressIpv6() const final;
    bool PreferIpv6() const final;
    CString PreferredGatewayName() const final;
    int PreferredGatewaySource() const final;
    void SetPreferredGatewaySource(int source) final;
    bool AnyGatewayLoggedOn() const final;
    IKovAgentNotifier& AgentNotifier() final;
    bool QuarantineBlocks() const final;
    bool ServiceOnly() const final;
    int PrelogonStatus() final;
    int PrelogonInProcess() const final;
    bool DeviceJustResumed() const final;
    bool ConnectsOnDemand() const final;
    bool ServiceExiting() const final;
    int NetworkKind() const final;
    void SetNetworkKind(int kind) final;
    void MarkNetworkDiscoverDone() final;
    bool NetworkDiscoverDone() const final;
    void SignalNetworkDiscoverReady() final;
    bool NetworkDiscoverPending() const final;
    void RequestNetworkDiscover() final;
    void SignalNetworkDiscoverEvent() final;
    void RaiseNetworkDiscoverSerial() final;
    bool ReparseGatewayListSet() const final;
    void MarkGatewayListForReparse(bool reparse) final;
    bool ServiceThreadsQuitting() const final;
    void RefreshPhysicalIpv4() final;
    int WaitOutRetryPause(int ms) final;
    bool TakeManualGatewayChoice(CString& gateway) final;
    void ConnectManualGateway(const char* gateway) final;
    int ConnectTimeoutSeconds() const final;
    int ReceiveTimeoutSeconds() const final;
    void RefreshInternalConnectTimeout() final;
    int InternalConnectTimeoutSeconds() const final;
    int ConfigurationInteger(const char* name, int defaultValue) final;
    IKovHipReportSchedule& HipReportSchedule() final;
    void SetHipReportQuit() final;
    void ResetHipReportQuit() final;
    void MarkHipRenameDone() final;
    bool InternalHipCookieRefused() const final;
    void SetInternalHipCookieRefused(bool refused) final;
    kovplatform::Event* HipSendStopEvent() const final;
    kovplatform::Event* HostInformationQuitEvent() const final;
    KovHipSendFence& HipSendFence() final;
    KovEventLog& EventLog() final;
    void NotifyGatewayFailure(const char* type, const char* name, const char* error, const char* extra) final;
    uint8_t RunVpnEvent(const char* event) final;
    void LockRequests() final;
    void UnlockRequests() final;
    IKovHttpsTransport& HttpsTransport() final;
    void AttachGateway(CKovGateway& gateway) final;
    // The gateway record's calls (CKovMSServiceGatewayRecordHost.cpp).
    KovGatewayOtpSettings GatewayOtpSettings() const final;
    bool ServiceDisabled() final;
    CString PredefinedOsType() const final;
    CKovGatewayList* GatewayList() const final;
    CString PreferredTunnelIpv4() const final;
    CString PreferredTunnelIpv6() const final;
    CString PreferredGatewayAddress() const final;
    int ManualGatewayState() const final;
    bool InRetry() final;
    bool InPrelogon() final;
    bool UserJustLoggedOnOrOffInPrelogon() final;
    bool InModernStandby() const final;
    bool OnInternalNetwork() const final;
    bool OnExternalNetwork() const final;
    int NetworkDiscoverSerial() final;
    bool NetworkDiscoverSet() const final;
    void WakeNetworkDiscover() final;
    bool NoteGatewayAddressChanged() final;
    void ClearGatewayAddressChanged() final;
    bool AdvancedInternalHostDetection() const final;
    void MarkDiscoveryComplete() final;
    bool FipsCcActive() const final;
    bool InitialPreferIpv6() const final;
    int InitialReceiveTimeout() const final;
    void NoteConnectingGateway(const char* host) final;
    void SetTunnelAddresses(uint32_t clientIpv4, const unsigned char* clientIpv6, const char* clientText,
                            const unsigned char* gatewayAddress) final;
    int RunPostTunnelHandling() final;
    void EnableTunnelLifeTime(bool enable) final;
    void ClearConnectTime() final;
    kovplatform::Event* KeepAliveEchoEvent() const final;
    KovConnectNotes& ConnectNotes() final;
    CString VpnEventErrorMessage(const char* event) final;
    void StorePortalUserAuthCookie(const char* user, const char* cookie) final;
    void SavePortalPrelogonAuthCookie(const char* cookie) final;
    void SetDeviceManagedStatus(int status) final;
    KovLogoutOutcomes& LogoutOutcomes() final;
    void NoteLogoutTime(int64_t seconds, const char* reason) final;
    CKovHipCollect* HipCollector() const final;
    void NoteHipSendTime(int64_t seconds) final;
    bool Quarantined() const final;
    void ApplyQuarantine(bool quarantined, bool block, CKovGateway* gateway) final;
    void MarkInternalHipCookieInvalid() final;
    kovplatform::Event* ThreadsQuitEvent() const final;
    kovplatform::Event* NetworkDiscoverEvent() const final;
    // The gateway login's calls (CKovMSServiceGatewayLoginHost.cpp).
    KovAgentReplyState& AgentReply() final;
    KovCredentialStore& Credentials() final;
    const KovServiceSettings& Settings() const final;
    KovDiscoveryFlags& DiscoveryFlags() final;
    KovGatewayLoginSettings GatewayLoginSettings() const final;
    CString ConfigurationText(const char* name, const char* defaultValue) final;
    CString DefaultBrowser(bool supported) final;
    const KovDeviceIdentity& DeviceIdentity() const final;
    bool InPreservedTunnel() const final;
    bool UserJustLoggedOnInPrelogon() final;
    bool InRdpGracePeriod(bool checkOnly) final;
    void SetPromptGatewayName(const char* name) final;
    bool PromptUserForGateway(CKovGateway* gateway, int kind) final;
    void AskAgentForUserCredential() final;
    void QuitServiceThreads() final;
    bool TakeChallengePage(const char* page) final;
    bool PortalUserAuthCookie(const char* user, CString& cookie) final;
    bool PortalPrelogonAuthCookie(CString& cookie) final;
    void ForgetPortalUserAuthCookie(const char* user) final;
    CString AttemptedGateways() final;
    void CheckPreloginAnswerForCaptivePortal(const char* answer) final;
    void RetryScepEnrolment() final;
    bool NoteGatewayScepRetried() final;
    void ControlTrafficEnforcer() final;

private:
    CKovMSService& Service();
    const CKovMSService& Service() const;
};
