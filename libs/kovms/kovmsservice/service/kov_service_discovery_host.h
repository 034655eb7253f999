#pragma once
// The service's side of the discovery host: every call of IKovDiscoveryHost
// answered from the service's own members (CKovMSServiceDiscoveryHost.cpp).
// CKovMSService derives from it, so the discovery holds the service as its
// host.
#include "gateway/kov_discovery_host.h"

class CKovMSService;

class KovServiceDiscoveryHost : public IKovDiscoveryHost {
public:
    int WaitBeforeNextDiscovery(int ms) final;

    void StoreVpnStatusDisconnected() final;
    void UpdateEnforcer() final;

    int DiscoveredNetworkType() const final;
    void SetDiscoveredNetworkType(int type) final;
    int ResetDiscoveredNetworkType() final;
    int DetectNetworkTypeIPv4() final;
    void RecordIPv6NetworkType(int type) final;
    CKovGatewayList* DiscoveryGatewayList() const final;
    CString PreferredGatewayText() const final;

    bool QuarantineBlocked() const final;

    void StartCaptivePortalCheck() final;
    void StopCaptivePortalCheck() final;
    bool PreLoginDone() const final;
    void SetPreLoginDone(bool done) final;
    bool InCaptivePortalException() const final;

    void StopHipReport() final;
    void AllowHipReport() final;
    IKovHipReportSchedule& HipReportSchedule() final;

private:
    CKovMSService& Service();
    const CKovMSService& Service() const;
};
