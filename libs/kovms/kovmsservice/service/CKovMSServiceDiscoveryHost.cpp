// The service as the network discovery's host: each call forwards to the
// service's own members, so that the discovery needs nothing of the service
// but its interface.
#include "service/kov_service_discovery_host.h"

#include "hip/kov_host_information.h"
#include "service/CKovMSService.h"

CKovMSService& KovServiceDiscoveryHost::Service() {
    return static_cast<CKovMSService&>(*this);
}

const CKovMSService& KovServiceDiscoveryHost::Service() const {
    return static_cast<const CKovMSService&>(*this);
}

// ---- thread, events and lock -------------------------------------------------------

int KovServiceDiscoveryHost::WaitBeforeNextDiscovery(int ms) {
    return Service().WaitForNextDiscovery(ms);
}

// ---- what the agent sees ------------------------------------------------------------

void KovServiceDiscoveryHost::StoreVpnStatusDisconnected() {
    Service().m_dwVpnStatus = QV_VPN_STATUS_DISCONNECTED;
}

// ---- the network and what a pass works on ------------------------------------------------

int KovServiceDiscoveryHost::DetectNetworkTypeIPv4() {
    return Service().GetNetworkType();
}

// ---- host-information report ----------------------------------------------------------

IKovHipReportSchedule& KovServiceDiscoveryHost::HipReportSchedule() {
    return Service().m_hostInformation;
}
