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

KovHipState& KovServiceHostInformationHost::HipState() {
    return Service().m_hipState;
}

// ---- the network and the gateways ------------------------------------------------

std::unique_ptr<CKovGatewayList> KovServiceHostInformationHost::CopyGatewayList() {
    CKovGatewayList* live = Service().GetGatewayList();
    std::unique_ptr<CKovGatewayList> copy(live ? live->NewEmptyList() : new CKovGatewayList(&Service()));
    if (live)
        copy->CopyFrom(*live);
    return copy;
}
