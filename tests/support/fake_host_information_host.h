#pragma once
// A host of the HIP reporter for tests that run it without the service:
// every call answers a harmless default (no address, an unknown network, an
// empty copy of the gateway list, no live list) that a test sets per case,
// and the copies taken are counted.
#include <atomic>
#include <functional>
#include <memory>

#include "CString.h"
#include "gateway/CKovGatewayList.h"
#include "hip/kov_host_information_host.h"
#include "kov_device_identity.h"
#include "kov_network_kind.h"
#include "hip/kov_hip_state.h"

namespace kovtest {

class FakeHostInformationHost : public IKovHostInformationHost {
public:
    const KovDeviceIdentity& DeviceIdentity() const override { return device; }
    KovHipState& SharedHipState() override { return hipState; }
    CString HipPreferredIPv4() const override { return ipv4; }
    CString HipPreferredIPv6() const override { return ipv6; }
    int HipNetworkType() const override { return networkType; }
    std::unique_ptr<CKovGatewayList> CopyGatewayList() override {
        ++copiesTaken;
        return makeCopy ? makeCopy() : std::make_unique<CKovGatewayList>(nullptr);
    }
    CKovGatewayList* LiveGatewayList() override { return liveList; }

    KovDeviceIdentity device;
    KovHipState hipState;
    CString ipv4;
    CString ipv6;
    int networkType = KOV_NETWORK_UNKNOWN;
    // The copy of the gateway list the report is sent through (default: an
    // empty list).
    std::function<std::unique_ptr<CKovGatewayList>()> makeCopy;
    CKovGatewayList* liveList = nullptr;

    std::atomic<int> copiesTaken{0};
};

}  // namespace kovtest
