#pragma once
// The local subnets of a session: what of the subnets of the addresses of
// the devices its outer traffic leaves by (the outer devices) stays outside
// the tunnel when the start says so. A local network keeps outside at most
// what a LAN needs, and only in the ranges only a local network has
// (private, shared and link-local IPv4, unique-local and link-local IPv6):
// a subnet of a LAN's size (/24, IPv6 /64) or narrower stays whole, a wider
// one keeps only the LAN's size around the machine's address; of the VPN's
// networks, the rest goes through the tunnel. A local subnet never takes a
// VPN network narrower than itself out of the tunnel (the narrower prefix
// wins, as in routing); only an inclusion of the very same prefix is left
// to the local network. The subnets of the machine's own links
// (own_subnets.h) keep outside the same. They are followed while the
// session runs: an address that comes (DHCP renumbering, a new IPv6 prefix)
// brings its subnet, one that goes takes it away (LocalSubnetFollower hears
// the kernel's address changes; subnet_change says what the session's
// routes become).
#include <functional>
#include <optional>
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

// What of a link's subnet stays outside the tunnel.
struct LocalSubnet {
    Prefix prefix;
    int device = 0;
    // Of one of the machine's own links (own_subnets.h), not an outer device.
    bool own = false;
    // The link's subnet it is kept of (empty: the prefix itself), named in
    // what is told of it.
    Prefix subnet{};
    // The link's name when it was looked up: the rules name the link by it,
    // and the lines told of it (the link may be gone by then); empty: not
    // known, the link's name now (or its number) is told.
    std::string name{};
    std::string text() const;         // "10.1.0.0/24 on v0"
    std::string subnet_text() const;  // "10.0.0.0/8 on v0": the link's subnet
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

// The widest subnet a LAN needs: 24 bits for IPv4, 64 for IPv6.
uint8_t lan_length(int family);

// What of the subnet of a device's address (the address and the subnet's
// prefix length) stays outside the tunnel at most: the subnet when it is a
// LAN's size or narrower, else the LAN's size around the address; nothing
// when that lies in no range only a local network has.
std::optional<Prefix> lan_part(const IpAddress& address, uint8_t length);

// The line told of a link's subnet that keeps less than itself outside the
// tunnel (kept, as lan_part gives it for each of the link's addresses in
// it), where the VPN's inclusions overlap it: the subject ("local subnet
// 10.8.0.0/16 on v0"), then what stays outside, less the VPN's narrower
// networks, and what goes through the tunnel. Empty when nothing of the
// VPN's networks in it goes through the tunnel for that (the subnet keeps
// itself whole, or the VPN's routes overlap only what it keeps).
std::string narrowed_line(const std::string& subject, const Prefix& subnet, const std::vector<Prefix>& kept,
                          const std::vector<Prefix>& inclusions);
// narrowed_line of a subnet of an outer device: "local subnet 10.8.0.0/16 on v0 ...".
std::string narrowed_subnet_line(const LocalSubnet& subnet, const std::vector<Prefix>& kept,
                                 const std::vector<Prefix>& inclusions);
// " less the VPN's narrower 10.8.5.128/25" of the inclusions narrower than
// what is kept, inside it; empty when there is none.
std::string narrower_text(const std::vector<Prefix>& kept, const std::vector<Prefix>& inclusions);

// Whether a device's address (with its subnet's prefix length) has a
// subnet worth keeping outside: neither an IPv6 link-local one nor a host
// address alone (/32, /128).
bool names_a_subnet(const IpAddress& address, uint8_t length);

// A subnet of a link's addresses, and what of it stays outside (lan_part
// of each of the link's addresses in it).
struct LinkSubnet {
    Prefix subnet;
    int device = 0;
    std::vector<Prefix> kept;
};

// The subnets of the addresses, each once a link: neither of IPv6
// link-local ones nor of a host address alone (/32, /128).
std::vector<LinkSubnet> link_subnets(const std::vector<LinkAddress>& addresses);

// What of a link's subnet stays outside, as local subnets (own or not).
std::vector<LocalSubnet> kept_parts(const LinkSubnet& link, bool own);

// What stays outside of the subnets of the devices' addresses (lan_part),
// each once: neither of IPv6 link-local ones nor of a host address alone
// (/32, /128). Each subnet that keeps less than itself where the VPN's
// inclusions overlap it adds one line to told (when given; see
// narrowed_subnet_line).
std::vector<LocalSubnet> local_subnets(RtNetlink& netlink, const std::vector<int>& devices,
                                       const std::vector<Prefix>& inclusions, std::vector<std::string>* told = nullptr);

// The subnet an inclusion is left to: one of the same prefix; null when
// none is.
const LocalSubnet* left_to_local(const Prefix& inclusion, const std::vector<LocalSubnet>& subnets);

// What the subnets let out of the tunnel: each subnet without the
// inclusions narrower than itself, as prefixes.
std::vector<Prefix> local_outside(const std::vector<LocalSubnet>& subnets, const std::vector<Prefix>& inclusions);

// What changes when the local subnets go from before to now. An inclusion
// route left to a subnet (left_to_local) is left out (the subnet stays on
// its device).
struct SubnetChange {
    std::vector<LocalSubnet> gone;
    std::vector<LocalSubnet> added;
    std::vector<Prefix> left_out;  // inclusions inside an added subnet: their routes go
    std::vector<Prefix> back;      // inclusions no longer inside any: their routes come back
    // Kept on as they were, on a link that has another name now (as now
    // has them).
    std::vector<LocalSubnet> renamed;
    bool empty() const { return gone.empty() && added.empty() && renamed.empty(); }
};

SubnetChange subnet_change(const std::vector<Prefix>& inclusions, const std::vector<LocalSubnet>& before,
                           const std::vector<LocalSubnet>& now);

// A thread that hears the kernel's changes of addresses and links (a port
// that joins a bridge, a link up, down or renamed) and calls changed()
// after each (a hint: the addresses and links are worth a look; what
// changed is not read from the messages).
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
    RouteMonitor monitor_{RouteMonitor::Heard::Subnets};
    Event stop_{EventReset::Manual};
    std::thread thread_;  // last: started when everything else is made
};

}  // namespace kovplatform::detail
