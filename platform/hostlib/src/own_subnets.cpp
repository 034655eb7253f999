#include "own_subnets.h"

#include <sys/socket.h>

#include <algorithm>

namespace kovplatform::detail {
namespace {

bool holds_device(const std::vector<int>& devices, int device) {
    return std::find(devices.begin(), devices.end(), device) != devices.end();
}

// Whether only the machine's own containers and VMs sit behind the bridge:
// every port of it is a veth or a tap ("tun": a TUN device cannot be a
// bridge's port).
bool only_own_ports(const std::vector<LinkKind>& links, int bridge) {
    return std::all_of(links.begin(), links.end(), [&](const LinkKind& link) {
        return link.master != bridge || link.kind == "veth" || link.kind == "tun";
    });
}

// The bridges and veths that are up and none of the outer links; with no
// direct access to the local network, only the bridges of only own ports.
std::vector<int> own_links(const std::vector<LinkKind>& links, const std::vector<int>& outer, bool local) {
    std::vector<int> own;
    for (const LinkKind& link : links) {
        if ((link.kind != "bridge" && link.kind != "veth") || !link.up || holds_device(outer, link.index))
            continue;
        if (local || (link.kind == "bridge" && only_own_ports(links, link.index)))
            own.push_back(link.index);
    }
    return own;
}

bool overlaps_any(const Prefix& subnet, const std::vector<Prefix>& inclusions) {
    return std::any_of(inclusions.begin(), inclusions.end(),
                       [&](const Prefix& inclusion) { return inside(inclusion, subnet) || inside(subnet, inclusion); });
}

// The line told of an own link's subnet: what of it stays outside, less
// the VPN's narrower networks, and what goes through the tunnel.
std::string own_subnet_line(const LinkSubnet& link, const std::vector<Prefix>& inclusions) {
    const std::string subject = own_subnet_text({link.subnet, link.device, true, link.subnet}) + ",";
    if (std::string line = narrowed_line(subject, link.subnet, link.kept, inclusions); !line.empty())
        return line;
    // What the VPN's routes reach of it stays outside, but what is narrower.
    const bool whole = link.kept.size() == 1 && same_prefix(link.kept.front(), link.subnet);
    std::string kept;
    for (const Prefix& part : link.kept)
        kept += (kept.empty() ? "" : ", ") + prefix_text(part);
    return subject + (whole ? " stays" : " is wider than a LAN: only " + kept + (link.kept.size() == 1 ? " stays" : " stay")) +
           " outside the tunnel" + narrower_text(link.kept, inclusions);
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
    return "subnet " + subnet.subnet_text() + ", a link of the machine's own";
}

std::vector<LocalSubnet> subnets_outside(RtNetlink& netlink, const SubnetSources& sources,
                                         const std::vector<Prefix>& inclusions, std::vector<std::string>* told) {
    const std::vector<LinkKind> links = netlink.links();
    auto link_of = [&](int device) {
        return std::find_if(links.begin(), links.end(), [&](const LinkKind& link) { return link.index == device; });
    };
    std::vector<LocalSubnet> subnets;
    if (sources.local) {
        // A link that is down keeps nothing: it has no route to keep it by.
        std::vector<int> up;
        for (const int device : sources.outer_devices)
            if (const auto link = link_of(device); link != links.end() && link->up)
                up.push_back(device);
        subnets = local_subnets(netlink, up, inclusions, told);
    }
    const std::vector<int> own = own_links(links, sources.outer_links, sources.local);
    std::vector<LinkAddress> addresses = netlink.addresses();
    addresses.erase(std::remove_if(addresses.begin(), addresses.end(),
                                   [&](const LinkAddress& address) { return !holds_device(own, address.device); }),
                    addresses.end());
    std::vector<Prefix> seen;
    for (const LocalSubnet& subnet : subnets)
        seen.push_back(subnet.subnet);
    for (const LinkSubnet& link : link_subnets(addresses)) {
        if (!overlaps_any(link.subnet, inclusions) ||
            std::any_of(seen.begin(), seen.end(), [&](const Prefix& taken) { return same_prefix(taken, link.subnet); }))
            continue;
        seen.push_back(link.subnet);
        if (told)
            told->push_back(own_subnet_line(link, inclusions));
        for (const LocalSubnet& part : kept_parts(link, true))
            subnets.push_back(part);
    }
    for (LocalSubnet& subnet : subnets)
        if (const auto link = link_of(subnet.device); link != links.end())
            subnet.name = link->name;
    return subnets;
}

}  // namespace kovplatform::detail
