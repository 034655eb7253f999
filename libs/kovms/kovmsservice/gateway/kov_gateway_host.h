#pragma once
// What the gateway list needs of the service that runs it: the user and the
// portal's answers, the state and status it sets, the discovery flags and
// events, the settings it reads, the HIP report sender it wakes, the agent
// and event-log notices, and the service's request lock. The service
// implements it; the gateway list sees the service through it only.
#include <cstdint>
#include <memory>

#include "CString.h"
#include "kov_agent_notifier.h"
#include "kov_event_log.h"
#include "kov_portal.h"

class CKovGateway;
class CKovPortalCfg;
class KovCredentialStore;
class IKovHipReportSchedule;
class IKovHttpsTransport;
class KovCertificateState;
class KovUserIdentity;
class KovHipSendFence;

namespace kovplatform {
class Event;
}

class IKovGatewayHost {
public:
    virtual ~IKovGatewayHost() = default;

    // ---- the user --------------------------------------------------------------
    // The user's credentials: the password slots and their cipher, the
    // agent's answer, a challenge in progress and the credential's flags,
    // the password change, the portal's cookie for the gateways.
    virtual KovCredentialStore& Credentials() = 0;
    // Who the user is, who the gateways last learnt (before a rename) and
    // who the last tunnel was created for.
    virtual KovUserIdentity& UserIdentity() = 0;
    virtual bool PrelogonRenameAuthFailed() const = 0;
    // What the connect knows of its certificates.
    virtual KovCertificateState& Certificates() = 0;

    // ---- the portal --------------------------------------------------------------
    // Its configuration, status and region code.
    virtual KovPortal& Portal() = 0;
    virtual CString PortalAddressIpv4() const = 0;
    virtual CString PortalAddressIpv6() const = 0;
    virtual bool PreferIpv6() const = 0;
    // The gateway the user prefers, and how it came (1: chosen for one connect).
    virtual CString PreferredGatewayName() const = 0;
    virtual int PreferredGatewaySource() const = 0;
    virtual void SetPreferredGatewaySource(int source) = 0;
    virtual bool AnyGatewayLoggedOn() const = 0;

    // ---- state, status and errors -----------------------------------------------
    // What the gateways tell the agent: the state text, the VPN status, the
    // last error, the replies.
    virtual IKovAgentNotifier& AgentNotifier() = 0;
    virtual bool QuarantineBlocks() const = 0;
    virtual bool ServiceOnly() const = 0;
    virtual int PrelogonStatus() = 0;
    // A pre-logon connect is running (non-zero).
    virtual int PrelogonInProcess() const = 0;
    virtual bool DeviceJustResumed() const = 0;
    // The session connects on demand (the agent always sees external gateways).
    virtual bool ConnectsOnDemand() const = 0;
    // The service is ending.
    virtual bool ServiceExiting() const = 0;

    // ---- network discovery -------------------------------------------------------
    virtual int NetworkKind() const = 0;
    virtual void SetNetworkKind(int kind) = 0;
    virtual void MarkNetworkDiscoverDone() = 0;
    virtual bool NetworkDiscoverDone() const = 0;
    // Signals that the discovery has found a usable network.
    virtual void SignalNetworkDiscoverReady() = 0;
    // A rediscovery was asked for.
    virtual bool NetworkDiscoverPending() const = 0;
    // Asks for a rediscovery (the service's own handling).
    virtual void RequestNetworkDiscover() = 0;
    // Sets the network-discover event only.
    virtual void SignalNetworkDiscoverEvent() = 0;
    // A new discovery round starts: the earlier ones' answers are stale.
    // Also raised before every logout; see KovHipSendFence.
    virtual void RaiseNetworkDiscoverSerial() = 0;
    virtual bool ReparseGatewayListSet() const = 0;
    virtual void MarkGatewayListForReparse(bool reparse) = 0;
    // The service's threads are quitting.
    virtual bool ServiceThreadsQuitting() const = 0;
    virtual void RefreshPhysicalIpv4() = 0;
    // Waits out the retry pause (ms); the time left.
    virtual int WaitOutRetryPause(int ms) = 0;

    // ---- manual gateway ----------------------------------------------------------
    // The gateway the agent chose while the discovery ran (true when there is one).
    virtual bool TakeManualGatewayChoice(CString& gateway) = 0;
    // Connects to the gateway the agent chose, under the request lock.
    virtual void ConnectManualGateway(const char* gateway) = 0;

    // ---- settings ----------------------------------------------------------------
    virtual int ConnectTimeoutSeconds() const = 0;
    virtual int ReceiveTimeoutSeconds() const = 0;
    // The connect time-out of internal gateways, read again from the settings.
    virtual void RefreshInternalConnectTimeout() = 0;
    virtual int InternalConnectTimeoutSeconds() const = 0;
    virtual int ConfigurationInteger(const char* name, int defaultValue) = 0;

    // ---- HIP -----------------------------------------------------------------------
    // The host-information report's schedule (host information owns it).
    virtual IKovHipReportSchedule& HipReportSchedule() = 0;
    virtual void SetHipReportQuit() = 0;
    virtual void ResetHipReportQuit() = 0;
    // A tunnel rename told the gateways the new user.
    virtual void MarkHipRenameDone() = 0;
    // An internal gateway refused its authentication cookie to a HIP report.
    virtual bool InternalHipCookieRefused() const = 0;
    virtual void SetInternalHipCookieRefused(bool refused) = 0;
    // The events that end a gateway's HIP exchange in flight.
    virtual kovplatform::Event* HipSendStopEvent() const = 0;
    virtual kovplatform::Event* HostInformationQuitEvent() const = 0;
    // What a HIP exchange passes through, from its serial check to its end.
    virtual KovHipSendFence& HipSendFence() = 0;

    // ---- notices -------------------------------------------------------------------
    // The service's event log.
    virtual KovEventLog& EventLog() = 0;
    virtual void NotifyGatewayFailure(const char* type, const char* name, const char* error,
                                      const char* extra) = 0;
    // Runs a VPN event ("pre-vpn-connect"...): 1 success, 255 none, 0 failure.
    virtual uint8_t RunVpnEvent(const char* event) = 0;

    // ---- requests and sessions ---------------------------------------------------
    // The service's request lock (recursive).
    virtual void LockRequests() = 0;
    virtual void UnlockRequests() = 0;
    // The transport the gateways' exchanges go through.
    virtual IKovHttpsTransport& HttpsTransport() = 0;
    // A gateway record the list made is tied to the service.
    virtual void AttachGateway(CKovGateway& gateway) = 0;
};

// Holds the host's request lock for a scope.
class KovGatewayRequestLock {
public:
    explicit KovGatewayRequestLock(IKovGatewayHost& host) : host_(host) { host_.LockRequests(); }
    ~KovGatewayRequestLock() { host_.UnlockRequests(); }
    KovGatewayRequestLock(const KovGatewayRequestLock&) = delete;
    KovGatewayRequestLock& operator=(const KovGatewayRequestLock&) = delete;

private:
    IKovGatewayHost& host_;
};
