#pragma once
// The service's side of the host-information host: every call of
// IKovHostInformationHost answered from the service's own members
// (CKovMSServiceHostInformationHost.cpp). CKovMSService derives from it, so
// the HIP collector and the HIP report thread hold the service as their host.
#include "hip/kov_host_information_host.h"

class CKovMSService;

class KovServiceHostInformationHost : public IKovHostInformationHost {
public:
    const KovDeviceIdentity& DeviceIdentity() const final;
    KovHipState& SharedHipState() final;



    CString HipPreferredIPv4() const final;
    CString HipPreferredIPv6() const final;
    int HipNetworkType() const final;
    std::unique_ptr<CKovGatewayList> CopyGatewayList() final;
    CKovGatewayList* LiveGatewayList() final;

private:
    CKovMSService& Service();
    const CKovMSService& Service() const;
};
