#include <gtest/gtest.h>

#include "test_support.h"
#include "tun_channel_test_support.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kovplatform/interface_gone.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/tun_vpn_channel.h"

using namespace kovplatform;

namespace {

// Runs the program and expects it to succeed; its standard output.
std::string run(std::vector<std::string> args) { return kovtest::run_ok(std::move(args)); }

struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

Json ip_json(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-j"});
    Json json(cJSON_Parse(run(args).c_str()));
    EXPECT_TRUE(json && cJSON_IsArray(json.get()));
    return json;
}

std::string text_of(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

// "local/prefixlen" of every address of the interface.
std::vector<std::string> addresses_of(const std::string& name, int* mtu = nullptr,
                                      bool* up = nullptr) {
    std::vector<std::string> out;
    Json links = ip_json({"addr", "show", "dev", name});
    const cJSON* link = cJSON_GetArrayItem(links.get(), 0);
    if (!link)
        return out;
    if (mtu)
        *mtu = cJSON_GetObjectItemCaseSensitive(link, "mtu")->valueint;
    if (up) {
        *up = false;
        const cJSON* flag = nullptr;
        cJSON_ArrayForEach(flag, cJSON_GetObjectItemCaseSensitive(link, "flags"))
            *up = *up || std::string(flag->valuestring) == "UP";
    }
    const cJSON* info = nullptr;
    cJSON_ArrayForEach(info, cJSON_GetObjectItemCaseSensitive(link, "addr_info")) {
        if (text_of(info, "scope") == "link")
            continue;  // the kernel's own link-local address
        out.push_back(text_of(info, "local") + "/" +
                      std::to_string(cJSON_GetObjectItemCaseSensitive(info, "prefixlen")->valueint));
    }
    return out;
}

// The table of the session's routes, as the channel's options have it.
const std::string kSessionTable = std::to_string(TunVpnChannel::TunOptions{}.route_table);

// "dst dev [via gateway]" of every route of the family in the main table
// and the session's.
std::vector<std::string> routes(const char* family) {
    std::vector<std::string> out;
    Json list = ip_json({family, "route", "show", "table", "all"});
    const cJSON* route = nullptr;
    cJSON_ArrayForEach(route, list.get()) {
        if (const std::string table = text_of(route, "table"); !table.empty() && table != kSessionTable)
            continue;
        std::string line = text_of(route, "dst") + " " + text_of(route, "dev");
        if (!text_of(route, "gateway").empty())
            line += " via " + text_of(route, "gateway");
        out.push_back(line);
    }
    return out;
}

// The rules of both families, as "ip rule show" lists them.
std::string all_rules() {
    return run({"ip", "-4", "rule", "show"}) + run({"ip", "-6", "rule", "show"});
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

using kovtest::joined;

class TunVpnChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace";
        if (access("/dev/net/tun", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/net/tun";
        // Each test runs in its own process (one ctest case each), so the
        // whole process moves into a namespace of its own.
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot create a network namespace";
        // A stand-in for the device's own network, with default routes.
        run({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"});
        run({"ip", "link", "set", "v0", "up"});
        run({"ip", "link", "set", "v1", "up"});
        run({"ip", "addr", "add", "10.1.0.1/24", "dev", "v0"});
        run({"ip", "addr", "add", "fd00::1/64", "dev", "v0", "nodad"});
        run({"ip", "route", "add", "default", "via", "10.1.0.254", "dev", "v0"});
        run({"ip", "-6", "route", "add", "default", "via", "fd00::fe", "dev", "v0"});
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
        transport_ = std::make_shared<SocketTransport>(TransportKind::Datagram, fds[0]);
        peer_ = fds[1];
    }
    void TearDown() override {
        if (peer_ >= 0)
            close(peer_);
    }

    // resolvectl: a stand-in program; none (the default) leaves DNS unapplied.
    std::unique_ptr<TunVpnChannel> make_channel(const std::string& resolvectl = "") {
        TunVpnChannel::TunOptions tun;
        tun.interface_name = "tirneltest%d";
        tun.use_resolvectl = !resolvectl.empty();  // never the host's own resolver from a test
        tun.resolvectl_path = resolvectl;
        tun.diagnostic_log = [this](std::string_view message) {
            std::lock_guard guard(log_lock_);
            log_.emplace_back(message);
        };
        tun.notice = [this](std::string_view message) {
            std::lock_guard guard(log_lock_);
            notices_.emplace_back(message);
        };
        return std::make_unique<TunVpnChannel>(VpnChannel::Options{}, tun);
    }

    // The settings the plug-in's tunnel start gives: the MTU already capped.
    ChannelStartSettings tunnel_settings() {
        ChannelStartSettings s;
        s.ipv4_addresses = std::vector<std::string>{"10.8.0.2"};
        s.ipv6_addresses = std::vector<std::string>{"fd01::2"};
        s.routes.ipv4_inclusion_routes = {{"0.0.0.0", 0}, {"172.16.0.0", 12}};
        s.routes.ipv4_exclusion_routes = {{"198.51.100.7", 32}};
        s.routes.ipv6_inclusion_routes = {{"fd02::", 64}};
        s.routes.ipv6_exclusion_routes = {{"fd09::99", 128}};
        s.routes.exclude_local_subnets = true;
        s.domain_names = VpnDomainNameAssignment{
            {{".", VpnDomainNameType::Suffix, std::vector<std::string>{"10.8.0.53"}, {}}}};
        s.mtu = 1400;
        s.max_frame_size = 1500;
        s.main_transport = transport_;
        return s;
    }

    // A change of the system's routes or rules made before a start or after
    // it, and what follows: the start refused, or the connection ended,
    // with ending; or (ending empty) the session going on, its networks
    // through the interface (the addresses of through). Then the change is
    // undone ("add" and "prepend" made "del") and nothing of the channel is
    // left.
    void expect_after_change(const std::vector<std::vector<std::string>>& commands, bool after_start,
                             const std::string& ending, const std::vector<std::string>& through = {});

    std::vector<std::string> log() {
        std::lock_guard guard(log_lock_);
        return log_;
    }
    std::vector<std::string> notices() {
        std::lock_guard guard(log_lock_);
        return notices_;
    }

    std::shared_ptr<SocketTransport> transport_;
    int peer_ = -1;
    std::mutex log_lock_;
    std::vector<std::string> log_;
    std::vector<std::string> notices_;  // the channel's notices for the user
};

TEST_F(TunVpnChannelTest, StartAppliesAddressesRoutesAndMtuAndStopRemovesThem) {
    auto channel = make_channel();
    const std::string name = channel->interface_name();
    EXPECT_EQ(name.rfind("tirneltest", 0), 0u);
    EXPECT_TRUE(addresses_of(name).empty());
    const std::vector<std::string> routes4_before = routes("-4");
    const std::vector<std::string> routes6_before = routes("-6");

    channel->associate_transport(transport_, nullptr);
    channel->start(tunnel_settings());
    EXPECT_EQ(channel->state(), ChannelState::Started);

    int mtu = 0;
    bool up = false;
    std::vector<std::string> addresses = addresses_of(name, &mtu, &up);
    EXPECT_EQ(mtu, 1400);
    EXPECT_TRUE(up);
    EXPECT_TRUE(contains(addresses, "10.8.0.2/32")) << joined(addresses);
    EXPECT_TRUE(contains(addresses, "fd01::2/128")) << joined(addresses);

    std::vector<std::string> routes4 = routes("-4");
    for (const char* expected : {"0.0.0.0/1 ", "128.0.0.0/1 ", "172.16.0.0/12 "})
        EXPECT_TRUE(contains(routes4, expected + name)) << expected << " in " << joined(routes4);
    EXPECT_TRUE(contains(routes4, "198.51.100.7 v0 via 10.1.0.254")) << joined(routes4);
    EXPECT_TRUE(contains(routes4, "default v0 via 10.1.0.254")) << "the device's route stays";
    std::vector<std::string> routes6 = routes("-6");
    EXPECT_TRUE(contains(routes6, "fd02::/64 " + name)) << joined(routes6);
    EXPECT_TRUE(contains(routes6, "fd09::99 v0 via fd00::fe")) << joined(routes6);

    bool dns_reported = false;
    for (const std::string& line : log())
        dns_reported = dns_reported || (line.find("DNS not applied") != std::string::npos &&
                                        line.find("10.8.0.53") != std::string::npos);
    EXPECT_TRUE(dns_reported);

    // A datagram for a tunnelled network reaches the channel's interface.
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "172.16.1.1", &to.sin_addr);
    ASSERT_EQ(sendto(udp, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
    close(udp);
    // The kernel's own IPv6 packets of a link coming up may come first.
    PacketBufferPtr packet = channel->get_receive_packet_buffer();
    bool found = false;
    for (int i = 0; i < 20 && !found; ++i) {
        pollfd ready{channel->interface_fd(), POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 2000), 1);
        ASSERT_TRUE(channel->read_interface_packet(*packet));
        found = packet->length() >= 20 && packet->data()[0] >> 4 == 4 &&
                std::vector<uint8_t>(packet->data() + 16, packet->data() + 20) ==
                    std::vector<uint8_t>{172, 16, 1, 1};
    }
    EXPECT_TRUE(found);
    channel->stop();
    EXPECT_EQ(channel->state(), ChannelState::Stopped);
    EXPECT_TRUE(addresses_of(name, nullptr, &up).empty());
    EXPECT_FALSE(up);
    EXPECT_EQ(routes("-4"), routes4_before);
    EXPECT_EQ(routes("-6"), routes6_before);
}

TEST_F(TunVpnChannelTest, OnlyAddressesAndDomainNamesReachResolvectl) {
    // A stand-in that records its arguments, one a line.
    kovtest::TempDir dir;
    const std::string record = dir.file("arguments");
    const std::string program = dir.file("resolvectl");
    kovtest::write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record + "'; done\n");
    ASSERT_EQ(chmod(program.c_str(), 0700), 0);
    auto channel = make_channel(program);
    channel->associate_transport(transport_, nullptr);
    ChannelStartSettings settings = tunnel_settings();
    std::vector<std::string> servers{"10.8.0.53", "fd00::53"};  // the start refuses any other text
    settings.domain_names = VpnDomainNameAssignment{{
        {"corp.example", VpnDomainNameType::Suffix, servers, {}},
        {"--interface=lo", VpnDomainNameType::Suffix, {}, {}},
        {"-x", VpnDomainNameType::Suffix, {}, {}},
        {"a.example\n2026-12-14 forged line", VpnDomainNameType::Suffix, {}, {}},
        {"bad..example", VpnDomainNameType::Suffix, {}, {}},
    }};
    channel->start(settings);
    channel->stop();
    std::string arguments = kovtest::read_file(record);
    for (const char* expected : {"10.8.0.53\n", "fd00::53\n", "~corp.example\n"})
        EXPECT_NE(arguments.find(expected), std::string::npos) << expected << " in " << arguments;
    size_t at = 0;
    while (at < arguments.size()) {
        size_t end = arguments.find('\n', at);
        std::string argument = arguments.substr(at, end - at);
        EXPECT_FALSE(argument.empty() || argument[0] == '-' || argument.find(' ') != std::string::npos)
            << "\"" << argument << "\" in " << arguments;
        EXPECT_EQ(argument.find("forged"), std::string::npos);
        at = end + 1;
    }
    int refused_domains = 0;
    for (const std::string& line : log()) {
        refused_domains += line.find("DNS domain refused") != std::string::npos;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
    EXPECT_EQ(refused_domains, 4);
}

TEST_F(TunVpnChannelTest, RestartReplacesTheSettingsAndTheInterfaceGoesWithTheChannel) {
    auto channel = make_channel();
    const std::string name = channel->interface_name();
    channel->start(tunnel_settings());
    ChannelStartSettings second;
    second.ipv4_addresses = std::vector<std::string>{"10.9.0.2"};
    second.routes.ipv4_inclusion_routes = {{"192.168.50.0", 24}};
    second.mtu = 1300;
    second.main_transport = transport_;
    channel->start(second);
    int mtu = 0;
    EXPECT_EQ(addresses_of(name, &mtu), std::vector<std::string>{"10.9.0.2/32"});
    EXPECT_EQ(mtu, 1300);
    std::vector<std::string> routes4 = routes("-4");
    EXPECT_TRUE(contains(routes4, "192.168.50.0/24 " + name)) << joined(routes4);
    EXPECT_FALSE(contains(routes4, "0.0.0.0/1 " + name)) << joined(routes4);
    EXPECT_FALSE(contains(routes4, "198.51.100.7 v0 via 10.1.0.254")) << joined(routes4);

    channel.reset();
    EXPECT_EQ(run({"ip", "-j", "link", "show"}).find(name), std::string::npos)
        << "the interface is removed with its channel";
}

// The kernel's notices of removed routes and addresses, from a netlink
// socket joined to their groups: the kernel queues a notice on it as part of
// the change itself, so what a call removed is waiting once it returns.
class RemovalWatch {
public:
    RemovalWatch() {
        fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RemovalWatch() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Removals noticed since the last call.
    int removals() {
        int count = 0;
        alignas(nlmsghdr) char buffer[16384];
        for (;;) {
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return count;
            auto left = static_cast<unsigned>(n);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
                 header = NLMSG_NEXT(header, left))
                count += header->nlmsg_type == RTM_DELROUTE || header->nlmsg_type == RTM_DELADDR;
        }
    }

private:
    int fd_ = -1;
};

TEST_F(TunVpnChannelTest, RestartWithTheSameSettingsKeepsTheInterfaceAndBeginsANewSession) {
    auto channel = make_channel();
    const std::string name = channel->interface_name();
    channel->start(tunnel_settings());
    std::shared_ptr<const ChannelSession> first = channel->current_session();
    ASSERT_TRUE(first);
    const std::vector<std::string> routes4 = routes("-4");
    const std::vector<std::string> addresses = addresses_of(name);

    // The next tunnel's transport, the same interface settings.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    auto next_transport = std::make_shared<SocketTransport>(TransportKind::Datagram, fds[0]);
    RemovalWatch watch;
    ASSERT_TRUE(watch.ok());
    ChannelStartSettings again = tunnel_settings();
    again.main_transport = next_transport;
    channel->start(again);

    EXPECT_EQ(watch.removals(), 0) << "no route or address of the tunnel went away, not even for a moment";
    EXPECT_EQ(routes("-4"), routes4);
    EXPECT_EQ(addresses_of(name), addresses);
    std::shared_ptr<const ChannelSession> second = channel->current_session();
    ASSERT_TRUE(second);
    EXPECT_TRUE(first->ended->is_set());
    EXPECT_GT(second->generation, first->generation);
    EXPECT_EQ(second->main_transport, next_transport);
    EXPECT_TRUE(channel->started_event().is_set());
    EXPECT_EQ(channel->state(), ChannelState::Started);

    // Other settings replace the interface's; a stop removes them, and a
    // start with the first settings again applies them anew.
    again.mtu = 1300;
    channel->start(again);
    EXPECT_GT(watch.removals(), 0);
    int mtu = 0;
    addresses_of(name, &mtu);
    EXPECT_EQ(mtu, 1300);
    channel->stop();
    EXPECT_TRUE(addresses_of(name).empty());
    channel->start(again);
    EXPECT_EQ(addresses_of(name), addresses);
    channel->stop();
    close(fds[1]);
}

// A device whose gateways lie outside its link's subnets (onlink routes): the
// exclusion routes copy them with the onlink property, so the set-up works.
TEST_F(TunVpnChannelTest, ExclusionKeepsTheOnlinkPropertyOfTheRouteItCopies) {
    run({"ip", "route", "replace", "default", "via", "192.0.2.1", "dev", "v0", "onlink"});
    run({"ip", "-6", "route", "replace", "default", "via", "fd99::fe", "dev", "v0", "onlink"});
    auto channel = make_channel();
    channel->start(tunnel_settings());
    EXPECT_EQ(channel->state(), ChannelState::Started) << joined(log());
    const std::string onlink4 = run({"ip", "-4", "route", "show", "198.51.100.7", "table", kSessionTable});
    EXPECT_NE(onlink4.find("via 192.0.2.1 dev v0"), std::string::npos) << onlink4;
    EXPECT_NE(onlink4.find("onlink"), std::string::npos) << onlink4;
    const std::string onlink6 = run({"ip", "-6", "route", "show", "fd09::99", "table", kSessionTable});
    EXPECT_NE(onlink6.find("via fd99::fe dev v0"), std::string::npos) << onlink6;
    EXPECT_NE(onlink6.find("onlink"), std::string::npos) << onlink6;
    channel->stop();
    EXPECT_EQ(run({"ip", "-4", "route", "show", "198.51.100.7", "table", "all"}), "");
}

TEST_F(TunVpnChannelTest, ExclusionWithoutAnOutsideRouteIsReportedAndSkipped) {
    run({"ip", "route", "del", "default"});
    auto channel = make_channel();
    ChannelStartSettings settings = tunnel_settings();
    settings.routes.ipv4_inclusion_routes = {{"172.16.0.0", 12}};
    channel->start(settings);
    bool reported = false;
    for (const std::string& line : log())
        reported = reported || line.find("exclusion route 198.51.100.7/32 skipped") != std::string::npos;
    EXPECT_TRUE(reported);
    channel->stop();
}

// The system's resolver knows only the links of the system's namespace: from
// a namespace of its own the channel leaves it alone and says why.
TEST_F(TunVpnChannelTest, SystemResolverIsLeftAloneFromANamespaceOfItsOwn) {
    TunVpnChannel::TunOptions tun;
    tun.interface_name = "tirneltest%d";
    tun.use_resolvectl = true;  // the system's, found by itself
    tun.diagnostic_log = [this](std::string_view message) {
        std::lock_guard guard(log_lock_);
        log_.emplace_back(message);
    };
    TunVpnChannel channel(VpnChannel::Options{}, tun);
    channel.associate_transport(transport_, nullptr);
    channel.start(tunnel_settings());
    EXPECT_NE(channel.status_line().find("DNS not applied (the interface is in a network namespace of its own)"),
              std::string::npos)
        << channel.status_line();
    channel.stop();
}

// Without IPv6 in the tunnel's settings the interface gets no IPv6 at all:
// no link-local address whose router solicitations would go into the tunnel.
TEST_F(TunVpnChannelTest, InterfaceWithoutIPv6SettingsHasNoIPv6) {
    auto channel = make_channel();
    const std::string name = channel->interface_name();
    ChannelStartSettings settings = tunnel_settings();
    settings.ipv6_addresses.reset();
    settings.routes.ipv6_inclusion_routes.clear();
    settings.routes.ipv6_exclusion_routes.clear();
    channel->start(settings);
    bool up = false;
    EXPECT_EQ(addresses_of(name, nullptr, &up), std::vector<std::string>{"10.8.0.2/32"});
    EXPECT_TRUE(up);
    const std::string all = run({"ip", "-j", "addr", "show", "dev", name});
    EXPECT_EQ(all.find("inet6"), std::string::npos) << all;

    // With IPv6 in the next settings the interface has it again.
    channel->start(tunnel_settings());
    EXPECT_TRUE(contains(addresses_of(name), "fd01::2/128")) << joined(addresses_of(name));
    channel->stop();
}

// Local subnets of the device the tunnel's outer traffic leaves by stay
// outside the tunnel when the start says so: an inclusion route of the same
// prefix as one is skipped, and each subnet gets a route on its device in
// the session's table, whether or not the main table has one; an inclusion
// route narrower than a subnet stays in the tunnel. Without it the
// gateway's routes are taken as they come: the subnets go through the
// tunnel.
TEST_F(TunVpnChannelTest, LocalSubnetsStayOutsideTheTunnelWhenExcluded) {
    run({"ip", "addr", "add", "10.2.0.1/24", "dev", "v0", "noprefixroute"});
    for (bool exclude : {true, false}) {
        SCOPED_TRACE(exclude ? "local subnets excluded" : "local subnets not excluded");
        const std::vector<std::string> before = routes("-4");
        auto channel = make_channel();
        const std::string name = channel->interface_name();
        ChannelStartSettings settings = tunnel_settings();
        settings.routes.ipv4_inclusion_routes = {{"0.0.0.0", 0}, {"10.1.0.128", 25}, {"10.2.0.0", 24}};
        settings.routes.exclude_local_subnets = exclude;
        channel->start(settings);
        std::vector<std::string> during = routes("-4");
        EXPECT_TRUE(contains(during, "10.1.0.128/25 " + name)) << joined(during);
        EXPECT_EQ(contains(during, "10.2.0.0/24 " + name), !exclude) << joined(during);
        EXPECT_EQ(contains(during, "10.2.0.0/24 v0"), exclude) << joined(during);
        EXPECT_TRUE(contains(during, "0.0.0.0/1 " + name)) << joined(during);
        for (const char* address : {"10.1.0.77", "10.2.0.9"})
            EXPECT_NE(run({"ip", "route", "get", address}).find(exclude ? "dev v0" : "dev " + name),
                      std::string::npos)
                << address;
        EXPECT_NE(run({"ip", "route", "get", "10.1.0.200"}).find("dev " + name), std::string::npos);
        channel->stop();
        EXPECT_EQ(routes("-4"), before);
    }
}

// An interface deleted under the channel: its packet calls say so, once
// and for all, instead of failing packet by packet.
TEST_F(TunVpnChannelTest, DeletedInterfaceIsReportedAsGone) {
    auto channel = make_channel();
    const std::string name = channel->interface_name();
    channel->start(tunnel_settings());
    run({"ip", "link", "del", name});
    PacketBufferPtr packet = channel->get_receive_packet_buffer();
    try {
        channel->read_interface_packet(*packet);
        ADD_FAILURE() << "a read from a deleted interface succeeded";
    } catch (const InterfaceGone& gone) {
        EXPECT_EQ(std::string(gone.what()), "interface " + name + " went away");
    }
    packet->set_length(20);
    EXPECT_THROW(channel->write_interface_packet(*packet), InterfaceGone);
    channel->stop();
}

// What a channel adds outside its interface is recorded in its record file
// while it stands; a channel started after a dead run removes what that
// run's record names, when it is still there as recorded, and nothing else.
TEST_F(TunVpnChannelTest, RecordOfADeadRunIsClearedBeforeAnythingIsAdded) {
    kovtest::TempDir dir;
    const std::string record = dir.file("record.json");
    // A killed run's exclusion routes, and another program's route to the
    // same place by another way.
    run({"ip", "route", "add", "203.0.113.0/24", "via", "10.1.0.254", "dev", "v0", "proto", "static"});
    run({"ip", "route", "add", "198.18.0.0/15", "via", "10.1.0.253", "dev", "v0", "proto", "static"});
    const std::string rules_before = all_rules();
    // Its rules.
    run({"ip", "rule", "add", "priority", "7001", "lookup", "7001"});
    run({"ip", "-6", "rule", "add", "priority", "7001", "lookup", "7001"});
    kovtest::write_file(record,
                        "{\"interface\":\"tirnelgone0\",\"routes\":["
                        "{\"destination\":\"203.0.113.0\",\"prefix\":24,\"device\":\"v0\",\"gateway\":\"10.1.0.254\","
                        "\"metric\":0,\"table\":254},"
                        "{\"destination\":\"198.18.0.0\",\"prefix\":15,\"device\":\"v0\",\"gateway\":\"10.1.0.254\","
                        "\"table\":254},"
                        "{\"destination\":\"not an address\",\"prefix\":99},"
                        "{\"destination\":\"192.0.2.0\",\"prefix\":24,\"device\":\"nosuchdev0\",\"table\":254}],"
                        "\"rules\":[{\"family\":4,\"priority\":7001,\"table\":7001},"
                        "{\"family\":6,\"priority\":7001,\"table\":7001},{\"family\":5}]}");
    auto make_recorded = [&] {
        TunVpnChannel::TunOptions tun;
        tun.interface_name = "tirneltest%d";
        tun.use_resolvectl = false;
        tun.record_path = record;
        tun.diagnostic_log = [this](std::string_view message) {
            std::lock_guard guard(log_lock_);
            log_.emplace_back(message);
        };
        return std::make_unique<TunVpnChannel>(VpnChannel::Options{}, tun);
    };
    auto channel = make_recorded();
    std::vector<std::string> now = routes("-4");
    EXPECT_FALSE(contains(now, "203.0.113.0/24 v0 via 10.1.0.254")) << joined(now);
    EXPECT_TRUE(contains(now, "198.18.0.0/15 v0 via 10.1.0.253")) << "not the recorded way: left alone";
    bool removal_logged = false;
    for (const std::string& line : log())
        removal_logged = removal_logged || line.find("route 203.0.113.0/24 via 10.1.0.254 dev v0 left by an earlier "
                                                     "run removed") != std::string::npos;
    EXPECT_TRUE(removal_logged) << joined(log());
    EXPECT_EQ(all_rules(), rules_before);

    // The new channel's own record: its interface, and the routes it put on
    // other devices while they stand; the file goes with the channel.
    struct stat info{};
    ASSERT_EQ(stat(record.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(kovtest::read_file(record).find("\"interface\":\"" + channel->interface_name() + "\""),
              std::string::npos);
    channel->start(tunnel_settings());
    const std::string started = kovtest::read_file(record);
    EXPECT_NE(started.find("\"destination\":\"198.51.100.7\",\"prefix\":32,\"device\":\"v0\",\"gateway\":"
                           "\"10.1.0.254\""),
              std::string::npos)
        << started;
    EXPECT_NE(started.find("\"destination\":\"fd09::99\""), std::string::npos) << started;
    EXPECT_EQ(started.find("172.16.0.0"), std::string::npos) << "routes through the interface go with it";
    EXPECT_NE(started.find("\"rules\":[{\"family\":4,\"priority\":" + kSessionTable + ",\"table\":" + kSessionTable +
                           "},{\"family\":6,"),
              std::string::npos)
        << started;
    channel->stop();
    EXPECT_EQ(kovtest::read_file(record).find("198.51.100.7"), std::string::npos);
    channel.reset();
    EXPECT_FALSE(kovtest::file_exists(record));
    run({"ip", "route", "del", "198.18.0.0/15"});
}

// A record of a dead run that cannot be read (cut short, emptied) is not
// absent: it is kept aside under a name of its own, the user is told, and
// nothing it may have named is touched; a second damaged record keeps the
// first one's copy.
TEST_F(TunVpnChannelTest, DamagedRecordOfADeadRunIsKeptAsideAndNamed) {
    kovtest::TempDir dir;
    const std::string record = dir.file("record.json");
    const struct {
        const char* content;
        const char* copy;
        const char* why;
    } cases[] = {
        {"{\"interface\":\"tirnelgone0\",\"routes\":[{\"destin", ".broken", "malformed"},
        {"", ".broken-2", "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        kovtest::write_file(record, c.content);
        std::vector<std::string> notices;
        TunVpnChannel::TunOptions tun;
        tun.interface_name = "tirneltest%d";
        tun.use_resolvectl = false;
        tun.record_path = record;
        tun.notice = [&](std::string_view line) { notices.emplace_back(line); };
        auto channel = std::make_unique<TunVpnChannel>(VpnChannel::Options{}, tun);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0], "the record of an earlier run " + record + " cannot be read (it is " + c.why +
                                  "); kept as " + record + c.copy + ", nothing it named is removed");
        EXPECT_EQ(kovtest::read_file(record + c.copy), c.content);
        channel.reset();
    }
    EXPECT_EQ(kovtest::read_file(record + ".broken"), cases[0].content) << "the first copy is kept";
}

// What a dead run left and no record names (its record cut short or kept
// aside): a channel told that every earlier run is dead lifts what has the
// session's own form (its rule; beside it, the static unicast routes of its
// table) in one notice, and nothing else; what stays refuses the start, and
// where it has the session's form the refusal names the command that lifts
// it, which does.
TEST_F(TunVpnChannelTest, UnrecordedLeftoversOfADeadRunAreLiftedAndTheRestNamed) {
    const std::string table = kSessionTable;
    const std::string in_use = "table " + table + " is in use: route ";
    const std::string others = " is another program's";
    const std::string ours_unless = ", unless a killed run of this client left it: then \"";
    struct Case {
        const char* what;
        std::vector<std::string> made;  // shell commands, "T" the session's table
        bool earlier_runs_dead;
        std::string notice;   // empty: none
        std::string refusal;  // of the start afterwards; empty: none
        std::string lift;     // the command the user runs then; empty: none
    };
    const Case cases[] = {
        {"the rule of each family and the routes of the session's form, beside another program's route",
         {"ip rule add priority T lookup T", "ip -6 rule add priority T lookup T",
          "ip route add 203.0.113.0/24 via 10.1.0.254 dev v0 proto static table T",
          "ip route add 198.18.0.0/15 dev v0 proto static table T",
          "ip -6 route add fd09::/64 via fd00::fe dev v0 proto static table T",
          "ip route add 192.0.2.0/24 via 10.1.0.254 dev v0 table T"},
         true,
         "lifted what a killed earlier run left (this client's own, though no record named it): rule \"priority " +
             table + " lookup " + table + "\" (IPv4 and IPv6); route 198.18.0.0/15 dev v0 in table " + table +
             "; route 203.0.113.0/24 via 10.1.0.254 dev v0 in table " + table +
             "; route fd09::/64 via fd00::fe dev v0 in table " + table,
         in_use + "192.0.2.0/24 via 10.1.0.254 dev v0" + others, "ip route del 192.0.2.0/24 table T"},
        {"routes of the session's form alone: nothing tells whose they are",
         {"ip route add 203.0.113.0/24 via 10.1.0.254 dev v0 proto static table T"}, true, "",
         in_use + "203.0.113.0/24 via 10.1.0.254 dev v0" + others + ours_unless +
             "ip route del 203.0.113.0/24 via 10.1.0.254 dev v0 table " + table + "\" lifts it",
         "ip route del 203.0.113.0/24 via 10.1.0.254 dev v0 table T"},
        {"the session's rule, for a channel not told that earlier runs are dead",
         {"ip -6 rule add priority T lookup T"}, false, "",
         "priority " + table + " is in use: rule \"priority " + table + " lookup " + table + "\"" + others +
             ours_unless + "ip -6 rule del priority " + table + " lookup " + table + "\" lifts it",
         "ip -6 rule del priority T lookup T"},
        {"a rule at the session's priority that selects", {"ip rule add priority T from 10.1.0.0/24 lookup T"}, true,
         "", "priority " + table + " is in use: rule \"priority " + table + " from 10.1.0.0/24 lookup " + table + "\"" +
                 others,
         "ip rule del priority T from 10.1.0.0/24 lookup T"},
    };
    auto with_table = [&](std::string command) {
        for (size_t at; (at = command.find('T')) != std::string::npos;)
            command.replace(at, 1, table);
        return command;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& command : c.made)
            ASSERT_EQ(kovtest::run_command(with_table(command)), 0) << command;
        std::vector<std::string> notices;
        TunVpnChannel::TunOptions tun;
        tun.interface_name = "tirneltest%d";
        tun.use_resolvectl = false;
        tun.earlier_runs_dead = c.earlier_runs_dead;
        tun.notice = [&](std::string_view line) { notices.emplace_back(line); };
        auto channel = std::make_unique<TunVpnChannel>(VpnChannel::Options{}, tun);
        EXPECT_EQ(notices, c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice});
        std::string refusal;
        try {
            channel->check_can_start();
        } catch (const PlatformError& error) {
            refusal = error.what();
        }
        EXPECT_EQ(refusal, c.refusal);
        ASSERT_EQ(kovtest::run_command(with_table(c.lift)), 0) << c.lift;
        EXPECT_NO_THROW(channel->check_can_start()) << "the command lifted what stayed";
        channel.reset();
    }
}

// The refusal text of a TUN channel made in a child process after
// prepare() (which runs there) changed what the child may open.
std::string refusal_in_child(bool (*prepare)()) {
    int out[2];
    if (pipe(out) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child < 0)
        return "no child";
    if (child == 0) {
        std::string text = "no refusal";
        if (prepare()) {
            try {
                TunVpnChannel::TunOptions tun;
                tun.interface_name = "tirneltest%d";
                tun.use_resolvectl = false;
                TunVpnChannel channel(VpnChannel::Options{}, tun);
            } catch (const PlatformError& error) {
                text = error.what();
            }
        } else {
            text = "not prepared";
        }
        ssize_t written = write(out[1], text.data(), text.size());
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
    return text;
}

// A user who may not make TUN interfaces, or a system without the device,
// is told what the TUN channel needs; never pointed at the in-memory
// channel, which carries no traffic.
TEST_F(TunVpnChannelTest, RefusedDeviceSaysWhatToDo) {
    struct Case {
        const char* what;
        bool (*prepare)();
        const char* hint;
    } cases[] = {
        {"an unprivileged user", [] { return setgid(65534) == 0 && setuid(65534) == 0; },
         "(the TUN channel needs root, or CAP_NET_ADMIN and a /dev/net/tun this user may open)"},
        // An empty /dev/net in a mount namespace of the child's own.
        {"no device node",
         [] {
             return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount("tmpfs", "/dev/net", "tmpfs", 0, nullptr) == 0;
         },
         "open /dev/net/tun: No such file or directory (this system has no /dev/net/tun: load the tun module, "
         "or make the device node)"},
    };
    for (const Case& c : cases) {
        const std::string text = refusal_in_child(c.prepare);
        EXPECT_NE(text.find(c.hint), std::string::npos) << c.what << ": " << text;
        EXPECT_EQ(text.find("--channel memory"), std::string::npos) << c.what << ": " << text;
    }
}

// Every route of both families.
std::vector<std::string> all_routes() {
    std::vector<std::string> out = routes("-4");
    for (const std::string& route : routes("-6"))
        out.push_back(route);
    return out;
}

void TunVpnChannelTest::expect_after_change(const std::vector<std::vector<std::string>>& commands, bool after_start,
                                            const std::string& ending, const std::vector<std::string>& through) {
    const std::string rules_before = all_rules();
    const std::vector<std::string> routes_before = all_routes();
    auto channel = make_channel();
    const std::string name = channel->interface_name();
    if (after_start)
        channel->start(tunnel_settings());
    for (const std::vector<std::string>& command : commands)
        run(command);
    if (!after_start) {
        try {
            channel->start(tunnel_settings());
            EXPECT_EQ(ending, "") << "the start succeeded";
        } catch (const PlatformError& error) {
            EXPECT_EQ(std::string(error.what()), ending);
            EXPECT_TRUE(addresses_of(name).empty());
        }
    } else if (!ending.empty()) {
        EXPECT_TRUE(kovtest::wait_until([&] { return channel->finished_event().is_set(); })) << joined(log());
        EXPECT_EQ(channel->termination_message(), ending);
    } else {
        // A route of the session deleted after the change: once it is put
        // back, the guard has looked at the change too.
        run({"ip", "route", "del", "172.16.0.0/12", "dev", name, "table", kSessionTable});
        EXPECT_TRUE(kovtest::wait_until([&] { return !notices().empty() || channel->finished_event().is_set(); }))
            << joined(log());
    }
    if (ending.empty()) {
        EXPECT_EQ(channel->state(), ChannelState::Started) << channel->termination_message();
        for (const std::string& address : through)
            EXPECT_NE(run({"ip", "route", "get", address}).find("dev " + name), std::string::npos) << address;
        channel->stop();
    } else {
        EXPECT_NE(channel->state(), ChannelState::Started);
    }
    channel.reset();
    for (auto command = commands.rbegin(); command != commands.rend(); ++command) {
        std::vector<std::string> undo = *command;
        std::replace_if(undo.begin(), undo.end(), [](const std::string& word) { return word == "add" || word == "prepend"; },
                        std::string("del"));
        run(undo);
    }
    {
        std::lock_guard guard(log_lock_);
        notices_.clear();
    }
    EXPECT_EQ(all_rules(), rules_before) << "nothing of the channel is left";
    EXPECT_EQ(all_routes(), routes_before);
}

// The session's table is its own: a route another program keeps there,
// whatever its kind or way, refuses the start with one line naming it, and
// the start takes back what it added. Routes of the main table do not take
// the session's networks and are left alone.
TEST_F(TunVpnChannelTest, RouteHeldByAnotherInterfaceRefusesTheStart) {
    // Another device of the machine.
    run({"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"});
    run({"ip", "link", "set", "d0", "up"});
    run({"ip", "link", "set", "d1", "up"});
    struct Case {
        std::vector<std::string> held;  // the route made before the start (after "ip route add")
        std::string refusal;            // empty: the start succeeds
    };
    const std::string in_use = "table " + kSessionTable + " is in use: ";
    const std::string others = " is another program's";
    const Case cases[] = {
        {{"172.16.0.0/12", "dev", "d0", "table", kSessionTable}, in_use + "route 172.16.0.0/12 dev d0" + others},
        {{"fd02::/64", "dev", "d0", "table", kSessionTable}, in_use + "route fd02::/64 dev d0" + others},
        {{"unreachable", "128.0.0.0/1", "table", kSessionTable}, in_use + "route unreachable 128.0.0.0/1" + others},
        {{"unreachable", "fd02::/64", "table", kSessionTable}, in_use + "route unreachable fd02::/64" + others},
        // Even a route that goes the way the session's would: the table is
        // the session's alone.
        {{"198.51.100.7/32", "via", "10.1.0.254", "dev", "v0", "table", kSessionTable},
         in_use + "route 198.51.100.7/32 via 10.1.0.254 dev v0" + others},
        {{"10.200.0.0/16", "via", "10.1.0.254", "dev", "v0", "table", kSessionTable},
         in_use + "route 10.200.0.0/16 via 10.1.0.254 dev v0" + others},
        // The main table's routes do not take the session's networks.
        {{"172.16.0.0/12", "dev", "d0"}, ""},
        {{"172.16.0.0/13", "dev", "d0"}, ""},
        {{"unreachable", "128.0.0.0/1"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.held));
        std::vector<std::string> add{"ip", "route", "add"}, del{"ip", "route", "del"};
        add.insert(add.end(), c.held.begin(), c.held.end());
        del.insert(del.end(), c.held.begin(), c.held.end());
        run(add);
        const std::vector<std::string> before = all_routes();
        auto channel = make_channel();
        const std::string name = channel->interface_name();
        if (c.refusal.empty()) {
            channel->start(tunnel_settings());
            EXPECT_EQ(channel->state(), ChannelState::Started);
            EXPECT_EQ(channel->start_failure(), "");
            channel->stop();
        } else {
            try {
                channel->start(tunnel_settings());
                ADD_FAILURE() << "the start succeeded";
            } catch (const PlatformError& error) {
                EXPECT_EQ(std::string(error.what()), c.refusal);
            }
            EXPECT_EQ(channel->start_failure(), c.refusal);
            EXPECT_NE(channel->state(), ChannelState::Started);
            EXPECT_TRUE(addresses_of(name).empty());
        }
        EXPECT_EQ(all_routes(), before) << "the held route stays, nothing of the channel is left";
        channel.reset();
        run(del);
    }
}

// Two channels on one machine with the same routes: the second start is
// refused naming the first one's interface, and the first keeps its routes.
TEST_F(TunVpnChannelTest, SecondChannelWithTheSameRoutesIsRefusedAndTheFirstKeepsThem) {
    auto first = make_channel();
    first->start(tunnel_settings());
    const std::vector<std::string> before = all_routes();
    auto second = make_channel();
    try {
        second->start(tunnel_settings());
        ADD_FAILURE() << "the second start succeeded";
    } catch (const PlatformError& error) {
        EXPECT_EQ(std::string(error.what()), "table " + kSessionTable + " is in use: route 0.0.0.0/1 dev " +
                                                 first->interface_name() + " is another program's");
    }
    second.reset();
    EXPECT_EQ(all_routes(), before);
    EXPECT_EQ(first->state(), ChannelState::Started);
    EXPECT_TRUE(notices().empty()) << joined(notices());
    first->stop();
}

// The routes and rules of a started channel stay: one that goes away is put
// back once, with a notice; one that goes again, or cannot be put back (another
// route took its place, the interface is down), ends the connection with
// one line naming it, and nothing of the channel is left.
TEST_F(TunVpnChannelTest, RouteThatGoesAwayIsPutBackOnceElseTheConnectionEnds) {
    // Another device of the machine.
    run({"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"});
    run({"ip", "link", "set", "d0", "up"});
    run({"ip", "link", "set", "d1", "up"});
    struct Case {
        const char* what;
        std::vector<std::string> change;  // made once, or twice when put back; "IF": the channel's interface
        bool put_back;                    // the first change is undone, the second ends the connection
        std::string route;                // the route or rule as the lines name it
        std::string ending;               // what the ending says after the route
    };
    const Case cases[] = {
        {"deleted", {"ip", "route", "del", "172.16.0.0/12", "dev", "IF", "table", kSessionTable}, true,
         "route 172.16.0.0/12 dev IF", " went away again"},
        {"IPv6 deleted", {"ip", "-6", "route", "del", "fd02::/64", "dev", "IF", "table", kSessionTable}, true,
         "route fd02::/64 dev IF", " went away again"},
        {"exclusion deleted",
         {"ip", "route", "del", "198.51.100.7/32", "via", "10.1.0.254", "dev", "v0", "table", kSessionTable}, true,
         "route 198.51.100.7/32 via 10.1.0.254 dev v0", " went away again"},
        {"taken by another interface", {"ip", "route", "replace", "172.16.0.0/12", "dev", "d0", "table", kSessionTable},
         false, "route 172.16.0.0/12 dev IF", " went away and cannot be put back: interface d0 holds its place"},
        {"rule deleted", {"ip", "rule", "del", "priority", kSessionTable, "lookup", kSessionTable}, true,
         "rule \"priority " + kSessionTable + " lookup " + kSessionTable + "\"", " went away again"},
        {"IPv6 rule deleted", {"ip", "-6", "rule", "del", "priority", kSessionTable, "lookup", kSessionTable}, true,
         "rule \"priority " + kSessionTable + " lookup " + kSessionTable + "\"", " went away again"},
        {"interface down", {"ip", "link", "set", "IF", "down"}, false, "route 0.0.0.0/1 dev IF",
         " went away and cannot be put back: Network is down"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto channel = make_channel();
        const std::string name = channel->interface_name();
        auto named = [&](std::string text) {
            if (size_t at = text.find("IF"); at != std::string::npos)
                text.replace(at, 2, name);
            return text;
        };
        std::vector<std::string> change;
        for (const std::string& word : c.change)
            change.push_back(named(word));
        channel->start(tunnel_settings());
        const std::vector<std::string> started = all_routes();
        const std::string route = named(c.route);
        {
            std::lock_guard guard(log_lock_);
            notices_.clear();
        }
        run(change);
        if (c.put_back) {
            ASSERT_TRUE(kovtest::wait_until([&] { return !notices().empty(); })) << joined(log());
            EXPECT_EQ(notices(), std::vector<std::string>{route + " went away; put back"});
            EXPECT_EQ(channel->state(), ChannelState::Started);
            EXPECT_EQ(all_routes().size(), started.size()) << joined(all_routes());
            for (const std::string& line : started)
                EXPECT_TRUE(contains(all_routes(), line)) << line;
            run(change);
        }
        ASSERT_TRUE(kovtest::wait_until([&] { return channel->finished_event().is_set(); })) << joined(log());
        EXPECT_EQ(channel->state(), ChannelState::Terminated);
        EXPECT_EQ(channel->termination_message(), route + c.ending);
        EXPECT_EQ(notices().size(), c.put_back ? 1u : 0u) << joined(notices());
        // The routes stay until the stop that follows the ending.
        size_t held = 0;
        for (const std::string& line : all_routes())
            held += line.find(name) != std::string::npos || line.find("198.51.100.7") != std::string::npos;
        EXPECT_GT(held, 0u) << joined(all_routes());
        channel->stop();
        for (const std::string& line : all_routes())
            EXPECT_TRUE(line.find(name) == std::string::npos && line.find("198.51.100.7") == std::string::npos &&
                        line.find("fd09::99") == std::string::npos)
                << "left behind: " << line;
        channel.reset();
        run({"ip", "route", "flush", "dev", "d0", "table", "all"});
    }
}

// The session's routes sit in a table of their own, looked up ahead of the
// main table: a route of the main table (more specific, prepended, in the
// same place) never takes the session's networks, before the start or
// after it. A rule ahead of the session's that sends them to another table
// whose route leads elsewhere refuses the start, or ends the connection,
// with one line naming the route and the rule.
TEST_F(TunVpnChannelTest, RouteOrRuleThatTakesTheNetworksAroundTheTunnelIsRefused) {
    run({"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"});
    run({"ip", "link", "set", "d0", "up"});
    run({"ip", "link", "set", "d1", "up"});
    const std::string rule_100 = R"(, looked up by rule "priority 100 to 172.16.0.0/12 lookup 100")";
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> commands;
        std::string ending;  // empty: the session's networks still go through the tunnel
    };
    const Case cases[] = {
        {"more specific in main", {{"ip", "route", "add", "172.16.0.0/13", "dev", "d0"}}, ""},
        {"same place in main", {{"ip", "route", "add", "172.16.0.0/12", "dev", "d0"}}, ""},
        {"prepended in main", {{"ip", "route", "prepend", "172.16.0.0/12", "dev", "d0"}}, ""},
        {"IPv6 in main", {{"ip", "-6", "route", "add", "fd02::/65", "dev", "d0"}}, ""},
        {"excluded address in a table ahead",
         {{"ip", "route", "add", "198.51.100.7", "via", "10.1.0.254", "dev", "v0", "table", "100"},
          {"ip", "rule", "add", "priority", "100", "to", "198.51.100.7", "lookup", "100"}},
         ""},
        {"rule to a table with a more specific route",
         {{"ip", "route", "add", "172.16.5.0/24", "dev", "d0", "table", "100"},
          {"ip", "rule", "add", "priority", "100", "to", "172.16.0.0/12", "lookup", "100"}},
         "network 172.16.0.0/12 goes around the tunnel: route 172.16.5.0/24 dev d0 in table 100" + rule_100},
        {"rule to a table with the same route",
         {{"ip", "route", "add", "172.16.0.0/12", "dev", "d0", "table", "100"},
          {"ip", "rule", "add", "priority", "100", "to", "172.16.0.0/12", "lookup", "100"}},
         "network 172.16.0.0/12 goes around the tunnel: route 172.16.0.0/12 dev d0 in table 100" + rule_100},
        {"rule of every look-up to a default route",
         {{"ip", "route", "add", "default", "via", "10.1.0.254", "dev", "v0", "table", "100"},
          {"ip", "rule", "add", "priority", "100", "lookup", "100"}},
         "network 172.16.0.0/12 goes around the tunnel: route 0.0.0.0/0 via 10.1.0.254 dev v0 in table 100, looked up by "
         "rule \"priority 100 lookup 100\""},
        {"IPv6 rule",
         {{"ip", "-6", "route", "add", "fd02::/64", "dev", "d0", "table", "100"},
          {"ip", "-6", "rule", "add", "priority", "100", "to", "fd02::/64", "lookup", "100"}},
         "network fd02::/64 goes around the tunnel: route fd02::/64 dev d0 in table 100, looked up by rule "
         "\"priority 100 to fd02::/64 lookup 100\""},
    };
    for (const Case& c : cases) {
        for (const bool after_start : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (after_start ? ", after the start" : ", before the start"));
            expect_after_change(c.commands, after_start, c.ending,
                                {"172.16.0.1", "172.16.5.1", "172.23.255.254", "fd02::1"});
        }
    }
}


// Every other way around the tunnel, made before the start or after it: a
// route of another program in the session's own table (any kind, with a
// TOS), a rule ahead of the session's that jumps past it, drops the
// traffic, or cannot be asked about, and a rule with many selectors. Each
// refuses the start or ends the connection with one line naming it, each
// selector of a rule named; what does not take the traffic (a goto that
// lands ahead of the session's rule or nowhere, a route passed over) leaves
// the session as it is. The table and the priority are the session's: a
// rule another program keeps at the priority, or one that looks up the
// table, refuses the start, and made later it does no harm.
TEST_F(TunVpnChannelTest, EveryWayAroundTheTunnelIsRefusedOrEndsTheConnection) {
    const std::string table = kSessionTable;
    const std::string others = " is another program's";
    const std::string in_use = "table " + table + " is in use: ";
    const std::string wide = "network 172.16.0.0/12 ";
    const std::string outer = "via 10.1.0.254 dev v0";
    const std::string jumps = " jumps past the session's rule";
    const std::string drops = " drops its traffic";
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> commands;
        std::string before;  // the start's refusal; empty: the start succeeds
        std::string after;   // the ending; empty: the session stays; "-": not made after the start
    };
    std::vector<std::string> every_selector{"ip", "rule", "add", "priority", "100", "not", "from", "10.1.0.0/24",
                                            "tos", "0x10", "fwmark", "0x1/0xff", "iif", "lo", "oif", "v0",
                                            "uidrange", "1000-2000", "ipproto", "tcp", "sport", "1000-2000",
                                            "dport", "443", "lookup", "4242", "suppress_prefixlength", "8"};
    const std::string every_selector_text =
        "priority 100 not from 10.1.0.0/24 tos 0x10 fwmark 0x1/0xff iif lo oif v0 uidrange 1000-2000 ipproto tcp "
        "sport 1000-2000 dport 443 lookup 4242 suppress_prefixlength 8";
    const Case cases[] = {
        {"more specific route in the session's table",
         {{"ip", "route", "add", "172.16.5.0/24", "via", "10.1.0.254", "dev", "v0", "table", table}},
         in_use + "route 172.16.5.0/24 " + outer + others,
         wide + "goes around the tunnel: route 172.16.5.0/24 " + outer + " in table " + table + others},
        {"throw route in the session's table",
         {{"ip", "route", "add", "throw", "172.16.5.0/24", "table", table}},
         in_use + "route throw 172.16.5.0/24" + others,
         wide + "goes around the tunnel: route throw 172.16.5.0/24 in table " + table + others},
        {"route with a TOS in the session's table",
         {{"ip", "route", "add", "172.16.0.0/12", "tos", "0x10", "via", "10.1.0.254", "dev", "v0", "table", table}},
         in_use + "route 172.16.0.0/12 tos 0x10 " + outer + others,
         wide + "goes around the tunnel: route 172.16.0.0/12 tos 0x10 " + outer + " in table " + table + others},
        {"blackhole route in the session's table",
         {{"ip", "route", "add", "blackhole", "172.16.5.0/24", "table", table}},
         in_use + "route blackhole 172.16.5.0/24" + others,
         wide + "cannot reach the tunnel: route blackhole 172.16.5.0/24 in table " + table + others},
        {"IPv6 route in the session's table",
         {{"ip", "-6", "route", "add", "fd02::/65", "via", "fd00::fe", "dev", "v0", "table", table}},
         in_use + "route fd02::/65 via fd00::fe dev v0" + others,
         "network fd02::/64 goes around the tunnel: route fd02::/65 via fd00::fe dev v0 in table " + table + others},
        {"route in the session's table to an address outside the tunnel",
         {{"ip", "route", "add", "198.51.100.7/32", "via", "10.1.0.254", "dev", "v0", "metric", "5", "table", table}},
         in_use + "route 198.51.100.7/32 " + outer + others, in_use + "route 198.51.100.7/32 " + outer + others},
        {"goto past the session's rule",
         {{"ip", "rule", "add", "priority", "100", "to", "172.16.5.0/24", "goto", "32766"}},
         wide + "goes around the tunnel: rule \"priority 100 to 172.16.5.0/24 goto 32766\"" + jumps,
         wide + "goes around the tunnel: rule \"priority 100 to 172.16.5.0/24 goto 32766\"" + jumps},
        {"goto on protocol and port",
         {{"ip", "rule", "add", "priority", "100", "ipproto", "udp", "dport", "9", "goto", "32766"}},
         wide + "goes around the tunnel: rule \"priority 100 ipproto udp dport 9 goto 32766\"" + jumps,
         wide + "goes around the tunnel: rule \"priority 100 ipproto udp dport 9 goto 32766\"" + jumps},
        {"goto that lands ahead of the session's rule",
         {{"ip", "rule", "add", "priority", "200", "nop"},
          {"ip", "rule", "add", "priority", "100", "to", "172.16.5.0/24", "goto", "200"}},
         "", ""},
        {"goto to no rule", {{"ip", "rule", "add", "priority", "100", "goto", "30000"}}, "", ""},
        {"blackhole rule",
         {{"ip", "rule", "add", "priority", "100", "blackhole"}},
         wide + "cannot reach the tunnel: rule \"priority 100 blackhole\"" + drops,
         wide + "cannot reach the tunnel: rule \"priority 100 blackhole\"" + drops},
        {"unreachable rule",
         {{"ip", "rule", "add", "priority", "100", "to", "172.16.5.0/24", "unreachable"}},
         wide + "cannot reach the tunnel: rule \"priority 100 to 172.16.5.0/24 unreachable\"" + drops,
         wide + "cannot reach the tunnel: rule \"priority 100 to 172.16.5.0/24 unreachable\"" + drops},
        {"IPv6 prohibit rule",
         {{"ip", "-6", "rule", "add", "priority", "100", "to", "fd02::/64", "prohibit"}},
         "network fd02::/64 cannot reach the tunnel: rule \"priority 100 to fd02::/64 prohibit\"" + drops,
         "network fd02::/64 cannot reach the tunnel: rule \"priority 100 to fd02::/64 prohibit\"" + drops},
        {"l3mdev rule",
         {{"ip", "rule", "add", "priority", "1000", "l3mdev"}},
         wide + "may go around the tunnel: the kernel cannot be asked where rule \"priority 1000 l3mdev\" sends it",
         wide + "may go around the tunnel: the kernel cannot be asked where rule \"priority 1000 l3mdev\" sends it"},
        {"uidrange rule",
         {{"ip", "route", "add", "default", "via", "10.1.0.254", "dev", "v0", "table", "4242"},
          {"ip", "rule", "add", "priority", "100", "uidrange", "1000-1000", "lookup", "4242"}},
         wide + "goes around the tunnel: route 0.0.0.0/0 " + outer +
             " in table 4242, looked up by rule \"priority 100 uidrange 1000-1000 lookup 4242\"",
         wide + "goes around the tunnel: route 0.0.0.0/0 " + outer +
             " in table 4242, looked up by rule \"priority 100 uidrange 1000-1000 lookup 4242\""},
        {"rule with every selector",
         {{"ip", "route", "add", "172.16.5.0/24", "via", "10.1.0.254", "dev", "v0", "table", "4242"}, every_selector},
         wide + "goes around the tunnel: route 172.16.5.0/24 " + outer + " in table 4242, looked up by rule \"" +
             every_selector_text + "\"",
         wide + "goes around the tunnel: route 172.16.5.0/24 " + outer + " in table 4242, looked up by rule \"" +
             every_selector_text + "\""},
        {"route passed over by suppress_prefixlength",
         {{"ip", "route", "add", "default", "via", "10.1.0.254", "dev", "v0", "table", "4242"},
          {"ip", "rule", "add", "priority", "100", "lookup", "4242", "suppress_prefixlength", "0"}},
         "", ""},
        {"nop rule", {{"ip", "rule", "add", "priority", "100", "nop"}}, "", ""},
        {"rule at the session's priority",
         {{"ip", "rule", "add", "priority", table, "lookup", "100"}},
         "priority " + table + " is in use: rule \"priority " + table + " lookup 100\"" + others, ""},
        {"rule that looks up the session's table",
         {{"ip", "rule", "add", "priority", "100", "from", "10.1.0.0/24", "lookup", table}},
         in_use + "rule \"priority 100 from 10.1.0.0/24 lookup " + table + "\"" + others, ""},
        // Or a killed run's, for all the channel can tell: the user is told
        // how to lift it.
        {"the session's own rule made by another program",
         {{"ip", "rule", "add", "priority", table, "lookup", table}},
         "priority " + table + " is in use: rule \"priority " + table + " lookup " + table + "\"" + others +
             ", unless a killed run of this client left it: then \"ip rule del priority " + table + " lookup " + table +
             "\" lifts it",
         "-"},
    };
    for (const Case& c : cases) {
        for (const bool after_start : {false, true}) {
            if (after_start && c.after == "-")
                continue;
            SCOPED_TRACE(std::string(c.what) + (after_start ? ", after the start" : ", before the start"));
            expect_after_change(c.commands, after_start, after_start ? c.after : c.before);
        }
    }
}

}  // namespace
