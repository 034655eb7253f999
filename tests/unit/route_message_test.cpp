// Routes as the kernel lists them or answers a look-up, read with every
// length checked and written out as "ip route add" takes them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netlink_message_builder.h"
#include "route_message.h"

using kovplatform::detail::parse_route_message;
using kovplatform::detail::RouteSpec;
using kovplatform::detail::stands_as;
using kovplatform::detail::TableRoute;
using kovtest::NetlinkMessage;

namespace {

// Builds a route message with its destination, to which the tests add further attributes. With
// length 0 no RTA_DST is written and the destination text goes unused, as for a default route. The
// length is not checked against the family, which lets a test ask for 33 bits.
NetlinkMessage route(uint8_t family, uint8_t type, const char* destination, uint8_t length, uint32_t table,
                     uint8_t tos = 0) {
    rtmsg header{};
    header.rtm_family = family;
    header.rtm_dst_len = length;
    header.rtm_tos = tos;
    // The fixed part has eight bits for the table. A larger number, such as 70000, is marked there
    // with RT_TABLE_COMPAT and stands in full only in the RTA_TABLE attribute.
    header.rtm_table = table < 256 ? static_cast<uint8_t>(table) : static_cast<uint8_t>(RT_TABLE_COMPAT);
    header.rtm_type = type;
    NetlinkMessage message(RTM_NEWROUTE, header);
    message.value<uint32_t>(RTA_TABLE, table);
    if (length > 0) {
        // inet_pton writes 4 bytes for IPv4 and 16 for IPv6, so the buffer must follow the family.
        std::vector<uint8_t> bytes(family == AF_INET ? 4 : 16);
        EXPECT_EQ(inet_pton(family, destination, bytes.data()), 1);
        message.attribute(RTA_DST, bytes.data(), bytes.size());
    }
    return message;
}

// Adds the gateway to the message it is given and returns that same message, so calls can be
// chained. The family must be the route's own for the size to be accepted.
NetlinkMessage& via(NetlinkMessage& message, int family, const char* gateway) {
    std::vector<uint8_t> bytes(family == AF_INET ? 4 : 16);
    EXPECT_EQ(inet_pton(family, gateway, bytes.data()), 1);
    return message.attribute(RTA_GATEWAY, bytes.data(), bytes.size());
}

// No value means the message is no IPv4 or IPv6 route at all. A route that is malformed still
// gives a value, with the reason in its unreadable field.
std::optional<TableRoute> parse(const std::vector<uint8_t>& message) {
    return kovtest::parse_exactly(parse_route_message, message);
}

// Two next hops, on devices that this machine has not (the text would
// name them).
constexpr int kFirstHop = 1000003, kSecondHop = 1000004;
// Packs two bare next hops one after the other, as RTA_MULTIPATH holds them. Each is 8 bytes long
// and has no attributes of its own, so rtnh_len is just the size of the structure and the second
// starts right where the first ends.
std::vector<uint8_t> two_hops() {
    std::vector<uint8_t> out;
    for (const int device : {kFirstHop, kSecondHop}) {
        rtnexthop hop{};
        hop.rtnh_len = sizeof hop;
        hop.rtnh_ifindex = device;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&hop);
        out.insert(out.end(), bytes, bytes + sizeof hop);
    }
    return out;
}

TEST(RouteMessage, EveryKindIsNamedAsIpRouteAddTakesIt) {
    // The devices are compared apart from the text, since the text may leave them out: the
    // blackhole route has device 1 in hops but does not name it. Table 70000 can come only from
    // RTA_TABLE, so that case also shows that the attribute wins over the fixed part.
    struct Case {
        const char* what;
        std::vector<uint8_t> message;
        std::string text;
        uint32_t table;
        std::vector<int> hops;
    };
    NetlinkMessage through = route(AF_INET, RTN_UNICAST, "172.16.5.0", 24, 7270);
    via(through, AF_INET, "10.1.0.254");
    // The TOS comes from the fixed part and is written in hex between the prefix and the gateway,
    // whatever the order of the attributes.
    NetlinkMessage with_tos = route(AF_INET, RTN_UNICAST, "172.16.0.0", 12, 7270, 0x10);
    via(with_tos, AF_INET, "10.1.0.254");
    const std::vector<uint8_t> hops = two_hops();
    const std::vector<Case> cases = {
        {"through a gateway", through.bytes(), "172.16.5.0/24 via 10.1.0.254", 7270, {}},
        {"with a TOS", with_tos.bytes(), "172.16.0.0/12 tos 0x10 via 10.1.0.254", 7270, {}},
        {"throw", route(AF_INET, RTN_THROW, "172.16.5.0", 24, 7270).bytes(), "throw 172.16.5.0/24", 7270, {}},
        {"blackhole, its device not named",
         route(AF_INET6, RTN_BLACKHOLE, "fd02::", 64, 100).value<uint32_t>(RTA_OIF, 1).bytes(), "blackhole fd02::/64", 100,
         {1}},
        {"unreachable", route(AF_INET, RTN_UNREACHABLE, "0.0.0.0", 0, 254).bytes(), "unreachable 0.0.0.0/0", 254, {}},
        {"prohibit with a TOS", route(AF_INET, RTN_PROHIBIT, "10.0.0.0", 8, 5, 0x04).bytes(), "prohibit 10.0.0.0/8 tos 0x04",
         5, {}},
        {"a kind of its own", route(AF_INET, 99, "10.0.0.0", 8, 5).bytes(), "type 99 10.0.0.0/8", 5, {}},
        {"two next hops", route(AF_INET, RTN_UNICAST, "10.0.0.0", 8, 70000).attribute(RTA_MULTIPATH, hops.data(), hops.size()).bytes(),
         "10.0.0.0/8", 70000, {kFirstHop, kSecondHop}},
        {"what this client does not read", route(AF_INET, RTN_UNICAST, "10.0.0.0", 8, 5).attribute(RTA_CACHEINFO, {1, 2, 3}).bytes(),
         "10.0.0.0/8", 5, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<TableRoute> parsed = parse(c.message);
        ASSERT_TRUE(parsed.has_value());
        // Compared with the empty string rather than tested for emptiness, so a failure prints the
        // reason the parser gave.
        EXPECT_EQ(parsed->unreadable, "");
        EXPECT_EQ(parsed->text(), c.text);
        EXPECT_EQ(parsed->route.table, c.table);
        EXPECT_EQ(parsed->hop_devices, c.hops);
    }
}

// A route of the session stands only as it was added, and a message that
// cannot be read stands for none.
TEST(RouteMessage, TheSessionsRouteStandsOnlyAsAdded) {
    RouteSpec added;
    added.destination.family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, "172.16.0.0", added.destination.bytes), 1);
    added.prefix_length = 12;
    added.output_interface = 7;
    added.table = 7270;
    EXPECT_TRUE(stands_as(added, *parse(route(AF_INET, RTN_UNICAST, "172.16.0.0", 12, 7270).value<uint32_t>(RTA_OIF, 7).bytes())));
    EXPECT_FALSE(stands_as(added, *parse(route(AF_INET, RTN_UNICAST, "172.16.0.0", 12, 7270).value<uint32_t>(RTA_OIF, 8).bytes())));
    EXPECT_FALSE(stands_as(added, *parse(route(AF_INET, RTN_THROW, "172.16.0.0", 12, 7270).value<uint32_t>(RTA_OIF, 7).bytes())));
    // Everything that was read before the stray byte matches the route, so the answer is false
    // only because the message as a whole is unreadable.
    EXPECT_FALSE(
        stands_as(added, *parse(route(AF_INET, RTN_UNICAST, "172.16.0.0", 12, 7270).value<uint32_t>(RTA_OIF, 7).raw({1}).bytes())));
}

// A message from route() with an IPv4 destination has 44 bytes: 16 of netlink header, 12 of fixed
// part, and 8 each for the table and the destination. An argument to bytes() changes the length
// the header claims and not the bytes themselves, hence "length 16 in 44 bytes" and, one too many,
// "length 45 in 44 bytes".
TEST(RouteMessage, MalformedMessagesAreRefusedWithTheirReason) {
    NetlinkMessage short_gateway = route(AF_INET, RTN_UNICAST, "10.0.0.0", 8, 5);
    short_gateway.attribute(RTA_GATEWAY, {10, 1, 0});
    // The hop claims 64 bytes but its attribute holds only the 8 of the structure. A parser that
    // trusted the claim would step past the end of the message.
    rtnexthop long_hop{};
    long_hop.rtnh_len = 64;
    const struct {
        const char* what;
        std::vector<uint8_t> message;
        std::string reason;
    } cases[] = {
        {"shorter than its fixed part", route(AF_INET, RTN_UNICAST, "10.0.0.0", 8, 5).bytes(NLMSG_HDRLEN),
         "route message of length 16 in 44 bytes"},
        {"longer than the bytes", route(AF_INET, RTN_UNICAST, "10.0.0.0", 8, 5).bytes(45),
         "route message of length 45 in 44 bytes"},
        {"a prefix of 33 bits", route(AF_INET, RTN_UNICAST, "10.0.0.0", 33, 5).bytes(), "route of prefix length 33"},
        {"a destination of the other family's size",
         route(AF_INET6, RTN_UNICAST, "::", 0, 5).attribute(RTA_DST, {10, 0, 0, 0}).bytes(), "destination of 4 bytes, 16 expected"},
        {"a gateway of three bytes", short_gateway.bytes(), "gateway of 3 bytes, 4 expected"},
        {"a device of two bytes", route(AF_INET, RTN_UNICAST, "10.0.0.0", 8, 5).attribute(RTA_OIF, {1, 0}).bytes(),
         "output device of 2 bytes, 4 expected"},
        {"an attribute past the end", route(AF_INET, RTN_UNICAST, "10.0.0.0", 8, 5).raw({40, 0, 4, 0}).bytes(),
         "attribute 4 of length 40 in 4 bytes"},
        {"a next hop past its attribute",
         route(AF_INET, RTN_UNICAST, "10.0.0.0", 8, 5).value(RTA_MULTIPATH, long_hop).bytes(), "next hop of length 64 in 8 bytes"},
        {"bytes after the last next hop", route(AF_INET, RTN_UNICAST, "10.0.0.0", 8, 5).attribute(RTA_MULTIPATH, {1, 2}).bytes(),
         "2 bytes after the last next hop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<TableRoute> parsed = parse(c.message);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->unreadable, c.reason);
    }
    // The message type and the family must both fit. A bridge family in a route message gives no
    // value, and so does a message of the rule type, instead of a route marked unreadable.
    rtmsg other{};
    other.rtm_family = AF_BRIDGE;
    EXPECT_FALSE(parse(NetlinkMessage(RTM_NEWROUTE, other).bytes()).has_value());
    EXPECT_FALSE(parse(NetlinkMessage(RTM_NEWRULE, other).bytes()).has_value());
}

}  // namespace
