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

    int DetectNetworkTypeIPv4() final;

    IKovHipReportSchedule& HipReportSchedule() final;

private:
    CKovMSService& Service();
    const CKovMSService& Service() const;
};
