#pragma once
// The service's side of the gateway host: every call of IKovGatewayHost
// answered from the service's own members (CKovMSServiceGatewayHost.cpp).
// CKovMSService derives from it, so a gateway list holds the service as its
// host.
#include "gateway/kov_gateway_host.h"

class CKovMSService;

class KovServiceGatewayHost : public IKovGatewayHost {
public:
    const char* GatewayUserName() const final;
    const char* GatewayUserNameRaw() const final;
    const char* PreviousUserName() const final;
    void SetPreviousUserName(const char* name) final;
    void SetPreviousUserNameRaw(const char* name) final;
    void TakePreviousUserFrom(CKovGateway* gateway) final;
    bool PrelogonRenameAuthFailed() const final;
    void ResetClientCertificateUse() final;
    std::shared_ptr<CKovPortalCfg> PortalConfiguration() const final;
    int PortalLoginStatus() const final;
    CString PortalAddressIpv4() const final;
    CString PortalAddressIpv6() const final;
    CString PortalRegionCode() const final;
    bool PreferIpv6() const final;
    CString PreferredGatewayName() const final;
    int PreferredGatewaySource() const final;
    void SetPreferredGatewaySource(int source) final;
    bool UserCredentialInvalid() const final;
    bool AnyGatewayLoggedOn() const final;
    void SetServiceState(const char* state) final;
    CString ServiceState() const final;
    void SetServiceVpnStatus(int status, int flag) final;
    bool VpnConnected() final;
    CString ServiceLastError() const final;
    int ServiceLocalSystemError() const final;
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
    bool SourceAddressToward(const char* host, unsigned char* address, int* length) final;
    void RefreshPhysicalIpv4() final;
    int WaitOutRetryPause(int ms) final;
    bool TakeManualGatewayChoice(CString& gateway) final;
    void ConnectManualGateway(const char* gateway) final;
    int ConnectTimeoutSeconds() const final;
    int ReceiveTimeoutSeconds() const final;
    void RefreshInternalConnectTimeout() final;
    int InternalConnectTimeoutSeconds() const final;
    int ConfigurationInteger(const char* name, int defaultValue) final;
    bool HipReportCollected() const final;
    void WakeHipReportSender() final;
    void SetHipReportQuit() final;
    void ResetHipReportQuit() final;
    void MarkHipRenameDone() final;
    bool InternalHipCookieRefused() const final;
    void SetInternalHipCookieRefused(bool refused) final;
    kovplatform::Event* HipSendStopEvent() const final;
    kovplatform::Event* HostInformationQuitEvent() const final;
    void LogGatewayEventInfo(const char* line) final;
    void NotifyGatewayFailure(const char* type, const char* name, const char* error, const char* extra) final;
    void SendGatewayAnswerToAgent(int kind) final;
    uint8_t RunVpnEvent(const char* event) final;
    void LockRequests() final;
    void UnlockRequests() final;
    void* CreateGatewayHttpSession() final;
    void DestroyGatewayHttpSession(void* session) final;
    void AttachGateway(CKovGateway& gateway) final;

private:
    CKovMSService& Service();
    const CKovMSService& Service() const;
};
