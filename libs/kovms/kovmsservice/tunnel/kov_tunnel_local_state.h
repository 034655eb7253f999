#pragma once
// What the tunnel machinery keeps in the service: the device's addresses toward
// the gateway (copied from the gateway by the interface set-up) and
// those the control manager learned; the virtual interface's removed and
// present flags (the driver's service callback); the flag that keeps the
// split-tunnel tables whole when the interface is taken down.
#include <atomic>
#include <cstdint>

struct KovTunnelLocalState {
    uint32_t localIPv4 = 0;  // network order
    unsigned char localIPv6[16] = {};
    uint32_t learnedIPv4 = 0;
    unsigned char learnedIPv6[16] = {};
    std::atomic<bool> interfaceRemoved{false};
    std::atomic<bool> interfacePresent{true};
    bool keepSplitTablesWhole = false;
};
