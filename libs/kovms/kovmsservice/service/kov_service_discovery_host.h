#pragma once
// The service's side of the discovery host: every call of IKovDiscoveryHost
// answered from the service's own members (CKovMSServiceDiscoveryHost.cpp).
// CKovMSService derives from it, so the discovery holds the service as its
// host.
#include "gateway/kov_discovery_host.h"

class CKovMSService;

class KovServiceDiscoveryHost : public IKovDiscoveryHost {
public:
    KovDiscoveryEvents DiscoveryEvents() const final;
    int WaitForDiscoveryEvents(kovplatform::Event* const* events, size_t count, int timeoutMs) final;
    int WaitBeforeNextDiscovery(int ms) final;
    void AskForDiscovery() final;
    bool DiscoveryAskedAgain() const final;
    void RaiseDiscoverySerial() final;
    int DiscoverySerial() final;
    void EnterDiscoveryThread() final;
    void LeaveDiscoveryThread() final;
    void LockRequests() final;
    void UnlockRequests() final;
    void QuitThreads() final;

    void StoreVpnStatusDisconnected() final;
    void UpdateEnforcer() final;

    int DiscoveredNetworkType() const final;
    void SetDiscoveredNetworkType(int type) final;
    int ResetDiscoveredNetworkType() final;
    int DetectNetworkTypeIPv4() final;
    void RecordIPv6NetworkType(int type) final;
    CKovGatewayList* DiscoveryGatewayList() const final;
    CString PreferredGatewayText() const final;

    bool OnDemandMode() const final;
    bool PrelogonTurnsOnDemand() const final;
    bool InPrelogon() final;
    int PrelogonStatusValue() final;
    bool QuarantineBlocked() const final;
    void SetConnectModeValue(unsigned mode) final;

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
