#include "route_detours.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace kovplatform::detail {
namespace {

using Prefix = std::pair<IpAddress, uint8_t>;

unsigned address_bits(int family) {
    return family == AF_INET ? 32 : 128;
}

void set_bit(IpAddress& address, unsigned bit) {
    address.bytes[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
}

// a holds every address of b.
bool holds(const Prefix& a, const Prefix& b) {
    return a.second <= b.second && overlaps(a, b);
}

bool held_by_any(const Prefix& prefix, const std::vector<Prefix>& list) {
    for (const Prefix& entry : list)
        if (holds(entry, prefix))
            return true;
    return false;
}

std::string text_of(const Prefix& prefix) {
    return prefix.first.text() + "/" + std::to_string(prefix.second);
}

// A few addresses of the network to ask the kernel about: the first and
// the last host and one in the middle (the network's own address and its
// last may be answered specially).
std::vector<IpAddress> samples(const Prefix& network) {
    const unsigned total = address_bits(network.first.family);
    const IpAddress base = network.first.masked(network.second);
    if (network.second >= total)
        return {base};
    IpAddress first = base;
    set_bit(first, total - 1);
    if (network.second + 1 == total)
        return {base, first};
    IpAddress middle = first;
    set_bit(middle, network.second);
    IpAddress last = base;
    for (unsigned bit = network.second; bit + 1 < total; ++bit)
        set_bit(last, bit);
    return {first, middle, last};
}

bool ahead_of_session(const TableRule& rule, const SessionRouting& session) {
    return rule.action == FR_ACT_TO_TBL && rule.rule.table != session.table && rule.rule.priority <= session.priority;
}

// A route that takes traffic somewhere else than the tunnel.
bool goes_elsewhere(const TableRoute& entry, const SessionRouting& session) {
    return entry.type == RTN_UNICAST && entry.route.output_interface != session.tunnel;
}

std::string describe(const Prefix& network, const TableRoute& entry, const std::vector<TableRule>& rules) {
    std::string line = "network " + text_of(network) + " goes around the tunnel: route " + entry.route.text() +
                       " in table " + table_name(entry.route.table);
    for (const TableRule& rule : rules)
        if (rule.action == FR_ACT_TO_TBL && rule.rule.table == entry.route.table)
            return line + ", looked up by rule \"" + rule.text() + "\"";
    return line;
}

// The kernel's own answer for addresses of each network.
std::string detour_asked(RtNetlink& netlink, const SessionRouting& session, const std::vector<Prefix>& networks,
                         const std::vector<TableRule>& rules) {
    for (const Prefix& network : networks) {
        for (const IpAddress& address : samples(network)) {
            if (held_by_any({address, static_cast<uint8_t>(address_bits(address.family))}, session.outside))
                continue;
            std::optional<TableRoute> entry = netlink.resolve(address);
            if (entry && goes_elsewhere(*entry, session))
                return describe(network, *entry, rules);
        }
    }
    return {};
}

// Every route of a table looked up ahead of the session's that overlaps one
// of its networks (a more specific route there takes part of a network that
// no single look-up may hit).
std::string detour_ahead(const SessionRouting& session, const std::vector<Prefix>& networks,
                         const std::vector<TableRule>& rules, const std::vector<TableRoute>& routes) {
    for (const TableRule& rule : rules) {
        if (!ahead_of_session(rule, session))
            continue;
        for (const Prefix& network : networks) {
            if (rule.destination && !rule.inverted && !overlaps(*rule.destination, network))
                continue;
            for (const TableRoute& entry : routes) {
                const Prefix place{entry.route.destination, entry.route.prefix_length};
                if (entry.route.table == rule.rule.table && goes_elsewhere(entry, session) &&
                    static_cast<int>(entry.route.prefix_length) > rule.suppressed_prefix && overlaps(place, network) &&
                    !held_by_any(place, session.outside))
                    return describe(network, entry, rules);
            }
        }
    }
    return {};
}

}  // namespace

bool overlaps(const Prefix& a, const Prefix& b) {
    if (a.first.family != b.first.family)
        return false;
    const unsigned shorter = a.second < b.second ? a.second : b.second;
    const IpAddress x = a.first.masked(shorter), y = b.first.masked(shorter);
    return std::memcmp(x.bytes, y.bytes, sizeof x.bytes) == 0;
}

std::string find_detour(RtNetlink& netlink, const SessionRouting& session) {
    for (const int family : {AF_INET, AF_INET6}) {
        // The narrowest first: a line names the network most to the point.
        std::vector<Prefix> networks;
        for (const Prefix& network : session.networks)
            if (network.first.family == family)
                networks.push_back(network);
        std::stable_sort(networks.begin(), networks.end(),
                         [](const Prefix& a, const Prefix& b) { return a.second > b.second; });
        if (networks.empty())
            continue;
        const std::vector<TableRule> rules = netlink.rules(family);
        if (std::string why = detour_asked(netlink, session, networks, rules); !why.empty())
            return why;
        if (std::string why = detour_ahead(session, networks, rules, netlink.routes(family)); !why.empty())
            return why;
    }
    return {};
}

}  // namespace kovplatform::detail
