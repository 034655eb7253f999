#pragma once
// What the network discovery needs of the service that runs it: the events
// a pass waits on, the request lock, the texts and status the agent sees,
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

// The service's events a pass waits on or signals; each is null until the
// service created it.
struct KovDiscoveryEvents {
    kovplatform::Event* discover = nullptr;          // a pass is asked for
    kovplatform::Event* ready = nullptr;             // a pass reached a result
    kovplatform::Event* quit = nullptr;              // the service's threads quit
    kovplatform::Event* fedMandate = nullptr;        // the terms of use were accepted
    kovplatform::Event* fedMandateCancel = nullptr;  // the terms of use were refused
    kovplatform::Event* graceMonitorQuit = nullptr;  // ends the remote-session grace monitor
    kovplatform::Event* diagnosticDone = nullptr;    // a diagnostic run waits for the pass
};

class IKovDiscoveryHost {
public:
    virtual ~IKovDiscoveryHost() = default;

    // ---- thread, events and lock --------------------------------------------------
    virtual KovDiscoveryEvents DiscoveryEvents() const = 0;
    // Waits on the events like wait_any; a failed wait backs off and gives -2.
    virtual int WaitForDiscoveryEvents(kovplatform::Event* const* events, size_t count, int timeoutMs) = 0;
    // The wait after a pass without a result: the next wait in ms, 0 to quit.
    virtual int WaitBeforeNextDiscovery(int ms) = 0;
    // Asks for a new pass (sets the discover event).
    virtual void AskForDiscovery() = 0;
    // A new pass was asked for while this one runs.
    virtual bool DiscoveryAskedAgain() const = 0;
    virtual void RaiseDiscoverySerial() = 0;
    virtual int DiscoverySerial() = 0;
    // The service counts its running threads.
    virtual void EnterDiscoveryThread() = 0;
    virtual void LeaveDiscoveryThread() = 0;
    // The service's request lock (recursive).
    virtual void LockRequests() = 0;
    virtual void UnlockRequests() = 0;
    // Ends all the service's threads (the terms of use were refused).
    virtual void QuitThreads() = 0;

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
    virtual bool OnDemandMode() const = 0;
    // A pre-logon connect turns to on-demand after the user logs on.
    virtual bool PrelogonTurnsOnDemand() const = 0;
    virtual bool InPrelogon() = 0;
    virtual int PrelogonStatusValue() = 0;
    virtual bool QuarantineBlocked() const = 0;
    virtual void SetConnectModeValue(unsigned mode) = 0;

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
