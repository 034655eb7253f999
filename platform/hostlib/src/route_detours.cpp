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
    if (network.second + 1u == total)
        return {base, first};
    IpAddress middle = first;
    set_bit(middle, network.second);
    IpAddress last = base;
    for (unsigned bit = network.second; bit + 1 < total; ++bit)
        set_bit(last, bit);
    return {first, middle, last};
}

// What a route does to the traffic it takes.
enum class Way {
    Tunnel,     // through the tunnel
    Elsewhere,  // through another device, or on to the rules after (throw)
    Dropped,    // blackhole, unreachable, prohibit
    Stays,      // on the machine or its links (local, broadcast, multicast...)
};

Way way_of(const TableRoute& entry, int tunnel) {
    switch (entry.type) {
    case RTN_UNICAST:
        return !entry.hop_devices.empty() && std::all_of(entry.hop_devices.begin(), entry.hop_devices.end(),
                                                         [&](int device) { return device == tunnel; })
                   ? Way::Tunnel
                   : Way::Elsewhere;
    case RTN_THROW: return Way::Elsewhere;
    case RTN_BLACKHOLE:
    case RTN_UNREACHABLE:
    case RTN_PROHIBIT: return Way::Dropped;
    default: return Way::Stays;
    }
}

std::string beginning(const Prefix& network, Way way) {
    return "network " + text_of(network) +
           (way == Way::Dropped ? " cannot reach the tunnel: " : " goes around the tunnel: ");
}

std::string route_line(const Prefix& network, const TableRoute& entry, Way way, const std::string& after) {
    return beginning(network, way) + "route " + entry.text() + " in table " + table_name(entry.route.table) + after;
}

std::string quoted(const TableRule& rule) {
    return "rule \"" + rule.text() + "\"";
}

// The first network (the narrowest first) that the prefix overlaps, unless
// it lies outside the tunnel.
const Prefix* overlapped(const Prefix& place, const std::vector<Prefix>& networks, const std::vector<Prefix>& outside) {
    if (held_by_any(place, outside))
        return nullptr;
    for (const Prefix& network : networks)
        if (overlaps(place, network))
            return &network;
    return nullptr;
}

// A route of the session's table that is not one of the session's: any,
// unless it goes through the tunnel as the session's own do.
std::string foreign_route(const SessionRouting& session, const std::vector<Prefix>& networks,
                          const std::vector<TableRoute>& routes) {
    for (const TableRoute& entry : routes) {
        if (entry.route.table != session.table)
            continue;
        const Way way = way_of(entry, session.tunnel);
        if (way == Way::Tunnel || std::any_of(session.own.begin(), session.own.end(),
                                              [&](const RouteSpec& own) { return stands_as(own, entry); }))
            continue;
        const Prefix place{entry.route.destination, entry.route.prefix_length};
        const std::string after = " is another program's";
        if (const Prefix* network = overlapped(place, networks, session.outside))
            return route_line(*network, entry, way, after);
        return "table " + table_name(session.table) + " is in use: route " + entry.text() + after;
    }
    return {};
}

// The rules the kernel applies before the session's, in its order: those
// ahead of the session's own rule, or, while that is missing, every rule
// of a priority up to its priority.
std::vector<const TableRule*> rules_ahead(const std::vector<TableRule>& rules, const SessionRouting& session,
                                          int family) {
    const RuleSpec own{family, session.priority, session.table};
    const auto at = std::find_if(rules.begin(), rules.end(), [&](const TableRule& rule) { return rule.is(own); });
    std::vector<const TableRule*> ahead;
    for (auto rule = rules.begin(); rule != rules.end(); ++rule)
        if (at != rules.end() ? rule < at : rule->rule.priority <= session.priority)
            ahead.push_back(&*rule);
    return ahead;
}

// Whether the rule may take traffic of the network that the tunnel
// carries: its destination selector, unless inverted, limits it.
bool may_select(const TableRule& rule, const Prefix& network, const std::vector<Prefix>& outside) {
    if (!rule.destination || rule.inverted)
        return true;
    if (!overlaps(*rule.destination, network))
        return false;
    const Prefix& narrower = rule.destination->second >= network.second ? *rule.destination : network;
    return !held_by_any(narrower, outside);
}

// Whether the kernel can be asked, and this guard can tell, what the rule
// does: an action and attributes it knows, and a table it names.
bool can_be_asked_about(const TableRule& rule) {
    if (rule.l3mdev || !rule.unknown_attributes.empty())
        return false;
    switch (rule.action) {
    case FR_ACT_TO_TBL:
    case FR_ACT_NOP:
    case FR_ACT_BLACKHOLE:
    case FR_ACT_UNREACHABLE:
    case FR_ACT_PROHIBIT: return true;
    case FR_ACT_GOTO: return rule.goto_target.has_value() || rule.unresolved;
    default: return false;
    }
}

// What one rule ahead of the session's does to the network.
std::string detour_by_rule(const TableRule& rule, const Prefix& network, const SessionRouting& session,
                           const std::vector<TableRoute>& routes) {
    if (!can_be_asked_about(rule))
        return "network " + text_of(network) + " may go around the tunnel: the kernel cannot be asked where " +
               quoted(rule) + " sends it";
    switch (rule.action) {
    case FR_ACT_GOTO:
        // A goto whose target is no rule does nothing; one to a rule ahead
        // of the session's goes on from there (that rule is looked at too).
        if (rule.unresolved || *rule.goto_target <= session.priority)
            return {};
        return beginning(network, Way::Elsewhere) + quoted(rule) + " jumps past the session's rule";
    case FR_ACT_BLACKHOLE:
    case FR_ACT_UNREACHABLE:
    case FR_ACT_PROHIBIT: return beginning(network, Way::Dropped) + quoted(rule) + " drops its traffic";
    case FR_ACT_TO_TBL: break;
    default: return {};
    }
    if (rule.rule.table == session.table)
        return {};
    for (const TableRoute& entry : routes) {
        const Prefix place{entry.route.destination, entry.route.prefix_length};
        if (entry.route.table != rule.rule.table || static_cast<int>(place.second) <= rule.suppressed_prefix ||
            !overlaps(place, network) || held_by_any(place, session.outside))
            continue;
        if (const Way way = way_of(entry, session.tunnel); way == Way::Elsewhere || way == Way::Dropped)
            return route_line(network, entry, way, ", looked up by " + quoted(rule));
    }
    return {};
}

// Every rule ahead of the session's, with every route of a table it looks
// up.
std::string detour_ahead(const SessionRouting& session, const std::vector<Prefix>& networks,
                         const std::vector<const TableRule*>& ahead, const std::vector<TableRoute>& routes) {
    for (const TableRule* rule : ahead) {
        if (rule->action == FR_ACT_NOP && can_be_asked_about(*rule))
            continue;
        for (const Prefix& network : networks) {
            if (!may_select(*rule, network, session.outside))
                continue;
            if (std::string why = detour_by_rule(*rule, network, session, routes); !why.empty())
                return why;
        }
    }
    return {};
}

// The kernel's own answer for addresses of each network.
std::string detour_asked(RtNetlink& netlink, const SessionRouting& session, const std::vector<Prefix>& networks,
                         const std::vector<TableRule>& rules) {
    for (const Prefix& network : networks) {
        for (const IpAddress& address : samples(network)) {
            if (held_by_any({address, static_cast<uint8_t>(address_bits(address.family))}, session.outside))
                continue;
            std::optional<TableRoute> entry = netlink.resolve(address);
            if (!entry)
                continue;
            if (!entry->unreadable.empty())
                return "the kernel's route for " + address.text() + " cannot be read: " + entry->unreadable;
            const Way way = way_of(*entry, session.tunnel);
            if (way != Way::Elsewhere && way != Way::Dropped)
                continue;
            for (const TableRule& rule : rules)
                if (rule.action == FR_ACT_TO_TBL && rule.rule.table == entry->route.table)
                    return route_line(network, *entry, way, ", looked up by " + quoted(rule));
            return route_line(network, *entry, way, "");
        }
    }
    return {};
}

// The first message of the dump that could not be read.
template <typename Entry>
std::string unreadable_in(const std::vector<Entry>& entries, const char* what) {
    for (const Entry& entry : entries)
        if (!entry.unreadable.empty())
            return std::string("the kernel's ") + what + " cannot be read: " + entry.unreadable;
    return {};
}

// One family's look: the rules and routes read once, then the kernel
// asked about each network.
std::string detour_in_family(RtNetlink& netlink, const SessionRouting& session, int family) {
    // The narrowest first: a line names the network most to the point.
    std::vector<Prefix> networks;
    for (const Prefix& network : session.networks)
        if (network.first.family == family)
            networks.push_back(network);
    std::stable_sort(networks.begin(), networks.end(),
                     [](const Prefix& a, const Prefix& b) { return a.second > b.second; });
    if (networks.empty())
        return {};
    const std::vector<TableRule> rules = netlink.rules(family);
    const std::vector<TableRoute> routes = netlink.routes(family);
    for (const std::string& why :
         {unreadable_in(rules, "rules"), unreadable_in(routes, "routes"), foreign_route(session, networks, routes),
          detour_ahead(session, networks, rules_ahead(rules, session, family), routes)})
        if (!why.empty())
            return why;
    return detour_asked(netlink, session, networks, rules);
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
        std::string why = detour_in_family(netlink, session, family);
        if (why.empty())
            continue;
        // A change made while the kernel was being asked (a rule that came
        // after the dump, seen only by a later look-up) can make the line
        // name a wider network than the change takes first, or leave out
        // the rule. The change is in the kernel now: a second look, from
        // dumps that hold it, names the narrowest network and the rule.
        if (std::string again = detour_in_family(netlink, session, family); !again.empty())
            return again;
        return why;
    }
    return {};
}

std::string find_other_user(RtNetlink& netlink, const SessionClaim& claim) {
    const uint32_t table = claim.table;
    const uint32_t priority = claim.priority;
    const std::string table_in_use = "table " + table_name(table) + " is in use: ";
    // What has the session's own form may be a killed run's that nothing
    // else tells of, unless a session of ours is live: the user decides,
    // and is told how.
    auto unless_killed_run = [](const std::string& command) {
        return a_live_session_may_stand()
                   ? std::string()
                   : ", unless a killed run of this client left it: then \"" + command + "\" lifts it";
    };
    for (const int family : {AF_INET, AF_INET6}) {
        const std::vector<TableRoute> routes = netlink.routes(family);
        if (std::string why = unreadable_in(routes, "routes"); !why.empty())
            return why;
        for (const TableRoute& entry : routes)
            if (entry.route.table == table)
                return table_in_use + "route " + entry.text() + " is another program's" +
                       (added_as_the_sessions(entry, claim) ? unless_killed_run(lift_command(entry)) : "");
        const std::vector<TableRule> rules = netlink.rules(family);
        if (std::string why = unreadable_in(rules, "rules"); !why.empty())
            return why;
        for (const TableRule& rule : rules) {
            if (rule.rule.priority == priority)
                return "priority " + std::to_string(priority) + " is in use: " + quoted(rule) + " is another program's" +
                       (rule.is(RuleSpec{family, priority, table}) ? unless_killed_run(lift_command(rule)) : "");
            if (rule.action == FR_ACT_TO_TBL && !rule.l3mdev && rule.rule.table == table)
                return table_in_use + quoted(rule) + " is another program's";
        }
    }
    return {};
}

}  // namespace kovplatform::detail
