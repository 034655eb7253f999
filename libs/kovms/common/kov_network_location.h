#pragma once
// Where the device is: the network kind the discovery found over IPv4
// (KOV_NETWORK_*), the IPv6 check's verdict that decides while the kind is
// unknown, and whether the network was reachable in a pass. The service owns
// it; the discovery sets it, the gateways, the HIP report and the periphery
// read it. Every fact is atomic: readers need no lock.
#include <atomic>

#include "kov_network_kind.h"

class KovNetworkLocation {
public:
    int Kind() const { return kind_.load(); }
    void SetKind(int kind) { kind_.store(kind); }
    // Sets the kind unknown; the kind before.
    int ResetKind() { return kind_.exchange(KOV_NETWORK_UNKNOWN); }

    // The IPv6 internal host check: 1 internal, 0 external (other: none).
    int Ipv6Verdict() const { return ipv6Verdict_.load(); }
    void SetIpv6Verdict(int verdict) { ipv6Verdict_.store(verdict); }

    // The kind, or the IPv6 verdict while the kind is unknown.
    bool Internal() const {
        const int kind = Kind();
        return kind == KOV_NETWORK_INTERNAL || (kind == KOV_NETWORK_UNKNOWN && Ipv6Verdict() == 1);
    }
    bool External() const {
        const int kind = Kind();
        return kind == KOV_NETWORK_EXTERNAL || (kind == KOV_NETWORK_UNKNOWN && Ipv6Verdict() == 0);
    }

    // A discovery pass found the network reachable (0: not yet).
    int Reachable() const { return reachable_.load(); }
    void SetReachable(int reachable) { reachable_.store(reachable); }

private:
    std::atomic<int> kind_{KOV_NETWORK_EXTERNAL};
    std::atomic<int> ipv6Verdict_{0};
    std::atomic<int> reachable_{0};
};
