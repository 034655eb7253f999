#pragma once
// What the gateway list needs of the service that runs it: the user and the
// portal's answers, the state and status it sets, the discovery's state and
// events, the settings it reads, the HIP report sender it wakes, the agent
// and event-log notices, and the service's request lock. The service
// implements it; the gateway list sees the service through it only.
#include <cstdint>
#include <memory>

#include "CString.h"
#include "gateway/kov_discovery_trigger.h"
#include "kov_gateway_choice.h"
#include "kov_agent_notifier.h"
#include "kov_event_log.h"
#include "kov_portal.h"
#include "kov_init_settings.h"
#include "kov_network_location.h"
#include "kov_service_mode.h"
#include "kov_service_signals.h"

class CKovGateway;
class CKovPortalCfg;
class KovCredentialStore;
class IKovHipReportSchedule;
class IKovTrafficEnforcer;
class IKovHttpsTransport;
class KovCertificateState;
class KovUserIdentity;
class KovHipState;
class KovHostInformation;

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
    // What the connect knows of its certificates.
    virtual KovCertificateState& Certificates() = 0;

    // ---- the portal --------------------------------------------------------------
    // Its configuration, status, address and region code.
    virtual KovPortal& Portal() = 0;

    // ---- state, status and errors -----------------------------------------------
    // What the gateways tell the agent: the state text, the VPN status, the
    // last error, the replies.
    virtual IKovAgentNotifier& AgentNotifier() = 0;
    // The traffic enforcer and the quarantine it carries out.
    virtual IKovTrafficEnforcer& TrafficEnforcer() = 0;
    // How the service runs: started, on demand, pre-logon, the device's sleep.
    virtual KovServiceMode& Mode() = 0;

    // ---- network discovery -------------------------------------------------------
    // Where the device is, and which gateway it uses: the list, the
    // preferred and the manual gateway, the tunnel addresses the settings
    // prefer.
    virtual KovNetworkLocation& Location() = 0;
    virtual KovGatewayChoice& GatewayChoice() = 0;
    // The discovery's trigger, its readiness and its result.
    virtual KovDiscoveryTrigger& DiscoveryTrigger() = 0;
    // Where the discovery stands (the pre-logon rename's failure among it).
    virtual KovDiscoveryState& DiscoveryState() = 0;
    virtual void RefreshPhysicalIpv4() = 0;

    // ---- manual gateway ----------------------------------------------------------
    // Connects to the gateway the agent chose, under the request lock.
    virtual void ConnectManualGateway(const char* gateway) = 0;

    // ---- settings ----------------------------------------------------------------
    // The settings the service started with (time-outs, IPv6 preference...).
    virtual const KovServiceSettings& Settings() const = 0;
    // The connect time-out of internal gateways, read again from the settings.
    virtual void RefreshInternalConnectTimeout() = 0;
    virtual int ConfigurationInteger(const char* name, int defaultValue) = 0;

    // ---- HIP -----------------------------------------------------------------------
    // The host-information report's schedule and hold (host information
    // owns them).
    virtual IKovHipReportSchedule& HipReportSchedule() = 0;
    // What the HIP report shares with the gateways (managed status, the
    // senders' submission state).
    virtual KovHipState& HipState() = 0;
    // Host information itself, for the HIP senders (hip/) the gateway
    // records run: the events that end an exchange in flight, the fence it
    // passes and the collector.
    virtual KovHostInformation& HostInformation() = 0;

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

