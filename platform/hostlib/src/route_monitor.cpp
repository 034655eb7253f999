#include "route_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "netlink_attributes.h"
#include "netlink_socket.h"

namespace kovplatform::detail {

bool FlushedLinks::holds(int device) const {
    return any || std::find(devices.begin(), devices.end(), device) != devices.end();
}

namespace {

// The link of one message, when it may have taken routes away with it:
// taken down (a link message without IFF_UP), removed, or an address of it
// removed; 0 when it has not; nullopt when the message cannot be read.
std::optional<int> flushed_link(std::span<const uint8_t> message) {
    std::string refused;
    for (const uint16_t type : {uint16_t{RTM_NEWLINK}, uint16_t{RTM_DELLINK}}) {
        if (std::optional<MessageParts> parts = split_message(message, type, sizeof(ifinfomsg), "link", refused)) {
            if (!refused.empty())
                return std::nullopt;
            ifinfomsg link;
            std::memcpy(&link, parts->fixed.data(), sizeof link);
            return type == RTM_DELLINK || !(link.ifi_flags & IFF_UP) ? link.ifi_index : 0;
        }
    }
    if (std::optional<MessageParts> parts =
            split_message(message, RTM_DELADDR, sizeof(ifaddrmsg), "address", refused)) {
        if (!refused.empty())
            return std::nullopt;
        ifaddrmsg address;
        std::memcpy(&address, parts->fixed.data(), sizeof address);
        return static_cast<int>(address.ifa_index);
    }
    return 0;
}

// Adds the links that the messages of the datagram may have taken routes
// away with.
void note_flushed(std::span<const uint8_t> datagram, FlushedLinks& flushed) {
    while (datagram.size() >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, datagram.data(), sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size()) {
            flushed.any = true;
            return;
        }
        const std::optional<int> link = flushed_link(datagram.first(header.nlmsg_len));
        if (!link)
            flushed.any = true;
        else if (*link > 0 && !flushed.holds(*link))
            flushed.devices.push_back(*link);
        datagram = datagram.subspan(std::min<size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size()));
    }
}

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

bool RouteMonitor::drain(FlushedLinks* flushed) {
    std::vector<uint8_t> buffer(16384);
    bool heard = false;
    // Messages lost: every route is worth a look.
    const bool lost = drain_netlink(
        fd_.get(), buffer, MSG_TRUNC,
        [&](std::span<const uint8_t> datagram) {
            heard = true;
            if (flushed)
                note_flushed(datagram, *flushed);
        },
        "netlink monitor");
    if (lost && flushed)
        flushed->any = true;
    return heard || lost;
}

}  // namespace kovplatform::detail
