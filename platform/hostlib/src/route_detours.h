#pragma once
// Where the kernel actually sends the session's networks. The session's
// routes sit in a table of their own, looked up by a rule ahead of the main
// table, so a route of the main table (more specific, prepended, or in the
// same place) never takes the session's traffic. What can still take it,
// or drop it before it reaches the tunnel:
//  - a route in the session's own table that is not the session's (any
//    type: through another device, throw, blackhole, with a TOS);
//  - a rule ahead of the session's (in the kernel's order) that may select
//    part of a network: one that looks up another table holding a route
//    that leads elsewhere or drops (every route of that table is looked
//    at, whatever the rule's other selectors: they only narrow what it
//    takes); a "goto" past the session's rule; a blackhole, unreachable or
//    prohibit rule; and a rule the kernel cannot be asked about (l3mdev,
//    an attribute or action this client does not know);
//  - whatever else the kernel's own answer for addresses of each network
//    shows (RTM_GETROUTE, through the rules as it applies them).
// A rule or route message that cannot be read is a reason too: what it
// holds is not known.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rtnetlink.h"
#include "unrecorded_leftovers.h"

namespace kovplatform::detail {

struct SessionRouting {
    int tunnel = 0;  // the interface's index
    uint32_t table = 0;
    uint32_t priority = 0;  // of the rule that looks the table up
    // The networks the tunnel carries, and what stays outside it (excluded
    // addresses, local subnets): what lies outside is not looked at.
    std::vector<std::pair<IpAddress, uint8_t>> networks;
    std::vector<std::pair<IpAddress, uint8_t>> outside;
    // The routes the session added to its table: any other route there is
    // another program's.
    std::vector<RouteSpec> own;
};

// Empty when the kernel takes each of the networks through the tunnel; else
// one line naming the network and the route or rule that takes it elsewhere
// or drops it.
std::string find_detour(RtNetlink& netlink, const SessionRouting& session);

// Before a session claims its table and priority: empty when no route is in
// the table and no rule has the priority or looks the table up; else one
// line naming the first that does ("table 7270 is in use: route ... is
// another program's", "priority 7270 is in use: rule \"...\" is another
// program's"). One of the session's own form (unrecorded_leftovers.h) may
// be a killed run's that nothing else tells of: while no session of ours
// may be live, the line adds the command that lifts it (", unless a killed run of this client left it: then
// \"ip route del ... table 7270\" lifts it").
std::string find_other_user(RtNetlink& netlink, const SessionClaim& claim);

// Whether the two prefixes share an address.
bool overlaps(const std::pair<IpAddress, uint8_t>& a, const std::pair<IpAddress, uint8_t>& b);

}  // namespace kovplatform::detail
