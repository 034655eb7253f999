#pragma once
// A small rtnetlink client (NETLINK_ROUTE): link state and MTU, addresses,
// routes, policy rules and route look-ups. Every refused request throws PlatformError with
// the kernel's error.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovplatform/platform_error.h"
#include "unique_fd.h"

struct nlmsghdr;

namespace kovplatform::detail {

struct IpAddress {
    int family = 0;  // AF_INET or AF_INET6
    uint8_t bytes[16]{};

    static std::optional<IpAddress> parse(std::string_view text);
    std::string text() const;
    // The address with every bit after prefix_length cleared.
    IpAddress masked(unsigned prefix_length) const;
};

// A request the kernel refused, with its error number.
class NetlinkError : public PlatformError {
public:
    NetlinkError(int error_number, const std::string& message);
    int error_number() const { return error_number_; }

private:
    int error_number_;
};

struct RouteSpec {
    IpAddress destination;
    uint8_t prefix_length = 0;
    int output_interface = 0;
    std::optional<IpAddress> gateway;
    uint32_t table = 254;  // main
    std::optional<uint32_t> metric;
    bool onlink = false;  // the gateway is on the link whatever the link's addresses
    std::string text() const;
};

// The metric the kernel gives a route added as a RouteSpec describes it:
// IPv6 takes 1024 for none (or 0).
uint32_t kernel_metric(const RouteSpec& route);

// A route as a table of the kernel holds it.
struct TableRoute {
    RouteSpec route;  // its metric always set: 0 when the kernel gave none
    uint8_t type = 0;  // RTN_UNICAST, RTN_UNREACHABLE...
    uint8_t tos = 0;   // the TOS the route is for; 0: every packet
    uint8_t protocol = 0;  // who added it: RTPROT_STATIC (4) for the routes RtNetlink adds
    // The devices of every next hop, the first one's in route.output_interface.
    std::vector<int> hop_devices;
    // Why the kernel's message could not be read whole; the route is then
    // not known, beside its family.
    std::string unreadable;
    // What holds the route's place: "interface NAME", or the kind of route
    // without one ("an unreachable route").
    std::string holder() const;
    // As a user would write it after "ip route add", without table and
    // metric: "throw 10.1.0.0/24", "10.1.0.0/24 tos 0x10 via 10.0.0.1 dev eth0".
    std::string text() const;
};

// True when the table's entry is the route added from that RouteSpec: same
// destination, prefix, table, device, next hop and metric, and unicast.
bool stands_as(const RouteSpec& added, const TableRoute& entry);

// The bytes of an address of the family: 4 for AF_INET, else 16.
size_t address_size(int family);

// A table's name as "ip" writes it: "main", "local", "default" or its number.
std::string table_name(uint32_t table);

// A rule that sends every look-up of the family to a table first.
struct RuleSpec {
    int family = 0;  // AF_INET or AF_INET6
    uint32_t priority = 0;
    uint32_t table = 0;
    std::string text() const;  // "priority P lookup T"
};

// A range of ports, both ends included; or one port, of which only the
// bits of the mask count.
struct PortRange {
    uint16_t first = 0;
    uint16_t last = 0;
    uint16_t mask = 0xFFFF;
};

// A rule as the kernel holds it: every selector, the action and what
// changes the action (rule_message.h reads it and writes it out).
struct TableRule {
    RuleSpec rule;     // family, priority and the table of a "lookup"
    uint8_t action = 0;  // FR_ACT_TO_TBL, FR_ACT_GOTO, FR_ACT_BLACKHOLE...
    bool inverted = false;  // "not": the rule takes what its selectors do not
    std::optional<std::pair<IpAddress, uint8_t>> source;
    std::optional<std::pair<IpAddress, uint8_t>> destination;
    uint8_t tos = 0;  // 0: any
    std::optional<uint8_t> dscp;  // instead of the TOS, with its mask
    std::optional<uint8_t> dscp_mask;
    std::optional<uint32_t> flow_label;  // IPv6, with its mask
    std::optional<uint32_t> flow_label_mask;
    std::optional<uint32_t> fwmark;
    std::optional<uint32_t> fwmask;
    std::string input_interface;   // empty: any
    std::string output_interface;  // empty: any
    std::optional<std::pair<uint32_t, uint32_t>> uid_range;
    std::optional<uint8_t> ip_protocol;
    std::optional<PortRange> source_ports;
    std::optional<PortRange> destination_ports;
    std::optional<uint64_t> tunnel_id;
    std::optional<uint32_t> realms;
    bool l3mdev = false;  // looks up the table of the packet's VRF device
    std::optional<uint32_t> goto_target;  // the priority a "goto" jumps to
    bool unresolved = false;  // a "goto" whose target is no rule (it does nothing)
    int suppressed_prefix = -1;  // routes of this prefix length or shorter are passed over; -1: none
    int suppressed_group = -1;   // routes through devices of this group are passed over; -1: none
    std::vector<uint16_t> unknown_attributes;  // attributes this client does not know
    // Why the kernel's message could not be read whole; the rule is then
    // not known, beside its family and, when read, its priority.
    std::string unreadable;

    // True when this is the rule that spec adds: every look-up of the
    // family, at its priority, to its table, and nothing else.
    bool is(const RuleSpec& spec) const;
    // As a user would write it after "ip rule add", every selector named
    // ("priority 100 uidrange 1000-1000 lookup 4242").
    std::string text() const;
};

// A link of the machine and its kind as the kernel names it ("bridge",
// "veth", "tun" for a tap...; empty for a device without one: a physical
// one, lo), the bridge (or bond...) it is a port of, its name and whether
// it is up (a link taken down loses its routes, and takes none).
struct LinkKind {
    int index = 0;
    std::string kind;
    int master = 0;  // 0: a port of none
    std::string name;
    bool up = false;
};

// An address of an interface, with its prefix length.
struct LinkAddress {
    int device = 0;
    IpAddress address;
    uint8_t prefix_length = 0;
};

class RtNetlink {
public:
    RtNetlink();  // throws PlatformError
    RtNetlink(const RtNetlink&) = delete;
    RtNetlink& operator=(const RtNetlink&) = delete;

    // Sets the link up or down and/or its MTU.
    void set_link(int ifindex, std::optional<bool> up, std::optional<uint32_t> mtu);
    void add_address(int ifindex, const IpAddress& address, uint8_t prefix_length);
    void delete_address(int ifindex, const IpAddress& address, uint8_t prefix_length);
    // false when the same route exists already (it is then not ours).
    bool add_route(const RouteSpec& route);
    void delete_route(const RouteSpec& route);
    // The route the kernel would take to the address now; nullopt when there
    // is none (unreachable) or the traffic is dropped.
    std::optional<RouteSpec> lookup_route(const IpAddress& destination);
    // Whether the route table's entry that takes the address has an onlink
    // gateway; false when the kernel cannot tell.
    bool route_is_onlink(const IpAddress& destination);
    // The table entry the kernel takes for traffic to the address, through
    // the rules as it applies them; nullopt when it has none or refuses the
    // look-up (an address that is never routed). An answer that cannot be
    // read says so in its unreadable text.
    std::optional<TableRoute> resolve(const IpAddress& destination);
    // false when the same rule exists already (it is then not ours).
    bool add_rule(const RuleSpec& rule);
    void delete_rule(const RuleSpec& rule);
    // Every rule of the family, in the kernel's order (the order it applies
    // them in); one whose message cannot be read says why in its
    // unreadable text.
    std::vector<TableRule> rules(int family);
    // Every route of the family (AF_INET or AF_INET6), of every table; one
    // whose message cannot be read says why in its unreadable text.
    std::vector<TableRoute> routes(int family);
    // The entry that holds that RouteSpec's place in its table (destination,
    // prefix and metric), whichever way it goes; nullopt when none does.
    std::optional<TableRoute> route_at(const RouteSpec& place);
    // The addresses of an interface, each with its prefix length.
    std::vector<std::pair<IpAddress, uint8_t>> interface_addresses(int ifindex);
    // Every address of every interface.
    std::vector<LinkAddress> addresses();
    // Every link with its kind; one whose message cannot be read is left out.
    std::vector<LinkKind> links();

private:
    // Sends one request and reads the answer; returns the answer's payload
    // message when want_reply, else waits for the acknowledgement.
    std::vector<uint8_t> transact(std::vector<uint8_t>& message, bool want_reply);
    // Sends a request that creates something; false when the kernel has
    // it already.
    bool create(std::vector<uint8_t>& message);
    // Numbers and sends one request.
    void send(std::vector<uint8_t>& message);
    // Sends a dump request of the type with its fixed part, and hands each
    // answer to each.
    void dump(uint16_t type, const void* fixed, size_t fixed_size, const std::function<void(const nlmsghdr&)>& each);
    // Reads one datagram of answers into buffer; its length.
    unsigned receive(std::vector<uint8_t>& buffer);
    // Hands each answer to the latest request to each until it returns
    // false, the kernel acknowledges (true) or a dump ends; a refusal
    // throws NetlinkError.
    bool read_answers(const std::function<bool(const nlmsghdr&)>& each);

    UniqueFd fd_;
    uint32_t sequence_ = 0;
};

}  // namespace kovplatform::detail
