#pragma once
// The machine's own links and their subnets. A bridge or a veth is the
// machine's own (its containers' and VMs') unless it is an outer link, one
// the machine reaches outside networks through: an exclusion leaves by it,
// or a route through a gateway outside the session's table does. Where the
// VPN's routes overlap a subnet of such a link (a full tunnel; Docker's
// 172.17.0.0/16 under 172.16.0.0/12), it keeps outside the tunnel what a
// local subnet keeps (local_subnets.h), whether or not the local subnets
// are excluded: at most what a LAN needs, in the ranges only a local network
// has, and never a VPN network narrower than that. A bridge or veth may
// carry a hostile network as well as containers (a wired port bridged
// while the default route is Wi-Fi), so it keeps no more than a LAN does:
// the answers to what the machine forwards for its containers, and its own
// traffic to them, reach them directly within that. With no direct access
// to the local network, only a bridge whose ports are all veths or taps
// (only the machine's own containers and VMs behind it) is an own link.
#include <cstdint>
#include <string>
#include <vector>

#include "local_subnets.h"
#include "rtnetlink.h"

namespace kovplatform::detail {

// The links the machine reaches outside networks through: the devices the
// exclusions leave by, and those of every route through a gateway outside
// the session's table; never the tunnel.
std::vector<int> outer_links(RtNetlink& netlink, const std::vector<int>& exclusion_devices, int tunnel,
                             uint32_t session_table);

// Where the subnets that stay outside the tunnel are looked for.
struct SubnetSources {
    std::vector<int> outer_devices;  // the exclusions' ways: their local subnets
    bool local = false;              // whether the start keeps the local subnets outside
    std::vector<int> outer_links;    // the bridges and veths that are none of these are the own links
};

// Every subnet that stays outside the tunnel: the local subnets of the outer
// devices (when sources.local says so; local_subnets) and what of the own
// links' subnets that the inclusions overlap stays outside, flagged own,
// each subnet once (neither of link-local IPv6 addresses nor of a host
// address alone), each with its link's name. A link that is down keeps
// nothing (it has no route to keep it by): what it kept comes back as it
// comes up. Each own link's subnet adds one line to told (when given): what
// of it stays outside, and what goes through the tunnel.
std::vector<LocalSubnet> subnets_outside(RtNetlink& netlink, const SubnetSources& sources,
                                         const std::vector<Prefix>& inclusions, std::vector<std::string>* told);

// "subnet 172.17.0.0/16 on docker0, a link of the machine's own": the
// link's subnet of what it keeps outside.
std::string own_subnet_text(const LocalSubnet& subnet);

}  // namespace kovplatform::detail
