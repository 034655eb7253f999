#pragma once
// Where each link's neighbours are: the LAN-sized part (a /24 or /64, the
// subnet itself when narrower) of each subnet of the link's addresses
// around the machine's address there, in whatever range. Neighbour
// discovery leaves for them by their link only, and a DHCP answer comes
// from them by their link only (the server or its relay sits on the link),
// whatever the tunnel takes (session_rule_set.h).
#include <vector>

#include "rtnetlink.h"
#include "session_rule_set.h"

namespace kovplatform::detail {

// Of every link but the tunnel and loopback; a link without a subnet (only
// link-local or host addresses) has none.
std::vector<LinkOutside> link_neighbours(RtNetlink& netlink, int tunnel);

// Whether the two lists name the same links with the same prefixes.
bool same_links(const std::vector<LinkOutside>& a, const std::vector<LinkOutside>& b);

}  // namespace kovplatform::detail
