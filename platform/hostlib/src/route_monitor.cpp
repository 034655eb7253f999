#include "route_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "kovplatform/platform_error.h"

namespace kovplatform::detail {

RouteMonitor::RouteMonitor(Heard heard)
    : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE)) {
    if (!fd_.valid())
        throw_errno("netlink monitor socket");
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (heard == Heard::Routing)
        local.nl_groups |= RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_LINK | RTMGRP_IPV4_RULE;
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw_errno("netlink monitor bind");
    if (heard == Heard::Addresses)
        return;
    // The IPv6 rules' group lies beyond the bind's mask.
    const int group = RTNLGRP_IPV6_RULE;
    if (setsockopt(fd_.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0)
        throw_errno("netlink monitor membership");
}

bool RouteMonitor::drain() {
    std::vector<char> buffer(16384);
    bool heard = false;
    for (;;) {
        const ssize_t n = recv(fd_.get(), buffer.data(), buffer.size(), MSG_TRUNC);
        if (n >= 0) {
            heard = true;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return heard;
        if (errno == ENOBUFS) {
            heard = true;  // messages were lost: every route is worth a look
            continue;
        }
        throw_errno("netlink monitor receive");
    }
}

}  // namespace kovplatform::detail
