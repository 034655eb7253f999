#include "own_subnets.h"

#include <sys/socket.h>

#include <algorithm>

namespace kovplatform::detail {
namespace {

bool holds_device(const std::vector<int>& devices, int device) {
    return std::find(devices.begin(), devices.end(), device) != devices.end();
}

// The bridges and veths that are none of the outer links.
std::vector<int> own_links(RtNetlink& netlink, const std::vector<int>& outer) {
    std::vector<int> own;
    for (const LinkKind& link : netlink.links())
        if ((link.kind == "bridge" || link.kind == "veth") && !holds_device(outer, link.index))
            own.push_back(link.index);
    return own;
}

bool overlaps_any(const Prefix& subnet, const std::vector<Prefix>& inclusions) {
    return std::any_of(inclusions.begin(), inclusions.end(),
                       [&](const Prefix& inclusion) { return inside(inclusion, subnet) || inside(subnet, inclusion); });
}

// ", with the VPN's 172.17.5.0/24 in it" when inclusions lie in the subnet.
std::string with_networks_inside(const Prefix& subnet, const std::vector<Prefix>& inclusions) {
    std::string inside_it;
    for (const Prefix& inclusion : inclusions)
        if (inside(inclusion, subnet))
            inside_it += (inside_it.empty() ? ", with the VPN's " : ", ") + prefix_text(inclusion);
    return inside_it.empty() ? inside_it : inside_it + " in it";
}

}  // namespace

std::vector<int> outer_links(RtNetlink& netlink, const std::vector<int>& exclusion_devices, int tunnel,
                             uint32_t session_table) {
    std::vector<int> devices;
    auto add = [&](int device) {
        if (device > 0 && device != tunnel && !holds_device(devices, device))
            devices.push_back(device);
    };
    for (const int device : exclusion_devices)
        add(device);
    for (const int family : {AF_INET, AF_INET6})
        for (const TableRoute& entry : netlink.routes(family))
            if (entry.route.gateway && entry.route.table != session_table)
                for (const int device : entry.hop_devices)
                    add(device);
    return devices;
}

std::string own_subnet_text(const LocalSubnet& subnet) {
    return "subnet " + subnet.text() + ", a link of the machine's own";
}

std::vector<LocalSubnet> subnets_outside(RtNetlink& netlink, const SubnetSources& sources,
                                         const std::vector<Prefix>& inclusions, std::vector<std::string>* told) {
    std::vector<LocalSubnet> subnets;
    if (sources.local)
        subnets = local_subnets(netlink, sources.outer_devices, inclusions, told);
    std::vector<Prefix> seen;
    for (const LocalSubnet& subnet : subnets)
        seen.push_back(subnet.prefix);
    const std::vector<int> own = own_links(netlink, sources.outer_links);
    for (const auto& [device, address, length] : netlink.addresses()) {
        const LocalSubnet subnet{{address.masked(length), length}, device, true};
        if (!holds_device(own, device) || !names_a_subnet(address, length) || !overlaps_any(subnet.prefix, inclusions) ||
            std::any_of(seen.begin(), seen.end(),
                        [&](const Prefix& taken) { return same_prefix(taken, subnet.prefix); }))
            continue;
        seen.push_back(subnet.prefix);
        const bool local = is_local_range(subnet.prefix);
        if (told)
            told->push_back(own_subnet_text(subnet) +
                            (local ? ", stays outside the tunnel" + with_networks_inside(subnet.prefix, inclusions)
                                   : ", is no local network's range: it goes through the tunnel"));
        if (local)
            subnets.push_back(subnet);
    }
    return subnets;
}

std::vector<Prefix> own_outside(const std::vector<LocalSubnet>& subnets) {
    std::vector<Prefix> out;
    for (const LocalSubnet& subnet : subnets)
        if (subnet.own)
            out.push_back(subnet.prefix);
    return out;
}

}  // namespace kovplatform::detail
