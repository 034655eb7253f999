// The service as the host information's host: each call forwards to the
// service's own members, so that the HIP collector and the HIP report
// thread need nothing of the service but their interface.
#include "service/kov_service_host_information_host.h"

#include "gateway/CKovGatewayList.h"
#include "service/CKovMSService.h"

CKovMSService& KovServiceHostInformationHost::Service() {
    return static_cast<CKovMSService&>(*this);
}

const CKovMSService& KovServiceHostInformationHost::Service() const {
    return static_cast<const CKovMSService&>(*this);
}

// ---- the host's facts --------------------------------------------------------------

const KovDeviceIdentity& KovServiceHostInformationHost::DeviceIdentity() const {
    return Service().m_device;
}

KovHipState& KovServiceHostInformationHost::SharedHipState() {
    return Service();
}

// ---- the network and the gateways ------------------------------------------------

CString KovServiceHostInformationHost::HipPreferredIPv4() const {
    return Service().GetPreferredIP();
}

CString KovServiceHostInformationHost::HipPreferredIPv6() const {
    return Service().GetPreferredIPv6();
}

int KovServiceHostInformationHost::HipNetworkType() const {
    return Service().GetNetworkTypeValue();
}

std::unique_ptr<CKovGatewayList> KovServiceHostInformationHost::CopyGatewayList() {
    CKovGatewayList* live = Service().GetGatewayList();
    std::unique_ptr<CKovGatewayList> copy(live ? live->NewEmptyList() : new CKovGatewayList(&Service()));
    if (live)
        copy->CopyFrom(*live);
    return copy;
}

CKovGatewayList* KovServiceHostInformationHost::LiveGatewayList() {
    return Service().GetGatewayList();
}
