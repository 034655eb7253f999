#pragma once
// What the host information (the HIP collector and the HIP report thread)
// needs of the service that runs it: the host's facts, the flags that allow
// a check, the events the report thread waits on, the request lock, the
// network the report goes to and the gateway list it is sent through. The
// service implements it; nothing in the hip folder's collector and report
// thread sees the service otherwise.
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

    // ---- what allows a check ---------------------------------------------------------
    virtual bool HipAgentEnabled() const = 0;

    // ---- the report thread's events and life -------------------------------------------
    virtual kovplatform::Event* NetworkDiscoverReadyEvent() = 0;
    // The event all of the service's workers leave on.
    virtual kovplatform::Event* ServiceQuitEvent() = 0;
    virtual int WaitForHipEvents(kovplatform::Event* const* events, size_t count, int timeoutMs) = 0;
    // Counts the report thread among the service's running workers.
    virtual void EnterHipWorker() = 0;
    virtual void LeaveHipWorker() = 0;

    // ---- the network and the gateways ------------------------------------------------
    // The service's request lock (KovHipRequestLockGuard takes it).
    virtual void LockRequests() = 0;
    virtual void UnlockRequests() = 0;
    virtual CString HipPreferredIPv4() const = 0;
    virtual CString HipPreferredIPv6() const = 0;
    virtual int HipNetworkType() const = 0;
    // The serial number of the current network discovery pass.
    virtual int HipNetworkDiscoverSerial() = 0;
    // A private copy of the gateway list (an empty one when there is none);
    // called under the request lock.
    virtual std::unique_ptr<CKovGatewayList> CopyGatewayList() = 0;
    // The live gateway list (null when there is none); under the request lock.
    virtual CKovGatewayList* LiveGatewayList() = 0;
};

// Holds the host's request lock for its scope.
class KovHipRequestLockGuard {
public:
    explicit KovHipRequestLockGuard(IKovHostInformationHost& host) : m_host(host) { m_host.LockRequests(); }
    ~KovHipRequestLockGuard() { m_host.UnlockRequests(); }
    KovHipRequestLockGuard(const KovHipRequestLockGuard&) = delete;
    KovHipRequestLockGuard& operator=(const KovHipRequestLockGuard&) = delete;

private:
    IKovHostInformationHost& m_host;
};
