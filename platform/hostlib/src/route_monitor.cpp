#include "route_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <vector>

#include "netlink_socket.h"

namespace kovplatform::detail {

namespace {

uint32_t groups_heard(RouteMonitor::Heard heard) {
    uint32_t groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
    if (heard == RouteMonitor::Heard::Routing)
        groups |= RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_RULE;
    return groups;
}

}  // namespace

RouteMonitor::RouteMonitor(Heard heard)
    : fd_(open_netlink_socket(NETLINK_ROUTE, groups_heard(heard), true, "netlink monitor")) {
    // The IPv6 rules' group lies beyond the bind's mask.
    if (heard == Heard::Routing)
        join_netlink_group(fd_.get(), RTNLGRP_IPV6_RULE, "netlink monitor");
}

bool RouteMonitor::drain() {
    std::vector<uint8_t> buffer(16384);
    bool heard = false;
    // Messages lost: every route is worth a look.
    const bool lost = drain_netlink(fd_.get(), buffer, MSG_TRUNC, [&](std::span<const uint8_t>) { heard = true; },
                                    "netlink monitor");
    return heard || lost;
}

}  // namespace kovplatform::detail
