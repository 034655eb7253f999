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
    // What holds the route's place: "interface NAME", or the kind of route
    // without one ("an unreachable route").
    std::string holder() const;
};

// True when the table's entry is the route added from that RouteSpec: same
// destination, prefix, table, device, next hop and metric, and unicast.
bool stands_as(const RouteSpec& added, const TableRoute& entry);

// A rule that sends every look-up of the family to a table first.
struct RuleSpec {
    int family = 0;  // AF_INET or AF_INET6
    uint32_t priority = 0;
    uint32_t table = 0;
    std::string text() const;  // "priority P lookup T"
};

// A rule as the kernel holds it.
struct TableRule {
    RuleSpec rule;
    uint8_t action = 0;  // FR_ACT_TO_TBL, FR_ACT_BLACKHOLE...
    // Its destination selector, when it has one.
    std::optional<std::pair<IpAddress, uint8_t>> destination;
    int suppressed_prefix = -1;  // routes of this prefix length or shorter are passed over; -1: none
    std::string selectors;  // the others, in words ("from 10.1.0.0/24 fwmark 0x1"), for the lines only
    std::string text() const;  // as a user would write it after "ip rule add"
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
    // is none (unreachable).
    std::optional<RouteSpec> lookup_route(const IpAddress& destination);
    // Whether the route table's entry that takes the address has an onlink
    // gateway; false when the kernel cannot tell.
    bool route_is_onlink(const IpAddress& destination);
    // The table entry the kernel takes for traffic to the address, through
    // the rules as it applies them; nullopt when it has none or refuses the
    // look-up (an address that is never routed).
    std::optional<TableRoute> resolve(const IpAddress& destination);
    // false when the same rule exists already (it is then not ours).
    bool add_rule(const RuleSpec& rule);
    void delete_rule(const RuleSpec& rule);
    // Every rule of the family, in the kernel's order.
    std::vector<TableRule> rules(int family);
    // Every route of the family (AF_INET or AF_INET6), of every table.
    std::vector<TableRoute> routes(int family);
    // The entry that holds that RouteSpec's place in its table (destination,
    // prefix and metric), whichever way it goes; nullopt when none does.
    std::optional<TableRoute> route_at(const RouteSpec& place);
    // The addresses of an interface, each with its prefix length.
    std::vector<std::pair<IpAddress, uint8_t>> interface_addresses(int ifindex);

private:
    // Sends one request and reads the answer; returns the answer's payload
    // message when want_reply, else waits for the acknowledgement.
    std::vector<uint8_t> transact(std::vector<uint8_t>& message, bool want_reply);
    // Sends a request that creates something; false when the kernel has
    // it already.
    bool create(std::vector<uint8_t>& message);
    // Numbers and sends one request.
    void send(std::vector<uint8_t>& message);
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
