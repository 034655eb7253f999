#pragma once
// The session's netfilter rule set: what the kernel itself keeps of the
// promise that only the tunnel carries the VPN's networks. A table of the
// session's own (nftables, through libnftables), named for its interface,
// whose chain at the last hook before a packet leaves (postrouting: every
// route, rule and re-route is decided by then) drops every packet for the
// VPN's networks that would leave by another interface than the tunnel's,
// and whose chain at the first hook a packet meets (prerouting) drops what
// comes by another interface in the VPN's name:
//
//   table inet tirnel_tirnel0 {                  (flags owner, persist)
//       counter dropped { }   counter held_back { }   counter arriving { }
//       chain leaving {
//           type filter hook postrouting priority filter; policy accept;
//           oif <tunnel> accept
//           oif "lo" accept
//           ip6 daddr fe80::/10 accept       (the link's own: neighbour
//           ip6 daddr ff02::/16 accept        discovery, solicitations;
//           ip daddr 169.254.0.0/16 accept    likewise 224.0.0.0/24 and
//                                             255.255.255.255)
//           oifname "v0" icmpv6 type 135-136 ip6 hoplimit 255
//                ip6 daddr 2001:db8:1::/64 accept   (nd-... to a neighbour's
//                                             own address, by its link)
//           meta mark 0x7270 ip daddr <gateway> udp dport 4501 accept
//                                    (the session's own sockets to their
//                                     peers, one rule each)
//           ip daddr & 255.255.255.255 { <excluded hosts> } accept
//           oifname "v0" ip daddr 192.168.1.0/24 accept   (what each link
//           oifname "docker0" ip daddr 172.17.0.0/24 accept  keeps outside,
//                                             by that link: the local
//                                             subnets, the machine's own
//                                             bridges' and veths')
//           ip daddr 10.0.0.0/8 counter name "dropped" drop
//           ip daddr & 255.255.255.0 { 10.1.0.0, 10.2.0.0 }
//                counter name "dropped" drop   (the networks)
//           ip6 daddr 2001:db8:8::/64 counter name "held_back" drop
//                                  (the networks of a family the tunnel has
//                                   no address of)
//           ip6 daddr fc00::/7 accept        (when IPv6 is held back:
//           ip6 daddr fe80::/10 accept        its local ranges, the rest
//           meta nfproto ipv6 counter name "held_back" drop    dropped)
//       }
//       chain arriving_errors {              (ICMP errors, by what they
//                                             are about)
//           ip frag-off & 0x3fff != 0 counter name "arriving" drop
//           exthdr frag exists counter name "arriving" drop
//                                            (in fragments: a real error
//                                             comes whole)
//           meta nfproto ipv4 @th,192,32 & 0xffffff00 == 0xc0a80100 accept
//                                            (outside, and the session's
//                                             sockets' peers: the way to
//                                             the gateway, the LAN)
//           meta nfproto ipv6 @th,256,128 ... accept
//           meta nfproto ipv4 @th,192,32 & 0xff000000 == 0x0a000000
//                counter name "arriving" drop  (the tunnel's traffic)
//       }
//       chain arriving {
//           type filter hook prerouting priority filter; policy accept;
//           iif <tunnel> accept
//           iif "lo" accept
//           ip daddr <the tunnel's address> counter name "arriving" drop
//           icmp type destination-unreachable jump arriving_errors
//           icmp type 11-12 jump arriving_errors
//           icmpv6 type 1-4 jump arriving_errors
//           ip saddr & 255.255.255.255 { <excluded hosts> } accept
//           iifname "v0" ip saddr 192.168.1.0/24 accept   (what each
//           iifname "docker0" ip saddr 172.17.0.0/24 accept  link keeps
//                                                   outside, by that link)
//           ip saddr 169.254.0.0/16 accept   (the link's own, and what the
//           ip6 saddr fe80::/10 accept        link needs whoever sends it)
//           iifname "v0" icmpv6 type 134-136 ip6 hoplimit 255
//                ip6 saddr 2001:db8:1::/64 accept   (nd-..., and DHCP
//           iifname "v0" udp sport 67 udp dport 68    answers, from a
//                ip saddr 10.1.0.0/24 accept         neighbour by its link)
//           iifname "v0" udp sport 547 udp dport 546 ip6 saddr ... accept
//           ip saddr 10.0.0.0/8 counter name "arriving" drop  (the networks,
//                                                    those held back too)
//       }
//   }
//
// Each list of prefixes is a rule a prefix length: the prefix itself, or
// the address masked to the length and looked up in a hash set of the
// prefixes' starts; no interval set. Every program that changes an
// element of its own tables through libnftables reads each interval set
// of every table, one request a set, before its change: a session's table
// costs it no such read. What is not an ICMP error meets the errors' rules
// in three rules of the arriving chain, whatever their number.
//
// The networks are the inclusion routes; the excluded addresses are let
// through whichever way they leave, and may come from any link; what each
// link keeps outside (at most what a LAN needs, own_subnets.h) leaves and
// arrives only by that link (a container's own address by its bridge), on
// every link, whatever its kind. The rules name the link as it is named
// now: a link renamed has its rules follow it (LinkOutside). So is what
// never leaves its link (link-local addresses, the link's multicast and
// broadcast) let through, so that the outer link keeps working when the tunnel takes
// every address. A family held back (the tunnel takes every address of
// the other and none of it) leaves only for the ranges a local network
// has; the networks of a family the tunnel has no address of are dropped
// as it is.
// Every change is one transaction: the kernel never holds half a rule set.
//
// The table belongs to the rule set's netlink socket (flag "owner") and
// outlives it (flag "persist", Linux 6.9 and later): a killed process
// leaves it in place, orphaned, dropping the VPN's networks until the next
// start (of any state directory) replaces it. A kernel without "persist"
// gets an owned table that goes with the socket, said in the log.
//
// The table is watched through netfilter's own notifications
// (RuleSetWatch): after each transaction that may have touched it (and
// when another's finds it gone: a table that goes with its owner's socket
// goes without a notification of its own), a table orphaned meanwhile (its
// socket closed under the session) is owned again in place, and one that
// is not as the session made it is put back whole at once
// ("rule set T was removed by nft (process N); put back after 1.2 ms", to
// the log and the keeping's restored line), and the time without it is
// counted (absence); one that cannot be put back ends the session with why
// (the keeping's lost).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtnetlink.h"

struct nft_ctx;

namespace kovplatform::detail {

struct NftablesBatch;
class RuleSetWatch;
struct RuleSetWatchCounts;

struct NftContextDeleter {
    void operator()(nft_ctx* context) const;
};

using Prefix = std::pair<IpAddress, uint8_t>;

// Where one of the session's own sockets is connected: its peer's address,
// IPPROTO_UDP or IPPROTO_TCP, and the peer's port.
struct SocketPeer {
    IpAddress address;
    uint8_t protocol = 0;
    uint16_t port = 0;
};

// What one link keeps outside the tunnel (its local subnets, less the
// VPN's narrower networks): of the VPN's networks, the only sources that
// arrive by it, and the only destinations that leave by it but for the
// excluded addresses.
struct LinkOutside {
    int device = 0;
    // Its name when it was looked up: the rule names the link by it, which
    // stays as it lists when the link goes (its number, by the index, when
    // the name is empty or holds what nftables would not take as it is). A
    // rename is followed by a change of the rules (replace_outside).
    std::string name;
    std::vector<Prefix> prefixes;
};

// What the rule set holds.
struct RuleSetContents {
    int tunnel = 0;            // the tunnel interface's index
    uint32_t socket_mark = 0;  // the mark of the tunnel's own sockets
    std::vector<SocketPeer> peers;  // what the mark lets out
    std::vector<Prefix> networks;
    std::vector<Prefix> outside;       // the excluded addresses: outside by whichever link
    std::vector<LinkOutside> links;    // what each link keeps outside
    std::vector<IpAddress> addresses;  // the tunnel's own
    std::vector<int> held_back;        // families whose traffic leaves only for local ranges
    std::vector<Prefix> held_networks; // the networks of a family the tunnel has no address of
    // Where each link's neighbours are (link_neighbours.h): neighbour
    // discovery leaves for them, and DHCP answers come from them, by that
    // link only.
    std::vector<LinkOutside> neighbours;
};

// What the tables of a rule set dropped.
struct RuleSetCounts {
    uint64_t around = 0;     // for the VPN's networks, on their way around the tunnel
    uint64_t held_back = 0;  // of the family held back
    uint64_t arriving = 0;   // arriving by another interface in the VPN's name
    RuleSetCounts& operator+=(const RuleSetCounts& other) {
        around += other.around;
        held_back += other.held_back;
        arriving += other.arriving;
        return *this;
    }
};

class SessionRuleSet {
public:
    using Log = std::function<void(std::string_view)>;

    // The table's name for the interface: "tirnel_" and the interface's
    // name, its characters other than letters, digits and '_' as '_'.
    static std::string table_name(std::string_view interface);
    // Whether the name is one of ours (made by table_name).
    static bool is_table_name(std::string_view name);

    // What the watch of the table says: one line when it put the table
    // back; why the session ends when it cannot.
    struct Keeping {
        // Takes the line for the log as well (without it, the log alone has it).
        std::function<void(std::string_view line)> restored;
        std::function<void(const std::string& why)> lost;
        // The user's line (lifted_line) of a table that a dead run left
        // orphaned, removed at an install; the log has a line of its own.
        std::function<void(std::string_view line)> lifted;
    };
    // How often another's change took the table away (or changed it) and
    // for how long in all, until it was put back.
    struct Absence {
        uint32_t times = 0;
        uint64_t microseconds = 0;
    };

    explicit SessionRuleSet(Log log, Keeping keeping = {});
    ~SessionRuleSet();  // removes the table when installed
    SessionRuleSet(const SessionRuleSet&) = delete;
    SessionRuleSet& operator=(const SessionRuleSet&) = delete;

    // Puts the table in place in one transaction (replacing a table of the
    // name left behind). While one of the name stands (a restart), the new
    // one comes in beside it under the name with "_" added (and back), and
    // the earlier goes once the new one stands whole. Throws PlatformError
    // with one line when nftables refuses it ("nftables refused the rule
    // set ...", and what the kernel lacks when it lacks nf_tables); a
    // refused replacement leaves the table that was in place.
    //
    // The table is owned by a netlink socket of the rule set's own, open
    // while it stands: the kernel lets no other program change or delete
    // it, and a flush of the whole rule set (a firewall's reload) passes
    // it by; it outlives the socket (a killed process) where the kernel
    // can keep it. A kernel without owned tables gets a table of no owner,
    // said in the log. Once it stands, the tables of ours that dead runs
    // left orphaned (of any name, from any state directory) go.
    void install(const std::string& table, const RuleSetContents& contents);
    // Whether nftables takes a table of that name, asked of the kernel in
    // one transaction that adds it and takes it away again (one of ours of
    // that name, left by a dead run, goes with it). Throws PlatformError as
    // install does.
    static void check_available(const std::string& table);
    // Replaces what lies outside (the excluded addresses) and what each
    // link keeps outside in one transaction. Throws PlatformError.
    void replace_outside(const std::vector<Prefix>& outside, const std::vector<LinkOutside>& links);
    // Replaces where the links' neighbours are in one transaction. Throws
    // PlatformError.
    void replace_neighbours(const std::vector<LinkOutside>& neighbours);
    // Reads the counters and removes the table; never throws (a failure is
    // logged). Nothing when none is installed.
    void remove() noexcept;
    bool installed() const;
    // Over the tables installed so far.
    Absence absence() const;
    // What the watch has heard and how often it looked; nothing before the
    // first table.
    RuleSetWatchCounts watch_counts() const;

    // Packets dropped by the tables installed so far (the removed ones
    // counted as they were last read).
    RuleSetCounts dropped() const;
    // The name of the table in place; empty when none is.
    std::string table() const;

    // Removes the table of that name left by a dead run, when it is there;
    // every step is logged. A name that is not one of ours is left alone.
    // Whether it removed the table.
    static bool remove_leftover(const std::string& table, const Log& log);
    // What the user is told of a table of ours that a dead run left and a
    // start removed: the VPN's networks it held back are no longer held.
    static std::string lifted_line(const std::string& table);

private:
    // The chains of the table in place filled again for the contents.
    void refill_locked(RuleSetContents contents);
    std::optional<RuleSetCounts> read_counts_locked() const;
    static std::string table_head(const std::string& table, bool owned);
    // The table's listing without counts; empty when it is not there.
    std::string listing_locked() const;
    // On the watch's thread: see session_rule_set.cpp.
    void heard(const std::vector<NftablesBatch>& batches, bool lost, const std::string& deaf);
    // A context of its own for the owner, and the descriptor of its socket
    // (-1 when it is not found alone).
    void make_owner_locked();
    // Makes the table with what fills it through the owner's socket (made
    // for the first table): its head first, in a transaction of its own,
    // when it outlives the owner; else all in one.
    void put_table_in_place_locked(const std::string& table, const RuleSetContents& contents);
    // The table in place lost its owner (the socket closed under the
    // session): owned again through a new socket. Whether it was orphaned.
    bool own_orphan_locked();
    // Removes the tables of ours that dead runs left orphaned, but the one
    // in place.
    void remove_orphans_locked();

    const Log log_;
    mutable std::mutex lock_;
    std::string table_;  // empty: none installed
    RuleSetCounts removed_counts_;
    // The context whose netlink socket owns the table, while one stands.
    std::unique_ptr<nft_ctx, NftContextDeleter> owner_;
    int owner_fd_ = -1;       // that socket's descriptor; -1: not known
    bool owned_ = false;      // the kernel took the table as the socket's own
    bool persistent_ = false; // and keeps it past the socket
    std::optional<bool> persist_offered_;  // whether the kernel keeps tables past their owner, once known
    // What the table holds now, and the commands that fill it so.
    RuleSetContents contents_;
    std::string commands_;
    const Keeping keeping_;
    std::string reference_;  // the listing as the session made the table
    Absence absence_;
    // Made with the first table; last: joined first, while what it uses is there.
    std::unique_ptr<RuleSetWatch> watch_;
};

}  // namespace kovplatform::detail
