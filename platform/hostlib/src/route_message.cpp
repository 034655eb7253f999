/*
 * Turns one kernel route message into a TableRoute and renders such a route as a line of text. The
 * fixed header fills the fields first, then the attributes overwrite or complete them, and the
 * next hops are settled last, when both sources have been read. A failure on the way leaves its
 * reason in unreadable and the other fields partly filled, so a caller has to look at unreadable
 * before relying on them.
 */
#include "route_message.h"

#include "netlink_attributes.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace kovplatform::detail {
namespace {

// The devices of the next hops of a RTA_MULTIPATH payload; the refusal
// when a hop runs past it.
std::string take_hops(std::span<const uint8_t> payload, std::vector<int>& devices) {
    // Each round takes one hop off the front. Two hops of length 16 in 32 bytes leave 16, then 0,
    // and give two devices; attributes nested in a hop, such as its gateway, are skipped.
    while (!payload.empty()) {
        rtnexthop hop;
        if (payload.size() < sizeof hop)
            return std::to_string(payload.size()) + " bytes after the last next hop";
        std::memcpy(&hop, payload.data(), sizeof hop);
        // A length shorter than the header, zero above all, would keep the loop from advancing
        // properly, and one beyond the payload would reach past its end.
        if (hop.rtnh_len < sizeof hop || hop.rtnh_len > payload.size())
            return "next hop of length " + std::to_string(hop.rtnh_len) + " in " + std::to_string(payload.size()) +
                   " bytes";
        devices.push_back(hop.rtnh_ifindex);
        // Hops are padded to 4 bytes, but the last may come without its padding: length 14 with 14
        // bytes left aligns to 16, and the cap ends the loop cleanly.
        payload = payload.subspan(std::min<size_t>(RTNH_ALIGN(hop.rtnh_len), payload.size()));
    }
    return {};
}

}  // namespace

std::optional<TableRoute> parse_route_message(std::span<const uint8_t> message) {
    TableRoute entry;
    const std::optional<MessageParts> parts =
        split_message(message, RTM_NEWROUTE, sizeof(rtmsg), "route", entry.unreadable);
    if (!parts)
        return std::nullopt;
    if (!entry.unreadable.empty())
        return entry;
    rtmsg fixed;
    std::memcpy(&fixed, parts->fixed.data(), sizeof fixed);
    if (fixed.rtm_family != AF_INET && fixed.rtm_family != AF_INET6)
        return std::nullopt;
    const size_t size = address_size(fixed.rtm_family);
    RouteSpec& route = entry.route;
    // Set from the header because the kernel sends no RTA_DST for a default route, whose
    // destination would otherwise have no family.
    route.destination.family = fixed.rtm_family;
    // This field is one byte wide, so a table such as 7270 does not fit; RTA_TABLE, when present,
    // overwrites it with the full number.
    route.table = fixed.rtm_table;
    route.metric = 0;
    route.onlink = (fixed.rtm_flags & RTNH_F_ONLINK) != 0;
    entry.type = fixed.rtm_type;
    entry.tos = fixed.rtm_tos;
    entry.protocol = fixed.rtm_protocol;
    // The limit is the address's bit count, so an IPv4 route of length 33 is refused while 32
    // passes.
    if (fixed.rtm_dst_len > size * 8) {
        entry.unreadable = "route of prefix length " + std::to_string(fixed.rtm_dst_len);
        return entry;
    }
    route.prefix_length = fixed.rtm_dst_len;
    std::vector<int> hops;
    entry.unreadable = walk_attributes(parts->attributes, [&](uint16_t type, std::span<const uint8_t> payload) {
        auto address = [&]() -> std::optional<IpAddress> {
            // The size must match the route's family exactly: a 16-byte address in an IPv4 route
            // is refused, which also keeps the copy within bounds.
            if (payload.size() != size)
                return std::nullopt;
            IpAddress value;
            value.family = fixed.rtm_family;
            std::memcpy(value.bytes, payload.data(), size);
            return value;
        };
        auto u32 = [&](const char* name, auto&& store) {
            const std::optional<uint32_t> value = payload_u32(payload);
            if (!value)
                return wrong_size(name, payload.size(), 4);
            store(*value);
            return std::string();
        };
        switch (type) {
        case RTA_DST:
            if (std::optional<IpAddress> value = address())
                route.destination = *value;
            else
                return wrong_size("destination", payload.size(), size);
            return std::string();
        case RTA_GATEWAY:
            if (!(route.gateway = address()))
                return wrong_size("gateway", payload.size(), size);
            return std::string();
        case RTA_OIF: return u32("output device", [&](uint32_t v) { route.output_interface = static_cast<int>(v); });
        case RTA_PRIORITY: return u32("metric", [&](uint32_t v) { route.metric = v; });
        case RTA_TABLE: return u32("table", [&](uint32_t v) { route.table = v; });
        case RTA_MULTIPATH: return take_hops(payload, hops);
        default: return std::string();  // what this client does not read
        }
    });
    if (!entry.unreadable.empty())
        return entry;
    // Hops from RTA_MULTIPATH take precedence over a single output device. With neither, as a
    // blackhole route may have, the list stays empty.
    if (!hops.empty())
        entry.hop_devices = hops;
    else if (route.output_interface)
        entry.hop_devices = {route.output_interface};
    // Hops through devices 3 and 5 without an RTA_OIF give hop_devices {3, 5} and output_interface
    // 3, so code that looks at output_interface alone sees only the first.
    if (!route.output_interface && !hops.empty())
        route.output_interface = hops.front();  // the first hop's
    return entry;
}

std::string TableRoute::text() const {
    std::string out;
    switch (type) {
    case RTN_UNICAST: break;
    case RTN_LOCAL: out = "local "; break;
    case RTN_BROADCAST: out = "broadcast "; break;
    case RTN_ANYCAST: out = "anycast "; break;
    case RTN_MULTICAST: out = "multicast "; break;
    case RTN_BLACKHOLE: out = "blackhole "; break;
    case RTN_UNREACHABLE: out = "unreachable "; break;
    case RTN_PROHIBIT: out = "prohibit "; break;
    case RTN_THROW: out = "throw "; break;
    case RTN_NAT: out = "nat "; break;
    default: out = "type " + std::to_string(type) + " "; break;
    }
    // A route that drops or passes on has no next hop to name (the kernel
    // may give it the loopback device).
    const bool next_hop = type == RTN_UNICAST || type == RTN_LOCAL || type == RTN_BROADCAST ||
                          type == RTN_ANYCAST || type == RTN_MULTICAST;
    std::string rest = next_hop ? route.text() : route.destination.text() + "/" + std::to_string(route.prefix_length);
    if (tos) {
        char text[16];
        std::snprintf(text, sizeof text, " tos 0x%02x", tos);
        const size_t after_prefix = rest.find(' ');
        rest.insert(after_prefix == std::string::npos ? rest.size() : after_prefix, text);
    }
    return out + rest;
}

}  // namespace kovplatform::detail
