#include "session_rule_chains.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "local_subnets.h"

namespace kovplatform::detail {

const char* const kAroundCounter = "dropped";
const char* const kHeldBackCounter = "held_back";
const char* const kArrivingCounter = "arriving";

namespace {

// The prefixes of the family, each once and none inside another (it would
// add nothing to the one that holds it), in address order.
std::vector<Prefix> normalized(const std::vector<Prefix>& prefixes, int family) {
    std::vector<Prefix> wide;
    for (const Prefix& prefix : prefixes)
        if (prefix.first.family == family && prefix.second <= (family == AF_INET ? 32 : 128))
            wide.emplace_back(prefix.first.masked(prefix.second), prefix.second);
    std::stable_sort(wide.begin(), wide.end(), [](const Prefix& a, const Prefix& b) { return a.second < b.second; });
    std::vector<Prefix> kept;
    for (const Prefix& prefix : wide) {
        const bool held = std::any_of(kept.begin(), kept.end(), [&](const Prefix& outer) {
            const IpAddress inner = prefix.first.masked(outer.second);
            return std::memcmp(inner.bytes, outer.first.bytes, sizeof inner.bytes) == 0;
        });
        if (!held)
            kept.push_back(prefix);
    }
    std::sort(kept.begin(), kept.end(), [](const Prefix& a, const Prefix& b) {
        return std::memcmp(a.first.bytes, b.first.bytes, sizeof a.first.bytes) < 0;
    });
    return kept;
}

// The prefixes of one length, and that length.
struct SameLength {
    uint8_t length = 0;
    std::vector<IpAddress> starts;
};

// The prefixes of the family (normalized) by length, shortest first.
std::vector<SameLength> by_length(const std::vector<Prefix>& prefixes, int family) {
    std::vector<SameLength> groups;
    for (const Prefix& prefix : normalized(prefixes, family)) {
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const SameLength& each) { return each.length == prefix.second; });
        if (group == groups.end())
            group = groups.insert(groups.end(), SameLength{prefix.second, {}});
        group->starts.push_back(prefix.first);
    }
    std::sort(groups.begin(), groups.end(), [](const SameLength& a, const SameLength& b) { return a.length < b.length; });
    return groups;
}

unsigned prefix_bits_of(int family) { return family == AF_INET ? 32 : 128; }

// Each family's field of a packet's destination and of its source.
constexpr std::pair<int, const char*> kDestinations[] = {{AF_INET, "ip daddr"}, {AF_INET6, "ip6 daddr"}};
constexpr std::pair<int, const char*> kSources[] = {{AF_INET, "ip saddr"}, {AF_INET6, "ip6 saddr"}};

// The address whose first length bits are set: the prefix's netmask.
IpAddress netmask(int family, uint8_t length) {
    IpAddress mask;
    mask.family = family;
    for (unsigned bit = 0; bit < length; ++bit)
        mask.bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    return mask;
}

// "{ a, b }" of the texts, or the text alone when there is one.
std::string one_or_set(const std::vector<std::string>& texts) {
    if (texts.size() == 1)
        return texts.front();
    std::string list;
    for (const std::string& text : texts)
        list += (list.empty() ? "{ " : ", ") + text;
    return list + " }";
}

// The match of a field against prefixes of one length: the prefix as
// nftables takes it ("ip daddr 10.0.0.0/8"), or, for several, the field
// masked to the length and looked up among their starts ("ip daddr &
// 255.255.255.0 { 10.1.0.0, 10.2.0.0 }"). A lookup of whole addresses or
// of masked ones is a hash set's, which libnftables reads with the rest
// of the rule set; an interval set's elements would be read again, one
// request each, by every program that changes an element of its own
// tables, for as long as the session runs.
std::string field_match(const std::string& field, int family, const SameLength& group) {
    const unsigned bits = prefix_bits_of(family);
    if (group.length == 0)
        return family == AF_INET ? "meta nfproto ipv4" : "meta nfproto ipv6";
    std::vector<std::string> starts;
    for (const IpAddress& start : group.starts)
        starts.push_back(start.text() + (group.starts.size() == 1 && group.length < bits
                                             ? "/" + std::to_string(group.length)
                                             : std::string()));
    if (group.starts.size() == 1 || group.length == bits)
        return field + " " + one_or_set(starts);
    return field + " & " + netmask(family, group.length).text() + " " + one_or_set(starts);
}

// One rule a length: the field among the prefixes of the family, then
// what follows (the verdict).
std::string prefix_rules(const std::string& rule, const std::string& field, const std::vector<Prefix>& prefixes,
                         int family, const std::string& then) {
    std::string rules;
    for (const SameLength& group : by_length(prefixes, family))
        rules += rule + field_match(field, family, group) + then;
    return rules;
}

// The address's bytes as one hexadecimal number ("0x0a010000").
std::string hex_number(const IpAddress& address) {
    std::string text = "0x";
    char digits[3];
    for (size_t i = 0; i < prefix_bits_of(address.family) / 8; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", address.bytes[i]);
        text += digits;
    }
    return text;
}

// The matches, one a length, of raw header bytes (the header inside an
// ICMP error, which nftables does not name) against the prefixes of the
// family as numbers: "@th,192,32 & 0xffffff00 == 0x0a010100"; none when
// the family has no prefix, an empty match for a /0.
std::vector<std::string> number_matches(const std::string& field, const std::vector<Prefix>& prefixes, int family) {
    std::vector<std::string> matches;
    for (const SameLength& group : by_length(prefixes, family)) {
        if (group.length == 0) {
            matches.emplace_back();
            continue;
        }
        std::vector<std::string> starts;
        for (const IpAddress& start : group.starts)
            starts.push_back(hex_number(start));
        const std::string mask =
            group.length < prefix_bits_of(family) ? " & " + hex_number(netmask(family, group.length)) : std::string();
        matches.push_back(" " + field + mask + (starts.size() == 1 ? " == " : " ") + one_or_set(starts));
    }
    return matches;
}

std::string peer_protocol_name(uint8_t protocol) {
    return protocol == IPPROTO_TCP ? "tcp" : protocol == IPPROTO_UDP ? "udp" : std::to_string(protocol);
}

// Everything that lies outside: the excluded addresses and what each link
// keeps outside.
std::vector<Prefix> all_outside(const RuleSetContents& contents) {
    std::vector<Prefix> outside = contents.outside;
    for (const LinkOutside& link : contents.links)
        outside.insert(outside.end(), link.prefixes.begin(), link.prefixes.end());
    return outside;
}

// The match of what arrives by the link (way "iif") or leaves by it
// ("oif"): by its name ("iifname "docker0""), which lists the same after
// the link went (its rule goes with the next change of the subnets, and
// follows a rename); by its index when the name is not one nftables takes
// as it is.
std::string by_link(const LinkOutside& link, const char* way = "iif") {
    const bool plain = !link.name.empty() && std::all_of(link.name.begin(), link.name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '@';
    });
    return plain ? std::string(way) + "name \"" + link.name + "\""
                 : std::string(way) + " " + std::to_string(link.device);
}

// The chain that drops what would leave by another interface than the
// tunnel's for the VPN's networks.
std::string leaving_chain(const std::string& inet, const RuleSetContents& contents) {
    const std::string rule = "add rule " + inet + " leaving ";
    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%x", contents.socket_mark);
    std::string commands =
        "add chain " + inet + " leaving { type filter hook postrouting priority filter; policy accept; }\n";
    commands += rule + "oif " + std::to_string(contents.tunnel) + " accept\n";
    commands += rule + "oif \"lo\" accept\n";
    // What belongs to a link itself (neighbour discovery, router and DHCP
    // solicitations, link-local addresses) is never the VPN's: it keeps
    // the outer link working, whatever the tunnel takes. Neighbour
    // solicitations and advertisements (135-136, sent with hop limit 255)
    // also go to a neighbour's own address (a check of an entry, an answer
    // to a neighbour that asked from its address): by the neighbour's link
    // only, and to where the link's neighbours are.
    for (const char* link : {"ip6 daddr fe80::/10", "ip6 daddr ff02::/16", "ip daddr 169.254.0.0/16",
                             "ip daddr 224.0.0.0/24", "ip daddr 255.255.255.255"})
        commands += rule + link + " accept\n";
    for (const LinkOutside& link : contents.neighbours)
        commands += prefix_rules(rule + by_link(link, "oif") + " icmpv6 type 135-136 ip6 hoplimit 255 ", "ip6 daddr",
                                 link.prefixes, AF_INET6, " accept\n");
    // The session's own sockets reach their peers (the gateway, a proxy on
    // the way) whichever way they leave; the mark lets out nothing else,
    // whoever sets it.
    for (const SocketPeer& peer : contents.peers)
        commands += rule + "meta mark " + mark + " " + (peer.address.family == AF_INET ? "ip" : "ip6") + " daddr " +
                    peer.address.text() + " meta l4proto " + peer_protocol_name(peer.protocol) + " th dport " +
                    std::to_string(peer.port) + " accept\n";
    // The excluded addresses leave by whichever link; what a link keeps
    // outside only by that link (a program that binds its socket to
    // another, the uplink too, sends nothing of it there).
    const std::string dropped = std::string(" counter name \"") + kAroundCounter + "\" drop\n";
    for (const auto& [family, field] : kDestinations)
        commands += prefix_rules(rule, field, contents.outside, family, " accept\n");
    for (const LinkOutside& link : contents.links)
        for (const auto& [family, field] : kDestinations)
            commands += prefix_rules(rule + by_link(link, "oif") + " ", field, link.prefixes, family, " accept\n");
    for (const auto& [family, field] : kDestinations)
        commands += prefix_rules(rule, field, contents.networks, family, dropped);
    // The networks of a family the tunnel cannot carry are held back.
    const std::string held = std::string(" counter name \"") + kHeldBackCounter + "\" drop\n";
    for (const auto& [family, field] : kDestinations)
        commands += prefix_rules(rule, field, contents.held_networks, family, held);
    // A family held back leaves only for the ranges a local network has.
    for (const auto& [family, field] : kDestinations)
        if (std::find(contents.held_back.begin(), contents.held_back.end(), family) != contents.held_back.end())
            commands += prefix_rules(rule, field, local_ranges(), family, " accept\n") + rule +
                        (family == AF_INET ? "meta nfproto ipv4" : "meta nfproto ipv6") + held;
    return commands;
}

// The chain the arriving chain hands ICMP errors to: an error about
// traffic outside (the way to the gateway or a proxy, the session's own
// sockets' peers: path MTU; the local network) passes, from any router on
// that way; one about the VPN's networks, the tunnel's own traffic, is
// dropped, whoever claims to send it (one of the VPN's hosts, the local
// network's router or one of its hosts): it would reset the flows it
// names. Any other goes on to the arriving chain's check of its source.
// The address an error is about is the destination of the header it
// carries (bytes 24-27 of ICMP, 32-47 of ICMPv6). An error in fragments is
// dropped first, whatever it is about: the rules see each fragment alone
// (nothing reassembles before them without connection tracking), the
// first does not reach the header it carries and the later ones carry no
// type, while the kernel delivers it whole after them. A real error fits
// in one packet (576 bytes, 1280 for IPv6); only the first fragment comes
// here (the type is read only there), and without it the rest is never
// put together.
std::string errors_chain(const std::string& inet, const RuleSetContents& contents) {
    const std::string rule = "add rule " + inet + " arriving_errors ";
    const std::string counted = std::string(" counter name \"") + kArrivingCounter + "\" drop\n";
    std::string commands = "add chain " + inet + " arriving_errors\n";
    commands += rule + "ip frag-off & 0x3fff != 0" + counted;
    commands += rule + "meta nfproto ipv6 exthdr frag exists" + counted;
    std::vector<Prefix> outside = all_outside(contents);
    for (const SocketPeer& peer : contents.peers)
        outside.emplace_back(peer.address, static_cast<uint8_t>(prefix_bits_of(peer.address.family)));
    using Verdict = std::pair<const std::vector<Prefix>*, std::string>;
    for (const auto& [prefixes, verdict] : {Verdict{&outside, " accept\n"}, Verdict{&contents.networks, counted}}) {
        for (const std::string& about : number_matches("@th,192,32", *prefixes, AF_INET))
            commands += rule + "meta nfproto ipv4" + about + verdict;
        for (const std::string& about : number_matches("@th,256,128", *prefixes, AF_INET6))
            commands += rule + "meta nfproto ipv6" + about + verdict;
    }
    return commands;
}

// The chain that drops what arrives by another interface than the
// tunnel's in the VPN's name: to the tunnel's addresses, or from its
// networks, on every link. What lies outside may come from there, by any
// link; what a link keeps outside (its local subnets: a LAN's hosts, the
// machine's containers) only by that link; and what a link needs from its
// neighbours (neighbour discovery, DHCP's answers) by that link. ICMP errors are
// looked at first, by what they are about (errors_chain).
std::string arriving_chain(const std::string& inet, const RuleSetContents& contents) {
    const std::string rule = "add rule " + inet + " arriving ";
    const std::string counted = std::string(" counter name \"") + kArrivingCounter + "\" drop\n";
    std::string commands =
        "add chain " + inet + " arriving { type filter hook prerouting priority filter; policy accept; }\n";
    commands += rule + "iif " + std::to_string(contents.tunnel) + " accept\n";
    commands += rule + "iif \"lo\" accept\n";
    std::vector<Prefix> addresses;
    for (const IpAddress& address : contents.addresses)
        addresses.emplace_back(address, static_cast<uint8_t>(prefix_bits_of(address.family)));
    for (const auto& [family, field] : kDestinations)
        commands += prefix_rules(rule, field, addresses, family, counted);
    // The errors' types as ranges: destination-unreachable (3),
    // time-exceeded and parameter-problem (11-12); ICMPv6's
    // destination-unreachable, packet-too-big, time-exceeded and
    // parameter-problem (1-4).
    for (const char* errors : {"icmp type destination-unreachable", "icmp type 11-12", "icmpv6 type 1-4"})
        commands += rule + errors + " jump arriving_errors\n";
    for (const auto& [family, field] : kSources)
        commands += prefix_rules(rule, field, contents.outside, family, " accept\n");
    for (const LinkOutside& link : contents.links)
        for (const auto& [family, field] : kSources)
            commands += prefix_rules(rule + by_link(link) + " ", field, link.prefixes, family, " accept\n");
    commands += rule + "ip saddr 169.254.0.0/16 accept\n";
    commands += rule + "ip6 saddr fe80::/10 accept\n";
    // Neighbour discovery (nd-router-advert, nd-neighbor-solicit,
    // nd-neighbor-advert) and DHCP's answers (from the server or its relay
    // on the link) come from a neighbour, by its link.
    for (const LinkOutside& link : contents.neighbours) {
        const std::string by = rule + by_link(link) + " ";
        commands += prefix_rules(by + "icmpv6 type 134-136 ip6 hoplimit 255 ", "ip6 saddr", link.prefixes, AF_INET6,
                                 " accept\n");
        commands += prefix_rules(by + "udp sport 67 udp dport 68 ", "ip saddr", link.prefixes, AF_INET, " accept\n");
        commands +=
            prefix_rules(by + "udp sport 547 udp dport 546 ", "ip6 saddr", link.prefixes, AF_INET6, " accept\n");
    }
    for (const auto* networks : {&contents.networks, &contents.held_networks})
        for (const auto& [family, field] : kSources)
            commands += prefix_rules(rule, field, *networks, family, counted);
    return commands;
}

}  // namespace

std::string chain_refill(const std::string& table, const RuleSetContents& contents) {
    const std::string inet = "inet " + table;
    return "flush chain " + inet + " leaving\nflush chain " + inet + " arriving\nflush chain " + inet +
           " arriving_errors\n" + leaving_chain(inet, contents) + errors_chain(inet, contents) +
           arriving_chain(inet, contents);
}

std::string table_contents(const std::string& table, const RuleSetContents& contents) {
    const std::string inet = "inet " + table;
    std::string commands;
    for (const char* counter : {kAroundCounter, kHeldBackCounter, kArrivingCounter})
        commands += "add counter " + inet + " " + counter + "\n";
    return commands + leaving_chain(inet, contents) + errors_chain(inet, contents) + arriving_chain(inet, contents);
}

}  // namespace kovplatform::detail
