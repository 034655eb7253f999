#pragma once
// The machine's own links and their subnets. A bridge or a veth is the
// machine's own (its containers' and VMs') unless it is an outer link, one
// the machine reaches outside networks through: an exclusion leaves by it,
// or a route through a gateway outside the session's table does. No
// hostile network sends by an own link, so where the VPN's routes overlap
// its connected subnet (a full tunnel; Docker's 172.17.0.0/16 under
// 172.16.0.0/12) the subnet stays on it, whole however wide, with the
// VPN's networks inside it: the answers to what the machine forwards for
// its containers, and its own traffic to them, reach them directly. Only in
// the ranges only a local network has (local_subnets.h): a subnet of
// another range on such a link goes through the tunnel, said in one line.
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
// devices (when sources.local says so; local_subnets) and the subnets of
// the own links that the inclusions overlap, flagged own, each prefix once
// (neither of link-local IPv6 addresses nor of a host address alone). Each
// own subnet adds one line to told (when given): that it stays outside
// (with the inclusions inside it), or that it is no local network's range
// and goes through the tunnel.
std::vector<LocalSubnet> subnets_outside(RtNetlink& netlink, const SubnetSources& sources,
                                         const std::vector<Prefix>& inclusions, std::vector<std::string>* told);

// What the own links' subnets let out of the tunnel: each whole.
std::vector<Prefix> own_outside(const std::vector<LocalSubnet>& subnets);

// "subnet 172.17.0.0/16 on docker0, a link of the machine's own".
std::string own_subnet_text(const LocalSubnet& subnet);

}  // namespace kovplatform::detail
