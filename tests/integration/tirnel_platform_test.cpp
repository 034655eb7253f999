// The plug-in against the real platform in a network namespace of its own:
// the network-interface block, and the TUN channel started as the tunnel's
// set-up starts it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "TirnelImpl.h"
#include "kovplatform/state_dir.h"
#include "kovplatform/tun_vpn_channel.h"
#include "test_support.h"
#include "tirnel_test_channel.h"
#include "scoped_state_dir.h"

using namespace kovplatform;

namespace {

// The exit status is checked with EXPECT because ASSERT cannot be used in a function that returns
// a value. A failing command is recorded as a test failure, yet whatever it printed is still
// returned and the caller carries on.
std::string output_of(const std::string& command) {
    int status = 0;
    std::string text = kovtest::command_output(command, &status);
    EXPECT_EQ(status, 0) << command;
    return text;
}

// ASSERT leaves only this helper, so a test body continues with its next line after a failed
// command. In SetUp a failure here is fatal, and the test body does not run.
void run(const std::string& command) {
    ASSERT_EQ(system(command.c_str()), 0) << command;
}

struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// A missing member and one that is not a string both give an empty string. The result is a copy,
// so it may outlive the parsed tree.
std::string text_of(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

class TirnelPlatform : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace";
        // The commands started later inherit the new namespace, so they and the plug-in see the
        // same interfaces. Each test unshares again and starts without the links of the one
        // before, which lets both create kv0 and kv1.
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot create a network namespace";
        run("ip link set lo up");
    }
    kovtest::ScopedStateDir dir;
};

TEST_F(TirnelPlatform, NetworkInterfaceBlockMatchesTheKernelsAddresses) {
    // A dummy interface where the kernel has them, else one end of a veth pair.
    if (system("ip link add kd0 type dummy 2>/dev/null") != 0)
        run("ip link add kd0 type veth peer name kd1 && ip link set kd1 up");
    // nodad skips duplicate address detection, so the IPv6 addresses are usable at once instead of
    // staying tentative. The fixed fe80::7 gives the test a link-local address it can look for by
    // name.
    run("ip link set kd0 up && ip addr add 10.7.0.1/24 dev kd0 && "
        "ip addr add fd07::1/64 dev kd0 nodad && ip addr add fe80::7/64 dev kd0 nodad");
    run("ip link add kv0 type veth peer name kv1 && ip link set kv0 up && ip link set kv1 up && "
        "ip addr add 10.8.0.1/24 dev kv0 && ip addr add fd08::1/64 dev kv0 nodad");
    // The kernel adds the links' own link-local addresses a moment after
    // they come up (later on a loaded machine): the block is compared with
    // the kernel's list as it stood, unchanged, while the plug-in read it.
    TirnelImpl plugin;
    std::string block;
    std::string kernel;
    // Both strings live outside the lambda, so the comparisons below use the pair from the round
    // that succeeded.
    ASSERT_TRUE(kovtest::wait_until([&] {
        const std::string before = output_of("ip -j addr show");
        block = plugin.GetNetworkInterfaces();
        kernel = output_of("ip -j addr show");
        return kernel == before;
    }));

    // Every address of the kernel's list is an entry, in the kernel's order
    // within each family, with the description of its link type.
    Json links(cJSON_Parse(kernel.c_str()));
    ASSERT_TRUE(links);
    std::vector<std::string> expected;
    const cJSON* link = nullptr;
    cJSON_ArrayForEach(link, links.get()) {
        std::string type = text_of(link, "link_type");
        std::string description = type == "loopback" ? "Loopback Adapter" : type == "ether" ? "Ethernet" : "Unknown";
        const cJSON* info = nullptr;
        cJSON_ArrayForEach(info, cJSON_GetObjectItemCaseSensitive(link, "addr_info")) {
            expected.push_back("<description>" + description + "</description>\n\t\t\t\t\t<mac-address></mac-address>\n"
                               "\t\t\t\t\t<ip-address>\n\t\t\t\t\t\t<entry name=\"" + text_of(info, "local") + "\"/>");
        }
    }
    size_t entries = 0;
    for (size_t at = block.find("<entry name=\"\">"); at != std::string::npos;
         at = block.find("<entry name=\"\">", at + 1))
        ++entries;
    EXPECT_EQ(entries, expected.size()) << block;
    for (const std::string& entry : expected)
        EXPECT_NE(block.find(entry), std::string::npos) << entry << "\n" << block;
    EXPECT_NE(block.find("fe80::7"), std::string::npos);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(block.rfind("<network-interface>\n", 0), 0u);
    EXPECT_TRUE(block.ends_with("\t\t\t</network-interface>\n"));
    EXPECT_TRUE(plugin.IsIPv6AddrAvailable());  // the veth and the dummy are Ethernet

    std::string report = dir.file("report.xml");
    // The block's first line has no indentation of its own, so the wrapper supplies the three tabs
    // before it.
    kovtest::write_file(report, "<hip-report>\n\t<categories>\n\t\t<entry name=\"network\">\n\t\t\t" + block +
                                    "\t\t</entry>\n\t</categories>\n</hip-report>\n");
    // xmllint exits with an error on XML that is not well formed, and that fails the run.
    run("xmllint --noout " + report);
}

TEST_F(TirnelPlatform, TunChannelStartedAsTheTunnelStartsIt) {
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/net/tun";
    run("ip link add kv0 type veth peer name kv1 && ip link set kv0 up && ip link set kv1 up && "
        "ip addr add 10.1.0.1/24 dev kv0 && ip route add default via 10.1.0.254 dev kv0 onlink");
    VpnChannel::Options options;
    options.configuration = std::make_shared<VpnChannelConfiguration>();
    TunVpnChannel::TunOptions tun;
    tun.interface_name = "tirnelt0";
    tun.use_resolvectl = false;
    tun.diagnostic_log = [](std::string_view) {};
    auto channel = std::make_shared<TunVpnChannel>(options, tun);
    TirnelImpl plugin;
    kovtest::hold_channel(plugin, channel);

    // The tunnel's socket, connected to the gateway, as the tunnel hands it over.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in gateway{};
    gateway.sin_family = AF_INET;
    gateway.sin_port = htons(4501);
    inet_pton(AF_INET, "10.1.0.9", &gateway.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&gateway), sizeof gateway), 0);
    ASSERT_TRUE(plugin.PrepareTunnelTransport(std::make_shared<SocketTransport>(TransportKind::Datagram, fd), nullptr));

    VpnRouteAssignment routes;
    routes.ipv4_inclusion_routes = {{"10.20.0.0", 16}};
    routes.ipv6_inclusion_routes = {{"fd20::", 64}};
    // The last argument is 1500, but the interface is expected to end up with an MTU of 1400, as
    // checked below.
    ASSERT_TRUE(plugin.StartTunnelTransport(std::vector<std::string>{"10.9.0.2"}, std::vector<std::string>{"fd09::2"},
                                            std::nullopt, routes, std::nullopt, 1500));
    std::string addresses = output_of("ip -j addr show dev tirnelt0");
    EXPECT_NE(addresses.find("\"mtu\":1400"), std::string::npos) << addresses;
    EXPECT_NE(addresses.find("\"local\":\"10.9.0.2\""), std::string::npos) << addresses;
    EXPECT_NE(addresses.find("\"local\":\"fd09::2\""), std::string::npos) << addresses;
    EXPECT_NE(output_of("ip -j route show table all dev tirnelt0").find("\"dst\":\"10.20.0.0/16\""), std::string::npos);
    // Without -6 the ip tool lists IPv4 routes only, so the IPv6 route needs its own query. "table
    // all" finds a route whichever table holds it.
    EXPECT_NE(output_of("ip -j -6 route show table all dev tirnelt0").find("\"dst\":\"fd20::/64\""), std::string::npos);

    // The interface must outlast stop() while the test still holds the channel: the ip commands
    // below fail on a missing device, and output_of reports that. Only its IPv4 route and address
    // are checked to be gone.
    channel->stop();
    EXPECT_EQ(output_of("ip -j route show table all dev tirnelt0").find("10.20.0.0"), std::string::npos);
    EXPECT_EQ(output_of("ip -j addr show dev tirnelt0").find("10.9.0.2"), std::string::npos);
}

}  // namespace
