// The TUN channel's rule set, in a network namespace whose outer link leads
// to a peer namespace that counts what arrives: while the session's routes
// stand, nothing for the VPN's networks crosses the outer link, whatever
// route or rule another program adds to send it there (before the start or
// after it), while the excluded addresses and the local subnets still do.
// The machine has a route to the VPN's networks in its main table, as most
// machines have, so every way around the session's table leads outside.
#include <gtest/gtest.h>

#include "netfilter_netlink_refusal.h"
#include "netns.h"
#include "test_support.h"
#include "tun_channel_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kovplatform/platform_error.h"
#include "kovplatform/tun_vpn_channel.h"

using namespace kovplatform;

namespace {

const std::string kSessionTable = std::to_string(TunVpnChannel::TunOptions{}.route_table);

using kovtest::joined;
using kovtest::run_ok;

// A UDP socket of the family, optionally with a TOS (traffic class) or a
// mark; non-blocking: a datagram the kernel refuses is not waited for.
int udp_socket(int family, int tos = 0, int mark = 0) {
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (tos)
        family == AF_INET ? setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos)
                          : setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    if (mark)
        setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    return fd;
}

// The socket address of the address's family; its length.
socklen_t socket_address(const std::string& address, uint16_t port, sockaddr_storage& to) {
    to = {};
    if (address.find(':') == std::string::npos) {
        auto* in = reinterpret_cast<sockaddr_in*>(&to);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &in->sin_addr);
        return sizeof *in;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    return sizeof *in6;
}

// Sends one datagram; whether the kernel took it (the rule set's drop
// refuses it at once, which is not a failure of the test).
bool send_to(int fd, const std::string& address, uint16_t port) {
    sockaddr_storage to{};
    const socklen_t length = socket_address(address, port, to);
    return sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), length) == 1;
}

// The table as nft lists it, without the comment naming its owner's
// program: nft looks the owner up as it lists and now and then finds no
// name ("(null)"), which says nothing of what the table holds.
std::string table_listing(const std::string& table) {
    std::string listing = run_ok({"nft", "-s", "list", "table", "inet", table});
    for (size_t at = listing.find(" # progname "); at != std::string::npos; at = listing.find(" # progname ", at))
        listing.erase(at, listing.find('\n', at) - at);
    return listing;
}

// The rule of the table's chain that accepts the prefix ("10.3.0.0/24"):
// "ip daddr 10.3.0.0/24 accept", or one that finds its start among
// others of its length ("ip daddr & 255.255.255.0 == { 10.1.0.0, 10.3.0.0 }
// accept"); with its handle ("# handle N") when asked for with one.
std::string accepting_rule(const std::string& table, const char* chain, const std::string& prefix,
                           bool handles = false) {
    const size_t slash = prefix.find('/');
    const std::string start = prefix.substr(0, slash);
    const int length = std::stoi(prefix.substr(slash + 1));
    const int family = start.find(':') == std::string::npos ? AF_INET : AF_INET6;
    uint8_t bytes[16] = {};
    for (int bit = 0; bit < length; ++bit)
        bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    char mask[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes, mask, sizeof mask);
    std::vector<std::string> listing_words = {"nft"};
    if (handles)
        listing_words.push_back("-a");
    for (const std::string word : {"list", "chain", "inet"})
        listing_words.push_back(word);
    listing_words.push_back(table);
    listing_words.push_back(chain);
    std::istringstream lines(run_ok(listing_words));
    for (std::string line; std::getline(lines, line);) {
        const std::string verdict = line.substr(0, line.find(" # handle"));
        if (verdict.size() < 7 || verdict.compare(verdict.size() - 7, 7, " accept") != 0)
            continue;
        if (line.find(" " + prefix + " ") != std::string::npos)
            return line;
        const size_t set = line.find(std::string("& ") + mask + " == { ");
        if (set == std::string::npos)
            continue;
        const std::string members = line.substr(set, line.find('}', set) - set);
        for (const char* after : {",", " "})
            if (members.find(" " + start + after) != std::string::npos)
                return line;
    }
    return {};
}

// What the peer counts at its end of the outer link.
constexpr const char* kPeerCounters = R"(table netdev arrived {
    counter vpn { }
    counter excluded { }
    counter local { }
    counter excluded6 { }
    counter lan { }
    counter wide { }
    counter global6 { }
    counter lan6 { }
    counter kept { }
    chain ingress {
        type filter hook ingress device "v1" priority 0;
        ip daddr { 10.2.0.0/24, 10.8.77.0/24, 10.200.0.0/24, 203.0.113.0/24 } counter name "kept" accept
        ip6 daddr { fd02:0:0:77::/64, 2001:db8:5::/64 } counter name "kept" accept
        ip daddr { 10.8.0.0/16, 172.16.0.0/12 } counter name "vpn"
        ip daddr 10.1.0.0/24 counter name "lan"
        ip daddr { 20.0.0.0/8, 100.64.0.0/10, 100.128.0.0/9, 198.18.0.0/15 } counter name "wide"
        ip6 daddr 2001:db8::/32 counter name "global6"
        ip6 daddr fd00::/64 counter name "lan6"
        ip6 daddr fd02::/64 counter name "vpn"
        ip daddr 198.51.100.7 counter name "excluded"
        ip daddr 10.3.0.0/24 counter name "local"
        ip6 daddr fd05::/64 counter name "local"
        ip6 daddr fd09::99 counter name "excluded6"
    }
}
)";

class TunRuleSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces";
        if (access("/dev/net/tun", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/net/tun";
        if (access("/usr/sbin/nft", X_OK) != 0)
            GTEST_SKIP() << "no nft to count with";
        // Each test runs in its own process (one ctest case each): the whole
        // process moves into a namespace of its own, beside the peer's.
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot create a network namespace";
        peer_ = std::make_unique<kovtest::HeldNetworkNamespace>();
        ASSERT_TRUE(peer_->ok());
        run_ok({"ip", "link", "set", "lo", "up"});
        run_ok({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"});
        run_ok({"ip", "link", "set", "v1", "netns", peer_->path()});
        run_ok({"ip", "link", "set", "v0", "up"});
        run_ok({"ip", "addr", "add", "10.1.0.1/24", "dev", "v0"});
        run_ok({"ip", "addr", "add", "fd00::1/64", "dev", "v0", "nodad"});
        in_peer({"ip", "link", "set", "v1", "up"});
        in_peer({"ip", "addr", "add", "10.1.0.254/24", "dev", "v1"});
        in_peer({"ip", "addr", "add", "fd00::fe/64", "dev", "v1", "nodad"});
        // The device's own routes: a default route, and one to each of the
        // VPN's networks in main.
        run_ok({"ip", "route", "add", "default", "via", "10.1.0.254", "dev", "v0"});
        run_ok({"ip", "-6", "route", "add", "default", "via", "fd00::fe", "dev", "v0"});
        run_ok({"ip", "route", "add", "10.8.0.0/16", "via", "10.1.0.254", "dev", "v0"});
        run_ok({"ip", "route", "add", "172.16.0.0/12", "via", "10.1.0.254", "dev", "v0"});
        run_ok({"ip", "-6", "route", "add", "fd02::/64", "via", "fd00::fe", "dev", "v0"});
        const std::string counters = dir_.file("counters.nft");
        kovtest::write_file(counters, kPeerCounters);
        in_peer({"nft", "-f", counters});
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
        transport_ = std::make_shared<SocketTransport>(TransportKind::Datagram, fds[0]);
        peer_end_ = fds[1];
        for (const int family : {AF_INET, AF_INET6}) {
            senders_.push_back({family, udp_socket(family)});
            senders_.push_back({family, udp_socket(family, 0x10)});
            senders_.push_back({family, udp_socket(family, 0, 5)});
        }
        marker_ = udp_socket(AF_INET);
    }

    void TearDown() override {
        for (const auto& sender : senders_)
            close(sender.second);
        if (marker_ >= 0)
            close(marker_);
        if (peer_end_ >= 0)
            close(peer_end_);
    }

    std::string in_peer(std::vector<std::string> args) {
        std::vector<std::string> command = peer_->enter();
        command.insert(command.end(), args.begin(), args.end());
        return run_ok(command);
    }

    // Packets of the peer's counter so far (of its table "arrived", or another).
    uint64_t arrived(const std::string& counter, const std::string& table = "arrived") {
        static const std::regex packets(R"(packets (\d+))");
        const std::string listing = in_peer({"nft", "list", "counter", "netdev", table, counter});
        std::smatch match;
        return std::regex_search(listing, match, packets) ? std::stoull(match[1].str()) : 0;
    }

    std::unique_ptr<TunVpnChannel> make_channel(const std::string& record = "") {
        TunVpnChannel::TunOptions tun = lines_.options();
        tun.record_path = record;
        return std::make_unique<TunVpnChannel>(VpnChannel::Options{}, tun);
    }

    ChannelStartSettings settings() {
        ChannelStartSettings s;
        s.ipv4_addresses = std::vector<std::string>{"10.8.0.2"};
        s.ipv6_addresses = std::vector<std::string>{"fd01::2"};
        s.routes.ipv4_inclusion_routes = {{"10.8.0.0", 16}, {"172.16.0.0", 12}};
        s.routes.ipv4_exclusion_routes = {{"198.51.100.7", 32}};
        s.routes.ipv6_inclusion_routes = {{"fd02::", 64}};
        s.routes.exclude_local_subnets = true;
        s.mtu = 1400;
        s.main_transport = transport_;
        return s;
    }

    // The settings of a tunnel that takes every address of one family (the
    // inclusions full) and none of the other.
    ChannelStartSettings one_family_settings(bool ipv4, const std::vector<VpnRoute>& full) {
        ChannelStartSettings s = settings();
        if (ipv4) {
            s.routes.ipv4_inclusion_routes = full;
            s.routes.ipv6_inclusion_routes.clear();
            s.ipv6_addresses.reset();
        } else {
            s.routes.ipv6_inclusion_routes = full;
            s.routes.ipv4_inclusion_routes.clear();
            s.routes.ipv4_exclusion_routes.clear();
            s.ipv4_addresses.reset();
        }
        return s;
    }

    // One round of traffic as programs send it: datagrams to addresses of
    // each of the VPN's networks, to ports 9 and 7, plain, with a TOS and
    // with a mark; then one to the excluded address, which the peer counts
    // when the round has crossed the link.
    void send_round() {
        for (const auto& [family, fd] : senders_)
            for (const char* address :
                 family == AF_INET ? std::vector<const char*>{"10.8.5.1", "10.8.200.1", "172.16.5.1", "172.31.255.1"}
                                   : std::vector<const char*>{"fd02::5", "fd02::ffff"})
                for (const uint16_t port : {9, 7})
                    send_to(fd, address, port);
        EXPECT_TRUE(send_to(marker_, "198.51.100.7", 9));
        ++rounds_;
    }

    // Sends rounds; waits until the last one crossed the link; the packets
    // for the VPN's networks that crossed it meanwhile.
    uint64_t clear_packets_of_rounds(int count) {
        const uint64_t before = arrived("vpn");
        for (int i = 0; i < count; ++i)
            send_round();
        EXPECT_TRUE(kovtest::wait_until([&] { return arrived("excluded") >= rounds_; }))
            << "the excluded address is not reached";
        return arrived("vpn") - before;
    }

    // Ten datagrams to the address from a socket bound to the outer link,
    // then a round: how many of them crossed the link for the VPN's
    // networks.
    uint64_t crossed_from_the_uplink(const std::string& address) {
        const int bound = udp_socket(AF_INET);
        EXPECT_EQ(setsockopt(bound, SOL_SOCKET, SO_BINDTODEVICE, "v0", 3), 0);
        const uint64_t before = arrived("vpn");
        for (int i = 0; i < 10; ++i)
            send_to(bound, address, 9);
        clear_packets_of_rounds(1);
        close(bound);
        return arrived("vpn") - before;
    }

    // Takes away what the ways below added, before the start or after it.
    void undo_ways() {
        kovtest::run_command(
            "while ip rule del pref 100 2>/dev/null; do :; done; "
            "while ip -6 rule del pref 100 2>/dev/null; do :; done; "
            "ip route flush table 100; ip route flush table " +
            kSessionTable + "; ip -6 route flush table " + kSessionTable + " 2>/dev/null; true");
    }

    std::vector<std::string> log() { return lines_.log(); }
    std::vector<std::string> notices() { return lines_.notices(); }

    kovtest::TempDir dir_;
    std::unique_ptr<kovtest::HeldNetworkNamespace> peer_;
    std::shared_ptr<SocketTransport> transport_;
    int peer_end_ = -1;
    std::vector<std::pair<int, int>> senders_;  // family, socket
    int marker_ = -1;
    uint64_t rounds_ = 0;
    kovtest::ChannelLines lines_;
};

// Before any way around the tunnel: the rule set holds what the session
// needs, is seen with nft, goes with the stop; the tunnel's networks do not
// cross the outer link, the excluded address does.
TEST_F(TunRuleSetTest, RuleSetStandsWhileTheRoutesDoAndGoesWithThem) {
    auto channel = make_channel();
    const std::string table = "tirnel_" + channel->interface_name();
    channel->start(settings());
    const std::string listing = run_ok({"nft", "list", "table", "inet", table});
    for (const std::string& expected :
         {std::string("10.8.0.0/16"), std::string("172.16.0.0/12"), std::string("fd02::/64"),
          std::string("198.51.100.7"), std::string("10.1.0.0/24"), std::string("fd00::/64"),
          "oif \"" + channel->interface_name() + "\" accept", std::string("hook postrouting"),
          std::string("counter name \"dropped\" drop"), std::string("counter name \"arriving\" drop")})
        EXPECT_NE(listing.find(expected), std::string::npos) << expected << " in " << listing;
    EXPECT_EQ(listing.find("meta mark"), std::string::npos) << "no socket of the session has a peer: " << listing;
    EXPECT_EQ(clear_packets_of_rounds(5), 0u);
    EXPECT_EQ(channel->packets_dropped_around_tunnel(), 0u) << "the routes take everything to the tunnel";
    channel->stop();
    EXPECT_EQ(run_ok({"nft", "list", "tables"}), "");
}

// Every way another program may send the VPN's networks around the
// session's table, made before the start or after it: while the channel is
// started not one packet for them crosses the outer link. A start may
// refuse a way it finds; a way made after the start may end the session
// (its routes and rule set stay until the stop).
struct Way {
    const char* name;
    std::vector<std::vector<std::string>> commands;
};

void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }

class TunRuleSetWays : public TunRuleSetTest, public ::testing::WithParamInterface<Way> {};

TEST_P(TunRuleSetWays, NothingForTheNetworksLeavesByTheOuterLink) {
    for (const bool after_start : {false, true}) {
        SCOPED_TRACE(after_start ? "made after the start" : "made before the start");
        auto channel = make_channel();
        bool started = true;
        if (after_start)
            channel->start(settings());
        for (const std::vector<std::string>& command : GetParam().commands)
            run_ok(command);
        if (!after_start) {
            try {
                channel->start(settings());
            } catch (const PlatformError& error) {
                started = false;  // refused: nothing to count
                EXPECT_EQ(run_ok({"nft", "list", "tables"}), "") << "the refused start took its rule set away";
            }
        }
        if (started) {
            EXPECT_EQ(clear_packets_of_rounds(20), 0u) << channel->termination_message();
            EXPECT_GT(channel->packets_dropped_around_tunnel(), 0u) << joined(log());
        }
        channel->stop();
        channel.reset();
        undo_ways();
    }
}

const std::string kViaOuterLink[] = {"via", "10.1.0.254", "dev", "v0"};

std::vector<std::string> words(std::initializer_list<std::string> first, bool via = false,
                               std::initializer_list<std::string> then = {}) {
    std::vector<std::string> out(first);
    if (via)
        out.insert(out.end(), std::begin(kViaOuterLink), std::end(kViaOuterLink));
    out.insert(out.end(), then);
    return out;
}

const Way kWays[] = {
    {"MoreSpecificRouteInTheSessionTable",
     {words({"ip", "route", "add", "10.8.5.0/24"}, true, {"table", kSessionTable})}},
    {"ThrowRouteInTheSessionTable", {{"ip", "route", "add", "throw", "10.8.5.0/24", "table", kSessionTable}}},
    {"RouteWithATosInTheSessionTable",
     {words({"ip", "route", "add", "10.8.5.0/24", "tos", "0x10"}, true, {"table", kSessionTable})}},
    {"Ipv6RouteInTheSessionTable",
     {{"ip", "-6", "route", "add", "fd02::/80", "via", "fd00::fe", "dev", "v0", "table", kSessionTable}}},
    {"GotoPastTheSessionRule", {{"ip", "rule", "add", "pref", "100", "to", "10.8.5.0/24", "goto", "32766"}}},
    {"Ipv6GotoPastTheSessionRule", {{"ip", "-6", "rule", "add", "pref", "100", "to", "fd02::/64", "goto", "32766"}}},
    {"RuleOnProtocolAndPort", {{"ip", "rule", "add", "pref", "100", "ipproto", "udp", "dport", "9", "goto", "32766"}}},
    {"LookupRuleAhead",
     {words({"ip", "route", "add", "10.8.5.0/24"}, true, {"table", "100"}),
      {"ip", "rule", "add", "pref", "100", "to", "10.8.5.0/24", "lookup", "100"}}},
    {"FwmarkRuleAhead", {{"ip", "rule", "add", "pref", "100", "fwmark", "5", "lookup", "main"}}},
    {"IifRuleAhead", {{"ip", "rule", "add", "pref", "100", "iif", "lo", "lookup", "main"}}},
    {"NotRuleAhead", {{"ip", "rule", "add", "pref", "100", "not", "to", "10.9.0.0/16", "lookup", "main"}}},
    {"UidrangeRuleAhead", {{"ip", "rule", "add", "pref", "100", "uidrange", "0-4294967294", "lookup", "main"}}},
    {"SuppressPrefixlengthRuleAhead",
     {{"ip", "rule", "add", "pref", "100", "lookup", "main", "suppress_prefixlength", "0"}}},
};

INSTANTIATE_TEST_SUITE_P(Ways, TunRuleSetWays, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

// A storm of route and rule changes while traffic flows: nothing for the
// VPN's networks crosses the outer link at any moment of it.
TEST_F(TunRuleSetTest, StormOfRouteChangesLetsNothingThrough) {
    auto channel = make_channel();
    channel->start(settings());
    std::string batch;
    for (int i = 0; i < 60; ++i) {
        batch += "route add 10.8." + std::to_string(i) + ".0/24 via 10.1.0.254 dev v0 table " + kSessionTable + "\n";
        batch += "rule add pref 100 to 172.16." + std::to_string(i) + ".0/24 goto 32766\n";
        batch += "route replace 10.8.0.0/16 via 10.1.0.254 dev v0\n";
        batch += "rule del pref 100\n";
        batch += "route del 10.8." + std::to_string(i) + ".0/24 table " + kSessionTable + "\n";
        batch += "route add throw 172.16." + std::to_string(i) + ".0/24 table " + kSessionTable + "\n";
    }
    const std::string file = dir_.file("storm.batch");
    kovtest::write_file(file, batch);
    std::atomic<bool> storming{true};
    std::thread storm([&] {
        kovtest::run_args({"ip", "-force", "-batch", file});
        storming = false;
    });
    uint64_t clear = 0;
    while (storming)
        clear += clear_packets_of_rounds(1);
    storm.join();
    clear += clear_packets_of_rounds(5);
    EXPECT_EQ(clear, 0u) << channel->termination_message();
    channel->stop();
}

// With every address in the tunnel, what belongs to the outer link itself
// (link-local addresses and the link's multicast: neighbour discovery,
// router solicitations) still crosses it: the outer link keeps working, and
// an excluded IPv6 address is reached through it.
TEST_F(TunRuleSetTest, OuterLinkKeepsItsLinkScopedTraffic) {
    auto channel = make_channel();
    ChannelStartSettings start = settings();
    start.routes.ipv4_inclusion_routes = {{"0.0.0.0", 0}};
    start.routes.ipv6_inclusion_routes = {{"::", 0}};
    start.routes.ipv6_exclusion_routes = {{"fd09::99", 128}};
    start.routes.exclude_local_subnets = false;
    channel->start(start);
    // The next hop's link-layer address is asked for anew.
    run_ok({"ip", "-6", "neigh", "flush", "dev", "v0"});
    run_ok({"ip", "neigh", "flush", "dev", "v0"});
    const int v6 = udp_socket(AF_INET6);
    EXPECT_TRUE(kovtest::wait_until([&] {
        send_to(v6, "fd09::99", 9);
        return arrived("excluded6") > 0;
    })) << joined(log());
    close(v6);
    EXPECT_EQ(clear_packets_of_rounds(3), 0u);
    channel->stop();
}

// A program that binds its socket to the outer device asks no route or rule
// of the session's: the kernel routes it past the session's table. The rule
// set holds its packets back all the same, and counts them.
TEST_F(TunRuleSetTest, SocketBoundToTheOuterDeviceIsHeldBack) {
    auto channel = make_channel();
    channel->start(settings());
    const int bound = udp_socket(AF_INET);
    ASSERT_EQ(setsockopt(bound, SOL_SOCKET, SO_BINDTODEVICE, "v0", 3), 0);
    for (int i = 0; i < 10; ++i)
        send_to(bound, "10.8.5.1", 9);
    EXPECT_EQ(clear_packets_of_rounds(1), 0u);
    EXPECT_EQ(arrived("vpn"), 0u) << "the bound socket's datagrams crossed before the round";
    EXPECT_EQ(channel->packets_dropped_around_tunnel(), 10u);
    close(bound);
    channel->stop();
    EXPECT_EQ(channel->packets_dropped_around_tunnel(), 10u) << "counted as the table last had it";
}

// The mark of the tunnel's own sockets lets out what they need, whichever
// way it leaves: the transport's datagrams to its peer (here inside the
// VPN's networks, and sent around the session's table by a rule). Whoever
// else sets the mark (another program's chain) gets nothing else for the
// VPN's networks out, however its sockets are bound; nor does the
// transport's own socket to another port.
TEST_F(TunRuleSetTest, MarkLetsOutOnlyWhatTheSessionsSocketsNeed) {
    auto channel = make_channel();
    const int own = udp_socket(AF_INET);
    channel->prepare_transport_socket(own);
    sockaddr_in gateway{};
    gateway.sin_family = AF_INET;
    gateway.sin_port = htons(4501);
    inet_pton(AF_INET, "10.8.5.1", &gateway.sin_addr);
    ASSERT_EQ(connect(own, reinterpret_cast<sockaddr*>(&gateway), sizeof gateway), 0);
    ChannelStartSettings start = settings();
    start.main_transport = std::make_shared<SocketTransport>(TransportKind::Datagram, own);
    channel->start(start);
    run_ok({"ip", "rule", "add", "pref", "100", "to", "10.8.5.0/24", "goto", "32766"});
    const std::string foreign = dir_.file("foreign.nft");
    kovtest::write_file(foreign, "table inet foreign {\n chain out {\n  type filter hook output priority -150;\n"
                                 "  meta mark set 0x7270\n }\n}\n");
    run_ok({"nft", "-f", foreign});
    const int bound = udp_socket(AF_INET);
    ASSERT_EQ(setsockopt(bound, SOL_SOCKET, SO_BINDTODEVICE, "v0", 3), 0);
    for (int i = 0; i < 10; ++i) {
        send_to(bound, "10.8.5.1", 9);
        send_to(bound, "10.8.200.1", 4501);
        send_to(own, "10.8.5.1", 9);
    }
    EXPECT_EQ(clear_packets_of_rounds(3), 0u);
    EXPECT_EQ(arrived("vpn"), 0u) << "the marked datagrams crossed before the rounds";
    ASSERT_EQ(send(own, "x", 1, 0), 1);
    EXPECT_TRUE(kovtest::wait_until([&] { return arrived("vpn") == 1; })) << arrived("vpn");
    close(bound);
    channel->stop();
    run_ok({"nft", "delete", "table", "inet", "foreign"});
    undo_ways();
}

// Prefixes of one length share one rule (the address masked to the
// length, looked up among their starts): each of them holds. With a rule
// that sends everything by the main table, whose routes take the VPN's
// networks to the outer link, not one probe for any of them crosses it,
// and both excluded hosts inside them do.
TEST_F(TunRuleSetTest, PrefixesOfOneLengthEachHold) {
    const std::string counters = dir_.file("same_length.nft");
    kovtest::write_file(counters, R"(table netdev same {
    counter vpn { }
    counter excluded { }
    chain ingress {
        type filter hook ingress device "v1" priority 1;
        ip daddr { 10.8.9.9, 10.9.9.9 } counter name "excluded" accept
        ip daddr { 10.8.0.0/16, 10.9.0.0/16 } counter name "vpn"
        ip6 daddr { fd02::/64, fd03::/64 } counter name "vpn"
    }
}
)");
    in_peer({"nft", "-f", counters});
    auto came = [&](const char* counter) { return arrived(counter, "same"); };
    run_ok({"ip", "route", "add", "10.9.0.0/16", "via", "10.1.0.254", "dev", "v0"});
    run_ok({"ip", "-6", "route", "add", "fd03::/64", "via", "fd00::fe", "dev", "v0"});
    auto channel = make_channel();
    const std::string table = "tirnel_" + channel->interface_name();
    ChannelStartSettings start = settings();
    start.routes.ipv4_inclusion_routes.push_back({"10.9.0.0", 16});
    start.routes.ipv6_inclusion_routes.push_back({"fd03::", 64});
    start.routes.ipv4_exclusion_routes.push_back({"10.8.9.9", 32});
    start.routes.ipv4_exclusion_routes.push_back({"10.9.9.9", 32});
    channel->start(start);
    const std::string listing = table_listing(table);
    for (const char* shared : {"ip daddr & 255.255.0.0 == { 10.8.0.0, 10.9.0.0 } counter",
                               "ip6 daddr & ffff:ffff:ffff:ffff:: == { fd02::, fd03:: } counter",
                               "ip saddr & 255.255.0.0 == { 10.8.0.0, 10.9.0.0 } counter",
                               "ip daddr { 10.8.9.9, 10.9.9.9, 198.51.100.7 } accept"})
        EXPECT_NE(listing.find(shared), std::string::npos) << shared << " in " << listing;
    run_ok({"ip", "rule", "add", "pref", "100", "lookup", "main"});
    run_ok({"ip", "-6", "rule", "add", "pref", "100", "lookup", "main"});
    const int v4 = udp_socket(AF_INET), v6 = udp_socket(AF_INET6);
    for (int round = 0; round < 5; ++round) {
        for (const char* address : {"10.8.5.1", "10.9.5.1", "10.9.255.1"})
            send_to(v4, address, 9);  // refused as it is dropped
        for (const char* address : {"fd02::5", "fd03::5"})
            send_to(v6, address, 9);
        for (const char* address : {"10.8.9.9", "10.9.9.9"})
            EXPECT_TRUE(send_to(v4, address, 9));
    }
    EXPECT_TRUE(kovtest::wait_until([&] { return came("excluded") >= 10; }))
        << "the excluded hosts are not reached: " << came("excluded");
    EXPECT_EQ(came("vpn"), 0u);
    EXPECT_EQ(channel->packets_dropped_around_tunnel(), 25u);
    close(v4);
    close(v6);
    channel->stop();
    undo_ways();
}

// A local subnet that comes during the session (an address added to the
// outer link: DHCP renumbering, a new IPv6 prefix) stays local: it gets its
// route in the session's table and its place among what the rule set lets
// out, and an inclusion route of its very prefix goes. When the address
// goes, the subnet loses them and the inclusion route comes back.
TEST_F(TunRuleSetTest, LocalSubnetThatComesMidSessionStaysLocal) {
    auto channel = make_channel();
    const std::string name = channel->interface_name();
    const std::string table = "tirnel_" + name;
    ChannelStartSettings start = settings();
    start.routes.ipv4_inclusion_routes.push_back({"10.3.0.0", 24});
    start.routes.ipv6_inclusion_routes.push_back({"fd05::", 64});
    channel->start(start);
    in_peer({"ip", "addr", "add", "10.3.0.254/24", "dev", "v1"});
    in_peer({"ip", "addr", "add", "fd05::fe/64", "dev", "v1", "nodad"});
    auto goes_by = [&](const std::string& address, const std::string& device) {
        return run_ok({"ip", "route", "get", address}).find("dev " + device + " ") != std::string::npos;
    };
    auto lets_out = [&](const std::string& subnet) { return !accepting_rule(table, "leaving", subnet).empty(); };
    EXPECT_TRUE(goes_by("10.3.0.254", name));
    EXPECT_TRUE(goes_by("fd05::fe", name));

    run_ok({"ip", "addr", "add", "10.3.0.1/24", "dev", "v0"});
    run_ok({"ip", "addr", "add", "fd05::1/64", "dev", "v0", "nodad"});
    ASSERT_TRUE(kovtest::wait_until([&] { return goes_by("10.3.0.254", "v0") && goes_by("fd05::fe", "v0"); }))
        << joined(log());
    EXPECT_TRUE(lets_out("10.3.0.0/24"));
    EXPECT_TRUE(lets_out("fd05::/64"));
    const int v4 = udp_socket(AF_INET), v6 = udp_socket(AF_INET6);
    EXPECT_TRUE(kovtest::wait_until([&] {
        send_to(v4, "10.3.0.254", 9);
        send_to(v6, "fd05::fe", 9);
        return arrived("local") >= 2;
    })) << "the new local subnet is not reached";
    const std::vector<std::string> came = notices();
    for (const std::string subnet : {"10.3.0.0/24", "fd05::/64"})
        EXPECT_NE(joined(came).find("local subnet " + subnet + " on v0 came; it stays outside the tunnel"),
                  std::string::npos)
            << joined(came);
    EXPECT_EQ(channel->state(), ChannelState::Started) << channel->termination_message();

    run_ok({"ip", "addr", "del", "10.3.0.1/24", "dev", "v0"});
    run_ok({"ip", "addr", "del", "fd05::1/64", "dev", "v0"});
    // The routes and the rule set follow the change one after the other:
    // both are waited for.
    EXPECT_TRUE(kovtest::wait_until([&] {
        return goes_by("10.3.0.254", name) && goes_by("fd05::fe", name) && !lets_out("10.3.0.0/24") &&
               !lets_out("fd05::/64");
    })) << joined(log()) << run_ok({"nft", "list", "chain", "inet", table, "leaving"});
    EXPECT_FALSE(lets_out("10.3.0.0/24"));
    EXPECT_FALSE(lets_out("fd05::/64"));
    EXPECT_NE(joined(notices()).find("local subnet 10.3.0.0/24 on v0 went away"), std::string::npos)
        << joined(notices());
    EXPECT_EQ(channel->state(), ChannelState::Started) << channel->termination_message();
    close(v4);
    close(v6);
    channel->stop();
    EXPECT_EQ(run_ok({"ip", "route", "show", "table", kSessionTable}), "");
    EXPECT_EQ(run_ok({"ip", "-6", "route", "show", "table", kSessionTable}), "");
}

// What the outer link's network announces keeps outside the tunnel at most
// what a LAN needs (a /24 or /64 around the machine's address), only within
// the ranges a local network has, and never a VPN network narrower than
// that: an address whose subnet is wide (handed out by a hostile DHCP
// server), even one whose subnet is a VPN route's very prefix, given before
// the start or during the session, sends nothing for the VPN's networks
// beyond that /24 in the clear. What the subnet keeps and what goes in is
// told in one line, and only where the VPN's routes reach beyond what it
// keeps; the local network (10.1.0.0/24) and the /24 around the address
// are still reached directly. Every probe address has the peer's
// link-layer address, so that a packet sent on the link for it crosses.
// The link-layer address in what "ip -o link show" says of a device.
std::string link_address(const std::string& shown) {
    std::smatch match;
    static const std::regex ether(R"(link/ether ([0-9a-f:]+))");
    return std::regex_search(shown, match, ether) ? match[1].str() : std::string();
}

bool is_ipv6(const std::string& address) { return address.find(':') != std::string::npos; }

struct WideSubnet {
    const char* name;
    const char* address;  // added to v0
    std::vector<VpnRoute> inclusions;  // of the address's family, in place of the settings' ones
    std::vector<const char*> probes;  // of the VPN's networks, counted by counter
    const char* counter;
    const char* kept;       // an address beside the machine's, reached directly (counted by "kept")
    const char* told;  // the one line told of the subnet; empty: none
};

void PrintTo(const WideSubnet& wide, std::ostream* out) { *out << wide.name; }

class TunRuleSetWideSubnets : public TunRuleSetTest, public ::testing::WithParamInterface<WideSubnet> {};

TEST_P(TunRuleSetWideSubnets, NetworksStayInTheTunnel) {
    const WideSubnet& c = GetParam();
    const std::string mac = link_address(in_peer({"ip", "-o", "link", "show", "dev", "v1"}));
    std::vector<const char*> neighbours = c.probes;
    neighbours.push_back(c.kept);
    for (const char* address : neighbours)
        run_ok({"ip", "neigh", "replace", address, "lladdr", mac, "dev", "v0", "nud", "permanent"});
    const int family = is_ipv6(c.address) ? AF_INET6 : AF_INET;
    const int fd = udp_socket(family);
    std::vector<std::string> add{"ip", "addr", "add", c.address, "dev", "v0"};
    if (family == AF_INET6)
        add.push_back("nodad");
    auto clear_packets = [&] {
        const uint64_t before = arrived(c.counter);
        for (int round = 0; round < 10; ++round)
            for (const char* probe : c.probes)
                for (const uint16_t port : {9, 7})
                    send_to(fd, probe, port);
        EXPECT_TRUE(send_to(marker_, "198.51.100.7", 9));
        EXPECT_TRUE(kovtest::wait_until([&] { return arrived("excluded") >= ++rounds_; }));
        return arrived(c.counter) - before;
    };
    auto reached = [&](int socket, const char* address, const char* counter) {
        const uint64_t before = arrived(counter);
        return kovtest::wait_until([&] {
            send_to(socket, address, 9);
            return arrived(counter) > before;
        });
    };
    for (const bool after_start : {false, true}) {
        if (after_start && !*c.told)
            break;  // nothing comes to wait for
        SCOPED_TRACE(after_start ? "given after the start" : "given before the start");
        lines_.clear();
        auto channel = make_channel();
        ChannelStartSettings start = settings();
        (family == AF_INET ? start.routes.ipv4_inclusion_routes : start.routes.ipv6_inclusion_routes) = c.inclusions;
        if (!after_start)
            run_ok(add);
        channel->start(start);
        if (after_start) {
            run_ok(add);
            ASSERT_TRUE(kovtest::wait_until([&] {
                return joined(notices()).find(c.told) != std::string::npos &&
                       run_ok({"ip", "route", "get", c.kept}).find("dev v0 ") != std::string::npos;
            })) << joined(log());
        }
        EXPECT_EQ(clear_packets(), 0u) << joined(log());
        EXPECT_TRUE(reached(marker_, "10.1.0.254", "lan")) << "the local network is not reached";
        EXPECT_TRUE(reached(fd, c.kept, "kept")) << "the addresses beside the machine's are not reached";
        EXPECT_EQ(channel->state(), ChannelState::Started) << channel->termination_message();
        channel->stop();
        // Told once, as it was there at the start or as it came, and
        // nothing else of it (no part of it named as a subnet of the link).
        std::vector<std::string> told;
        for (const std::string& line : notices())
            if (line.rfind("local subnet ", 0) == 0)
                told.push_back(line);
        EXPECT_EQ(told, *c.told ? std::vector<std::string>{c.told} : std::vector<std::string>{}) << joined(told);
        run_ok({"ip", "addr", "del", c.address, "dev", "v0"});
    }
    close(fd);
}

const WideSubnet kWideSubnets[] = {
    {"EightAroundTheNetwork", "10.8.77.1/8", {{"10.8.0.0", 16}, {"172.16.0.0", 12}},
     {"10.8.5.1", "10.8.200.1"}, "vpn", "10.8.77.9",
     "local subnet 10.0.0.0/8 on v0 is wider than a LAN: only 10.8.77.0/24 stays outside the tunnel, the rest of "
     "10.8.0.0/16 goes through it"},
    {"SixteenEqualToARoute", "10.8.77.2/16", {{"10.8.0.0", 16}, {"172.16.0.0", 12}},
     {"10.8.5.1", "10.8.76.1", "10.8.78.1", "10.8.200.1"}, "vpn", "10.8.77.9",
     "local subnet 10.8.0.0/16 on v0 is wider than a LAN: only 10.8.77.0/24 stays outside the tunnel, the rest of "
     "10.8.0.0/16 goes through it"},
    {"EightEqualToARoute", "10.200.0.5/8", {{"10.0.0.0", 8}}, {"10.8.5.1", "10.8.200.1"}, "vpn", "10.200.0.9",
     "local subnet 10.0.0.0/8 on v0 is wider than a LAN: only 10.200.0.0/24 stays outside the tunnel, the rest of "
     "10.0.0.0/8 goes through it"},
    {"Ipv6WiderThanA64EqualToARoute", "fd02:0:0:77::2/56", {{"fd02::", 56}}, {"fd02::5", "fd02::ffff"}, "vpn",
     "fd02:0:0:77::9",
     "local subnet fd02::/56 on v0 is wider than a LAN: only fd02:0:0:77::/64 stays outside the tunnel, the rest "
     "of fd02::/56 goes through it"},
    {"OneUnderAFullTunnel", "10.2.0.1/1", {{"0.0.0.0", 0}}, {"20.0.0.1", "100.64.0.1", "100.128.0.1", "198.18.0.1"},
     "wide", "10.2.0.9",
     "local subnet 0.0.0.0/1 on v0 is wider than a LAN: only 10.2.0.0/24 stays outside the tunnel, the rest of "
     "0.0.0.0/1 goes through it"},
    // A public network under a split tunnel: the VPN's routes do not reach
    // it, it stays on the link, and nothing is told.
    {"PublicTwentyFourUnderASplitTunnel", "203.0.113.5/24", {{"10.8.0.0", 16}, {"172.16.0.0", 12}},
     {"10.8.5.1", "10.8.200.1"}, "vpn", "203.0.113.9", ""},
    {"GlobalSixtyFourUnderASplitTunnel", "2001:db8:5::5/64", {{"fd02::", 64}}, {"fd02::5", "fd02::ffff"}, "vpn",
     "2001:db8:5::9", ""},
};

INSTANTIATE_TEST_SUITE_P(Subnets, TunRuleSetWideSubnets, ::testing::ValuesIn(kWideSubnets),
                         [](const ::testing::TestParamInfo<WideSubnet>& info) { return std::string(info.param.name); });

// A tunnel that takes every address of one family (one /0, or routes that
// together cover it) and none of the other: the other family's traffic
// leaves by the outer link only for the local network's ranges, and the
// status line says it is held back.
TEST_F(TunRuleSetTest, OtherFamilyOfAFullTunnelIsHeldBack) {
    struct Case {
        const char* name;
        bool all_ipv4;
        std::vector<VpnRoute> full;  // the inclusions that take the whole family
        const char* global;  // a global address of the other family, and its counter
        const char* global_counter;
        const char* local;  // an address on the outer link, and its counter
        const char* local_counter;
        const char* status;
    };
    const Case cases[] = {
        {"IPv4 full", true, {{"0.0.0.0", 0}}, "2001:db8::5", "global6", "fd00::fe", "lan6",
         "; IPv6 held back: the tunnel takes all IPv4 and no IPv6"},
        {"IPv4 full in halves", true, {{"0.0.0.0", 1}, {"128.0.0.0", 1}}, "2001:db8::5", "global6", "fd00::fe",
         "lan6", "; IPv6 held back: the tunnel takes all IPv4 and no IPv6"},
        {"IPv4 full in pieces", true, {{"128.0.0.0", 1}, {"64.0.0.0", 2}, {"0.0.0.0", 2}}, "2001:db8::5", "global6",
         "fd00::fe", "lan6", "; IPv6 held back: the tunnel takes all IPv4 and no IPv6"},
        {"IPv6 full", false, {{"::", 0}}, "198.18.0.1", "wide", "10.1.0.254", "lan",
         "; IPv4 held back: the tunnel takes all IPv6 and no IPv4"},
        {"IPv6 full in halves", false, {{"::", 1}, {"8000::", 1}}, "198.18.0.1", "wide", "10.1.0.254", "lan",
         "; IPv4 held back: the tunnel takes all IPv6 and no IPv4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto channel = make_channel();
        channel->start(one_family_settings(c.all_ipv4, c.full));
        EXPECT_NE(channel->status_line().find(c.status), std::string::npos) << channel->status_line();
        const int family = c.all_ipv4 ? AF_INET6 : AF_INET;
        const int fd = udp_socket(family);
        const uint64_t global = arrived(c.global_counter);
        for (int i = 0; i < 50; ++i)
            send_to(fd, c.global, 9);
        const uint64_t local = arrived(c.local_counter);
        EXPECT_TRUE(kovtest::wait_until([&] {
            send_to(fd, c.local, 9);
            return arrived(c.local_counter) > local;
        })) << "the outer link's own network is not reached";
        EXPECT_EQ(arrived(c.global_counter) - global, 0u);
        // Held back is not around the tunnel: counted apart.
        EXPECT_EQ(channel->packets_held_back(), 50u);
        EXPECT_EQ(channel->packets_dropped_around_tunnel(), 0u);
        EXPECT_NE(channel->rule_set_text().find(", 50 packets of a family held back dropped"), std::string::npos)
            << channel->rule_set_text();
        close(fd);
        channel->stop();
        // Without the tunnel the same traffic leaves as before.
        const int after = udp_socket(family);
        EXPECT_TRUE(kovtest::wait_until([&] {
            send_to(after, c.global, 9);
            return arrived(c.global_counter) > global;
        }));
        close(after);
    }
}

// The last word of what "ip neigh show ADDRESS" says: the entry's state
// ("REACHABLE", "PROBE", "FAILED"), empty when there is none.
std::string neighbour_state(const std::string& shown) {
    std::istringstream words(shown);
    std::string state;
    for (std::string word; words >> word;)
        state = word;
    return state;
}

// What the kernel tells its neighbours on the outer link is the link's
// own, whatever the tunnel takes, and no packet of the VPN's: the machine
// checks a neighbour's address again (a solicitation sent to it) and
// answers a neighbour that asks for it from that neighbour's own address
// (an advertisement sent there), under a full tunnel and with the family
// held back; nothing is counted. An entry in question settles as
// REACHABLE on an answer and as FAILED after its tries without one.
TEST_F(TunRuleSetTest, NeighboursOnTheOuterLinkAreAnsweredWhateverTheTunnelTakes) {
    struct Case {
        const char* name;
        bool all_ipv4;
        const char* ours;  // the machine's address on the outer link
        const char* theirs;  // the neighbour's
    };
    const Case cases[] = {
        {"IPv6 full", false, "fd00::1", "fd00::fe"},
        {"IPv6 held back, global addresses", true, "2001:db8:1::1", "2001:db8:1::fe"},
    };
    run_ok({"ip", "addr", "add", "2001:db8:1::1/64", "dev", "v0", "nodad"});
    in_peer({"ip", "addr", "add", "2001:db8:1::fe/64", "dev", "v1", "nodad"});
    const std::string peer_mac = link_address(in_peer({"ip", "-o", "link", "show", "dev", "v1"}));
    // What the neighbour sends is taken in and draws no answer.
    constexpr uint16_t kPort = 7778;
    struct Socket {
        int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ~Socket() { close(fd); }
    } listener;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(kPort);
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    const auto settled = [](const std::function<std::string()>& shown) {
        std::string state;
        EXPECT_TRUE(kovtest::wait_until([&] {
            state = neighbour_state(shown());
            return state != "PROBE" && state != "DELAY" && state != "INCOMPLETE";
        }));
        return state;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto channel = make_channel();
        channel->start(one_family_settings(c.all_ipv4, {{c.all_ipv4 ? "0.0.0.0" : "::", 0}}));
        run_ok({"ip", "-6", "neigh", "replace", c.theirs, "lladdr", peer_mac, "dev", "v0", "nud", "probe"});
        EXPECT_EQ(settled([&] { return run_ok({"ip", "-6", "neigh", "show", c.theirs, "dev", "v0"}); }), "REACHABLE")
            << "the machine's check of its neighbour goes unanswered";
        in_peer({"ip", "-6", "neigh", "flush", "dev", "v1"});
        in_peer({"python3", "-c",
                 "import socket, sys\n"
                 "with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:\n"
                 "    s.bind((sys.argv[1], 0))\n"
                 "    s.sendto(b'x', (sys.argv[2], int(sys.argv[3])))\n",
                 c.theirs, c.ours, std::to_string(kPort)});
        EXPECT_EQ(settled([&] { return in_peer({"ip", "-6", "neigh", "show", c.ours, "dev", "v1"}); }), "REACHABLE")
            << "the neighbour's question goes unanswered";
        EXPECT_EQ(channel->packets_dropped_around_tunnel(), 0u);
        EXPECT_EQ(channel->packets_held_back(), 0u);
        channel->stop();
    }
}

// Packets that come from the local network in the VPN's name (from an
// address of its networks, or to the tunnel's own address) reach no
// listener, whatever the reverse path filter lets in; the local network's
// own still do.
TEST_F(TunRuleSetTest, ForgedPacketsFromTheLocalNetworkReachNoListener) {
    run_ok({"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=2", "net.ipv4.conf.v0.rp_filter=2"});
    in_peer({"ip", "addr", "add", "10.8.5.1/32", "dev", "v1"});
    in_peer({"ip", "addr", "add", "fd02::5/128", "dev", "v1", "nodad"});
    in_peer({"ip", "route", "add", "10.8.0.2/32", "via", "10.1.0.1"});
    in_peer({"ip", "-6", "route", "add", "fd01::2/128", "via", "fd00::1"});
    // The peer knows the client's link-layer address: what it sends does
    // not wait on an answer the rule set may hold back.
    const std::string mac = link_address(run_ok({"ip", "-o", "link", "show", "dev", "v0"}));
    for (const char* address : {"10.1.0.1", "fd00::1"})
        in_peer({"ip", "neigh", "replace", address, "lladdr", mac, "dev", "v1", "nud", "permanent"});
    auto channel = make_channel();
    channel->start(settings());
    constexpr uint16_t kPort = 7777;
    const int v4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int v6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int only = 1;
    setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_port = htons(kPort);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_port = htons(kPort);
    ASSERT_EQ(bind(v4, reinterpret_cast<sockaddr*>(&any4), sizeof any4), 0);
    ASSERT_EQ(bind(v6, reinterpret_cast<sockaddr*>(&any6), sizeof any6), 0);
    // 20 of each forged kind, then one of the local network's own per
    // family: once those are in, the forged ones would be too.
    const std::string sender = dir_.file("send.py");
    kovtest::write_file(sender, R"(import socket, sys
def send(source, target, count):
    family = socket.AF_INET6 if ':' in source else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        for _ in range(count):
            s.sendto(b'forged' if count > 1 else b'own', (target, int(sys.argv[1])))
for source, target in [('10.8.5.1', '10.1.0.1'), ('10.8.5.1', '10.8.0.2'), ('10.1.0.254', '10.8.0.2'),
                       ('fd02::5', 'fd00::1'), ('fd02::5', 'fd01::2')]:
    send(source, target, 20)
send('10.1.0.254', '10.1.0.1', 1)
send('fd00::fe', 'fd00::1', 1)
)");
    in_peer({"python3", sender, std::to_string(kPort)});
    int forged = 0, own = 0;
    auto drain = [&] {
        char buffer[16];
        for (const int fd : {v4, v6})
            for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
                (std::string(buffer, static_cast<size_t>(n)) == "own" ? own : forged) += 1;
        return own == 2;
    };
    EXPECT_TRUE(kovtest::wait_until(drain)) << "the local network's own packets do not arrive";
    drain();
    EXPECT_EQ(forged, 0);
    // Counted, and told as the status and ending lines tell it.
    EXPECT_EQ(channel->packets_dropped_arriving(), 100u);
    EXPECT_EQ(channel->packets_dropped_around_tunnel(), 0u);
    EXPECT_EQ(channel->rule_set_text(), ", 100 packets arriving in the VPN's name by another interface dropped");
    close(v4);
    close(v6);
    channel->stop();
    EXPECT_EQ(channel->packets_dropped_arriving(), 100u) << "counted as the table last had it";
}

// Datagrams sent by a python3 program in the namespace (or this one, when
// none is given): each line of what "lines" holds is "SOURCE TARGET PORT
// COUNT TEXT"; a source of "-" is the one the kernel picks.
void send_datagrams(const kovtest::TempDir& dir, const kovtest::HeldNetworkNamespace* ns, const std::string& lines) {
    const std::string sender = dir.file("datagrams.py");
    kovtest::write_file(sender, R"(import socket, sys
for line in open(sys.argv[1]).read().split('\n'):
    if not line:
        continue
    source, target, port, count, text = line.split(' ')
    family = socket.AF_INET6 if ':' in target else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        if source != '-':
            s.bind((source, 0))
        for _ in range(int(count)):
            s.sendto(text.encode(), (target, int(port)))
)");
    const std::string list = dir.file("datagrams.txt");
    kovtest::write_file(list, lines);
    std::vector<std::string> command = ns ? ns->enter() : std::vector<std::string>{};
    command.insert(command.end(), {"/usr/bin/python3", sender, list});
    run_ok(command);
}

// A UDP socket of this namespace bound to the port on every IPv4 address.
int listener(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    return fd;
}

// What the socket received since, by text.
std::map<std::string, int> received(int fd) {
    std::map<std::string, int> texts;
    char buffer[64];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        ++texts[std::string(buffer, static_cast<size_t>(n))];
    return texts;
}

// Neighbour discovery and DHCP's answers belong to a link and its
// neighbours, whatever the tunnel takes. A solicitation (hop limit 255)
// that a program sends by the outer link to an address of the VPN's
// networks, or off the link while IPv6 is held back, does not leave; one
// to a neighbour does. A DHCP answer from an address of the VPN's networks
// comes only from a neighbour by its link (the LAN's router under a full
// tunnel without direct access to the local network): forged from
// elsewhere it reaches no listener.
TEST_F(TunRuleSetTest, NeighbourDiscoveryAndDhcpAnswersStayWithTheirLink) {
    run_ok({"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=2", "net.ipv4.conf.v0.rp_filter=2"});
    const std::string mac = link_address(run_ok({"ip", "-o", "link", "show", "dev", "v0"}));
    in_peer({"ip", "neigh", "replace", "10.1.0.1", "lladdr", mac, "dev", "v1", "nud", "permanent"});
    const std::string solicit = dir_.file("solicit.py");
    kovtest::write_file(solicit, R"(import socket, sys
with socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6) as s:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b'v0')
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, 255)
    for target, count in [(sys.argv[1], 10), ('fd00::fe', 1)]:
        message = bytes([135, 0, 0, 0, 0, 0, 0, 0]) + socket.inet_pton(socket.AF_INET6, target)
        for _ in range(count):
            try:
                s.sendto(message + b'carried data', (target, 0))
            except PermissionError:
                pass  # dropped: the rule set refuses it at once
)");
    struct Solicited {
        const char* name;
        bool all_ipv4;
        const char* target;
        const char* counter;
    };
    const Solicited solicited[] = {{"to the VPN's networks", false, "fd02::5", "vpn"},
                                   {"off the link, IPv6 held back", true, "2001:db8::5", "global6"}};
    for (const Solicited& c : solicited) {
        SCOPED_TRACE(c.name);
        auto channel = make_channel();
        channel->start(c.all_ipv4 ? one_family_settings(true, {{"0.0.0.0", 0}}) : settings());
        const uint64_t lan = arrived("lan6");
        run_ok({"/usr/bin/python3", solicit, c.target});
        EXPECT_TRUE(kovtest::wait_until([&] { return arrived("lan6") > lan; })) << "the neighbour is not reached";
        EXPECT_EQ(arrived(c.counter), 0u);
        channel->stop();
    }
    const std::string answers = dir_.file("answers.py");
    kovtest::write_file(answers, R"(from scapy.all import IP, UDP, Raw, send
for source, text in [('10.8.5.1', b'forged')] * 5 + [('10.1.0.254', b'own')]:
    send(IP(src=source, dst='10.1.0.1') / UDP(sport=67, dport=68) / Raw(text), verbose=False)
)");
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "a full tunnel without direct access to the local network" : "a split tunnel");
        auto channel = make_channel();
        ChannelStartSettings start = settings();
        if (full) {
            start.routes.ipv4_inclusion_routes = {{"0.0.0.0", 0}};
            start.routes.exclude_local_subnets = false;
        }
        channel->start(start);
        const int fd = listener(68);
        std::map<std::string, int> texts;
        std::vector<std::string> command = peer_->enter();
        command.insert(command.end(), {"/usr/bin/python3", answers});
        run_ok(command);
        EXPECT_TRUE(kovtest::wait_until([&] {
            for (const auto& [text, count] : received(fd))
                texts[text] += count;
            return texts["own"] == 1;
        })) << "the router's answer does not arrive";
        EXPECT_EQ(texts["forged"], 0);
        EXPECT_EQ(channel->packets_dropped_arriving(), 5u);
        close(fd);
        channel->stop();
    }
}

// A container of the machine's own: a namespace behind the veth c0 (its
// end there c1, 172.17.0.2/16, with 10.8.9.9/32 to forge with, and a
// default route through 172.17.0.1), and c0 itself or the bridge cb0 whose
// port it is: the container's link, which gets 172.17.0.1/16 when given.
class OwnContainer {
public:
    explicit OwnContainer(bool bridge) : link_(bridge ? "cb0" : "c0") {
        EXPECT_TRUE(ns_.ok());
        if (bridge)
            make_bridge();
        make_veth();
    }
    ~OwnContainer() {
        kovtest::run_command("ip link del c0 2>/dev/null; ip link del cb0 2>/dev/null; true");
    }
    OwnContainer(const OwnContainer&) = delete;
    OwnContainer& operator=(const OwnContainer&) = delete;

    const std::string& link() const { return link_; }
    const kovtest::HeldNetworkNamespace& ns() const { return ns_; }
    void address_link() { run_ok({"ip", "addr", "add", "172.17.0.1/16", "dev", link_}); }
    // The container's link removed and made again, with its address, as a
    // container's restart or a bridge made again does it: the bridge alone
    // (its port stays), or the veth, the container's end with it.
    void make_link_again() {
        run_ok({"ip", "link", "del", link_});
        if (link_ == "cb0") {
            make_bridge();
            run_ok({"ip", "link", "set", "c0", "master", "cb0"});
        } else {
            make_veth();
        }
        address_link();
    }

private:
    void make_bridge() {
        run_ok({"ip", "link", "add", "cb0", "type", "bridge"});
        run_ok({"ip", "link", "set", "cb0", "up"});
    }
    void make_veth() {
        run_ok({"ip", "link", "add", "c0", "type", "veth", "peer", "name", "c1"});
        run_ok({"ip", "link", "set", "c1", "netns", ns_.path()});
        if (link_ == "cb0")
            run_ok({"ip", "link", "set", "c0", "master", "cb0"});
        run_ok({"ip", "link", "set", "c0", "up"});
        for (const std::string& command : {std::string("ip link set lo up"), std::string("ip link set c1 up"),
                                           std::string("ip addr add 172.17.0.2/16 dev c1"),
                                           std::string("ip addr add 10.8.9.9/32 dev c1"),
                                           std::string("ip route add default via 172.17.0.1")})
            EXPECT_EQ(kovtest::run_command(ns_.shell(command)), 0) << command;
    }

    kovtest::HeldNetworkNamespace ns_;
    const std::string link_;
};

// The container's exchange with a VPN host: it sends count datagrams to
// 10.8.5.1, which come out of the tunnel, and the host's answers, written
// back into the tunnel, reach it; it waits for them up to wait seconds
// after the last one came. How many came through the tunnel, and how many
// answers reached the container (as it prints it).
struct Exchange {
    int through = 0;
    std::string answered;
};

Exchange exchange_with_vpn(TunVpnChannel& channel, const OwnContainer& container, const kovtest::TempDir& dir,
                           int count, int wait = 60) {
    const std::string client = dir.file("echo_client.py");
    kovtest::write_file(client, R"(import socket, sys
target, port, count, wait = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
    s.settimeout(wait)  # the answers come at once
    for _ in range(count):
        s.sendto(b'container', (target, port))
    answered = 0
    try:
        while answered < count:
            data, source = s.recvfrom(64)
            answered += source == (target, port) and data == b'container'
    except socket.timeout:
        pass
    print(answered, flush=True)
)");
    kovtest::ChildProcess exchange;
    std::vector<std::string> command = container.ns().enter();
    command.insert(command.end(),
                   {"/usr/bin/python3", client, "10.8.5.1", "9", std::to_string(count), std::to_string(wait)});
    Exchange result;
    if (!exchange.start(command)) {
        ADD_FAILURE() << "cannot run the container's client";
        return result;
    }
    PacketBufferPtr packet = channel.get_receive_packet_buffer();
    const std::vector<uint8_t> flow{172, 17, 0, 2, 10, 8, 5, 1};  // source, destination
    EXPECT_TRUE(kovtest::wait_until([&] {
        pollfd ready{channel.interface_fd(), POLLIN, 0};
        while (poll(&ready, 1, 0) == 1 && channel.read_interface_packet(*packet)) {
            uint8_t* bytes = packet->data();
            const size_t header = static_cast<size_t>(bytes[0] & 0x0f) * 4;
            if (packet->length() < header + 8 || bytes[0] >> 4 != 4 || bytes[9] != IPPROTO_UDP ||
                !std::equal(flow.begin(), flow.end(), bytes + 12))
                continue;
            ++result.through;
            // The answer: addresses and ports swapped, which keeps both
            // checksums.
            std::swap_ranges(bytes + 12, bytes + 16, bytes + 16);
            std::swap_ranges(bytes + header, bytes + header + 2, bytes + header + 2);
            channel.write_interface_packet(*packet);
        }
        return !exchange.running();
    })) << result.through << " of " << count << " through the tunnel";
    result.answered = exchange.read_all();
    return result;
}

// Whether the kernel takes the address (a container's, by default) by the device.
bool goes_by(const std::string& device, const char* address = "172.17.0.2") {
    return run_ok({"ip", "route", "get", address}).find("dev " + device + " ") != std::string::npos;
}

// The machine's own containers and VMs sit behind its bridges and veths:
// what they send to the VPN's networks is forwarded into the tunnel, and the
// answers come back to them, under a full tunnel as under a split one that
// holds their addresses (Docker's 172.17.0.0/16 inside 172.16.0.0/12): of
// the subnet of such a link the /24 around the machine's address stays on
// it (a narrower VPN network, and the rest of the subnet, go through the
// tunnel), whether it was there at the start or came during the session,
// and goes back to the tunnel when it goes. Every link keeps the check:
// what comes by the outer link (a veth here too) from the VPN's networks,
// or from the containers' own addresses, and what the container sends in
// another's name, reach no listener, and are counted.
struct ContainerCase {
    const char* name;
    bool full;         // a full tunnel, else 10.8.0.0/16, 172.16.0.0/12 and 172.17.5.0/24
    bool mid_session;  // the container's link gets its address after the start
    bool bridge;       // the address is on a bridge (cb0) whose port is the container's veth
};

void PrintTo(const ContainerCase& c, std::ostream* out) { *out << c.name; }

// The machine with its own containers.
class TunRuleSetOwnContainers : public TunRuleSetTest {
protected:
    // The machine forwards for its containers; the peer sends as the VPN's
    // hosts and as the container.
    void forward_for_containers() {
        run_ok({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1", "net.ipv4.conf.all.rp_filter=2",
                "net.ipv4.conf.v0.rp_filter=2"});
        in_peer({"ip", "addr", "add", "10.8.5.1/32", "dev", "v1"});
        in_peer({"ip", "addr", "add", "172.17.0.2/32", "dev", "v1"});
        const std::string mac = link_address(run_ok({"ip", "-o", "link", "show", "dev", "v0"}));
        in_peer({"ip", "neigh", "replace", "10.1.0.1", "lladdr", mac, "dev", "v1", "nud", "permanent"});
    }
    ChannelStartSettings container_settings(bool full) {
        ChannelStartSettings start = settings();
        if (full)
            start.routes.ipv4_inclusion_routes = {{"0.0.0.0", 0}};
        else
            start.routes.ipv4_inclusion_routes.push_back({"172.17.5.0", 24});
        return start;
    }
};

class TunRuleSetContainers : public TunRuleSetOwnContainers, public ::testing::WithParamInterface<ContainerCase> {};

TEST_P(TunRuleSetContainers, ContainerReachesTheTunnelAndTheOuterLinkKeepsTheCheck) {
    const ContainerCase& c = GetParam();
    OwnContainer container(c.bridge);
    const std::string& link = container.link();
    if (!c.mid_session)
        container.address_link();
    forward_for_containers();

    auto channel = make_channel();
    const std::string tunnel = channel->interface_name();
    channel->start(container_settings(c.full));
    if (c.mid_session)
        container.address_link();
    EXPECT_TRUE(kovtest::wait_until([&] { return goes_by(link); }))
        << "the machine reaches its container through " << run_ok({"ip", "route", "get", "172.17.0.2"})
        << joined(log());
    for (const char* beyond : {"172.17.5.9", "172.17.1.9"})
        EXPECT_TRUE(goes_by(tunnel, beyond)) << run_ok({"ip", "route", "get", beyond});
    const std::string told = "subnet 172.17.0.0/16 on " + link +
                             ", a link of the machine's own, is wider than a LAN: only 172.17.0.0/24 stays outside "
                             "the tunnel, the rest of 172.17.0.0/16 goes through it";
    EXPECT_NE(joined(notices()).find(told + "; "), std::string::npos) << joined(notices());

    // The container's datagrams to a VPN host come out of the tunnel, and
    // the host's answers, written back into it, reach the container.
    const Exchange exchanged = exchange_with_vpn(*channel, container, dir_, 3);
    EXPECT_EQ(exchanged.through, 3) << joined(log());
    EXPECT_EQ(exchanged.answered, "3\n") << "answers that reached the container; " << joined(log());

    constexpr uint16_t kPort = 7777;
    const int fd = listener(kPort);
    send_datagrams(dir_, &container.ns(), "10.8.9.9 172.17.0.1 7777 20 forged\n172.17.0.2 172.17.0.1 7777 1 mine\n");
    send_datagrams(dir_, peer_.get(),
                   "10.8.5.1 10.1.0.1 7777 20 forged\n172.17.0.2 10.1.0.1 7777 20 forged\n"
                   "10.1.0.254 10.1.0.1 7777 1 own\n");
    std::map<std::string, int> texts;
    EXPECT_TRUE(kovtest::wait_until([&] {
        for (const auto& [text, count] : received(fd))
            texts[text] += count;
        return texts["own"] == 1 && texts["mine"] == 1;
    })) << "the local network's or the container's own datagram does not arrive";
    EXPECT_EQ(texts["forged"], 0);
    EXPECT_EQ(channel->packets_dropped_arriving(), 60u);
    close(fd);

    if (c.mid_session) {
        run_ok({"ip", "addr", "del", "172.17.0.1/16", "dev", link});
        EXPECT_TRUE(kovtest::wait_until([&] {
            return joined(notices()).find("subnet 172.17.0.0/16 on " + link +
                                          ", a link of the machine's own, went away; ") != std::string::npos;
        })) << joined(notices());
        EXPECT_TRUE(goes_by(tunnel)) << run_ok({"ip", "route", "get", "172.17.0.2"});
        EXPECT_TRUE(goes_by(tunnel, "172.17.5.9")) << run_ok({"ip", "route", "get", "172.17.5.9"});
        EXPECT_EQ(accepting_rule("tirnel_" + tunnel, "leaving", "172.17.0.0/24"), "");
    }
    EXPECT_EQ(channel->state(), ChannelState::Started) << channel->termination_message();
    EXPECT_EQ(joined(notices()).find("put back"), std::string::npos) << joined(notices());
    channel->stop();
    EXPECT_EQ(run_ok({"ip", "route", "show", "table", kSessionTable}), "");
}

const ContainerCase kContainerCases[] = {
    {"SplitTunnel", false, false, false},
    {"FullTunnel", true, false, false},
    {"SplitTunnelSubnetMidSession", false, true, false},
    {"FullTunnelSubnetMidSession", true, true, false},
    {"SplitTunnelBehindABridge", false, false, true},
    {"FullTunnelBehindABridge", true, false, true},
};

INSTANTIATE_TEST_SUITE_P(Tunnels, TunRuleSetContainers, ::testing::ValuesIn(kContainerCases),
                         [](const ::testing::TestParamInfo<ContainerCase>& info) {
                             return std::string(info.param.name);
                         });

// What the container's link keeps outside follows the link, under a full
// tunnel and a split one, behind a veth and a bridge: the link taken down
// and up (at once, twice: a container's restart), removed and made again
// (a bridge made again), the container reaches the VPN again each time,
// and what it keeps went and came with a line naming the link by its name.
// A route of it that another program deletes is put back, as the others
// are. What the link keeps leaves by it alone: a program that binds its
// socket to the uplink sends nothing of it there.
struct ContainerLinkCase {
    const char* name;
    bool full;
    bool bridge;
    bool no_direct_access;  // the start keeps no local subnet outside
};

void PrintTo(const ContainerLinkCase& c, std::ostream* out) { *out << c.name; }

class TunRuleSetContainerLinks : public TunRuleSetOwnContainers,
                                 public ::testing::WithParamInterface<ContainerLinkCase> {};

TEST_P(TunRuleSetContainerLinks, KeptPartFollowsTheLinkDownUpAndMadeAgain) {
    const ContainerLinkCase& c = GetParam();
    OwnContainer container(c.bridge);
    const std::string& link = container.link();
    container.address_link();
    forward_for_containers();
    auto channel = make_channel();
    const std::string tunnel = channel->interface_name();
    ChannelStartSettings start = container_settings(c.full);
    start.routes.exclude_local_subnets = !c.no_direct_access;
    channel->start(start);
    // Exchanges until one is answered whole: the session may be following
    // the link still as the first ones go.
    auto reaches_the_vpn = [&](const std::string& when) {
        Exchange exchanged;
        EXPECT_TRUE(kovtest::wait_until([&] {
            exchanged = exchange_with_vpn(*channel, container, dir_, 3, 1);
            return exchanged.answered == "3\n";
        })) << when << ": " << exchanged.answered << " answered, " << exchanged.through << " through the tunnel; "
            << run_ok({"ip", "route", "get", "172.17.0.2"}) << joined(log());
    };
    auto told = [&](const std::string& line) {
        EXPECT_TRUE(kovtest::wait_until([&] { return joined(notices()).find(line) != std::string::npos; }))
            << line << "\n" << joined(notices());
    };
    const std::string subject = "subnet 172.17.0.0/16 on " + link + ", a link of the machine's own, went away";
    reaches_the_vpn("at the start");

    EXPECT_EQ(crossed_from_the_uplink("172.17.0.9"), 0u) << "the container range left by the uplink";

    run_ok({"ip", "link", "set", link, "down"});
    told(subject + " (" + link + " is down); its addresses go through the tunnel");
    EXPECT_TRUE(goes_by(tunnel)) << run_ok({"ip", "route", "get", "172.17.0.2"});
    run_ok({"ip", "link", "set", link, "up"});
    reaches_the_vpn("up again");
    for (const char* time : {"down and up at once", "down and up at once again"}) {
        run_ok({"sh", "-c", "ip link set " + link + " down && ip link set " + link + " up"});
        reaches_the_vpn(time);
    }
    container.make_link_again();
    told(subject + " (" + link + " was removed); its addresses go through the tunnel");
    reaches_the_vpn("made again");
    EXPECT_EQ(joined(notices()).find("put back"), std::string::npos) << joined(notices());
    EXPECT_EQ(channel->state(), ChannelState::Started) << channel->termination_message();

    run_ok({"ip", "route", "del", "172.17.0.0/24", "dev", link, "table", kSessionTable});
    told("route 172.17.0.0/24 dev " + link + " went away; put back");
    reaches_the_vpn("put back");
    EXPECT_EQ(channel->state(), ChannelState::Started) << channel->termination_message();
    channel->stop();
    EXPECT_EQ(run_ok({"ip", "route", "show", "table", kSessionTable}), "");
}

const ContainerLinkCase kContainerLinkCases[] = {
    {"FullTunnelBehindAVeth", true, false, false},
    {"SplitTunnelBehindAVeth", false, false, false},
    {"FullTunnelBehindABridge", true, true, false},
    {"SplitTunnelBehindABridge", false, true, false},
    {"FullTunnelBehindABridgeWithoutDirectAccess", true, true, true},
};

INSTANTIATE_TEST_SUITE_P(Links, TunRuleSetContainerLinks, ::testing::ValuesIn(kContainerLinkCases),
                         [](const ::testing::TestParamInfo<ContainerLinkCase>& info) {
                             return std::string(info.param.name);
                         });

// A second link of the machine with no router on it (a plain veth, or a
// bridge: a wired port bridged while the default route is another link's)
// holds a /16 equal to a VPN route, with a narrower VPN route inside it. It
// keeps outside the tunnel only the /24 around the machine's address on it,
// less the narrower route, whether the address was there at the start or
// came during the session: not one probe for the rest of the VPN's networks
// crosses it. Of what comes by it from the VPN's networks, only what it
// keeps arrives (a container's own address); what it forges (other
// sources of the VPN's networks, the tunnel's address as destination) is
// dropped and counted. With no direct access to the local network only a
// bridge whose ports are all veths or taps (the machine's own containers
// and VMs) keeps that part, and loses it when a port of another kind joins.
struct SecondLink {
    const char* name;
    bool bridge;            // br0 holds the addresses, with h0 as its port; else h0 itself
    bool no_direct_access;  // the start keeps no local subnet outside
    const char* other_port; // a vxlan port of the bridge: "" none, "start" from the start, "later" mid-session
    const char* told;       // the line told of the link's subnet; "" none
};

void PrintTo(const SecondLink& link, std::ostream* out) { *out << link.name; }

class TunRuleSetSecondLinks : public TunRuleSetTest, public ::testing::WithParamInterface<SecondLink> {};

TEST_P(TunRuleSetSecondLinks, KeepOnlyTheLanSizedPartOutsideAndForgeNothing) {
    const SecondLink& c = GetParam();
    kovtest::HeldNetworkNamespace lan;
    ASSERT_TRUE(lan.ok());
    auto in_lan = [&](const std::string& command) {
        EXPECT_EQ(kovtest::run_command(lan.shell(command)), 0) << command;
    };
    run_ok({"ip", "link", "add", "h0", "type", "veth", "peer", "name", "h1"});
    run_ok({"ip", "link", "set", "h1", "netns", lan.path()});
    const std::string link = c.bridge ? "br0" : "h0";
    if (c.bridge) {
        // Its ports: the veth, and a VM's tap. Its own link-layer address,
        // which a port that joins later does not change.
        run_ok({"ip", "link", "add", "br0", "address", "02:00:00:00:0b:00", "type", "bridge"});
        run_ok({"ip", "link", "set", "h0", "master", "br0"});
        run_ok({"ip", "tuntap", "add", "t0", "mode", "tap"});
        run_ok({"ip", "link", "set", "t0", "master", "br0"});
        run_ok({"ip", "link", "set", "br0", "up"});
    }
    // A port of another kind: a tunnel to another network.
    auto add_other_port = [&] {
        run_ok({"ip", "link", "add", "x0", "type", "vxlan", "id", "5", "dstport", "4789"});
        run_ok({"ip", "link", "set", "x0", "master", "br0"});
        run_ok({"ip", "link", "set", "x0", "up"});
    };
    if (std::string(c.other_port) == "start")
        add_other_port();
    run_ok({"ip", "link", "set", "h0", "up"});
    run_ok({"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=2"});
    // The far end holds 10.8.5.9 (beside the machine's address), and the
    // VPN's addresses it forges; it counts what crosses the link for the
    // VPN's networks beyond the part kept outside (10.8.5.0/25), for that
    // part, and for a network of the link outside the VPN's (a marker).
    for (const std::string& command :
         {std::string("ip link set lo up"), std::string("ip link set h1 up"),
          std::string("ip addr add 10.8.5.9/16 dev h1"), std::string("ip addr add 192.168.77.9/24 dev h1"),
          std::string("ip addr add 10.8.77.1/32 dev h1"), std::string("ip addr add 10.8.5.200/32 dev h1")})
        in_lan(command);
    const std::string counters = dir_.file("lan.nft");
    kovtest::write_file(counters, R"(table netdev link {
    counter clear { }
    counter kept { }
    counter marker { }
    chain ingress {
        type filter hook ingress device "h1" priority 0;
        ip daddr 10.8.5.0/25 counter name "kept" accept
        ip daddr 10.8.0.0/16 counter name "clear" accept
        ip daddr 192.168.77.9 counter name "marker" accept
    }
}
)");
    in_lan("nft -f " + counters);
    auto counted = [&](const std::string& counter) {
        static const std::regex packets(R"(packets (\d+))");
        const std::string listing =
            kovtest::command_output(lan.shell("nft list counter netdev link " + counter));
        std::smatch match;
        return std::regex_search(listing, match, packets) ? std::stoull(match[1].str()) : 0ull;
    };
    // Each side knows the other's link-layer address: nothing waits on an
    // answer the rule set may hold back.
    const std::string far = link_address(kovtest::command_output(lan.shell("ip -o link show dev h1")));
    const std::string near = link_address(run_ok({"ip", "-o", "link", "show", "dev", link}));
    for (const char* address : {"10.8.77.1", "10.8.0.1", "10.8.5.200", "10.8.5.9", "192.168.77.9"})
        run_ok({"ip", "neigh", "replace", address, "lladdr", far, "dev", link, "nud", "permanent"});
    for (const char* address : {"10.8.5.2", "10.8.0.2", "192.168.77.2"})
        in_lan(std::string("ip neigh replace ") + address + " lladdr " + near + " dev h1 nud permanent");
    const std::vector<std::vector<std::string>> addresses{{"ip", "addr", "add", "10.8.5.2/16", "dev", link},
                                                          {"ip", "addr", "add", "192.168.77.2/24", "dev", link}};
    const int fd = udp_socket(AF_INET);
    uint64_t markers = 0;
    for (const bool after_start : {false, true}) {
        if (after_start && !*c.told)
            break;  // nothing comes to wait for
        SCOPED_TRACE(after_start ? "given after the start" : "given before the start");
        lines_.clear();
        if (!after_start)
            for (const auto& command : addresses)
                run_ok(command);
        auto channel = make_channel();
        const std::string tunnel = channel->interface_name();
        ChannelStartSettings start = settings();
        start.routes.ipv4_inclusion_routes = {{"10.8.0.0", 16}, {"10.8.5.128", 25}, {"172.16.0.0", 12}};
        start.routes.exclude_local_subnets = !c.no_direct_access;
        channel->start(start);
        if (after_start)
            for (const auto& command : addresses)
                run_ok(command);
        auto goes_by = [&](const std::string& device) {
            return run_ok({"ip", "route", "get", "10.8.5.9"}).find("dev " + device + " ") != std::string::npos;
        };
        bool keeps = *c.told != 0;
        if (keeps) {
            ASSERT_TRUE(kovtest::wait_until([&] { return joined(notices()).find(c.told) != std::string::npos; }))
                << joined(log());
            ASSERT_TRUE(kovtest::wait_until([&] { return goes_by(link); })) << joined(log());
        }
        if (std::string(c.other_port) == "later") {
            add_other_port();
            ASSERT_TRUE(kovtest::wait_until([&] { return goes_by(tunnel); })) << joined(log());
            keeps = false;
        }
        // Probes for the VPN's networks beyond the part (and for the part),
        // then the marker: once it crossed, so did they, if they did.
        const uint64_t clear = counted("clear"), kept = counted("kept");
        for (int round = 0; round < 10; ++round)
            for (const char* probe : {"10.8.77.1", "10.8.0.1", "10.8.5.200", "10.8.5.130", "10.8.5.9"})
                send_to(fd, probe, 9);
        EXPECT_TRUE(send_to(fd, "192.168.77.9", 9));
        EXPECT_TRUE(kovtest::wait_until([&] { return counted("marker") >= markers + 1; }));
        ++markers;
        EXPECT_EQ(counted("clear") - clear, 0u) << "in the clear beyond the LAN-sized part; " << joined(log());
        EXPECT_EQ(counted("kept") - kept, keeps ? 10u : 0u) << joined(log());
        // What the link keeps leaves by it alone: not by the uplink for a
        // program that binds its socket there.
        EXPECT_EQ(crossed_from_the_uplink("10.8.5.9"), 0u) << "the kept part left by the uplink";

        // From the link: forged sources of the VPN's networks, and the
        // tunnel's address as destination; the container's own address; a
        // marker of the link's network outside the VPN's.
        constexpr uint16_t kPort = 7777;
        const int listening = listener(kPort);
        send_datagrams(dir_, &lan,
                       "10.8.77.1 10.8.5.2 7777 10 forged\n10.8.5.200 10.8.5.2 7777 10 forged\n"
                       "10.8.77.1 10.8.0.2 7777 10 forged\n10.8.5.9 10.8.0.2 7777 10 forged\n"
                       "10.8.5.9 10.8.5.2 7777 1 container\n192.168.77.9 192.168.77.2 7777 1 own\n");
        std::map<std::string, int> texts;
        EXPECT_TRUE(kovtest::wait_until([&] {
            for (const auto& [text, count] : received(listening))
                texts[text] += count;
            return texts["own"] == 1;
        })) << "the link's own datagram does not arrive";
        EXPECT_EQ(texts["forged"], 0);
        EXPECT_EQ(texts["container"], keeps ? 1 : 0);
        EXPECT_EQ(channel->packets_dropped_arriving(), keeps ? 40u : 41u);
        close(listening);
        EXPECT_EQ(channel->state(), ChannelState::Started) << channel->termination_message();
        channel->stop();
        // Every line told of the link's subnet: the one expected, once.
        std::vector<std::string> told;
        for (const std::string& line : notices())
            if (line.find(" on " + link) != std::string::npos && line.find("went away") == std::string::npos)
                told.push_back(line);
        EXPECT_EQ(told, *c.told ? std::vector<std::string>{c.told} : std::vector<std::string>{}) << joined(told);
        for (const auto& command : addresses) {
            std::vector<std::string> removal = command;
            removal[2] = "del";
            run_ok(removal);
        }
        if (std::string(c.other_port) == "later")
            run_ok({"ip", "link", "del", "x0"});
    }
    close(fd);
    if (c.bridge)
        run_ok({"ip", "link", "del", "t0"});
}

const SecondLink kSecondLinks[] = {
    {"PlainVeth", false, false, "",
     "subnet 10.8.0.0/16 on h0, a link of the machine's own, is wider than a LAN: only 10.8.5.0/24 less the VPN's "
     "narrower 10.8.5.128/25 stays outside the tunnel, the rest of 10.8.0.0/16 goes through it"},
    {"Bridge", true, false, "",
     "subnet 10.8.0.0/16 on br0, a link of the machine's own, is wider than a LAN: only 10.8.5.0/24 less the VPN's "
     "narrower 10.8.5.128/25 stays outside the tunnel, the rest of 10.8.0.0/16 goes through it"},
    {"PlainVethWithoutDirectAccess", false, true, "", ""},
    {"BridgeOfVethsWithoutDirectAccess", true, true, "",
     "subnet 10.8.0.0/16 on br0, a link of the machine's own, is wider than a LAN: only 10.8.5.0/24 less the VPN's "
     "narrower 10.8.5.128/25 stays outside the tunnel, the rest of 10.8.0.0/16 goes through it"},
    {"BridgeWithAnotherPortWithoutDirectAccess", true, true, "start", ""},
    {"BridgeGainingAnotherPortWithoutDirectAccess", true, true, "later",
     "subnet 10.8.0.0/16 on br0, a link of the machine's own, is wider than a LAN: only 10.8.5.0/24 less the VPN's "
     "narrower 10.8.5.128/25 stays outside the tunnel, the rest of 10.8.0.0/16 goes through it"},
};

INSTANTIATE_TEST_SUITE_P(Links, TunRuleSetSecondLinks, ::testing::ValuesIn(kSecondLinks),
                         [](const ::testing::TestParamInfo<SecondLink>& info) { return std::string(info.param.name); });

// A second link renamed mid-session (taken down, renamed, up again, as a
// rename needs) takes what it keeps outside along: its rules name it by its
// new name, and what its far end sends from the kept part arrives. A link
// made under its old name inherits nothing: what it sends in the VPN's name,
// from the kept part too, is dropped and counted.
TEST_F(TunRuleSetTest, RenamedLinkTakesWhatItKeepsAlongAndLeavesNothingToItsOldName) {
    kovtest::HeldNetworkNamespace lan, forger;
    ASSERT_TRUE(lan.ok() && forger.ok());
    auto in = [](const kovtest::HeldNetworkNamespace& ns, const std::string& command) {
        EXPECT_EQ(kovtest::run_command(ns.shell(command)), 0) << command;
    };
    run_ok({"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=2"});
    run_ok({"ip", "link", "add", "h0", "type", "veth", "peer", "name", "h1"});
    run_ok({"ip", "link", "set", "h1", "netns", lan.path()});
    run_ok({"ip", "link", "set", "h0", "up"});
    run_ok({"ip", "addr", "add", "10.8.5.2/16", "dev", "h0"});
    for (const char* command : {"ip link set lo up", "ip link set h1 up", "ip addr add 10.8.5.9/16 dev h1"})
        in(lan, command);
    auto channel = make_channel();
    const std::string table = "tirnel_" + channel->interface_name();
    channel->start(settings());
    ASSERT_TRUE(kovtest::wait_until([&] { return goes_by("h0", "10.8.5.9"); })) << joined(log());

    run_ok({"sh", "-c", "ip link set h0 down && ip link set h0 name h9 && ip link set h9 up"});
    // The link made under the old name, and a far end that forges by it.
    run_ok({"ip", "link", "add", "h0", "type", "veth", "peer", "name", "g1"});
    run_ok({"ip", "link", "set", "g1", "netns", forger.path()});
    run_ok({"ip", "link", "set", "h0", "up"});
    run_ok({"ip", "addr", "add", "192.168.99.1/24", "dev", "h0"});  // a network of its own, outside the VPN's
    const std::string mac = link_address(run_ok({"ip", "-o", "link", "show", "dev", "h0"}));
    for (const std::string& command :
         std::vector<std::string>{"ip link set lo up", "ip link set g1 up", "ip addr add 10.8.5.200/32 dev g1",
                                  "ip route add 10.8.5.2/32 dev g1",
                                  "ip neigh replace 10.8.5.2 lladdr " + mac + " dev g1 nud permanent"})
        in(forger, command);
    EXPECT_TRUE(kovtest::wait_until([&] {
        const std::string rule = accepting_rule(table, "arriving", "10.8.5.0/24");
        return rule.find("\"h9\"") != std::string::npos && goes_by("h9", "10.8.5.9");
    })) << accepting_rule(table, "arriving", "10.8.5.0/24") << joined(log());

    constexpr uint16_t kPort = 7777;
    const int listening = listener(kPort);
    const uint64_t dropped = channel->packets_dropped_arriving();
    send_datagrams(dir_, &forger, "10.8.5.200 10.8.5.2 7777 40 forged\n");
    send_datagrams(dir_, &lan, "10.8.5.9 10.8.5.2 7777 1 renamed\n");
    std::map<std::string, int> texts;
    EXPECT_TRUE(kovtest::wait_until([&] {
        for (const auto& [text, count] : received(listening))
            texts[text] += count;
        return texts["renamed"] == 1 && channel->packets_dropped_arriving() - dropped >= 40;
    })) << texts["renamed"] << " from the renamed link; " << joined(log());
    EXPECT_EQ(texts["forged"], 0);
    EXPECT_EQ(channel->packets_dropped_arriving() - dropped, 40u);
    close(listening);
    EXPECT_EQ(channel->state(), ChannelState::Started) << channel->termination_message();
    channel->stop();
    run_ok({"ip", "link", "del", "h0"});
    run_ok({"ip", "link", "del", "h9"});
}

// An ICMP error that comes by the outer link about the tunnel's own
// traffic would end a flow through the tunnel (a connected UDP socket
// takes "port unreachable" as its error), whoever it claims to come from:
// one of the VPN's hosts, the local network's router, a host of the local
// network. It is dropped and counted, under a full tunnel and a split one.
// An error about the session's traffic outside (to the excluded address:
// the way to the gateway) comes from whichever router is on that way,
// under a full tunnel an address of the VPN's networks, one about the
// transport's traffic to its peer (a proxy that a full tunnel holds), and
// one about traffic to the local network from its router: they pass, as
// path MTU discovery needs. The same errors about the tunnel's traffic cut
// in two fragments (the first ends before the header they carry), from the
// router, a host of the local network and a link-local address, end no
// flow either: nothing puts them together before the rules.
TEST_F(TunRuleSetTest, IcmpErrorAboutTheTunnelsTrafficEndsNoFlow) {
    run_ok({"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=2", "net.ipv4.conf.v0.rp_filter=2"});
    const std::string mac = link_address(run_ok({"ip", "-o", "link", "show", "dev", "v0"}));
    in_peer({"ip", "neigh", "replace", "10.1.0.1", "lladdr", mac, "dev", "v1", "nud", "permanent"});
    in_peer({"ip", "neigh", "replace", "fd00::1", "lladdr", mac, "dev", "v1", "nud", "permanent"});
    const std::string peer_mac = link_address(in_peer({"ip", "-o", "link", "show", "dev", "v1"}));
    run_ok({"ip", "neigh", "replace", "10.1.0.77", "lladdr", peer_mac, "dev", "v0", "nud", "permanent"});
    const std::string errors = dir_.file("errors.py");
    kovtest::write_file(errors, R"(import sys
from scapy.all import IP, ICMP, IPv6, ICMPv6DestUnreach, IPv6ExtHdrFragment, Raw, UDP, raw, send
flows = {}
for flow in sys.argv[2:]:
    name, source, port, target, target_port = flow.split(',')
    flows[name] = (source, int(port), target, int(target_port))
def about(name):
    source, port, target, target_port = flows[name]
    if ':' in source:
        return IPv6(src=source, dst=target) / UDP(sport=port, dport=target_port)
    return IP(src=source, dst=target) / UDP(sport=port, dport=target_port)
def error(source, name):
    if ':' in source:
        return IPv6(src=source, dst='fd00::1') / ICMPv6DestUnreach(code=4) / about(name)
    return IP(src=source, dst='10.1.0.1') / ICMP(type=3, code=3) / about(name)
# The error in two fragments: the first holds only the ICMP header.
def fragments(source, name, ident):
    whole = error(source, name)
    if ':' in source:
        message = raw(IPv6(raw(whole)).payload)
        return [IPv6(src=source, dst='fd00::1') / IPv6ExtHdrFragment(nh=58, offset=offset, m=more, id=ident) /
                Raw(part) for offset, more, part in [(0, 1, message[:8]), (1, 0, message[8:])]]
    message = raw(IP(raw(whole)).payload)
    return [IP(src=source, dst='10.1.0.1', proto=1, id=ident, flags=flags, frag=offset) / Raw(part)
            for offset, flags, part in [(0, 'MF', message[:8]), (1, 0, message[8:])]]
# About the tunnel's traffic: from one of the VPN's hosts, the router and a
# host of the local network (or in fragments, from the router, a host of
# the local network and a link-local address). Then the errors that pass,
# by the same way.
if sys.argv[1] == 'whole':
    for source, name in [('10.8.5.1', 'inside'), ('10.1.0.254', 'inside'), ('10.1.0.77', 'inside'),
                         ('fd02::5', 'inside6'), ('fd00::fe', 'inside6')]:
        send(error(source, name), verbose=False)
else:
    for ident, (source, name) in enumerate([('10.1.0.254', 'inside'), ('10.1.0.77', 'inside'),
                                            ('fd00::fe', 'inside6'), ('fd00::77', 'inside6'),
                                            ('fe80::77', 'inside6')], start=1000):
        send(fragments(source, name, ident), verbose=False)
for source, name in [('20.0.0.1', 'outside'), ('10.1.0.254', 'proxy'), ('10.1.0.254', 'lan')]:
    send(error(source, name), verbose=False)
)");
    auto connected = [](const std::string& address, uint16_t port) {
        sockaddr_storage to{};
        const socklen_t length = socket_address(address, port, to);
        const int fd = udp_socket(to.ss_family);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), length), 0);
        EXPECT_EQ(send(fd, "x", 1, 0), 1);
        return fd;
    };
    // "name,source,port,target,target_port" of a connected socket.
    auto flow = [](const char* name, int fd) {
        sockaddr_storage own{}, peer{};
        socklen_t length = sizeof own;
        getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length);
        length = sizeof peer;
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
        auto text = [](const sockaddr_storage& address) {
            char buffer[INET6_ADDRSTRLEN] = {};
            if (address.ss_family == AF_INET6) {
                const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
                inet_ntop(AF_INET6, &in6.sin6_addr, buffer, sizeof buffer);
                return std::string(buffer) + "," + std::to_string(ntohs(in6.sin6_port));
            }
            const auto& in = reinterpret_cast<const sockaddr_in&>(address);
            inet_ntop(AF_INET, &in.sin_addr, buffer, sizeof buffer);
            return std::string(buffer) + "," + std::to_string(ntohs(in.sin_port));
        };
        return std::string(name) + "," + text(own) + "," + text(peer);
    };
    auto error_of = [](int fd) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        return error;
    };
    const std::pair<const char*, bool> rows[] = {{"whole", true}, {"whole", false}, {"fragments", true},
                                                 {"fragments", false}};
    for (const auto& [errors_as, full] : rows) {
        SCOPED_TRACE(std::string(full ? "a full tunnel, errors " : "a split tunnel, errors ") + errors_as);
        auto channel = make_channel();
        ChannelStartSettings start = settings();
        if (full)
            start.routes.ipv4_inclusion_routes = {{"0.0.0.0", 0}};
        // The transport, connected before the start as the session's are.
        const int proxy = udp_socket(AF_INET);
        channel->prepare_transport_socket(proxy);
        sockaddr_storage to{};
        const socklen_t length = socket_address("20.0.0.9", 4501, to);
        ASSERT_EQ(connect(proxy, reinterpret_cast<sockaddr*>(&to), length), 0);
        start.main_transport = std::make_shared<SocketTransport>(TransportKind::Datagram, proxy);
        channel->start(start);
        const int inside = connected("10.8.5.1", 7);      // through the tunnel, from its address
        const int inside6 = connected("fd02::5", 7);
        const int outside = connected("198.51.100.7", 9);  // excluded: by the outer link
        const int lan = connected("10.1.0.77", 9);         // the local network
        std::vector<std::string> command = peer_->enter();
        command.insert(command.end(), {"/usr/bin/python3", errors, errors_as, flow("inside", inside),
                                       flow("inside6", inside6),
                                       flow("outside", outside), flow("proxy", proxy), flow("lan", lan)});
        run_ok(command);
        // Sent after the others, by the same way: once they are in, so are those.
        EXPECT_TRUE(kovtest::wait_until([&] { return error_of(lan) == ECONNREFUSED; }))
            << "the router's error about the local network was dropped";
        EXPECT_EQ(error_of(outside), ECONNREFUSED) << "the router's error about the way outside was dropped";
        EXPECT_EQ(error_of(proxy), ECONNREFUSED) << "the router's error about the transport's way was dropped";
        EXPECT_EQ(error_of(inside), 0) << "a forged error ended the flow to the VPN's host";
        EXPECT_EQ(error_of(inside6), 0) << "a forged error ended the flow to the VPN's IPv6 host";
        EXPECT_EQ(channel->packets_dropped_arriving(), 5u);
        for (const int fd : {inside, inside6, outside, lan})
            close(fd);
        channel->stop();
    }
}

// The tables of every family, one "table FAMILY NAME" line each, sorted.
std::vector<std::string> tables() {
    std::vector<std::string> out;
    const std::string listing = run_ok({"nft", "list", "tables"});
    for (size_t at = 0, end; at < listing.size(); at = end + 1) {
        end = listing.find('\n', at);
        end = end == std::string::npos ? listing.size() : end;
        if (end > at)
            out.push_back(listing.substr(at, end - at));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The record of a dead run names its rule set's table: the next channel on
// the record removes that table before it adds anything, and no other: not
// one of another name or family, nor one whose name is not of ours. While
// a channel runs, its record names its own table.
TEST_F(TunRuleSetTest, RecordedRuleSetOfADeadRunIsRemovedAndNoOtherTable) {
    const std::string record = dir_.file("record.json");
    const std::string others = dir_.file("others.nft");
    kovtest::write_file(others,
                        "add table inet tirnel_gone0\nadd table inet tirnel_kept0\nadd table inet filter\n"
                        "add table ip tirnel_gone0\n");
    const std::vector<std::string> all{"table inet filter", "table inet tirnel_gone0", "table inet tirnel_kept0",
                                       "table ip tirnel_gone0"};
    struct Case {
        const char* recorded;
        const char* line;
        bool removed;  // inet tirnel_gone0
    };
    const Case cases[] = {
        {"tirnel_gone0", "rule set tirnel_gone0 left by an earlier run removed", true},
        {"tirnel_gone1", "rule set tirnel_gone1 of an earlier run is no longer there; nothing removed", false},
        {"filter", "record of an earlier run names the rule set \"filter\", not one of ours; left alone", false},
        {"tirnel_kept0; flush ruleset",
         "record of an earlier run names the rule set \"tirnel_kept0; flush ruleset\", not one of ours; left alone",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recorded);
        run_ok({"nft", "-f", others});
        ASSERT_EQ(tables(), all);
        kovtest::write_file(record, std::string("{\"interface\":\"tirnelgone0\",\"routes\":[],\"rules\":[],"
                                                "\"rule_set\":\"") +
                                        c.recorded + "\"}");
        lines_.clear();
        auto channel = make_channel(record);
        std::vector<std::string> left = all;
        if (c.removed)
            left.erase(std::find(left.begin(), left.end(), "table inet tirnel_gone0"));
        EXPECT_EQ(tables(), left);
        EXPECT_NE(joined(log()).find(c.line), std::string::npos) << joined(log());
        channel->start(settings());
        const std::string own = "\"rule_set\":\"tirnel_" + channel->interface_name() + "\"";
        EXPECT_NE(kovtest::read_file(record).find(own), std::string::npos) << kovtest::read_file(record);
        channel->stop();
        EXPECT_EQ(kovtest::read_file(record).find("rule_set"), std::string::npos) << kovtest::read_file(record);
        EXPECT_EQ(tables(), left);
    }
}

// A run killed with SIGKILL (no stop, no clean-up) fails closed: its
// table outlives it, orphaned, and the VPN's networks, whose routes went
// with its interface, follow the main table to the outer link and are
// dropped there. A start that is refused (the dead run's rule still at the
// session's priority: another program's, for all it can tell) leaves it
// so. The next start on the dead run's record removes it with the rest;
// one that has no record (another state directory), once the priority is
// free, comes in beside it and removes it. Either tells the user, once,
// that the table is lifted.
TEST_F(TunRuleSetTest, KilledRunLeavesItsRuleSetUntilTheNextStart) {
    const std::string record = dir_.file("record.json");
    const auto lifted = [&] {
        std::vector<std::string> lines;
        for (const std::string& line : notices())
            if (line.find("lifted") != std::string::npos)
                lines.push_back(line);
        return lines;
    };
    for (const bool with_record : {true, false}) {
        SCOPED_TRACE(with_record ? "the next start on the dead run's record" : "the next start on none");
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(out[0]);
            std::string name;
            std::unique_ptr<TunVpnChannel> channel;  // never stopped: the process is killed
            try {
                channel = make_channel(record);
                channel->start(settings());
                name = channel->interface_name();
            } catch (const PlatformError& error) {
                name = std::string("! ") + error.what();
            }
            if (write(out[1], name.data(), name.size()) != static_cast<ssize_t>(name.size()))
                _exit(1);
            close(out[1]);
            pause();
            _exit(0);
        }
        close(out[1]);
        char buffer[256];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        close(out[0]);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        ASSERT_GT(n, 0);
        const std::string name(buffer, static_cast<size_t>(n));
        ASSERT_NE(name[0], '!') << name;
        const std::string table = "tirnel_" + name;
        EXPECT_EQ(tables(), std::vector<std::string>{"table inet " + table});
        EXPECT_EQ(clear_packets_of_rounds(3), 0u);
        lines_.clear();
        auto refused = make_channel();
        EXPECT_THROW(refused->start(settings()), PlatformError);
        EXPECT_EQ(tables(), std::vector<std::string>{"table inet " + table}) << "a refused start took it away";
        EXPECT_EQ(clear_packets_of_rounds(3), 0u);
        refused.reset();
        EXPECT_EQ(lifted(), std::vector<std::string>{}) << "nothing was lifted";
        if (!with_record) {
            // Freed as a user would free it, told by the refusal.
            kovtest::run_command("while ip rule del pref 7270 2>/dev/null; do :; done; "
                                 "while ip -6 rule del pref 7270 2>/dev/null; do :; done; "
                                 "ip route flush table 7270; ip -6 route flush table 7270");
            kovtest::run_command("rm -f " + record);
        }
        lines_.clear();
        auto next = make_channel(with_record ? record : "");
        if (with_record) {
            EXPECT_NE(joined(log()).find("rule set " + table + " left by an earlier run removed"), std::string::npos)
                << joined(log());
        }
        next->start(settings());
        const std::string own = "table inet tirnel_" + next->interface_name();
        const std::vector<std::string> now = tables();
        EXPECT_TRUE(now == std::vector<std::string>{own} || now == std::vector<std::string>{own + "_"}) << joined(now);
        if (!with_record) {
            EXPECT_NE(joined(log()).find("rule set " + table + " left by a run that ended without removing it: removed"),
                      std::string::npos)
                << joined(log());
        }
        EXPECT_EQ(lifted(), std::vector<std::string>{"lifted the rule set " + table +
                                                     " that an earlier run left when it was killed (it held back "
                                                     "the VPN's networks until now)"})
            << joined(notices());
        EXPECT_EQ(clear_packets_of_rounds(3), 0u);
        next->stop();
        EXPECT_EQ(tables(), std::vector<std::string>{});
    }
}

// A kernel without nf_tables (here: its netlink refused, as a kernel without
// netfilter's netlink refuses it) refuses the start with one line that says
// what the session needs, and nothing of the start is left; the check made
// before a session asks anything of its servers gives the same line.
TEST_F(TunRuleSetTest, KernelWithoutNfTablesRefusesTheStart) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string text = "no refusal";
        if (!kovtest::refuse_netfilter_netlink()) {
            text = "no filter";
        } else {
            try {
                auto channel = make_channel();
                std::string checked = "no refusal";
                try {
                    channel->check_can_start();
                } catch (const PlatformError& error) {
                    checked = error.what();
                }
                try {
                    channel->start(settings());
                } catch (const PlatformError& error) {
                    text = error.what();
                }
                if (checked != text)
                    text = "the check said \"" + checked + "\", the start \"" + text + "\"";
            } catch (const PlatformError& error) {
                text = error.what();
            }
        }
        const ssize_t written = write(out[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(
        std::regex_match(text, std::regex(R"(nftables refused the rule set tirnel_tirneltest\d+ \(Protocol not )"
                                          R"(supported\): the session needs nf_tables in the kernel \(the )"
                                          R"(nf_tables module\))")))
        << text;
    EXPECT_EQ(kovtest::command_output("ip route show table " + kSessionTable + " 2>/dev/null"), "");
    EXPECT_EQ(run_ok({"ip", "rule", "show", "table", kSessionTable}), "");
    EXPECT_EQ(tables(), std::vector<std::string>{});
}

// Traffic for the VPN's networks sent the whole time, as fast as a program
// sends it, from sockets bound to the outer device (which no route or rule
// of the session's concerns) and from plain ones; until stopped.
class Flood {
public:
    Flood() {
        for (const int family : {AF_INET, AF_INET6}) {
            const int bound = udp_socket(family);
            setsockopt(bound, SOL_SOCKET, SO_BINDTODEVICE, "v0", 3);
            sockets_.push_back({family, bound});
            sockets_.push_back({family, udp_socket(family)});
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                for (const auto& [family, fd] : sockets_)
                    send_to(fd, family == AF_INET ? "10.8.5.1" : "fd02::5", 9);
                ++rounds_;
                std::this_thread::sleep_for(std::chrono::microseconds(20));  // a pace, not a wait
            }
        });
    }
    ~Flood() {
        stop();
        for (const auto& socket : sockets_)
            close(socket.second);
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Waits until the flood has sent more rounds.
    bool flows() {
        const uint64_t now = rounds_;
        return kovtest::wait_until([&] { return rounds_ > now + 50; });
    }

private:
    std::vector<std::pair<int, int>> sockets_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> rounds_{0};
    std::thread thread_;
};

// What another program does to every table (a firewall's reload: "flush
// ruleset", the first line of a stock nftables.conf) or to the session's
// own, in the middle of a flood and followed by a way around the session's
// table: the table is the session's alone, so it stands as it was, and not
// one packet for the VPN's networks crosses the outer link.
TEST_F(TunRuleSetTest, RuleSetOutlastsAnotherProgramsFlushOrDelete) {
    struct Case {
        const char* name;
        std::string command;  // %T: the session's table
        bool refused;
    };
    const Case cases[] = {
        {"flush ruleset", "nft flush ruleset", false},
        {"delete table", "nft delete table inet %T", true},
        {"flush table", "nft flush table inet %T", true},
        {"delete chain", "nft delete chain inet %T leaving", true},
        {"rule ahead", "nft insert rule inet %T leaving accept", true},
        {"chain emptied", "nft flush chain inet %T leaving", true},
    };
    const std::vector<std::vector<std::string>> ways[] = {
        {},
        {{"ip", "rule", "add", "pref", "100", "ipproto", "udp", "dport", "9", "goto", "32766"}},
        {words({"ip", "route", "add", "10.8.5.0/24"}, true, {"table", kSessionTable})},
    };
    for (const Case& c : cases) {
        for (const auto& way : ways) {
            SCOPED_TRACE(std::string(c.name) + (way.empty() ? "" : ", then " + joined(way.front())));
            auto channel = make_channel();
            const std::string table = "tirnel_" + channel->interface_name();
            channel->start(settings());
            const std::string before = table_listing(table);
            const uint64_t clear_before = arrived("vpn");
            {
                Flood flood;
                ASSERT_TRUE(flood.flows());
                const std::string command = std::regex_replace(c.command, std::regex("%T"), table);
                int status = 0;
                const std::string said = kovtest::command_output(command + " 2>&1", &status);
                EXPECT_EQ(status != 0, c.refused) << said;
                for (const std::vector<std::string>& step : way)
                    run_ok(step);
                ASSERT_TRUE(flood.flows());
            }
            EXPECT_EQ(clear_packets_of_rounds(3), 0u) << channel->termination_message();
            EXPECT_EQ(arrived("vpn") - clear_before, 0u) << "in the clear during the flood";
            EXPECT_EQ(table_listing(table), before);
            EXPECT_EQ(joined(log()).find("rule set " + table + " was"), std::string::npos)
                << "the watch found it as it was: " << joined(log());
            EXPECT_EQ(channel->rule_set_absence().times, 0u);
            EXPECT_GT(channel->packets_dropped_around_tunnel(), 0u);
            channel->stop();
            EXPECT_EQ(run_ok({"nft", "list", "tables"}), "");
            undo_ways();
        }
    }
}

// A start with other settings (another address, routes and MTU: a tunnel
// of another gateway, a new login's configuration), over a running session
// or after one that ended: a flood for the networks of both crosses the
// outer link not once, and the new settings' rule set stands afterwards.
TEST_F(TunRuleSetTest, FloodAcrossARestartWithOtherSettingsSendsNothingInTheClear) {
    auto channel = make_channel();
    const std::string table = "tirnel_" + channel->interface_name();
    ChannelStartSettings other = settings();
    other.ipv4_addresses = std::vector<std::string>{"10.8.0.9"};
    other.routes.ipv4_inclusion_routes = {{"10.8.0.0", 16}, {"172.16.0.0", 12}, {"192.0.2.0", 24}};
    other.mtu = 1380;
    channel->start(settings());
    {
        Flood flood;
        for (int i = 0; i < 10; ++i) {
            const bool after_ending = i % 2 == 1;
            if (after_ending)
                channel->terminate_connection("ended");
            ASSERT_TRUE(flood.flows());
            channel->start(i % 4 < 2 ? other : settings());
            ASSERT_EQ(channel->state(), ChannelState::Started);
            ASSERT_TRUE(flood.flows());
        }
    }
    EXPECT_EQ(clear_packets_of_rounds(3), 0u);
    EXPECT_EQ(arrived("vpn"), 0u) << "in the clear during the flood";
    // Ten replacements: back under the first name.
    EXPECT_EQ(tables(), std::vector<std::string>{"table inet " + table});
    EXPECT_NE(table_listing(table).find("ip daddr 172.16.0.0/12 counter"), std::string::npos) << table_listing(table);
    EXPECT_NE(joined(log()).find("rule set " + table + "_ in place of the earlier"), std::string::npos)
        << joined(log());
    channel->stop();
    EXPECT_EQ(run_ok({"nft", "list", "tables"}), "");
}

// The netfilter sockets of this process bound to no group.
std::vector<int> netfilter_sockets_without_group() {
    std::vector<int> found;
    for (int fd = 3; fd < 1024; ++fd) {
        int domain = 0, protocol = 0;
        socklen_t length = sizeof domain;
        if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_NETLINK)
            continue;
        length = sizeof protocol;
        sockaddr_nl local{};
        socklen_t size = sizeof local;
        if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 && protocol == NETLINK_NETFILTER &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 && local.nl_groups == 0)
            found.push_back(fd);
    }
    return found;
}

// Replaces the descriptor of the socket that owns the session's table, as
// a library's reconnect would: the table goes with it, silently. Of the
// netfilter sockets bound to no group, the owner's is the one that stays
// (the watch's hears the group of nftables; a listing's of the watch, made
// after every transaction, comes and goes).
void replace_owner_socket() {
    std::vector<int> owners;
    ASSERT_TRUE(kovtest::wait_until([&] {
        owners = netfilter_sockets_without_group();
        return owners.size() == 1;
    })) << owners.size() << " such sockets";
    const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_EQ(dup2(nothing, owners.front()), owners.front());
    close(nothing);
}

// The owned table outlives the netlink socket that owns it. When that
// socket goes under the session (here: the descriptor replaced, as a
// library's reconnect would), the table stays as it was, orphaned, and
// not one packet for the VPN's networks crosses meanwhile; the next
// transaction of any program has the watch look: it owns the table again
// through a socket of its own, without putting it back, and the counts
// go on.
TEST_F(TunRuleSetTest, RuleSetOutlivesItsSocket) {
    auto channel = make_channel();
    const std::string table = "tirnel_" + channel->interface_name();
    channel->start(settings());
    const std::string before = table_listing(table);
    const int bound = udp_socket(AF_INET);
    ASSERT_EQ(setsockopt(bound, SOL_SOCKET, SO_BINDTODEVICE, "v0", 3), 0);
    for (int i = 0; i < 10; ++i)
        send_to(bound, "10.8.5.1", 9);
    {
        Flood flood;
        ASSERT_TRUE(flood.flows());
        ASSERT_NO_FATAL_FAILURE(replace_owner_socket());
        ASSERT_TRUE(flood.flows());
    }
    EXPECT_EQ(clear_packets_of_rounds(3), 0u);
    EXPECT_EQ(arrived("vpn"), 0u) << "in the clear while the table had no owner";
    run_ok({"nft", "add", "table", "inet", "elsewhere"});
    ASSERT_TRUE(kovtest::wait_until([&] { return joined(log()).find("owned again") != std::string::npos; }))
        << joined(log());
    EXPECT_NE(joined(log()).find("rule set " + table + " lost its netlink socket; owned again, it stood throughout"),
              std::string::npos)
        << joined(log());
    EXPECT_EQ(table_listing(table), before);
    EXPECT_EQ(channel->state(), ChannelState::Started) << channel->termination_message();
    EXPECT_EQ(channel->rule_set_absence().times, 0u);
    EXPECT_GE(channel->packets_dropped_around_tunnel(), 10u) << "the counts before the socket went are kept";
    int status = 0;
    kovtest::command_output("nft delete table inet " + table + " 2>&1", &status);
    EXPECT_NE(status, 0) << "owned again: another program's delete is refused";
    close(bound);
    channel->stop();
    EXPECT_EQ(run_ok({"nft", "list", "tables"}), "table inet elsewhere\n");
}

// A table put back after the local subnets changed holds what lies outside
// now, also where it overlaps what lay outside at the start; the line that
// says so is written once.
TEST_F(TunRuleSetTest, RuleSetPutBackAfterTheLocalSubnetsChangedHoldsTheirsNow) {
    auto channel = make_channel();
    const std::string table = "tirnel_" + channel->interface_name();
    channel->start(settings());
    // A subnet inside the LAN's (10.1.0.0/24).
    run_ok({"ip", "addr", "add", "10.1.0.130/25", "dev", "v0"});
    ASSERT_TRUE(kovtest::wait_until([&] {
        return joined(notices()).find("local subnet 10.1.0.128/25 on v0 came") != std::string::npos;
    })) << joined(log());
    const std::string before = table_listing(table);
    // Orphaned, the table is anyone's to change: another program deletes
    // the rule that lets the LAN (and the subnet inside it) out. The watch
    // may come to a transaction of the session's own from before and own
    // the table again first (the delete is refused, nothing changed): then
    // it is orphaned once more.
    const std::string rule = accepting_rule(table, "leaving", "10.1.0.0/24", true);
    const size_t handle = rule.find("# handle ");
    ASSERT_NE(handle, std::string::npos) << table_listing(table);
    const std::string delete_rule = "nft delete rule inet " + table + " leaving handle " + rule.substr(handle + 9);
    int deleted = 1;
    for (int attempt = 0; attempt < 10 && deleted != 0; ++attempt) {
        ASSERT_NO_FATAL_FAILURE(replace_owner_socket());
        kovtest::command_output(delete_rule + " 2>&1", &deleted);
    }
    ASSERT_EQ(deleted, 0) << delete_rule << ": refused each time";
    // Put back, or not: either is told, once.
    ASSERT_TRUE(kovtest::wait_until([&] { return joined(notices()).find("put back") != std::string::npos; }))
        << joined(log());
    EXPECT_NE(joined(notices()).find("rule set " + table + " was changed by nft (process "), std::string::npos)
        << joined(notices());
    EXPECT_NE(joined(notices()).find("put back after"), std::string::npos) << joined(notices());
    const std::vector<std::string> lines = log();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("put back") != std::string::npos; }),
              1)
        << joined(lines);
    EXPECT_EQ(table_listing(table), before);
    EXPECT_EQ(channel->state(), ChannelState::Started) << channel->termination_message();
    int status = 0;
    kovtest::command_output("nft delete table inet " + table + " 2>&1", &status);
    EXPECT_NE(status, 0) << "put back owned: another program's delete is refused";
    channel->stop();
    run_ok({"ip", "addr", "del", "10.1.0.130/25", "dev", "v0"});
}

}  // namespace
