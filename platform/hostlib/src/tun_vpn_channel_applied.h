#pragma once
// What a TUN channel's start looked up and what it added: shared by the
// parts of the channel (tun_vpn_channel.cpp, tun_vpn_channel_rule_set.cpp).
#include <string>
#include <utility>
#include <vector>

#include "kovplatform/tun_vpn_channel.h"
#include "link_neighbours.h"
#include "local_subnets.h"
#include "own_subnets.h"
#include "route_detours.h"
#include "rtnetlink.h"

namespace kovplatform {

// What a start added, so the stop removes exactly that.
struct TunVpnChannel::Applied {
    std::vector<std::pair<detail::IpAddress, uint8_t>> addresses;
    std::vector<detail::RouteSpec> routes;
    std::vector<detail::RuleSpec> rules;
    bool link_up = false;
    bool dns = false;
    // What the rule set holds, and the subnets that stay outside (the local
    // subnets and the own links'), followed while the session runs
    // (follow_subnets).
    std::vector<detail::Prefix> inclusions;  // every inclusion prefix (a default route as its halves)
    std::vector<detail::Prefix> excluded;    // the exclusions that have a route outside
    detail::SubnetSources subnet_sources;
    std::vector<detail::LocalSubnet> local_subnets;
    // The lines told of subnets that keep less than themselves, and of the
    // own links' subnets.
    std::vector<std::string> refused_subnets;
    std::vector<detail::LinkOutside> neighbours;  // where each link's neighbours are
    bool follow_subnets = false;
    detail::SessionRouting session;  // as the guard watches it
};

// What a start looks up before it changes anything.
struct TunVpnChannel::Plan {
    std::vector<detail::Prefix> inclusions;  // every inclusion prefix (a default route as its halves)
    std::vector<detail::RouteSpec> exclusions;
    // What the outer devices' local subnets keep outside the tunnel (the
    // subnets without the inclusions narrower than they are).
    std::vector<std::pair<detail::IpAddress, uint8_t>> local_subnets;
    // The subnets that stay outside with their devices (what of each local
    // subnet stays outside, and the own links' subnets), and the lines told
    // of them: the local subnets that keep less than themselves outside
    // where the VPN's routes overlap them, and the own links' subnets; the
    // exclusions that have a route outside; where the subnets are looked
    // for (the devices the exclusions leave by among them).
    std::vector<detail::LocalSubnet> subnets;
    std::vector<std::string> refused_subnets;
    std::vector<detail::Prefix> excluded;
    detail::SubnetSources sources;
    // The families held back: the tunnel takes every address of the other
    // (one /0, or routes that together cover it) and none of this one.
    std::vector<int> held_back;
    // The networks of a family the tunnel has no address of: held back
    // (dropped), whatever the other family does.
    std::vector<detail::Prefix> held_networks;
    std::vector<detail::LinkOutside> neighbours;  // where each link's neighbours are
    std::vector<detail::IpAddress> addresses;     // the tunnel's own
};

}  // namespace kovplatform
