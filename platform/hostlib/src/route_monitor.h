#pragma once
// A netlink socket that hears the kernel's changes of routes, addresses and
// links (the multicast groups of IPv4 and IPv6 routes, rules and addresses,
// and of links). What changed is not taken from the messages: a change only says
// that the routes are worth a look. A kernel may take routes away without a
// route message of their own (a link taken down, an address removed), hence
// the other groups. A monitor of subnets only hears the groups of IPv4
// and IPv6 addresses and of links (a port that joins a bridge).
#include "unique_fd.h"

namespace kovplatform::detail {

class RouteMonitor {
public:
    enum class Heard { Routing, Subnets };

    explicit RouteMonitor(Heard heard = Heard::Routing);  // throws PlatformError
    RouteMonitor(const RouteMonitor&) = delete;
    RouteMonitor& operator=(const RouteMonitor&) = delete;

    // Readable while a change waits.
    int fd() const { return fd_.get(); }
    // Reads every waiting message; true when there was one, or when the
    // kernel dropped some because the socket's buffer was full. Throws
    // PlatformError when the socket fails.
    bool drain();

private:
    UniqueFd fd_;
};

}  // namespace kovplatform::detail
