#pragma once
// The service as the periphery's host: each call forwards to the service's
// own members (service/CKovMSServicePeripheryHost.cpp).
#include "periphery/kov_periphery_host.h"

class CKovMSService;

class KovServicePeripheryHost final : public IKovPeripheryHost {
public:
    explicit KovServicePeripheryHost(CKovMSService& service) : svc_(service) {}
    KovServicePeripheryHost(const KovServicePeripheryHost&) = delete;
    KovServicePeripheryHost& operator=(const KovServicePeripheryHost&) = delete;

    bool ServiceRunning() override;
    void EnterWorker() override;
    void LeaveWorker() override;
    kovplatform::Event* ThreadsQuitEvent() override;
    IKovAgentNotifier& AgentNotifier() override;
    KovEventLog& EventLog() override;
    CString ConfigText(const char* name, const char* fallback) override;
    int ConfigInteger(const char* name, int fallback) override;
    bool ConfigFlag(const char* name, bool fallback) override;
    KovPortal& Portal() override;

    kovplatform::Event* NotificationTimerEvent() override;
    bool InCaptivePortalException() override;
    bool AgentEnabled() override;
    int NetworkReachable() override;

    kovplatform::Event* CaptivePortalDetectionEvent() override;
    int WaitForEvents(kovplatform::Event* const* events, size_t count, int timeoutMs) override;
    void SetInCaptivePortalException(bool inException) override;
    bool PreLoginDone() override;
    void SetPreLoginDone() override;
    void StopCaptivePortalDetection() override;
    void UpdateEnforcer() override;
    bool NetworkDiscoveryRequested() override;
    bool NetworkDiscoveryInProgress() override;
    void RequestDiscoveryPass() override;

    kovplatform::Event* GraceQuitEvent() override;
    int GracePeriodSeconds() override;
    int64_t LastUserSwitchTime() override;
    void ClearLastUserSwitchTime() override;
    void DisconnectTunnel(const char* reason) override;
    bool OnDemand() override;
    void RequestNetworkDiscovery() override;
    void ResetNetworkDiscoveryReady() override;

    kovplatform::Event* MfaQuitEvent() override;
    bool HeadlessMode() override;

    bool DaemonProcess() override;
    bool InPrelogon() override;
    int RunPrelogon() override;
    bool PrelogonThenOnDemand() override;
    bool UserJustLoggedInOrOffInPrelogon() override;
    void SetPrelogonInProcess(bool inProcess) override;
    int LoginToPortal(const KovLoginInputs& inputs) override;
    int PrelogonRetryIntervalMs() override;
    RefreshSchedule ConfigRefreshSchedule() override;
    void RefreshPortalConfig() override;
    kovplatform::Event* PrelogonQuitEvent() override;
    kovplatform::Event* PrelogonFinishEvent() override;

    kovplatform::Event* StopDiagnosticEvent() override;
    kovplatform::Event* DiagnosticQuitEvent() override;
    kovplatform::Event* DebugLogEvent() override;
    bool DiagnosticRunning() override;
    void SetDiagnosticRunning(bool running) override;
    void SetDiagnosticStatus(int status) override;
    void CheckLmxRegistrar(CObjDB* request) override;
    void StartPacketCapture() override;
    void StopPacketCapture() override;
    void RunDiagnostic() override;

    int DiagnosticStatus() override;
    void SetDiagnosticError(const char* text) override;
    void SetDiagnosticProgress(int percent) override;
    void NotifyDiagnosticProgress() override;
    void StartDiagnosticDiscovery() override;
    kovplatform::Event* DiagnosticDiscoveryDoneEvent() override;
    std::vector<CString> DiagnosticServers() override;
    void AddClientStateToReport() override;
    void AddFurtherDiagnostics() override;

    void AdvanceDiagnosticProgress(int points) override;
    std::string BestGatewayAddress() override;
    int64_t LastHipSendTime() override;
    int64_t LastLogoutTime() override;

    CString PortalName() override;
    const char* PortalStatusText(int status) override;
    PortalAddress PortalResolvedAddress() override;
    int RetryTimeoutSeconds() override;
    bool FipsCcActive() override;
    bool TunnelRenameInProgress() override;
    CKovGatewayList* GatewayList() override;
    CString InternetProbeHost() override;
    bool InternalNetwork() override;
    bool CaptivePortalDetected() override;

    bool NetworkDiscoveryReady() override;
    bool OnInternalNetwork() override;

    HttpSettings HttpClientSettings() override;
    Cipher UploadCertPassphrase() override;

private:
    CKovMSService& svc_;
};
