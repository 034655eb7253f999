#pragma once
// What a dead run of the session left in the kernel that no record names
// (its record cut short, emptied or gone), known by what only the session
// adds and only a dead run leaves behind:
//  - the rule of each family at the session's priority that sends every
//    look-up to the session's table and selects nothing else ("priority
//    7270 lookup 7270");
//  - a rule set of ours left orphaned (an inet table "tirnel_<interface>"
//    whose owner is gone: session_rule_set.h);
//  - beside one of those, the routes of the session's table in the form the
//    session adds them (added_as_the_sessions).
// They are a dead run's only for a caller that knows no live session of
// this client uses the network namespace (it holds the lock every host
// takes for it), and not while a rule set of ours is owned by a live
// socket. Whatever else stands in the table or at the priority is never
// touched: the start refuses it (route_detours.h, find_other_user), naming
// the command that lifts it where it has the session's form.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "rtnetlink.h"

namespace kovplatform::detail {

// The table and priority the session claims, and the metric of its routes
// (as a RouteSpec gives it).
struct SessionClaim {
    uint32_t table = 0;
    uint32_t priority = 0;
    uint32_t metric = 0;
};

// Whether a session of this client may be live in the network namespace: a
// rule set of ours is owned by a live socket, or the rule sets cannot be
// read.
bool a_live_session_may_stand();

// Whether the entry of the session's table has the form of a route the
// session adds there: unicast, for every TOS, one next hop, added as
// static routes are, at the session's metric.
bool added_as_the_sessions(const TableRoute& entry, const SessionClaim& claim);

// The command that lifts the route of the session's table, or the rule
// ("ip route del 10.1.0.0/24 via 10.0.0.1 dev eth0 table 7270", "ip -6
// rule del priority 7270 lookup 7270").
std::string lift_command(const TableRoute& entry);
std::string lift_command(const TableRule& rule);

// Removes what a dead run left as the header says: its routes, then its
// rules, then its rule sets (last, as a stop takes them away last). Every
// step is logged. The user's one line naming what was lifted; empty when
// nothing was.
std::string lift_unrecorded_leftovers(RtNetlink& netlink, const SessionClaim& claim,
                                      const std::function<void(std::string_view)>& log);

}  // namespace kovplatform::detail
