/*
 * Gives tunnel code its view of the service: what a tunnel reports (state, errors, events), what
 * it asks for (settings, identity, network state) and what it wants done (disconnect, stop) goes
 * through these overrides to the service found by Service(). The class adds no fields, so whatever
 * a tunnel stores here is kept elsewhere and can be read back by a later tunnel. The overrides are
 * final; a platform service varies the answers through the service's own methods.
 */
#pragma once
// The service's side of the tunnel host: every call of IKovTunnelHost
// answered from the service's own members (CKovMSServiceTunnelHost.cpp).
// CKovMSService derives from it, so a tunnel holds the service as its host.
#include "tunnel/kov_tunnel_host.h"

class CKovMSService;

// Serves as a base of CKovMSService, so the control manager can pass its service pointer to a new
// tunnel as it is.
class KovServiceTunnelHost : public IKovTunnelHost {
public:
    // When a service is replaced, CControlManagerWin10::StartServer calls DetachAgentChannel
    // first, then this, and deletes the service last.
    void StopHost() final;
    void DetachAgentChannel() final;

    void SetTunnelLastError(const char* text, int code, const char* context, const char* detail) final;
    void SetTunnelState(const char* state) final;
    CString TunnelState() const final;
    void SetTunnelVpnStatus(int status, int flag) final;
    int TunnelVpnStatus() const final;
    void LogTunnelEvent(const char* line) final;
    void NotifyTunnelGatewayFailed(const char* type, const char* name, const char* error, const char* extra) final;
    void SetTunnelDisconnectMessage(const char* text) final;
    void SendTunnelAnswerToAgent(int kind) final;
    void DisconnectFromTunnel(bool byUser, const char* reason) final;
    void SetTunnelQuarantine(bool quarantined, bool block, IKovTunnelGateway* gateway) final;
    void SignalKeepAliveEcho() final;
    void ReportTunnelRestored(bool loadBalanced, uint64_t downtimeMs) final;
    void HandleInterfaceRestored() final;

    bool TunnelOnDemand() const final;
    bool TunnelDisconnectSet() const final;
    void SetTunnelDisconnectFlag(bool disconnect) final;
    bool TunnelJustResumed() const final;
    void ClearTunnelJustResumed() final;
    bool TunnelInModernStandby() const final;
    void WaitForTunnelWakeup() final;
    bool TunnelNetworkDiscoverReady() final;
    bool TunnelNetworkAvailable() final;
    void SetTunnelDriverStarted(bool started) final;
    bool TunnelDriverStarted() const final;
    void SetTunnelDriverConnected(bool connected) final;
    int TunnelLocalSystemError() const final;
    void SetTunnelLocalSystemError(int code) final;

    int TunnelSettingInteger(const char* name, int defaultValue) final;
    bool TunnelSettingBool(const char* name, bool defaultValue) final;
    int TunnelRetryGracePeriod() const final;
    int TunnelRetryTimeout() const final;
    int TunnelReceiveTimeout() const final;
    int TunnelConnectTimeout() const final;
    int TunnelSplitOption() const final;
    int TunnelTrafficEnforcement() const final;
    int TunnelInstalledTrafficEnforcement() const final;
    bool TunnelEnforcerExceptionForFqdn() final;
    bool TunnelSslOnly() const final;
    bool TunnelDisplayFallback() const final;
    CString TunnelMdmHostName() const final;
    CString TunnelReservedIPv4() const final;
    CString TunnelReservedIPv6() const final;
    CString TunnelPredefinedOsType() const final;

    // Returns a pointer, unlike the CString getters around it, so the caller gets no copy of its
    // own and should take one before keeping the text.
    const char* TunnelUserName() const final;
    CString TunnelCertificateUserName() const final;
    CString TunnelSerialNumber() final;
    CString TunnelMacText() const final;

    // Each address has its own flag, so one address family can be passed without the other.
    void SetTunnelPreferredIP(bool writeIPv4, const char* ipv4, bool writeIPv6, const char* ipv6, const char* user,
                              const char* gateway) final;
    void SetTunnelPreferredIPText(const char* ipv4) final;
    void SetTunnelPreferredIPv6Text(const char* ipv6) final;
    // A reference: what the tunnel changes in it stays visible to other users of the same object.
    // TunnelBestGateway, by contrast, returns a value.
    KovTunnelLocalState& TunnelLocal() final;
    KovTunnelBestGateway TunnelBestGateway() const final;

private:
    CKovMSService& Service();
    const CKovMSService& Service() const;
};
