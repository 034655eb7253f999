/*
 * Speaks to the kernel's routing tables over one NETLINK_ROUTE socket, building binary requests
 * and turning the answers into plain structs. A public call fills a Request; send() numbers it and
 * read_answers() picks out the messages that carry that number. Changes wait for the kernel's
 * acknowledgement, look-ups take the first reply, and dumps hand one message after another to a
 * callback until the kernel says it is done. The socket and the sequence number are shared by all
 * calls and have no lock, so one request must be finished before the next is sent. A refusal
 * surfaces as NetlinkError, which some callers turn into false or nullopt.
 */
#include "rtnetlink.h"

#include "netlink_attributes.h"
#include "route_message.h"
#include "netlink_socket.h"
#include "rule_message.h"

#include "kovplatform/platform_error.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <span>

namespace kovplatform::detail {
namespace {

// Room for one datagram of answers. recv() cuts a longer datagram to this size without an error,
// so shrinking the value could lose messages from the end of a dump.
constexpr size_t kReceiveBuffer = 32768;

// Builds one netlink request: header, fixed part, attributes.
class Request {
public:
    // The vector starts zeroed, so header fields not set here, the sequence number among them, are
    // 0 until send() fills that one in. nlmsg_len counts the header and fixed part without
    // trailing padding: a 12-byte rtmsg gives 16 + 12 = 28.
    Request(uint16_t type, uint16_t flags, const void* fixed, size_t fixed_size) {
        bytes_.resize(NLMSG_SPACE(fixed_size));
        auto* header = reinterpret_cast<nlmsghdr*>(bytes_.data());
        header->nlmsg_type = type;
        header->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
        std::memcpy(NLMSG_DATA(header), fixed, fixed_size);
        header->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(fixed_size));
    }
    // Appends one attribute at the next 4-byte boundary and moves the message length to its end.
    // An IPv4 address after a 28-byte message starts at 28, takes 4 bytes of attribute header and
    // 4 of data, and makes the length 36. The data is copied, so it need not outlive the call; its
    // size plus the attribute header must fit in 16 bits.
    void attribute(uint16_t type, const void* data, size_t size) {
        size_t at = NLMSG_ALIGN(header()->nlmsg_len);
        bytes_.resize(at + RTA_SPACE(size));
        auto* rta = reinterpret_cast<rtattr*>(bytes_.data() + at);
        rta->rta_type = type;
        rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(rta), data, size);
        header()->nlmsg_len = static_cast<uint32_t>(at + RTA_LENGTH(size));
    }
    void attribute_u32(uint16_t type, uint32_t value) { attribute(type, &value, sizeof value); }
    // Cuts the padding after the last attribute, so that the bytes sent match nlmsg_len. The
    // reference points into this Request, which must outlive its use.
    std::vector<uint8_t>& bytes() {
        bytes_.resize(header()->nlmsg_len);
        return bytes_;
    }

private:
    // Worked out afresh on each call, because a resize in attribute() may move the bytes and leave
    // an older pointer dangling.
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(bytes_.data()); }
    std::vector<uint8_t> bytes_;
};

// Takes the positive errno value, not the negative one the kernel puts in its message.
[[noreturn]] void throw_kernel_error(int error, const std::string& what) {
    throw NetlinkError(error, what + ": " + std::strerror(error));
}

}  // namespace

// The base class gets a code with the low 16 bits of the errno in it: 17 (EEXIST) becomes
// 0x80070011. The plain number is kept beside it for callers that tell refusals apart.
NetlinkError::NetlinkError(int error_number, const std::string& message)
    : PlatformError(0x80070000u | (static_cast<uint32_t>(error_number) & 0xFFFFu), message),
      error_number_(error_number) {}

// The copy supplies the terminating zero that inet_pton needs and a string_view may lack. An IPv4
// address fills the first 4 bytes and leaves the other 12 zero, which the 16-byte comparisons in
// stands_as() and route_at() rely on.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    std::string copy(text);
    IpAddress address;
    if (inet_pton(AF_INET, copy.c_str(), address.bytes) == 1) {
        address.family = AF_INET;
        return address;
    }
    if (inet_pton(AF_INET6, copy.c_str(), address.bytes) == 1) {
        address.family = AF_INET6;
        return address;
    }
    return std::nullopt;
}

// An address whose family was never set gives "?", since inet_ntop refuses family 0.
std::string IpAddress::text() const {
    char out[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(family, bytes, out, sizeof out))
        return "?";
    return out;
}

IpAddress IpAddress::masked(unsigned prefix_length) const {
    IpAddress out = *this;
    size_t total = address_size(family);
    for (size_t i = 0; i < total; ++i) {
        unsigned keep = prefix_length > i * 8 ? prefix_length - static_cast<unsigned>(i * 8) : 0;
        if (keep < 8)
            out.bytes[i] &= static_cast<uint8_t>(0xFF00u >> keep);
    }
    return out;
}

// Table and metric are left out. The device is looked up by its index at the time of the call, so
// a link that has gone since is left out as well.
std::string RouteSpec::text() const {
    std::string out = destination.text() + "/" + std::to_string(prefix_length);
    if (gateway)
        out += " via " + gateway->text() + (onlink ? " onlink" : "");
    char name[IF_NAMESIZE] = {};
    if (output_interface && if_indextoname(static_cast<unsigned>(output_interface), name))
        out += std::string(" dev ") + name;
    return out;
}

// Lets a route as asked for be compared with one read back. No metric and metric 0 count as the
// same: both give 1024 for IPv6 and 0 for IPv4, while an IPv6 metric of 5 stays 5.
uint32_t kernel_metric(const RouteSpec& route) {
    const uint32_t metric = route.metric.value_or(0);
    return metric == 0 && route.destination.family == AF_INET6 ? 1024 : metric;
}

// The type is tested before the device because a route that drops traffic may still name one, and
// it is the dropping that matters to the reader. A device whose name can no longer be found is
// shown by its number.
std::string TableRoute::holder() const {
    switch (type) {
    case RTN_UNREACHABLE: return "an unreachable route";
    case RTN_BLACKHOLE: return "a blackhole route";
    case RTN_PROHIBIT: return "a prohibit route";
    case RTN_THROW: return "a throw route";
    default: break;
    }
    if (!route.output_interface)
        return "a route without a device";
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(static_cast<unsigned>(route.output_interface), name))
        return std::string("interface ") + name;
    return "interface " + std::to_string(route.output_interface);
}

// Every family but AF_INET counts as 16 bytes, an unset one included, so the family must be set
// before sizes are taken from here.
size_t address_size(int family) {
    return family == AF_INET ? 4 : 16;
}

std::string table_name(uint32_t table) {
    switch (table) {
    case RT_TABLE_MAIN: return "main";
    case RT_TABLE_LOCAL: return "local";
    case RT_TABLE_DEFAULT: return "default";
    default: return std::to_string(table);
    }
}

std::string RuleSpec::text() const {
    return "priority " + std::to_string(priority) + " lookup " + std::to_string(table);
}

bool stands_as(const RouteSpec& added, const TableRoute& entry) {
    const RouteSpec& found = entry.route;
    return entry.unreadable.empty() && entry.type == RTN_UNICAST && found.destination.family == added.destination.family &&
           std::memcmp(found.destination.bytes, added.destination.masked(added.prefix_length).bytes,
                       sizeof found.destination.bytes) == 0 &&
           found.prefix_length == added.prefix_length && found.table == added.table &&
           found.output_interface == added.output_interface && found.gateway.has_value() == added.gateway.has_value() &&
           (!found.gateway || std::memcmp(found.gateway->bytes, added.gateway->bytes, sizeof found.gateway->bytes) == 0) &&
           kernel_metric(found) == kernel_metric(added);
}

// With the receive timeout of 5 seconds, an answer that does not come ends in an error from
// receive() instead of a call that waits for ever.
RtNetlink::RtNetlink() : fd_(open_netlink_socket(NETLINK_ROUTE, 0, false, "netlink")) {
    timeval timeout{5, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Writes the new number into the caller's message, which must begin with a netlink header. From
// here on read_answers() skips answers to earlier requests. A port number of 0 in the address
// means the kernel.
void RtNetlink::send(std::vector<uint8_t>& message) {
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_seq = ++sequence_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_.get(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
        throw_errno("netlink send");
}

// A signal only restarts the wait. Any other failure throws, the timeout set in the constructor
// included, which recv() reports as EAGAIN.
unsigned RtNetlink::receive(std::vector<uint8_t>& buffer) {
    for (;;) {
        ssize_t n = recv(fd_.get(), buffer.data(), buffer.size(), 0);
        if (n >= 0)
            return static_cast<unsigned>(n);
        if (errno != EINTR)
            throw_errno("netlink receive");
    }
}

// One datagram may hold several messages, and a dump may span several datagrams, so the inner loop
// walks the buffer and the outer one reads more. The message given to the callback lies in that
// buffer, so whatever must last has to be copied.
bool RtNetlink::read_answers(const std::function<bool(const nlmsghdr&)>& each) {
    std::vector<uint8_t> buffer(kReceiveBuffer);
    for (;;) {
        unsigned remaining = receive(buffer);
        for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(reply, remaining);
             reply = NLMSG_NEXT(reply, remaining)) {
            // A request that timed out or stopped reading early can leave answers queued on the
            // socket; without this test they would be taken for answers to the current one.
            if (reply->nlmsg_seq != sequence_)
                continue;  // an answer to an older request
            if (reply->nlmsg_type == NLMSG_DONE)
                return false;
            // An error message is also how the kernel acknowledges: 0 means success, and a refusal
            // comes as a negative errno, so -17 is thrown as 17 (EEXIST).
            if (reply->nlmsg_type == NLMSG_ERROR) {
                if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    throw PlatformError(kErrorFail, "short netlink error message");
                int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error;
                if (error != 0)
                    throw_kernel_error(error, "netlink request");
                return true;
            }
            if (!each(*reply))
                return false;
        }
    }
}

// Without want_reply the callback never stops the reading, so the request must carry NLM_F_ACK, or
// the call would wait until the timeout. With want_reply the first message ends it and is copied
// out of the receive buffer; such requests are sent without NLM_F_ACK.
std::vector<uint8_t> RtNetlink::transact(std::vector<uint8_t>& message, bool want_reply) {
    send(message);
    std::vector<uint8_t> answer;
    read_answers([&](const nlmsghdr& reply) {
        if (!want_reply)
            return true;  // only the acknowledgement counts
        const auto* start = reinterpret_cast<const uint8_t*>(&reply);
        answer.assign(start, start + reply.nlmsg_len);
        return false;
    });
    // Reached when the kernel answered with success or the end of a dump but sent no message of
    // content.
    if (want_reply && answer.empty())
        throw PlatformError(kErrorFail, "netlink acknowledged without an answer");
    return answer;
}

// Up state and MTU travel in one request, and whichever is not given stays as it is.
void RtNetlink::set_link(int ifindex, std::optional<bool> up, std::optional<uint32_t> mtu) {
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = ifindex;
    // ifi_change names the flags the kernel should touch. With IFF_UP alone in it, the link's
    // other flags keep their values.
    if (up) {
        info.ifi_change = IFF_UP;
        info.ifi_flags = *up ? IFF_UP : 0;
    }
    Request request(RTM_NEWLINK, NLM_F_ACK, &info, sizeof info);
    if (mtu)
        request.attribute_u32(IFLA_MTU, *mtu);
    transact(request.bytes(), false);
}

namespace {

// Shared by adding and deleting, so that both describe the address in the same way.
Request address_request(uint16_t type, uint16_t flags, int ifindex, const IpAddress& address,
                        uint8_t prefix_length) {
    ifaddrmsg info{};
    info.ifa_family = static_cast<uint8_t>(address.family);
    info.ifa_prefixlen = prefix_length;
    info.ifa_scope = RT_SCOPE_UNIVERSE;
    info.ifa_index = static_cast<uint32_t>(ifindex);
    // The flag skips IPv6 duplicate address detection, so the address is usable at once instead of
    // staying tentative.
    if (address.family == AF_INET6)
        info.ifa_flags = IFA_F_NODAD;  // the tunnel's address is the gateway's to give
    Request request(type, flags, &info, sizeof info);
    size_t size = address_size(address.family);
    // On a point-to-point link IFA_ADDRESS is the peer's address; giving the same value twice
    // means there is no separate peer.
    request.attribute(IFA_LOCAL, address.bytes, size);
    request.attribute(IFA_ADDRESS, address.bytes, size);
    return request;
}

// Builds additions and deletions alike. The kernel compares protocol, scope and type when it
// deletes, so a change to these here affects which routes delete_route() can remove.
Request route_request(uint16_t type, uint16_t flags, const RouteSpec& route) {
    rtmsg info{};
    info.rtm_family = static_cast<uint8_t>(route.destination.family);
    info.rtm_dst_len = route.prefix_length;
    // The header field has only 8 bits. Table 100 fits, while table 4242 is sent as unspecified
    // here and in full in the RTA_TABLE attribute below, which is always present.
    info.rtm_table = route.table < 256 ? static_cast<uint8_t>(route.table)
                                       : static_cast<uint8_t>(RT_TABLE_UNSPEC);
    info.rtm_protocol = RTPROT_STATIC;
    // An IPv4 route without a gateway reaches its destinations directly on the link, hence link
    // scope; one with a gateway needs the wider scope.
    info.rtm_scope = (route.gateway || route.destination.family == AF_INET6) ? RT_SCOPE_UNIVERSE
                                                                             : RT_SCOPE_LINK;
    info.rtm_type = RTN_UNICAST;
    if (route.onlink && route.gateway)
        info.rtm_flags = RTNH_F_ONLINK;
    Request request(type, flags, &info, sizeof info);
    size_t size = address_size(route.destination.family);
    // A default route has no destination attribute. Otherwise the host bits are cleared first,
    // because the kernel refuses an IPv4 destination that has bits set beyond its prefix.
    if (route.prefix_length > 0)
        request.attribute(RTA_DST, route.destination.masked(route.prefix_length).bytes, size);
    if (route.gateway)
        request.attribute(RTA_GATEWAY, route.gateway->bytes, size);
    if (route.output_interface)
        request.attribute_u32(RTA_OIF, static_cast<uint32_t>(route.output_interface));
    // Left out when unset, so that the kernel applies its own default, the one kernel_metric()
    // reckons with.
    if (route.metric)
        request.attribute_u32(RTA_PRIORITY, *route.metric);
    request.attribute_u32(RTA_TABLE, route.table);
    return request;
}

// Apart from the family no selector is set, so the rule takes every look-up of that family. The
// table is split between header and attribute as in route_request().
Request rule_request(uint16_t type, uint16_t flags, const RuleSpec& rule) {
    fib_rule_hdr header{};
    header.family = static_cast<uint8_t>(rule.family);
    header.table = rule.table < 256 ? static_cast<uint8_t>(rule.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
    header.action = FR_ACT_TO_TBL;
    Request request(type, flags, &header, sizeof header);
    request.attribute_u32(FRA_PRIORITY, rule.priority);
    request.attribute_u32(FRA_TABLE, rule.table);
    return request;
}

}  // namespace

namespace {

// A view into the receive buffer, valid only while the callback runs. NLMSG_OK has already checked
// the length against the bytes received.
std::span<const uint8_t> bytes_of(const nlmsghdr& message) {
    return {reinterpret_cast<const uint8_t*>(&message), message.nlmsg_len};
}

}  // namespace

// NLM_F_REPLACE lets the call succeed when the interface already has the address, where the kernel
// would otherwise answer EEXIST.
void RtNetlink::add_address(int ifindex, const IpAddress& address, uint8_t prefix_length) {
    Request request = address_request(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE,
                                      ifindex, address, prefix_length);
    transact(request.bytes(), false);
}

// An address that is not there is a refusal too, and throws NetlinkError.
void RtNetlink::delete_address(int ifindex, const IpAddress& address, uint8_t prefix_length) {
    Request request = address_request(RTM_DELADDR, NLM_F_ACK, ifindex, address, prefix_length);
    transact(request.bytes(), false);
}

// Tells "already there" from real failures. It depends on the request carrying NLM_F_EXCL, as
// those of add_route() and add_rule() do.
bool RtNetlink::create(std::vector<uint8_t>& message) {
    try {
        transact(message, false);
    } catch (const NetlinkError& error) {
        if (error.error_number() == EEXIST)
            return false;
        throw;
    }
    return true;
}

// The kernel refuses on the place alone: a route with the same destination, table and metric but
// another gateway also gives false. route_at() finds the entry that holds the place, and
// stands_as() tells whether it is the same route.
bool RtNetlink::add_route(const RouteSpec& route) {
    Request request = route_request(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, route);
    return create(request.bytes());
}

void RtNetlink::delete_route(const RouteSpec& route) {
    Request request = route_request(RTM_DELROUTE, NLM_F_ACK, route);
    transact(request.bytes(), false);
}

std::optional<RouteSpec> RtNetlink::lookup_route(const IpAddress& destination) {
    rtmsg info{};
    info.rtm_family = static_cast<uint8_t>(destination.family);
    info.rtm_dst_len = static_cast<uint8_t>(address_size(destination.family) * 8);
    Request request(RTM_GETROUTE, 0, &info, sizeof info);
    request.attribute(RTA_DST, destination.bytes, address_size(destination.family));
    std::vector<uint8_t> reply;
    try {
        reply = transact(request.bytes(), true);
    } catch (const NetlinkError& error) {
        // No route, or a rule or route that drops the traffic (blackhole:
        // EINVAL, prohibit: EACCES).
        int e = error.error_number();
        if (e == ENETUNREACH || e == EHOSTUNREACH || e == ESRCH || e == EINVAL || e == EACCES)
            return std::nullopt;
        throw;
    }
    std::optional<TableRoute> found = parse_route_message(reply);
    if (!found)
        throw PlatformError(kErrorFail, "unexpected answer to a route look-up");
    if (!found->unreadable.empty())
        throw PlatformError(kErrorFail, "answer to a route look-up refused: " + found->unreadable);
    // Also the case for one of the machine's own addresses, whose route is of the local type.
    if (found->type != RTN_UNICAST)
        return std::nullopt;
    RouteSpec route;
    route.destination = destination;
    route.prefix_length = info.rtm_dst_len;
    route.output_interface = found->route.output_interface;
    route.gateway = found->route.gateway;
    // A copy of an onlink route needs the flag too: its gateway may lie
    // outside every subnet of the link.
    route.onlink = route.gateway && route_is_onlink(destination);
    return route;
}

// A second look-up, because only the table's entry is asked for with its flags. A refusal by the
// kernel counts as "not onlink"; other failures, such as a timeout, still throw.
bool RtNetlink::route_is_onlink(const IpAddress& destination) {
    rtmsg info{};
    info.rtm_family = static_cast<uint8_t>(destination.family);
    info.rtm_dst_len = static_cast<uint8_t>(address_size(destination.family) * 8);
    info.rtm_flags = RTM_F_FIB_MATCH;  // the table's entry, with its next hop's flags
    Request request(RTM_GETROUTE, 0, &info, sizeof info);
    request.attribute(RTA_DST, destination.bytes, address_size(destination.family));
    std::vector<uint8_t> reply;
    try {
        reply = transact(request.bytes(), true);
    } catch (const NetlinkError&) {
        return false;
    }
    const std::optional<TableRoute> found = parse_route_message(reply);
    return found && found->unreadable.empty() && found->route.onlink;
}

// Unlike lookup_route(), this keeps the matched entry's own prefix and table, and returns entries
// of any type, so the caller must look at type and unreadable before using the route.
std::optional<TableRoute> RtNetlink::resolve(const IpAddress& destination) {
    rtmsg info{};
    info.rtm_family = static_cast<uint8_t>(destination.family);
    info.rtm_dst_len = static_cast<uint8_t>(address_size(destination.family) * 8);
    // The table's entry, and the table it is in: its prefix and table name it.
    info.rtm_flags = RTM_F_FIB_MATCH | RTM_F_LOOKUP_TABLE;
    Request request(RTM_GETROUTE, 0, &info, sizeof info);
    request.attribute(RTA_DST, destination.bytes, address_size(destination.family));
    std::vector<uint8_t> reply;
    try {
        reply = transact(request.bytes(), true);
    } catch (const NetlinkError&) {
        return std::nullopt;  // unreachable, prohibited, or never routed
    }
    std::optional<TableRoute> found = parse_route_message(reply);
    // An answer of the wrong kind must not look like "no route", so it becomes an entry that holds
    // only the family and the reason.
    if (!found) {
        found.emplace();
        found->route.destination.family = destination.family;
        found->unreadable = "answer to a route look-up of another kind";
    }
    return found;
}

// Without NLM_F_EXCL the kernel would take a second identical rule, and a single deletion would
// then leave one behind.
bool RtNetlink::add_rule(const RuleSpec& rule) {
    Request request = rule_request(RTM_NEWRULE, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, rule);
    return create(request.bytes());
}

void RtNetlink::delete_rule(const RuleSpec& rule) {
    Request request = rule_request(RTM_DELRULE, NLM_F_ACK, rule);
    transact(request.bytes(), false);
}

std::vector<TableRule> RtNetlink::rules(int family) {
    fib_rule_hdr header{};
    header.family = static_cast<uint8_t>(family);
    Request request(RTM_GETRULE, NLM_F_DUMP, &header, sizeof header);
    send(request.bytes());
    std::vector<TableRule> out;
    read_answers([&](const nlmsghdr& reply) {
        std::optional<TableRule> entry = parse_rule_message(bytes_of(reply));
        // An unreadable rule is kept even if its family does not match, since that may be what
        // could not be read. It is given the family asked for, so the caller sees that the list
        // has a gap instead of missing a rule silently.
        if (entry && (entry->rule.family == family || !entry->unreadable.empty())) {
            entry->rule.family = family;
            out.push_back(std::move(*entry));
        }
        return true;
    });
    return out;
}

std::vector<TableRoute> RtNetlink::routes(int family) {
    rtmsg info{};
    info.rtm_family = static_cast<uint8_t>(family);
    Request request(RTM_GETROUTE, NLM_F_DUMP, &info, sizeof info);
    send(request.bytes());
    std::vector<TableRoute> out;
    read_answers([&](const nlmsghdr& reply) {
        std::optional<TableRoute> entry = parse_route_message(bytes_of(reply));
        // As in rules(), unreadable entries are kept and marked with the family asked for.
        if (entry && (entry->route.destination.family == family || !entry->unreadable.empty())) {
            entry->route.destination.family = family;
            out.push_back(std::move(*entry));
        }
        return true;
    });
    return out;
}

// Reads all routes of the family and returns the first match. Gateway, device and type are ignored
// on purpose, unlike in stands_as(): a blackhole route holds the place too. Metrics are compared
// as the kernel sets them, so an IPv6 place without one matches an entry at 1024. Unreadable
// entries are passed over.
std::optional<TableRoute> RtNetlink::route_at(const RouteSpec& place) {
    const IpAddress destination = place.destination.masked(place.prefix_length);
    for (TableRoute& entry : routes(place.destination.family)) {
        const RouteSpec& found = entry.route;
        if (!entry.unreadable.empty())
            continue;
        if (found.prefix_length == place.prefix_length && found.table == place.table &&
            kernel_metric(found) == kernel_metric(place) &&
            std::memcmp(found.destination.bytes, destination.bytes, sizeof destination.bytes) == 0)
            return std::move(entry);
    }
    return std::nullopt;
}

std::vector<std::pair<IpAddress, uint8_t>> RtNetlink::interface_addresses(int ifindex) {
    std::vector<std::pair<IpAddress, uint8_t>> out;
    for (const LinkAddress& entry : addresses())
        if (entry.device == ifindex)
            out.emplace_back(entry.address, entry.prefix_length);
    return out;
}

// The callback must not make another request on this object: send() would raise the sequence
// number, and the rest of this dump would be skipped as answers to an older request.
void RtNetlink::dump(uint16_t type, const void* fixed, size_t fixed_size,
                     const std::function<void(const nlmsghdr&)>& each) {
    Request request(type, NLM_F_DUMP, fixed, fixed_size);
    send(request.bytes());
    read_answers([&](const nlmsghdr& reply) {
        each(reply);
        return true;
    });
}

std::vector<LinkAddress> RtNetlink::addresses() {
    ifaddrmsg info{};
    info.ifa_family = AF_UNSPEC;
    std::vector<LinkAddress> out;
    dump(RTM_GETADDR, &info, sizeof info, [&](const nlmsghdr& reply) {
        if (reply.nlmsg_type != RTM_NEWADDR || reply.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
            return;
        const auto* found = static_cast<const ifaddrmsg*>(NLMSG_DATA(&reply));
        if (found->ifa_family != AF_INET && found->ifa_family != AF_INET6)
            return;
        const size_t size = address_size(found->ifa_family);
        int length = static_cast<int>(reply.nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg)));
        std::optional<IpAddress> local, address;
        for (auto* rta = IFA_RTA(found); RTA_OK(rta, length); rta = RTA_NEXT(rta, length)) {
            // The size test also keeps the copy below within the bytes of the address.
            if ((rta->rta_type != IFA_LOCAL && rta->rta_type != IFA_ADDRESS) || RTA_PAYLOAD(rta) != size)
                continue;
            IpAddress value;
            value.family = found->ifa_family;
            std::memcpy(value.bytes, RTA_DATA(rta), size);
            (rta->rta_type == IFA_LOCAL ? local : address) = value;
        }
        if (local || address)
            out.push_back({static_cast<int>(found->ifa_index), local ? *local : *address, found->ifa_prefixlen});
    });
    return out;
}

namespace {

// The link of a RTM_NEWLINK message, with the kind its link information
// names; nullopt when the message is of another type or cannot be read.
std::optional<LinkKind> parse_link_message(std::span<const uint8_t> message) {
    std::string refused;
    const std::optional<MessageParts> parts = split_message(message, RTM_NEWLINK, sizeof(ifinfomsg), "link", refused);
    if (!parts || !refused.empty())
        return std::nullopt;
    ifinfomsg fixed;
    std::memcpy(&fixed, parts->fixed.data(), sizeof fixed);
    LinkKind link;
    link.index = fixed.ifi_index;
    // This is the administrative state, as set_link() sets it; it does not say whether there is a
    // carrier.
    link.up = (fixed.ifi_flags & IFF_UP) != 0;
    refused = walk_attributes(parts->attributes, [&](uint16_t type, std::span<const uint8_t> payload) {
        if (type == IFLA_IFNAME) {
            link.name = attribute_text(payload);
            return std::string();
        }
        if (type == IFLA_MASTER) {
            uint32_t master = 0;
            // A master of the wrong size refuses the whole link, so links() leaves it out instead
            // of reporting it as a port of none.
            if (payload.size() != sizeof master)
                return std::string("a master of ") + std::to_string(payload.size()) + " bytes";
            std::memcpy(&master, payload.data(), sizeof master);
            link.master = static_cast<int>(master);
            return std::string();
        }
        if (type != IFLA_LINKINFO)
            return std::string();
        // The kind is nested one level deeper, inside the link information. A complaint from the
        // inner walk is passed on by the outer one and refuses the link; a link without this
        // attribute keeps an empty kind.
        return walk_attributes(payload, [&](uint16_t inner, std::span<const uint8_t> value) {
            if (inner == IFLA_INFO_KIND)
                link.kind = attribute_text(value);
            return std::string();
        });
    });
    if (!refused.empty())
        return std::nullopt;
    return link;
}

}  // namespace

std::vector<LinkKind> RtNetlink::links() {
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    std::vector<LinkKind> out;
    dump(RTM_GETLINK, &info, sizeof info, [&](const nlmsghdr& reply) {
        if (std::optional<LinkKind> link = parse_link_message(bytes_of(reply)))
            out.push_back(std::move(*link));
    });
    return out;
}

}  // namespace kovplatform::detail
