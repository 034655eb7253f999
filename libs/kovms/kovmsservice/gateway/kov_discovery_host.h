#pragma once
// What the network discovery needs of the service that runs it besides its
// signals and its trigger: the texts and status the agent sees,
// the modes that decide how a pass goes, the gateway list and portal
// configuration it works on, and the host-information report it holds back
// or releases. The service implements it; nothing in the discovery sees the
// service otherwise.
#include <cstddef>
#include <memory>

#include "CString.h"

class CKovGatewayList;
class IKovHipReportSchedule;
namespace kovplatform {
class Event;
}

class IKovDiscoveryHost {
public:
    virtual ~IKovDiscoveryHost() = default;

    // ---- the thread ------------------------------------------------------------------
    // The wait after a pass without a result: the next wait in ms, 0 to quit.
    virtual int WaitBeforeNextDiscovery(int ms) = 0;

    // ---- what the agent sees ------------------------------------------------------
    // Stores the VPN status disconnected without telling anybody.
    virtual void StoreVpnStatusDisconnected() = 0;
    virtual void UpdateEnforcer() = 0;
    // Logs once that the agent is disabled, when it is.
    virtual void CheckAgentDisableLog() = 0;
    virtual void UpdateTunnelStatusForDem(const char* status) = 0;

    // ---- the network and what a pass works on ----------------------------------------
    virtual int DiscoveredNetworkType() const = 0;
    virtual void SetDiscoveredNetworkType(int type) = 0;
    // Sets the type unknown; the type before.
    virtual int ResetDiscoveredNetworkType() = 0;
    // The platform's internal host detection over IPv4.
    virtual int DetectNetworkTypeIPv4() = 0;
    virtual void RecordIPv6NetworkType(int type) = 0;
    // Null when the service has no gateway list.
    virtual CKovGatewayList* DiscoveryGatewayList() const = 0;
    virtual CString PreferredGatewayText() const = 0;

    // ---- modes ----------------------------------------------------------------------
    virtual bool QuarantineBlocked() const = 0;

    // ---- captive portal ---------------------------------------------------------------
    virtual void StartCaptivePortalCheck() = 0;
    virtual void StopCaptivePortalCheck() = 0;
    virtual bool PreLoginDone() const = 0;
    virtual void SetPreLoginDone(bool done) = 0;
    virtual bool InCaptivePortalException() const = 0;

    // ---- host-information report ------------------------------------------------------
    // Holds the report back while a pass runs, and lets it go again.
    virtual void StopHipReport() = 0;
    virtual void AllowHipReport() = 0;
    // The report's schedule: a pass starts it over, and a pass that found
    // the network wants a collected report sent.
    virtual IKovHipReportSchedule& HipReportSchedule() = 0;
};
