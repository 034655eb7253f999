#pragma once
// Where the kernel actually sends the session's networks. The session's
// routes sit in a table of their own, looked up by a rule ahead of the main
// table, so a route of the main table (more specific, prepended, or in the
// same place) never takes the session's traffic. What can still take it:
// a rule ahead of the session's that sends it to another table, and a route
// of a table such a rule looks up. Both are found two ways: the kernel's
// own answer for addresses of each network (RTM_GETROUTE, through the rules
// as it applies them), and every route of every table looked up ahead of the
// session's that overlaps one of its networks.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rtnetlink.h"

namespace kovplatform::detail {

struct SessionRouting {
    int tunnel = 0;  // the interface's index
    uint32_t table = 0;
    uint32_t priority = 0;  // of the rule that looks the table up
    // The networks the tunnel carries, and what stays outside it (excluded
    // addresses, local subnets): what lies outside is not looked at.
    std::vector<std::pair<IpAddress, uint8_t>> networks;
    std::vector<std::pair<IpAddress, uint8_t>> outside;
};

// Empty when the kernel takes each of the networks through the tunnel; else
// one line naming the network and the route or rule that takes it elsewhere.
std::string find_detour(RtNetlink& netlink, const SessionRouting& session);

// Whether the two prefixes share an address.
bool overlaps(const std::pair<IpAddress, uint8_t>& a, const std::pair<IpAddress, uint8_t>& b);

}  // namespace kovplatform::detail
