// How a gateway's host text becomes its addresses, port and family, and the
// local source address toward it, inside the test's own network namespace
// with dnsmasq answering names (a resolv.conf bind-mounted in the test's own
// mount namespace; the host's resolver is never touched). The preferred
// address settings are named as python's MD5 says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "gateway/CKovGateway.h"
#include "conversation_test_support.h"
#include "dnsmasq_netns.h"
#include "https_test_peers.h"

namespace {

using kovtest::route_source;

class GatewayAddressTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        net_ = std::make_unique<kovtest::DnsmasqNetns>();
        ready_ = net_->start({"ip link add kovg0 type veth peer name kovg1 && ip link set kovg1 up && "
                              "ip addr add 10.78.0.1/24 dev kovg0 && ip -6 addr add fd00:78::1/64 dev kovg0 nodad && "
                              "ip -6 addr add 2001:db8:78::1/64 dev kovg0 nodad && "
                              "ip link set kovg0 up && ip -6 route add 2001:db8::/32 dev kovg0",
                              "10.78.0.1",
                              "timeout:1 attempts:2",
                              {"--host-record=gw.corp.test,10.78.0.60,fd00:78::60",
                               "--host-record=v4.corp.test,10.78.0.61", "--host-record=v6.corp.test,fd00:78::62",
                               // The network's DNS64 answer: its NAT64 prefix is 2001:db8:64::/96.
                               "--host-record=ipv4only.arpa,2001:db8:64::c000:aa"}});
    }
    static void TearDownTestSuite() { net_.reset(); }
    void SetUp() override {
        if (!ready_)
            GTEST_SKIP() << "no namespaces or no dnsmasq";
    }

    static inline std::unique_ptr<kovtest::DnsmasqNetns> net_;
    static inline bool ready_ = false;
};

TEST_F(GatewayAddressTest, HostFormsGiveAddressPortAndFamily) {
    kovtest::ConversationFixture f;
    struct Case {
        const char* host;
        bool resolved;
        const char* ipv4;  // m_pszRemoteHost
        const char* ipv6;  // m_szRemoteHostV6
        int port;
        int hostIsName;
        const char* serverName;
        int useIpv6;
    } cases[] = {
        {"gw.corp.test", true, "10.78.0.60", "fd00:78::60", 443, 1, "gw.corp.test", 0},
        {"gw.corp.test:4443", true, "10.78.0.60", "fd00:78::60", 4443, 1, "gw.corp.test", 0},
        {"[2001:db8::1]:8443", true, nullptr, "2001:db8::1", 8443, 0, "2001:db8::1", 1},
        {"2001:db8::1", true, nullptr, "2001:db8::1", 443, 0, "2001:db8::1", 1},
        {"10.78.0.5", true, "10.78.0.5", "", 443, 0, "10.78.0.5", 0},
        {"v6.corp.test", true, nullptr, "fd00:78::62", 443, 1, "v6.corp.test", 1},
        {"nx.corp.test", false, "nx.corp.test", "", 443, 1, "nx.corp.test", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        CKovGateway gateway(f.service, c.host);
        EXPECT_EQ(gateway.ProcessGatewayItemHost(), c.resolved);
        if (c.ipv4)
            EXPECT_STREQ(gateway.m_pszRemoteHost, c.ipv4);
        else
            EXPECT_EQ(gateway.m_pszRemoteHost, nullptr);
        EXPECT_STREQ(gateway.m_szRemoteHostV6, c.ipv6);
        EXPECT_EQ(gateway.m_nPort, c.port);
        EXPECT_EQ(gateway.m_bHostIsName, c.hostIsName);
        EXPECT_STREQ(gateway.m_pszServerName, c.serverName);
        EXPECT_EQ(gateway.m_bUseIpv6, c.useIpv6);
        EXPECT_EQ(gateway.m_bHostProcessed, 1);
        if (!c.resolved) {
            EXPECT_NE(std::string(gateway.m_strLastError.c_str()).find("DNS resolve failed"), std::string::npos);
            continue;
        }
        // The source address is the one the kernel's routing picks.
        ASSERT_EQ(gateway.GetClientIpForGateway(gateway.m_bUseIpv6 != 0), 1);
        if (c.ipv4) {
            EXPECT_EQ(std::string(gateway.m_szClientIP), route_source(c.ipv4));
        }
        if (c.ipv6[0]) {
            EXPECT_EQ(std::string(gateway.m_szClientIPv6), route_source(c.ipv6));
        }
        EXPECT_STREQ(gateway.PickIP(), c.useIpv6 ? c.ipv6 : c.ipv4);
    }
}

TEST_F(GatewayAddressTest, PreferredAddressSettingsAreNamedByMd5) {
    kovtest::ConversationFixture f;
    CKovGateway gateway(f.service, "gw.corp.test");
    ASSERT_TRUE(gateway.ProcessGatewayItemHost());
    for (const char* user : {"jane", "corp%5Cbob", "user-12"}) {
        SCOPED_TRACE(user);
        std::string joined = std::string(user) + gateway.m_pszRemoteHost;
        std::string suffix = kovtest::command_output(
            "/usr/bin/python3 -c 'import hashlib,sys; "
            "print(\"\".join(\"%x\" % b for b in hashlib.md5(sys.argv[1].encode()).digest()), end=\"\")' '" +
            joined + "'");
        ASSERT_FALSE(suffix.empty());
        kovtest::put_setting("KovQvS", ("PreferredIP_" + suffix).c_str(), std::string("10.9.0.") + std::to_string(suffix.size()));
        kovtest::put_setting("KovQvS", ("PreferredIPV6_" + suffix).c_str(), "fd00:9::" + std::to_string(suffix.size()));
        gateway.GetPreferredIP(user);
        gateway.GetPreferredIPV6(user);
        EXPECT_EQ(std::string(gateway.m_strPreferredIP.c_str()), "10.9.0." + std::to_string(suffix.size()));
        EXPECT_EQ(std::string(gateway.m_strPreferredIPv6.c_str()), "fd00:9::" + std::to_string(suffix.size()));
    }
}

// A gateway that answers the login with the IPv4 address it was configured
// with gets, on a device with IPv6, the address its IPv4 is reached through
// from the IPv6 network (the DNS64 prefix of the network); the reported
// address stays the connected one.
TEST_F(GatewayAddressTest, ConnectedIpv4OfDualStackGatewayGetsMappedIpv6) {
    kovtest::ConversationFixture f;
    struct Case {
        const char* host;
        const char* connected;
        bool deviceHasIpv6;
        const char* ipv6Host;  // m_pszIPv6Host after the answer
    } cases[] = {
        {"gw.corp.test", "10.78.0.60", true, "2001:db8:64::a4e:3c"},
        {"gw.corp.test", "10.78.0.60", false, "fd00:78::60"},
        {"v4.corp.test", "10.78.0.61", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.deviceHasIpv6 ? " with" : " without") + " global IPv6");
        // The device's only global IPv6 address comes and goes with the case.
        ASSERT_EQ(system(c.deviceHasIpv6 ? "ip -6 addr replace 2001:db8:78::1/64 dev kovg0 nodad"
                                         : "ip -6 addr del 2001:db8:78::1/64 dev kovg0"),
                  0);
        CKovGateway gateway(f.service, c.host);
        ASSERT_TRUE(gateway.ProcessGatewayItemHost());
        f.service->m_gatewayChoice.NoteAddressChanged();
        EXPECT_EQ(gateway.RetrieveConnectedIP(c.connected), 1);
        if (c.ipv6Host) {
            EXPECT_STREQ(gateway.m_pszIPv6Host, c.ipv6Host);
            EXPECT_EQ(std::string(gateway.m_pszIPv6HostBracketed), "[" + std::string(c.ipv6Host) + "]");
        } else {
            EXPECT_EQ(gateway.m_pszIPv6Host, nullptr);
        }
        EXPECT_STREQ(gateway.m_pszRemoteHost, c.connected);
        EXPECT_STREQ(gateway.m_strConnectedGwIp.c_str(), c.connected);
        EXPECT_EQ(gateway.m_bUseConnectedIP, 1);
        EXPECT_FALSE(f.service->m_gatewayChoice.AddressChanged());
    }
    ASSERT_EQ(system("ip -6 addr replace 2001:db8:78::1/64 dev kovg0 nodad"), 0);
}

}  // namespace
