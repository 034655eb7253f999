#include "tunnel/kov_tunnel_answer_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "kov_log.h"
#include "kovplatform/network_info.h"
#include "kovplatform/platform_error.h"
#include "tunnel/CClientConfig.h"
#include "tunnel/kov_tunnel_gateway.h"

namespace {

constexpr unsigned kRouteGatewayFlag = 0x0002;  // the route has a next hop
constexpr size_t kRouteTableLimit = 4u << 20;    // what is read of one table file

// An address as bytes: 4 for IPv4, 16 for IPv6.
struct Address {
    int family = 0;
    uint8_t bytes[16]{};
    bool operator==(const Address& other) const {
        return family == other.family && std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
    }
};

std::optional<Address> parse(std::string_view text) {
    std::string host(text.substr(0, text.find('/')));
    Address out;
    if (inet_pton(AF_INET, host.c_str(), out.bytes) == 1)
        out.family = AF_INET;
    else if (inet_pton(AF_INET6, host.c_str(), out.bytes) == 1)
        out.family = AF_INET6;
    else
        return std::nullopt;
    return out;
}

// The IPv4 address an IPv6 address is written for: the IPv4-mapped form
// ::ffff:a.b.c.d, and with compatible also the old IPv4-compatible form
// ::a.b.c.d (not :: and ::1, which are IPv6's own).
std::optional<Address> ipv4_within(const Address& a, bool compatible) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const uint8_t kZero[15] = {};
    if (a.family != AF_INET6)
        return std::nullopt;
    const bool mapped = std::memcmp(a.bytes, kMapped, 12) == 0;
    const bool old = compatible && std::memcmp(a.bytes, kZero, 12) == 0 &&
                     !(std::memcmp(a.bytes, kZero, 15) == 0 && a.bytes[15] <= 1);
    if (!mapped && !old)
        return std::nullopt;
    Address v4;
    v4.family = AF_INET;
    std::memcpy(v4.bytes, a.bytes + 12, 4);
    return v4;
}

// Two addresses are the same host: an IPv4-mapped address is its IPv4
// address.
bool same_host(const Address& a, const Address& b) {
    return ipv4_within(a, false).value_or(a) == ipv4_within(b, false).value_or(b);
}

std::string text_of(const Address& address) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(address.family, address.bytes, text, sizeof text);
    return text;
}

// Why an address cannot be an interface's unicast address; empty when it can.
const char* not_unicast(const Address& a) {
    static const uint8_t kZero[16] = {};
    if (a.family == AF_INET) {
        if (a.bytes[0] == 0)
            return "it is no host address";
        if (a.bytes[0] == 127)
            return "it is a loopback address";
        if (a.bytes[0] >= 224 && a.bytes[0] < 240)
            return "it is a multicast address";
        if (a.bytes[0] >= 240)
            return "it is a reserved or broadcast address";
        return "";
    }
    if (std::memcmp(a.bytes, kZero, 16) == 0)
        return "it is no host address";
    if (std::memcmp(a.bytes, kZero, 15) == 0 && a.bytes[15] == 1)
        return "it is a loopback address";
    if (a.bytes[0] == 0xff)
        return "it is a multicast address";
    // An IPv4 address written as IPv6 reaches what the IPv4 address does.
    if (std::optional<Address> v4 = ipv4_within(a, true))
        return not_unicast(*v4);
    return "";
}

// The reason one tunnel address is refused; empty when it is not.
std::string refuse(const std::string& tunnel, const std::vector<std::pair<std::string, const char*>>& taken) {
    if (tunnel.empty())
        return "";
    std::optional<Address> address = parse(tunnel);
    if (!address)
        return std::string("tunnel address refused: it is not an address");
    const std::string shown = text_of(*address);
    if (const char* reason = not_unicast(*address); *reason)
        return "tunnel address " + shown + " refused: " + reason;
    for (const auto& [text, reason] : taken) {
        std::optional<Address> other = parse(text);
        if (other && *other == *address)
            return "tunnel address " + shown + " refused: " + reason;
    }
    return "";
}

uint32_t hex_value(const std::string& text, bool& ok) {
    if (text.empty() || text.size() > 8) {
        ok = false;
        return 0;
    }
    uint32_t value = 0;
    for (char c : text) {
        int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 :
                    (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (digit < 0) {
            ok = false;
            return 0;
        }
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return value;
}

void add_unique(std::vector<std::string>& list, const std::string& text) {
    for (const std::string& item : list)
        if (item == text)
            return;
    list.push_back(text);
}

// At most kRouteTableLimit bytes of the file, read a piece at a time: the
// text takes room for what the table holds (a /proc file tells no size
// beforehand), never for the most it may hold. A block of that size, freed,
// would leave the allocator keeping as much again after each later read.
std::string read_bounded(const char* path) {
    std::ifstream in(path);
    if (!in)
        return "";
    std::string text;
    char piece[8192];
    while (text.size() < kRouteTableLimit) {
        in.read(piece, static_cast<std::streamsize>(std::min(sizeof piece, kRouteTableLimit - text.size())));
        const std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        text.append(piece, static_cast<size_t>(got));
    }
    return text;
}

}  // namespace

KovOuterView kov_outer_view(const CClientConfig& config) {
    KovOuterView view;
    if (const IKovTunnelGateway* gateway = config.m_gateway) {
        for (const char* address : {gateway->TunnelSourceIPv4Text(), gateway->TunnelSourceIPv6Text()})
            if (address[0])
                view.clientAddresses.emplace_back(address);
    }
    view.routers = kov_current_routers();
    return view;
}

std::string kov_refuse_tunnel_addresses(const CClientConfig& config, const KovOuterView& outside) {
    return kov_refuse_tunnel_addresses(config, config.m_strTunnelIPv4.c_str(), config.m_strTunnelIPv6.c_str(),
                                       outside);
}

std::string kov_refuse_tunnel_addresses(const CClientConfig& config, const std::string& ipv4,
                                        const std::string& ipv6, const KovOuterView& outside) {
    std::vector<std::pair<std::string, const char*>> taken;
    for (const CString* gateway : {&config.m_strRemoteHost, &config.m_strRemoteHostIPv6})
        if (!gateway->IsEmpty())
            taken.emplace_back(gateway->c_str(), "it is the gateway's address");
    for (const std::string& client : outside.clientAddresses)
        taken.emplace_back(client, "it is this device's own address");
    for (const std::string& router : outside.routers)
        taken.emplace_back(router, "it is the address of a router this device uses");
    std::string reason = refuse(ipv4, taken);
    if (reason.empty())
        reason = refuse(ipv6, taken);
    return reason;
}

std::string kov_refuse_gateway_address(const std::string& element, const std::string& address,
                                       const std::vector<std::string>& ownAddresses) {
    std::optional<Address> parsed = parse(address);
    if (!parsed)
        return "";
    const char* reason = not_unicast(*parsed);
    for (const std::string& own : ownAddresses) {
        if (*reason)
            break;
        std::optional<Address> other = parse(own);
        if (other && same_host(*other, *parsed))
            reason = "it is this device's own address";
    }
    if (!*reason)
        return "";
    return "gateway address " + text_of(*parsed) + " (" + element + ") refused: " + reason;
}

std::vector<std::string> kov_device_addresses() {
    std::vector<std::string> addresses;
    try {
        for (const kovplatform::HostNameInfo& name : kovplatform::get_host_names())
            if (name.type == kovplatform::HostNameType::Ipv4 || name.type == kovplatform::HostNameType::Ipv6)
                addresses.push_back(name.raw_name);
    } catch (const kovplatform::PlatformError& e) {
        KOV_ERROR("The device's own addresses cannot be read: 0x%x %s\n", static_cast<unsigned>(e.code()), e.what());
    }
    return addresses;
}

std::vector<std::string> kov_routers_from_route_tables(std::string_view ipv4_table, std::string_view ipv6_table) {
    std::vector<std::string> routers;
    // "Iface Destination Gateway Flags ...": 32-bit words as the kernel
    // holds them, in hexadecimal; the first line names the columns.
    std::istringstream lines4{std::string(ipv4_table)};
    std::string line;
    std::getline(lines4, line);
    while (std::getline(lines4, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags;
        if (!(fields >> name >> destination >> gateway >> flags))
            continue;
        bool ok = true;
        const uint32_t next_hop = hex_value(gateway, ok);
        const uint32_t route_flags = hex_value(flags, ok);
        if (!ok || !(route_flags & kRouteGatewayFlag) || next_hop == 0)
            continue;
        Address address;
        address.family = AF_INET;
        std::memcpy(address.bytes, &next_hop, 4);  // the kernel's own byte order
        add_unique(routers, text_of(address));
    }
    // "destination length source length next-hop metric refs use flags
    // device": addresses as 32 hexadecimal digits.
    std::istringstream lines6{std::string(ipv6_table)};
    while (std::getline(lines6, line)) {
        std::istringstream fields(line);
        std::string destination, destination_length, source, source_length, next_hop, metric, refs, use, flags;
        if (!(fields >> destination >> destination_length >> source >> source_length >> next_hop >> metric >> refs >>
              use >> flags) ||
            next_hop.size() != 32)
            continue;
        bool ok = true;
        const uint32_t route_flags = hex_value(flags, ok);
        Address address;
        address.family = AF_INET6;
        for (size_t i = 0; i < 16 && ok; ++i)
            address.bytes[i] = static_cast<uint8_t>(hex_value(next_hop.substr(2 * i, 2), ok));
        static const uint8_t kZero[16] = {};
        if (!ok || !(route_flags & kRouteGatewayFlag) || std::memcmp(address.bytes, kZero, 16) == 0)
            continue;
        add_unique(routers, text_of(address));
    }
    return routers;
}

std::vector<std::string> kov_current_routers() {
    return kov_routers_from_route_tables(read_bounded("/proc/net/route"), read_bounded("/proc/net/ipv6_route"));
}
