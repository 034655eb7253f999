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
    void ResetClientCertificateUse() final;
    KovPortal& Portal() final;
    CString PortalAddressIpv4() const final;
    CString PortalAddressIpv6() const final;
    bool PreferIpv6() const final;
    CString PreferredGatewayName() const final;
    int PreferredGatewaySource() const final;
    void SetPreferredGatewaySource(int source) final;
    bool AnyGatewayLoggedOn() const final;
    void SetServiceState(const char* state) final;
    CString ServiceState() const final;
    void SetServiceVpnStatus(int status, int flag) final;
    bool VpnConnected() final;
    CString ServiceLastError() const final;
    int ServiceLocalSystemError() const final;
    IKovTrafficEnforcer& TrafficEnforcer() final;
    KovServiceMode& Mode() final;
    int NetworkKind() const final;
    void SetNetworkKind(int kind) final;
    KovDiscoveryTrigger& DiscoveryTrigger() final;
    bool ReparseGatewayListSet() const final;
    void MarkGatewayListForReparse(bool reparse) final;
    bool SourceAddressToward(const char* host, unsigned char* address, int* length) final;
    void RefreshPhysicalIpv4() final;
    bool TakeManualGatewayChoice(CString& gateway) final;
    void ConnectManualGateway(const char* gateway) final;
    const KovServiceSettings& Settings() const final;
    void RefreshInternalConnectTimeout() final;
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
    void LogGatewayEventInfo(const char* line) final;
    void NotifyGatewayFailure(const char* type, const char* name, const char* error, const char* extra) final;
    void SendGatewayAnswerToAgent(int kind) final;
    uint8_t RunVpnEvent(const char* event) final;
    KovServiceSignals& Signals() final;
    void* CreateGatewayHttpSession() final;
    void DestroyGatewayHttpSession(void* session) final;
    void AttachGateway(CKovGateway& gateway) final;
    // The gateway record's calls (CKovMSServiceGatewayRecordHost.cpp).
    KovGatewayOtpSettings GatewayOtpSettings() const final;
    CString PredefinedOsType() const final;
    kov_mem_stats* MemoryStatistics() const final;
    CKovGatewayList* GatewayList() const final;
    CString PreferredTunnelIpv4() const final;
    CString PreferredTunnelIpv6() const final;
    CString PreferredGatewayAddress() const final;
    int ManualGatewayState() const final;
    bool InRetry() final;
    bool OnInternalNetwork() const final;
    bool OnExternalNetwork() const final;
    bool NoteGatewayAddressChanged() final;
    void ClearGatewayAddressChanged() final;
    void MarkDiscoveryComplete() final;
    bool ScepCertificateUsed() const final;
    bool FileExists(const char* path) final;
    ProxyParams ProxyFor(const char* address, const char* host) const final;
    uint32_t CheckServerCertificate(const char* address, const char* host, uint16_t port, int flag,
                                    const ProxyParams* proxy, uint32_t* tcpConnectMs, int* error) final;
    std::string PinnedServerCertificate(const char* host, uint16_t port) const final;
    char* GatewayHttpResponse(void* session, const char* hostName, const char* connectHost, uint16_t port,
                              const char* path, const char* body, int bodyLength, int timeoutSeconds, int* status,
                              unsigned char strict, unsigned char* attempted, void* reserved, CKovGateway* gateway,
                              unsigned char scep) final;
    void MarkConnectStage(const char* stage) final;
    void NoteConnectingGateway(const char* host) final;
    void ReportGatewayError(const char* text, int code, const char* context, const char* detail) final;
    void ReportLocalSystemError(int code) final;
    void ReportTunnelStatusToDem(const char* status) final;
    void SetTunnelAddresses(uint32_t clientIpv4, const unsigned char* clientIpv6, const char* clientText,
                            const unsigned char* gatewayAddress) final;
    int RunPostTunnelHandling() final;
    void EnableTunnelLifeTime(bool enable) final;
    void ClearConnectTime() final;
    CString VpnEventErrorMessage(const char* event) final;
    void NotePreVpnConnectError(const char* text) final;
    void NotePostVpnConnectError(const char* text) final;
    void NotePreVpnDisconnectError(const char* text) final;
    CString TakePreVpnConnectError() final;
    CString TakePostVpnConnectError() final;
    CString TakePreVpnDisconnectError() final;
    void StorePortalUserAuthCookie(const char* user, const char* cookie) final;
    void SavePortalPrelogonAuthCookie(const char* cookie) final;
    void SetDeviceManagedStatus(int status) final;
    bool ClientCertificateUserOverridden() const final;
    KovLogoutOutcomes& LogoutOutcomes() final;
    void NoteLogoutTime(int64_t seconds, const char* reason) final;
    void SendSamlLogoutToAgent(CKovGateway* gateway) final;
    void LogGatewayEventError(const char* line) final;
    CKovHipCollect* HipCollector() const final;
    void NoteHipSendTime(int64_t seconds) final;
    void MarkInternalHipCookieInvalid() final;
    // The gateway login's calls (CKovMSServiceGatewayLoginHost.cpp).
    KovAgentReplyState& AgentReply() final;
    KovCredentialStore& Credentials() final;
    KovDiscoveryFlags& DiscoveryFlags() final;
    KovGatewayLoginSettings GatewayLoginSettings() const final;
    CString ConfigurationText(const char* name, const char* defaultValue) final;
    const KovDeviceIdentity& DeviceIdentity() const final;
    bool InRdpGracePeriod() final;
    void SetPromptGatewayName(const char* name) final;
    void SetPromptGatewayUser(const char* user, int userType) final;
    void NoteGatewayCertificateUser(bool used, const char* name) final;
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
    CKovMSService& Service();
    const CKovMSService& Service() const;
};
