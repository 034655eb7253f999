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
const char* const kOutsideSets[4] = {"outside4", "outside6", "own4", "own6"};

namespace {

// The prefixes of the family, each once and none inside another (an
// interval set refuses overlapping elements), in address order.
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

// "add element" of the set with the prefixes of its family; empty when
// it has none.
std::string elements_command(const std::string& table, const char* set, const std::vector<Prefix>& prefixes,
                             int family) {
    std::string list;
    for (const Prefix& prefix : normalized(prefixes, family))
        list += (list.empty() ? "" : ", ") + prefix.first.text() + "/" + std::to_string(prefix.second);
    if (list.empty())
        return {};
    return "add element inet " + table + " " + set + " { " + list + " }\n";
}

std::string set_command(const std::string& table, const char* set, int family) {
    return "add set inet " + table + " " + set + " { type " + (family == AF_INET ? "ipv4_addr" : "ipv6_addr") +
           "; flags interval; }\n";
}

// "{ a, b }" of the prefixes of the family, as nftables takes them.
std::string prefix_list(const std::vector<Prefix>& prefixes, int family) {
    std::string list;
    for (const Prefix& prefix : prefixes)
        if (prefix.first.family == family)
            list += (list.empty() ? "{ " : ", ") + prefix.first.text() + "/" + std::to_string(prefix.second);
    return list.empty() ? list : list + " }";
}

// The address's bytes as one hexadecimal number ("0x0a010000").
std::string hex_number(const IpAddress& address) {
    std::string text = "0x";
    char digits[3];
    for (size_t i = 0; i < (address.family == AF_INET ? 4u : 16u); ++i) {
        std::snprintf(digits, sizeof digits, "%02x", address.bytes[i]);
        text += digits;
    }
    return text;
}

// "{ first-last, ... }" of the prefixes of the family as numbers, for a
// match on raw header bytes (the header inside an ICMP error, which
// nftables does not name); empty when it has none.
std::string number_ranges(const std::vector<Prefix>& prefixes, int family) {
    std::string list;
    for (const Prefix& prefix : normalized(prefixes, family)) {
        IpAddress last = prefix.first;
        const unsigned bits = family == AF_INET ? 32 : 128;
        for (unsigned bit = prefix.second; bit < bits; ++bit)
            last.bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        list += (list.empty() ? "{ " : ", ") + hex_number(prefix.first) +
                (prefix.second < bits ? "-" + hex_number(last) : std::string());
    }
    return list.empty() ? list : list + " }";
}

std::string peer_protocol_name(uint8_t protocol) {
    return protocol == IPPROTO_TCP ? "tcp" : protocol == IPPROTO_UDP ? "udp" : std::to_string(protocol);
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
    // the outer link working, whatever the tunnel takes.
    commands += rule + "ip6 daddr { fe80::/10, ff02::/16 } accept\n";
    commands += rule + "ip daddr { 169.254.0.0/16, 224.0.0.0/24, 255.255.255.255 } accept\n";
    // The session's own sockets reach their peers (the gateway, a proxy on
    // the way) whichever way they leave; the mark lets out nothing else,
    // whoever sets it.
    for (const auto& [family, selector] : {std::pair{AF_INET, "ip"}, std::pair{AF_INET6, "ip6"}}) {
        std::string peers;
        for (const SocketPeer& peer : contents.peers)
            if (peer.address.family == family)
                peers += (peers.empty() ? "{ " : ", ") + peer.address.text() + " . " + peer_protocol_name(peer.protocol) +
                         " . " + std::to_string(peer.port);
        if (!peers.empty())
            commands += rule + "meta mark " + mark + " " + selector + " daddr . meta l4proto . th dport " + peers +
                        " } accept\n";
    }
    commands += rule + "ip daddr @outside4 accept\n";
    commands += rule + "ip6 daddr @outside6 accept\n";
    // The machine's own containers and VMs, on its own links.
    commands += rule + "ip daddr @own4 accept\n";
    commands += rule + "ip6 daddr @own6 accept\n";
    commands += rule + "ip daddr @networks4 counter name \"" + kAroundCounter + "\" drop\n";
    commands += rule + "ip6 daddr @networks6 counter name \"" + kAroundCounter + "\" drop\n";
    for (const int family : contents.held_back)
        commands += rule + (family == AF_INET ? "ip" : "ip6") + " daddr != " + prefix_list(local_ranges(), family) +
                    " counter name \"" + kHeldBackCounter + "\" drop\n";
    return commands;
}

// The chain that drops what arrives by another interface than the
// tunnel's in the VPN's name: to the tunnel's addresses, or from its
// networks. What lies outside may come from there; so may what a link
// needs from whoever sends it (neighbour discovery, DHCP's answers), and
// an error about the session's own traffic outside (the way to the
// gateway: path MTU) from any router on that way. An error "from" the
// VPN's networks about anything else is dropped: it would reset the
// flows it names. The machine's own bridges and veths (its containers and
// VMs) are no network that can send in the VPN's name: what they send is
// forwarded, through the tunnel; unless one of them is how the machine
// reaches outside (an outer link).
std::string arriving_chain(const std::string& inet, const RuleSetContents& contents) {
    const std::string rule = "add rule " + inet + " arriving ";
    const std::string counted = std::string(" counter name \"") + kArrivingCounter + "\" drop\n";
    std::string commands =
        "add chain " + inet + " arriving { type filter hook prerouting priority filter; policy accept; }\n";
    commands += rule + "iif " + std::to_string(contents.tunnel) + " accept\n";
    commands += rule + "iif \"lo\" accept\n";
    std::string outer;
    bool named = true;  // every outer link by a name nftables takes as it is
    for (const std::string& link : contents.outer_links) {
        named = named && !link.empty() && std::all_of(link.begin(), link.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '@';
                });
        outer += (outer.empty() ? "{ \"" : ", \"") + link + "\"";
    }
    if (named)
        commands += rule + "meta iifkind { \"bridge\", \"veth\" }" +
                    (outer.empty() ? "" : " iifname != " + outer + " }") + " accept\n";
    for (const auto& [family, selector] : {std::pair{AF_INET, "ip"}, std::pair{AF_INET6, "ip6"}}) {
        std::string own;
        for (const IpAddress& address : contents.addresses)
            if (address.family == family)
                own += (own.empty() ? "{ " : ", ") + address.text();
        if (!own.empty())
            commands += rule + selector + " daddr " + own + " }" + counted;
    }
    commands += rule + "ip saddr @outside4 accept\n";
    commands += rule + "ip6 saddr @outside6 accept\n";
    commands += rule + "ip saddr 169.254.0.0/16 accept\n";
    commands += rule + "ip6 saddr fe80::/10 accept\n";
    // The address an error is about: the destination of the header it
    // carries (bytes 24-27 of ICMP, 32-47 of ICMPv6).
    if (const std::string about = number_ranges(contents.outside, AF_INET); !about.empty())
        commands += rule + "icmp type { destination-unreachable, time-exceeded, parameter-problem } @th,192,32 " +
                    about + " accept\n";
    if (const std::string about = number_ranges(contents.outside, AF_INET6); !about.empty())
        commands += rule + "icmpv6 type { destination-unreachable, packet-too-big, time-exceeded, parameter-problem } "
                           "@th,256,128 " +
                    about + " accept\n";
    commands += rule + "icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert } "
                       "ip6 hoplimit 255 accept\n";
    commands += rule + "udp sport 67 udp dport 68 accept\n";
    commands += rule + "udp sport 547 udp dport 546 accept\n";
    commands += rule + "ip saddr @networks4" + counted;
    commands += rule + "ip6 saddr @networks6" + counted;
    return commands;
}

}  // namespace

std::string outside_elements(const std::string& table, const std::vector<Prefix>& outside,
                             const std::vector<Prefix>& own) {
    return elements_command(table, "outside4", outside, AF_INET) +
           elements_command(table, "outside6", outside, AF_INET6) + elements_command(table, "own4", own, AF_INET) +
           elements_command(table, "own6", own, AF_INET6);
}

std::string table_contents(const std::string& table, const RuleSetContents& contents) {
    const std::string inet = "inet " + table;
    std::string commands;
    for (const char* counter : {kAroundCounter, kHeldBackCounter, kArrivingCounter})
        commands += "add counter " + inet + " " + counter + "\n";
    for (const auto& [set, family] : {std::pair{"networks4", AF_INET}, std::pair{"networks6", AF_INET6}})
        commands += set_command(table, set, family) + elements_command(table, set, contents.networks, family);
    for (const char* set : kOutsideSets)
        commands += set_command(table, set, std::string_view(set).back() == '4' ? AF_INET : AF_INET6);
    return commands + leaving_chain(inet, contents) + arriving_chain(inet, contents);
}

}  // namespace kovplatform::detail
