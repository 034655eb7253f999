#pragma once
// What the gateway list needs of the service that runs it: the user and the
// portal's answers, the state and status it sets, the discovery flags and
// events, the settings it reads, the HIP report sender it wakes, the agent
// and event-log notices, and the service's request lock. The service
// implements it; the gateway list sees the service through it only.
#include <cstdint>
#include <memory>

#include "CString.h"
#include "gateway/kov_discovery_trigger.h"
#include "kov_agent_notifier.h"
#include "kov_event_log.h"
#include "kov_portal.h"
#include "kov_init_settings.h"
#include "kov_service_mode.h"
#include "kov_service_signals.h"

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
    // How the service runs: started, on demand, pre-logon, the device's sleep.
    virtual KovServiceMode& Mode() = 0;

    // ---- network discovery -------------------------------------------------------
    virtual int NetworkKind() const = 0;
    virtual void SetNetworkKind(int kind) = 0;
    // The discovery's trigger, its readiness and its result.
    virtual KovDiscoveryTrigger& DiscoveryTrigger() = 0;
    virtual bool ReparseGatewayListSet() const = 0;
    virtual void MarkGatewayListForReparse(bool reparse) = 0;
    virtual void RefreshPhysicalIpv4() = 0;

    // ---- manual gateway ----------------------------------------------------------
    // The gateway the agent chose while the discovery ran (true when there is one).
    virtual bool TakeManualGatewayChoice(CString& gateway) = 0;
    // Connects to the gateway the agent chose, under the request lock.
    virtual void ConnectManualGateway(const char* gateway) = 0;

    // ---- settings ----------------------------------------------------------------
    // The settings the service started with (time-outs, IPv6 preference...).
    virtual const KovServiceSettings& Settings() const = 0;
    // The connect time-out of internal gateways, read again from the settings.
    virtual void RefreshInternalConnectTimeout() = 0;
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
    // The service's events, workers and locks (the request lock is recursive).
    virtual KovServiceSignals& Signals() = 0;
    // The transport the gateways' exchanges go through.
    virtual IKovHttpsTransport& HttpsTransport() = 0;
    // A gateway record the list made is tied to the service.
    virtual void AttachGateway(CKovGateway& gateway) = 0;
};

