// The service as the network discovery's host: each call forwards to the
// service's own members, so that the discovery needs nothing of the service
// but its interface.
#include "service/kov_service_discovery_host.h"

#include "hip/kov_host_information.h"
#include "service/CKovMSService.h"

// Lets network discovery work on the service through a narrow interface. Service() casts this
// object down to CKovMSService without a check at run time, so the host must always be the base
// part of a real service object. The other members then read or change the service's own fields or
// call its methods; nothing is stored in the host itself.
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
    // Changes the stored status only; no message goes to the agent from here.
    Service().m_dwVpnStatus = QV_VPN_STATUS_DISCONNECTED;
}

void KovServiceDiscoveryHost::UpdateEnforcer() {
    Service().UpdateQvEnforcer();
}

// ---- the network and what a pass works on ------------------------------------------------

int KovServiceDiscoveryHost::DiscoveredNetworkType() const {
    return Service().m_dwNetworkType.load();
}

void KovServiceDiscoveryHost::SetDiscoveredNetworkType(int type) {
    Service().m_dwNetworkType = type;
}

// Reads the type and sets it to unknown in one atomic step. With a separate load and store, a type
// written by another thread in between would be lost.
int KovServiceDiscoveryHost::ResetDiscoveredNetworkType() {
    return Service().m_dwNetworkType.exchange(KOV_NETWORK_UNKNOWN);
}

int KovServiceDiscoveryHost::DetectNetworkTypeIPv4() {
    return Service().GetNetworkType();
}

// The IPv6 result has its own field, so it does not overwrite the type that
// SetDiscoveredNetworkType stores.
void KovServiceDiscoveryHost::RecordIPv6NetworkType(int type) {
    Service().m_nIPv6NetworkResult = type;
}

// Returns the service's own pointer, which can be null. The caller must test it and must not free
// it.
CKovGatewayList* KovServiceDiscoveryHost::DiscoveryGatewayList() const {
    return Service().m_gwList;
}

CString KovServiceDiscoveryHost::PreferredGatewayText() const {
    return Service().GetPreferredGateway();
}

// ---- modes ---------------------------------------------------------------------------

bool KovServiceDiscoveryHost::QuarantineBlocked() const {
    return Service().m_bQuarantineBlock.load();
}

// ---- captive portal -------------------------------------------------------------------

void KovServiceDiscoveryHost::StartCaptivePortalCheck() {
    Service().TriggerCaptivePortalDetection();
}

void KovServiceDiscoveryHost::StopCaptivePortalCheck() {
    Service().StopCaptivePortalDetection();
}

bool KovServiceDiscoveryHost::PreLoginDone() const {
    return Service().m_bPreLoginIsDone.load();
}

// The mark is shared with the rest of the service, so a change made by discovery is seen by its
// other readers at once.
void KovServiceDiscoveryHost::SetPreLoginDone(bool done) {
    Service().m_bPreLoginIsDone = done;
}

bool KovServiceDiscoveryHost::InCaptivePortalException() const {
    return Service().m_bIsInCaptivePortalException.load();
}

// ---- host-information report ----------------------------------------------------------

void KovServiceDiscoveryHost::StopHipReport() {
    Service().SetHipReportQuitEvent();
}

// Undoes StopHipReport by resetting the same quit event. Until that happens the event stays a
// standing request to quit.
void KovServiceDiscoveryHost::AllowHipReport() {
    Service().ResetHipReportQuitEvent();
}

// Gives out a reference to a member of the service, so it must not be used after the service is
// gone.
IKovHipReportSchedule& KovServiceDiscoveryHost::HipReportSchedule() {
    return Service().m_hostInformation;
}
