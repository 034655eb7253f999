#pragma once
// The local subnets of a session: the subnets of the addresses of the
// devices its outer traffic leaves by (the outer devices), which stay
// outside the tunnel when the start says so, as far as they lie in the
// ranges only a local network has (private, shared and link-local IPv4,
// unique-local and link-local IPv6): what a network announces wider than
// that goes through the tunnel. A local subnet never takes a VPN network
// narrower than itself out of the tunnel (the narrower prefix wins, as in
// routing); only an inclusion of the very same prefix is left to the local
// network. They are followed while the
// session runs: an address that comes (DHCP renumbering, a new IPv6 prefix)
// brings its subnet, one that goes takes it away (LocalSubnetFollower hears
// the kernel's address changes; subnet_change says what the session's
// routes become).
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kovplatform/event.h"
#include "route_monitor.h"
#include "rtnetlink.h"

namespace kovplatform::detail {

using Prefix = std::pair<IpAddress, uint8_t>;

struct LocalSubnet {
    Prefix prefix;
    int device = 0;
    std::string text() const;  // "10.1.0.0/24 on v0"
};

bool operator==(const LocalSubnet& a, const LocalSubnet& b);

// Whether the two are the same prefix.
bool same_prefix(const Prefix& a, const Prefix& b);
// "10.1.0.0/24".
std::string prefix_text(const Prefix& prefix);

// Whether every address of prefix lies in subnet.
bool inside(const Prefix& prefix, const Prefix& subnet);

// The ranges only a local network has.
const std::vector<Prefix>& local_ranges();
// Whether the prefix lies in a range that only a local network has.
bool is_local_range(const Prefix& prefix);

// What of a device's subnet stays local: the whole subnet when it lies in
// a local range, else the local ranges inside it (none for most).
std::vector<Prefix> local_part(const Prefix& subnet);

// The local parts of the subnets of the devices' addresses, each once:
// neither IPv6 link-local ones nor those of a host address alone (/32,
// /128). A subnet that reaches beyond the local ranges adds one line to
// refused (when given), naming it and what of it stays local.
std::vector<LocalSubnet> local_subnets(RtNetlink& netlink, const std::vector<int>& devices,
                                       std::vector<std::string>* refused = nullptr);

// Whether an inclusion is left to a local subnet: one of the same prefix.
bool left_to_local(const Prefix& inclusion, const std::vector<LocalSubnet>& subnets);

// What the local subnets let out of the tunnel: each subnet without the
// inclusions narrower than itself, as prefixes.
std::vector<Prefix> local_outside(const std::vector<LocalSubnet>& subnets, const std::vector<Prefix>& inclusions);

// What changes when the local subnets go from before to now. An inclusion
// route of the same prefix as a local subnet is left out (the subnet stays
// on its device).
struct SubnetChange {
    std::vector<LocalSubnet> gone;
    std::vector<LocalSubnet> added;
    std::vector<Prefix> left_out;  // inclusions inside an added subnet: their routes go
    std::vector<Prefix> back;      // inclusions no longer inside any: their routes come back
    bool empty() const { return gone.empty() && added.empty(); }
};

SubnetChange subnet_change(const std::vector<Prefix>& inclusions, const std::vector<LocalSubnet>& before,
                           const std::vector<LocalSubnet>& now);

// A thread that hears the kernel's address changes and calls changed()
// after each (a hint: the addresses are worth a look; what changed is not
// read from the messages).
class LocalSubnetFollower {
public:
    using Log = std::function<void(std::string_view)>;

    // Starts the thread. Throws PlatformError when the monitor socket
    // cannot be made.
    LocalSubnetFollower(std::function<void()> changed, Log log);
    ~LocalSubnetFollower();  // stops and joins the thread
    LocalSubnetFollower(const LocalSubnetFollower&) = delete;
    LocalSubnetFollower& operator=(const LocalSubnetFollower&) = delete;

private:
    void run();

    const std::function<void()> changed_;
    const Log log_;
    RouteMonitor monitor_{RouteMonitor::Heard::Addresses};
    Event stop_{EventReset::Manual};
    std::thread thread_;  // last: started when everything else is made
};

}  // namespace kovplatform::detail
