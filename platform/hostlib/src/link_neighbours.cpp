/*
 * Lists, for the links other than the tunnel and loopback, the LAN-sized prefixes around the
 * machine's addresses, and compares two such lists. Links stand in the order in which their first
 * usable address was reported.
 */
#include "link_neighbours.h"

#include <net/if.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "local_subnets.h"

namespace kovplatform::detail {

std::vector<LinkOutside> link_neighbours(RtNetlink& netlink, int tunnel) {
    std::vector<LinkOutside> links;
    for (const LinkAddress& address : netlink.addresses()) {
        if (address.device == tunnel || !names_a_subnet(address.address, address.prefix_length))
            continue;
        char name[IF_NAMESIZE] = {};
        // A link whose name cannot be looked up is not skipped; it is listed with an empty name.
        if (if_indextoname(static_cast<unsigned>(address.device), name) && std::string_view(name) == "lo")
            continue;
        const uint8_t length = std::max(address.prefix_length, lan_length(address.address.family));
        const Prefix part{address.address.masked(length), length};
        auto link = std::find_if(links.begin(), links.end(),
                                 [&](const LinkOutside& entry) { return entry.device == address.device; });
        if (link == links.end())
            link = links.insert(links.end(), {address.device, name, {}});
        // Two addresses in one LAN-sized part would otherwise list it twice.
        if (std::none_of(link->prefixes.begin(), link->prefixes.end(),
                         [&](const Prefix& seen) { return same_prefix(seen, part); }))
            link->prefixes.push_back(part);
    }
    return links;
}

bool same_links(const std::vector<LinkOutside>& a, const std::vector<LinkOutside>& b) {
    // Order counts: the same links or prefixes in another order compare as different, and so does
    // a renamed link.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const LinkOutside& x, const LinkOutside& y) {
        return x.device == y.device && x.name == y.name &&
               std::equal(x.prefixes.begin(), x.prefixes.end(), y.prefixes.begin(), y.prefixes.end(), same_prefix);
    });
}

}  // namespace kovplatform::detail
