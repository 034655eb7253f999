#pragma once
// What the network discovery needs of the service that runs it besides its
// signals, its trigger, the network location and the gateway choice: the
// texts and status the agent sees, the modes that decide how a pass goes,
// the platform's internal host detection, and the host-information report
// it holds back or releases. The service implements it; nothing in the
// discovery sees the service otherwise.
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
    virtual void UpdateTunnelStatusForDem(const char* status) = 0;

    // ---- the network and what a pass works on ----------------------------------------
    // The platform's internal host detection over IPv4.
    virtual int DetectNetworkTypeIPv4() = 0;

    // ---- host-information report ------------------------------------------------------
    // The report's schedule: a pass holds the reports back while it runs
    // and starts the schedule over, and a pass that found the network wants
    // a collected report sent.
    virtual IKovHipReportSchedule& HipReportSchedule() = 0;
};
