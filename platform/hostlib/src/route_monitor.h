#pragma once
// A netlink socket that hears the kernel's changes of routes, addresses and
// links (the multicast groups of IPv4 and IPv6 routes, rules and addresses,
// and of links). What changed is not taken from the messages: a change only says
// that the routes are worth a look. A kernel may take routes away without a
// route message of their own (a link taken down, an address removed), hence
// the other groups. A monitor of subnets only hears the groups of IPv4
// and IPv6 addresses and of links (a port that joins a bridge).
#include <vector>

#include "unique_fd.h"

namespace kovplatform::detail {

// The links whose routes the kernel may have taken away with them, as the
// messages drained say: a link taken down or removed, or one that lost an
// address (its last IPv4 address takes its IPv4 routes).
struct FlushedLinks {
    std::vector<int> devices;
    bool any = false;  // messages were lost or cannot be read: any link may have
    bool holds(int device) const;
};

class RouteMonitor {
public:
    enum class Heard { Routing, Subnets };

    explicit RouteMonitor(Heard heard = Heard::Routing);  // throws PlatformError
    RouteMonitor(const RouteMonitor&) = delete;
    RouteMonitor& operator=(const RouteMonitor&) = delete;

    // Readable while a change waits.
    int fd() const { return fd_.get(); }
    // Reads every waiting message; true when there was one, or when the
    // kernel dropped some because the socket's buffer was full. The links
    // the messages say may have lost their routes are added to flushed,
    // when given. Throws PlatformError when the socket fails.
    bool drain(FlushedLinks* flushed = nullptr);

private:
    UniqueFd fd_;
};

}  // namespace kovplatform::detail
