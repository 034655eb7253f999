// Tunnel addresses of a gateway's answer that must never reach the machine,
// and the routers read from the kernel's route tables.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tunnel/CClientConfig.h"
#include "tunnel/kov_tunnel_answer_check.h"

namespace {

TEST(TunnelAnswerCheck, HostileTunnelAddressesAreRefused) {
    struct Case {
        const char* ipv4;
        const char* ipv6;
        const char* refusal;  // "" when the addresses are accepted
    };
    const Case cases[] = {
        {"10.99.0.2", "fd99::2", ""},
        {"10.99.0.2", "", ""},
        {"", "fd99::2", ""},
        {"192.0.2.10", "", "tunnel address 192.0.2.10 refused: it is the gateway's address"},
        {"10.99.0.2", "2001:db8::10", "tunnel address 2001:db8::10 refused: it is the gateway's address"},
        {"10.200.1.1", "", "tunnel address 10.200.1.1 refused: it is this device's own address"},
        {"", "2001:db8:1::5", "tunnel address 2001:db8:1::5 refused: it is this device's own address"},
        {"10.200.1.254", "", "tunnel address 10.200.1.254 refused: it is the address of a router this device uses"},
        {"", "2001:db8:1::1", "tunnel address 2001:db8:1::1 refused: it is the address of a router this device uses"},
        {"127.0.0.1", "", "tunnel address 127.0.0.1 refused: it is a loopback address"},
        {"", "::1", "tunnel address ::1 refused: it is a loopback address"},
        {"224.0.0.1", "", "tunnel address 224.0.0.1 refused: it is a multicast address"},
        {"", "ff02::1", "tunnel address ff02::1 refused: it is a multicast address"},
        {"255.255.255.255", "", "tunnel address 255.255.255.255 refused: it is a reserved or broadcast address"},
        {"0.1.2.3", "", "tunnel address 0.1.2.3 refused: it is no host address"},
        {"", "::", "tunnel address :: refused: it is no host address"},
        {"10.0.0.300", "", "tunnel address refused: it is not an address"},
        {"10.99.0.2", "fd99::2/64", ""},
    };
    // One outer view serves all the cases. It holds none of the addresses that are refused for
    // their kind, so those refusals rest on the address alone.
    KovOuterView outside;
    outside.clientAddresses = {"10.200.1.1", "2001:db8:1::5"};
    outside.routers = {"10.200.1.254", "2001:db8:1::1"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ipv4) + " " + c.ipv6);
        // A new config for each case, so no address of the case before stays in it.
        CClientConfig config(nullptr, nullptr);
        config.m_strRemoteHost = "192.0.2.10";
        config.m_strRemoteHostIPv6 = "2001:db8::10";
        config.m_strTunnelIPv4 = c.ipv4;
        config.m_strTunnelIPv6 = c.ipv6;
        EXPECT_EQ(kov_refuse_tunnel_addresses(config, outside), c.refusal);
    }
}

TEST(TunnelAnswerCheck, GatewayAddressThatIsNoUnicastHostIsRefused) {
    struct Case {
        const char* address;
        std::string refusal;
    } cases[] = {
        {"10.200.1.2", ""},
        {"2001:db8::1", ""},
        {"", ""},
        {"gateway.example", ""},  // no address: its reader decides
        {"127.0.0.1", "gateway address 127.0.0.1 (gw-address) refused: it is a loopback address"},
        {"0.0.0.0", "gateway address 0.0.0.0 (gw-address) refused: it is no host address"},
        {"239.1.2.3", "gateway address 239.1.2.3 (gw-address) refused: it is a multicast address"},
        {"::1", "gateway address ::1 (gw-address) refused: it is a loopback address"},
        {"::/0", "gateway address :: (gw-address) refused: it is no host address"},
        {"ff02::1/128", "gateway address ff02::1 (gw-address) refused: it is a multicast address"},
        // An IPv4 address written as IPv6 is what its IPv4 address is.
        {"::ffff:127.0.0.1", "gateway address ::ffff:127.0.0.1 (gw-address) refused: it is a loopback address"},
        {"::FFFF:7f00:1", "gateway address ::ffff:127.0.0.1 (gw-address) refused: it is a loopback address"},
        {"::ffff:127.8.9.10/128", "gateway address ::ffff:127.8.9.10 (gw-address) refused: it is a loopback address"},
        {"0:0:0:0:0:ffff:7f00:1", "gateway address ::ffff:127.0.0.1 (gw-address) refused: it is a loopback address"},
        {"::127.0.0.1", "gateway address ::127.0.0.1 (gw-address) refused: it is a loopback address"},
        {"::ffff:0.0.0.0", "gateway address ::ffff:0.0.0.0 (gw-address) refused: it is no host address"},
        {"::ffff:224.0.0.251", "gateway address ::ffff:224.0.0.251 (gw-address) refused: it is a multicast address"},
        {"::ffff:255.255.255.255",
         "gateway address ::ffff:255.255.255.255 (gw-address) refused: it is a reserved or broadcast address"},
        {"::ffff:10.200.1.2", ""},
        {"0:0:0:0:0:0:0:1", "gateway address ::1 (gw-address) refused: it is a loopback address"},
    };
    // No own addresses are passed here, so the answer depends on the kind of address alone. The
    // first argument supplies the name shown in brackets.
    for (const Case& c : cases)
        EXPECT_EQ(kov_refuse_gateway_address("gw-address", c.address), c.refusal) << c.address;
}

// A gateway address that is one of the device's own addresses would take
// the client's requests and its tunnel to itself: refused in every form it
// can be written in.
TEST(TunnelAnswerCheck, GatewayAddressOfThisDeviceIsRefused) {
    const std::vector<std::string> own = {"10.200.1.1", "2001:db8:1::5", "fe80::1"};
    struct Case {
        const char* address;
        std::string refusal;
    } cases[] = {
        {"10.200.1.2", ""},
        {"2001:db8:1::6", ""},
        {"10.200.1.1", "gateway address 10.200.1.1 (connected-gw-ip) refused: it is this device's own address"},
        {"10.200.1.1/32", "gateway address 10.200.1.1 (connected-gw-ip) refused: it is this device's own address"},
        {"::ffff:10.200.1.1",
         "gateway address ::ffff:10.200.1.1 (connected-gw-ip) refused: it is this device's own address"},
        {"2001:db8:1::5", "gateway address 2001:db8:1::5 (connected-gw-ip) refused: it is this device's own address"},
        {"2001:DB8:1:0:0:0:0:5",
         "gateway address 2001:db8:1::5 (connected-gw-ip) refused: it is this device's own address"},
        {"fe80::1", "gateway address fe80::1 (connected-gw-ip) refused: it is this device's own address"},
        {"127.0.0.1", "gateway address 127.0.0.1 (connected-gw-ip) refused: it is a loopback address"},
        {"not an address", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kov_refuse_gateway_address("connected-gw-ip", c.address, own), c.refusal) << c.address;
    // An own address given in its IPv4-mapped form is the same address.
    EXPECT_EQ(kov_refuse_gateway_address("connected-gw-ip", "10.9.9.9", {"::ffff:10.9.9.9"}),
              "gateway address 10.9.9.9 (connected-gw-ip) refused: it is this device's own address");
}

// The device's own addresses include its loopback addresses, which every
// Linux interface list has.
TEST(TunnelAnswerCheck, DeviceAddressesAreReadFromItsInterfaces) {
    const std::vector<std::string> own = kov_device_addresses();
    EXPECT_NE(std::find(own.begin(), own.end(), "127.0.0.1"), own.end());
}

// The IPv4 table gives an address as the number the kernel holds, so on a little-endian machine
// its bytes read backwards: FE01C80A is 0A C8 01 FE from the end, which is 10.200.1.254. A broken
// line is passed over and must not keep the other lines from being read.
TEST(TunnelAnswerCheck, RoutersFromTheRouteTables) {
    // A little-endian kernel writes 10.200.1.254 as FE01C80A.
    const std::string ipv4 =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "kv0\t00000000\tFE01C80A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "kv0\t0001C80A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"  // no next hop
        "kv0\t0002C80A\tFE01C80A\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"  // the same router again
        "kv0\t0003C80A\tZZZZ\t0003\n"                                  // not hexadecimal
        "short\n";
    // IPv6 addresses are 32 hex digits in reading order, with no bytes to swap: the next hop
    // 20010db8000100000000000000000001 is 2001:db8:1::1. The second route has an all-zero next
    // hop, so it names no router, and the last line's next hop of four digits is too short to be
    // an address.
    const std::string ipv6 =
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "20010db8000100000000000000000001 00000400 00000001 00000000 00000003 kv0\n"
        "20010db8000100000000000000000000 40 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 00000100 00000001 00000000 00000001 kv0\n"
        "garbage line\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "2001 00000400 00000001 00000000 00000003 kv0\n";
    // IPv4 routers come first, and a router that several routes share is listed once.
    const std::vector<std::string> routers = kov_routers_from_route_tables(ipv4, ipv6);
    const std::vector<std::string> expected = {"10.200.1.254", "2001:db8:1::1"};
    if (htonl(1) == 1)
        GTEST_SKIP() << "the IPv4 sample is written as a little-endian kernel writes it";
    EXPECT_EQ(routers, expected);
    EXPECT_TRUE(kov_routers_from_route_tables("", "").empty());
}

}  // namespace
