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
#include "kov_gateway_choice.h"
#include "kov_hip_state.h"
#include "kov_network_location.h"

namespace kovtest {

class FakeHostInformationHost : public IKovHostInformationHost {
public:
    const KovDeviceIdentity& DeviceIdentity() const override { return device; }
    KovHipState& HipState() override { return hipState; }
    std::unique_ptr<CKovGatewayList> CopyGatewayList() override {
        ++copiesTaken;
        return makeCopy ? makeCopy() : std::make_unique<CKovGatewayList>(nullptr);
    }

    KovDeviceIdentity device;
    KovHipState hipState;
    // Where the device is and which gateway it uses: the reporter takes them.
    KovNetworkLocation location;
    KovGatewayChoice choice;
    // The copy of the gateway list the report is sent through (default: an
    // empty list).
    std::function<std::unique_ptr<CKovGatewayList>()> makeCopy;

    std::atomic<int> copiesTaken{0};
};

}  // namespace kovtest
