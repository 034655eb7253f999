#pragma once
// What the host information (the HIP collector and the HIP report thread)
// needs of the service that runs it besides its signals: the host's facts,
// the flags that allow a check, the network the report goes to and the
// gateway list it is sent through. The service implements it; nothing in
// the hip folder's collector and report thread sees the service otherwise.
#include <cstddef>
#include <memory>
#include <string>

#include "CString.h"

class CKovGatewayList;
class CKovPortalCfg;
class KovDeviceIdentity;
struct KovHipState;

namespace kovplatform {
class Event;
}

// Who the report is about, as its head names them.
struct KovHipHeadIdentity {
    std::string userName;      // encoded
    std::string domainName;
    std::string computerName;  // encoded
    std::string hostId;
    std::string mobileId;      // empty when the portal sent none
};

class IKovHostInformationHost {
public:
    virtual ~IKovHostInformationHost() = default;

    // ---- the host's facts --------------------------------------------------------
    // The device the report describes.
    virtual const KovDeviceIdentity& DeviceIdentity() const = 0;
    // The HIP state the service shares with the gateways' senders and the
    // portal (managed status, policy ready, submission state).
    virtual KovHipState& SharedHipState() = 0;

    // ---- the network and the gateways ------------------------------------------------
    virtual CString HipPreferredIPv4() const = 0;
    virtual CString HipPreferredIPv6() const = 0;
    virtual int HipNetworkType() const = 0;
    // A private copy of the gateway list (an empty one when there is none);
    // called under the request lock.
    virtual std::unique_ptr<CKovGatewayList> CopyGatewayList() = 0;
    // The live gateway list (null when there is none); under the request lock.
    virtual CKovGatewayList* LiveGatewayList() = 0;
};
