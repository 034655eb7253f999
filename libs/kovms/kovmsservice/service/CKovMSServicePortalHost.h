#pragma once
// The service as the host of its portal runs: a view made on the stack of
// the service operation that starts a run, which hands the run the portal
// state, the locks and the objects it works with.
#include <mutex>

#include "portal/kov_portal_host.h"
#include "service/CKovMSService.h"

class CKovMSService::PortalHost final : public IKovPortalHost {
public:
    explicit PortalHost(CKovMSService& service) : svc_(service) {}

    KovPortalState& PortalState() override { return svc_; }
    KovServiceStatus& Status() override { return svc_; }
    KovAgentReplyState& AgentReply() override { return svc_; }
    KovConnectionState& Connection() override { return svc_; }
    KovDiscoveryFlags& DiscoveryFlags() override { return svc_; }
    KovHipState& HipState() override { return svc_; }
    CKovGatewayList* GatewayList() override { return svc_.m_gwList; }
    CKovHipCollect* HipCollector() override { return svc_.m_hipCollect; }
    KovUserSwitchState& UserSwitch() override { return svc_.m_userSwitch; }
    bool FileExists(const char* path) override { return svc_.IsFileExist(path); }
    CString Portal() const override { return svc_.GetPortal(); }
    CString PortalUserName() const override { return svc_.GetPortalUserName(); }
    // The private header's calls (service/CKovMSServicePrivateHeader.cpp).
    KovPrivateHeaderState& PrivateHeaderState() override;
    void SetQuarantine(bool quarantined, bool block, CKovGateway* gateway) override;
    void MarkUserCredentialInvalid() override;
    // The SCEP enrolment's calls (service/CKovMSServiceScepEnrol.cpp).
    void* CreateHttpSession() override;
    void DestroyHttpSession(void* session) override;
    char* PostToPortal(void* session, const char* hostName, const char* connectHost, uint16_t port,
                       const char* path, const std::string& body, int timeout) override;
    KovScepFiles& ScepFiles() override { return svc_.m_scepFiles; }
    bool ScepCertificateUsed() const override;
    // What a portal run calls (service/CKovMSServicePortalRunLoginHost.cpp
    // and service/CKovMSServicePortalRunRequestHost.cpp).
    bool IsPortalSamlAuth() const override;
    void SetCurrentStage(const char* stage) override;
    void GetAuthMethodSrc() override;
    void SetLastError(const char* text, int code, const char* context, const char* detail) override;
    int SendResponseToClient(int socket, int kind) override;
    void SetResponseMsg(const char* message) override;
    void TriggerCaptivePortalDetection() override;
    void CheckPreLoginResponse(const char* answer) override;
    uint32_t CheckServerCert(const char* address, const char* host, uint16_t port, int flag, const ProxyParams* proxy,
                             uint32_t* tcpConnectMs, int* error) override;
    bool PortalCertificateRefused() const override;
    void ForgetClientCertificate() override;
    char* GetHttpResponse(void* session, const char* hostName, const char* connectHost, uint16_t port, const char* path,
                          const char* body, int bodyLength, int timeout, int* status, unsigned char strict,
                          unsigned char* attempted, void* reserved, CKovGateway* gateway, unsigned char scep) override;
    kov_mem_stats* GetMemStats() const override;
    void UpdateDemFromPortalPrelogin(CObjDB* reply) override;
    bool UrlEncode(const char* text, char* buffer, size_t size) override;
    bool ProcessPortalConfig(const char* text) override;
    void SkipNextSwitchOff() override;
    CString GetState() const override;
    int SetState(const char* state) override;
    __attribute__((format(printf, 2, 3))) void LogEventInfo(const char* format, ...) override;
    __attribute__((format(printf, 2, 3))) void LogEventError(const char* format, ...) override;
    bool IsVPNConnected() override;
    const char* GetConnectMethod() const override;
    void ProbePortalForIssuers(const char* host, uint16_t port) override;
    void ResetPortalCertificateRefused() override;
    void ControlQvEnforcer() override;
    bool ExportClientCert(bool lmx) override;
    int GetPolicyForClient() override;
    bool InRdpGracePeriod() override;
    void QuitPreserveTunnelMonitoring() override;
    void PostTunnelRenameHandling(int socket, bool grace, bool preserve) override;
    void UpdateStateAfterDiscovery() override;
    bool NeedToDoDiscoveryWithNewConfig() override;
    void AddDisableHistory(bool disable) override;
    void SetPreferredGateway(const char* gateway) override;
    void ProcessManualSetGateway(const char* gateway, bool takeLock, bool resetSaml) override;
    int NetworkRediscoverGateways() override;
    void ForgetServerCertificates() override;
    int StopThreads() override;
    int StartThreads() override;
    void SetVpnStatus(int status, int flag) override;
    void StartGracePeriodMonitorThread() override;
    void UpdateDisableQv(int disabled) override;
    void UpdateDisableQvSetting(int disabled) override;
    bool HasListener() const override;
    void SetProxyParams(const ProxyParams& proxy) override;
    void SetProxySettings(const KovProxyTexts& active, const KovProxySettings& pending) override;

private:
    CKovMSService& svc_;
};
