#pragma once
// The service as the host of its portal runs: a view made on the stack of
// the service operation that starts a run, which hands the run the locks
// and the objects it works with.
#include <mutex>

#include "portal/kov_portal_host.h"
#include "service/CKovMSService.h"

class CKovMSService::PortalHost final : public IKovPortalHost {
public:
    explicit PortalHost(CKovMSService& service) : svc_(service) {}

    KovHipState& HipState() override { return svc_.m_hipState; }
    IKovHipReportSchedule& HipReportSchedule() override { return svc_.m_hostInformation; }
    CString PortalUserName() const override { return svc_.GetPortalUserName(); }
    // The private header's calls (service/CKovMSServicePrivateHeader.cpp).
    void MarkUserCredentialInvalid() override;
    // The SCEP enrolment's calls (service/CKovMSServiceScepEnrol.cpp).
    KovScepFiles& ScepFiles() override { return svc_.m_scepFiles; }
    // What a portal run calls (service/CKovMSServicePortalRunLoginHost.cpp
    // and service/CKovMSServicePortalRunRequestHost.cpp).
    void GetAuthMethodSrc() override;

    void UpdateDemFromPortalPrelogin(CObjDB* reply) override;
    bool UrlEncode(const char* text, char* buffer, size_t size) override;
    bool ApplyPortalConfig(const std::shared_ptr<CKovPortalCfg>& cfg, const char* text,
                           const KovPortalConfigReading& reading) override {
        return svc_.ApplyPortalConfig(cfg, text, reading);
    }
    const char* GetConnectMethod() const override;
    void ProbePortalForIssuers(const char* host, uint16_t port) override;

    bool ExportClientCert(bool lmx) override;
    void ApplyPortalPolicy(CKovPortalCfg& cfg, const KovPortalPolicyReading& policy) override {
        svc_.ApplyPortalPolicy(cfg, policy);
    }
    bool InRdpGracePeriod() override;
    void QuitPreserveTunnelMonitoring() override;
    void PostTunnelRenameHandling(int socket, bool grace, bool preserve) override;
    void UpdateStateAfterDiscovery() override;
    bool NeedToDoDiscoveryWithNewConfig() override;
    void ProcessManualSetGateway(const char* gateway, bool takeLock, bool resetSaml) override;
    int NetworkRediscoverGateways() override;
    int StopThreads() override;
    int StartThreads() override;
    void StartGracePeriodMonitorThread() override;
    void CheckTransparentUpgrade() override;
    bool HasListener() const override;
    void SetProxySettings(const KovProxyTexts& active, const KovProxySettings& pending) override;

private:
    CKovMSService& svc_;
};
