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
    int SendToAgent(int kind) override;
    CString ConfigText(const char* name, const char* fallback) override;
    int ConfigInteger(const char* name, int fallback) override;

    kovplatform::Event* GraceQuitEvent() override;
    int GracePeriodSeconds() override;
    int64_t LastUserSwitchTime() override;
    void ClearLastUserSwitchTime() override;
    bool TunnelConnected() override;
    void DisconnectTunnel(const char* reason) override;
    bool OnDemand() override;
    int PortalStatus() override;
    void RequestNetworkDiscovery() override;
    void ResetNetworkDiscoveryReady() override;

    kovplatform::Event* MfaQuitEvent() override;
    bool HeadlessMode() override;
    std::shared_ptr<CKovPortalCfg> PortalConfig() override;

    bool DaemonProcess() override;
    bool InPrelogon() override;
    void ClearChosenCertName() override;
    int RunPrelogon() override;
    bool PrelogonThenOnDemand() override;
    bool UserJustLoggedInOrOffInPrelogon() override;
    kov_mem_stats* MemStats() override;
    void StopUsingSso() override;
    void SetPrelogonInProcess(bool inProcess) override;
    int LoginToPortal(CObjDB* request) override;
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

    bool FileExists(const char* path) override;
    void LogEvent(const char* line) override;
    HttpSettings UploadHttpSettings() override;
    ProxyParams UploadProxy() override;
    Cipher UploadCertPassphrase() override;

private:
    CKovMSService& svc_;
};
