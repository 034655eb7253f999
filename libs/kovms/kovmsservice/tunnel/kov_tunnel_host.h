#pragma once
// What the tunnels and the control manager need of the service that runs
// them: its state and texts, the settings they read, the user and device,
// the addresses they report, the flags of suspend and disconnect, and the
// life of the service itself. The service implements it; nothing in the
// tunnel folder sees the service otherwise.
#include <cstdint>

#include "CString.h"
#include "tunnel/kov_tunnel_local_state.h"

class IKovTunnelGateway;

// The agent channel the control manager owns beside the service.
class IKovAgentChannel {
public:
    virtual ~IKovAgentChannel() = default;
    virtual void StopChannel() = 0;
};

// The session's best gateway: listPresent false when there is no gateway
// list (then gateway is null too).
struct KovTunnelBestGateway {
    bool listPresent = false;
    IKovTunnelGateway* gateway = nullptr;
};

class IKovTunnelHost {
public:
    virtual ~IKovTunnelHost() = default;

    // ---- life ------------------------------------------------------------------
    // Stops what the service runs (its threads); the owner deletes it after.
    virtual void StopHost() = 0;
    // Forgets the agent channel (before the channel is stopped and freed).
    virtual void DetachAgentChannel() = 0;

    // ---- state and texts ---------------------------------------------------------
    virtual void SetTunnelLastError(const char* text, int code, const char* context, const char* detail) = 0;
    virtual void SetTunnelState(const char* state) = 0;
    virtual CString TunnelState() const = 0;
    virtual void SetTunnelVpnStatus(int status, int flag) = 0;
    virtual int TunnelVpnStatus() const = 0;
    // One line of the service's event log.
    virtual void LogTunnelEvent(const char* line) = 0;
    virtual void NotifyTunnelGatewayFailed(const char* type, const char* name, const char* error,
                                           const char* extra) = 0;
    // What the user is told about the end of the session.
    virtual void SetTunnelDisconnectMessage(const char* text) = 0;
    // A status answer of the given kind to the agent.
    virtual void SendTunnelAnswerToAgent(int kind) = 0;
    // The service disconnects the session (the tunnel gave up).
    virtual void DisconnectFromTunnel(bool byUser, const char* reason) = 0;
    virtual void SetTunnelQuarantine(bool quarantined, bool block, IKovTunnelGateway* gateway) = 0;
    // The first keep-alive answer of a connect arrived.
    virtual void SignalKeepAliveEcho() = 0;
    // The host-information report after a restored tunnel.
    virtual void ReportTunnelRestored(bool loadBalanced, uint64_t downtimeMs) = 0;
    // The virtual interface came back: the service handles it as a resume.
    virtual void HandleInterfaceRestored() = 0;

    // ---- flags -----------------------------------------------------------------
    virtual bool TunnelOnDemand() const = 0;
    virtual bool TunnelDisconnectSet() const = 0;
    virtual void SetTunnelDisconnectFlag(bool disconnect) = 0;
    virtual bool TunnelJustResumed() const = 0;
    virtual void ClearTunnelJustResumed() = 0;
    virtual bool TunnelInModernStandby() const = 0;
    virtual void WaitForTunnelWakeup() = 0;
    virtual bool TunnelNetworkDiscoverReady() = 0;
    virtual bool TunnelNetworkAvailable() = 0;
    virtual void SetTunnelDriverStarted(bool started) = 0;
    virtual bool TunnelDriverStarted() const = 0;
    virtual void SetTunnelDriverConnected(bool connected) = 0;
    virtual int TunnelLocalSystemError() const = 0;
    virtual void SetTunnelLocalSystemError(int code) = 0;

    // ---- settings ----------------------------------------------------------------
    virtual int TunnelSettingInteger(const char* name, int defaultValue) = 0;
    virtual bool TunnelSettingBool(const char* name, bool defaultValue) = 0;
    // Seconds.
    virtual int TunnelRetryGracePeriod() const = 0;
    virtual int TunnelRetryTimeout() const = 0;
    virtual int TunnelReceiveTimeout() const = 0;
    virtual int TunnelConnectTimeout() const = 0;
    virtual int TunnelSplitOption() const = 0;
    // The portal's traffic-enforcement type and the one of the installation.
    virtual int TunnelTrafficEnforcement() const = 0;
    virtual int TunnelInstalledTrafficEnforcement() const = 0;
    virtual bool TunnelEnforcerExceptionForFqdn() = 0;
    virtual bool TunnelSslOnly() const = 0;
    virtual bool TunnelDisplayFallback() const = 0;
    virtual CString TunnelMdmHostName() const = 0;
    virtual CString TunnelReservedIPv4() const = 0;
    virtual CString TunnelReservedIPv6() const = 0;
    virtual CString TunnelPredefinedOsType() const = 0;

    // ---- user and device -----------------------------------------------------------
    virtual const char* TunnelUserName() const = 0;
    // The client-certificate user of the gateway login ("" when none).
    virtual CString TunnelCertificateUserName() const = 0;
    virtual CString TunnelSerialNumber() = 0;
    virtual CString TunnelMacText() const = 0;

    // ---- addresses ---------------------------------------------------------------
    virtual void SetTunnelPreferredIP(bool writeIPv4, const char* ipv4, bool writeIPv6, const char* ipv6,
                                      const char* user, const char* gateway) = 0;
    virtual void SetTunnelPreferredIPText(const char* ipv4) = 0;
    virtual void SetTunnelPreferredIPv6Text(const char* ipv6) = 0;
    virtual KovTunnelLocalState& TunnelLocal() = 0;
    virtual KovTunnelBestGateway TunnelBestGateway() const = 0;
};
