// What of an outer link's subnet stays outside the tunnel (at most what a
// LAN needs, and only in the ranges a local network alone has), the line
// told of a subnet that keeps less than itself where the VPN's routes
// overlap it, and what the local subnets let out of the tunnel (each less
// the VPN networks narrower than itself).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include "local_subnets.h"

using kovplatform::detail::IpAddress;
using kovplatform::detail::LocalSubnet;
using kovplatform::detail::Prefix;

namespace {

Prefix prefix(const std::string& text) {
    const size_t slash = text.find('/');
    return {*IpAddress::parse(text.substr(0, slash)), static_cast<uint8_t>(std::stoi(text.substr(slash + 1)))};
}

std::vector<std::string> texts(const std::vector<Prefix>& prefixes) {
    std::vector<std::string> out;
    for (const Prefix& entry : prefixes)
        out.push_back(kovplatform::detail::prefix_text(entry));
    return out;
}

// The address with its subnet's prefix length, and what of the subnet stays
// outside: the subnet up to a LAN's size, else the LAN's size around the
// address; nothing outside the local ranges.
TEST(LocalSubnets, AtMostALansSizeInALocalRangeStaysOutside) {
    struct Case {
        const char* address;
        const char* part;  // empty: nothing
    };
    const Case cases[] = {
        {"192.168.1.7/24", "192.168.1.0/24"},
        {"10.1.0.130/25", "10.1.0.128/25"},
        {"10.8.5.2/16", "10.8.5.0/24"},
        {"10.200.0.5/8", "10.200.0.0/24"},
        {"100.64.3.3/10", "100.64.3.0/24"},
        {"172.16.9.1/11", "172.16.9.0/24"},
        {"10.2.0.1/1", "10.2.0.0/24"},
        {"11.1.1.1/7", ""},
        {"198.51.100.5/24", ""},
        {"20.0.0.1/8", ""},
        {"fd00:1::5/64", "fd00:1::/64"},
        {"fd00:1::5/80", "fd00:1::/80"},
        {"fd07:0:0:77::2/48", "fd07:0:0:77::/64"},
        {"2001:db8::5/64", ""},
        {"2001:db8::5/32", ""},
    };
    for (const Case& c : cases) {
        const Prefix given = prefix(c.address);
        const std::optional<Prefix> part = kovplatform::detail::lan_part(given.first, given.second);
        EXPECT_EQ(part ? kovplatform::detail::prefix_text(*part) : std::string(), c.part) << c.address;
    }
}

// The one line told of a subnet of device 1 ("lo") that keeps less than
// itself: only where the VPN's routes overlap it beyond what it keeps, and
// naming what stays outside and what goes through the tunnel.
TEST(LocalSubnets, LineSaysWhatStaysOutsideAndWhatGoesIn) {
    struct Case {
        const char* subnet;
        std::vector<const char*> kept;
        std::vector<const char*> inclusions;
        const char* line;  // after "local subnet SUBNET on lo"; empty: none
    };
    const Case cases[] = {
        {"10.8.0.0/16",
         {"10.8.5.0/24"},
         {"10.8.0.0/16", "172.16.0.0/12"},
         " is wider than a LAN: only 10.8.5.0/24 stays outside the tunnel, the rest of 10.8.0.0/16 goes through it"},
        {"10.0.0.0/8",
         {"10.200.0.0/24"},
         {"10.0.0.0/8"},
         " is wider than a LAN: only 10.200.0.0/24 stays outside the tunnel, the rest of 10.0.0.0/8 goes through it"},
        // The VPN's narrower networks in what stays outside stay in the
        // tunnel; a network beside it goes in whole.
        {"10.0.0.0/8",
         {"10.8.77.0/24"},
         {"10.8.77.128/25", "10.8.0.0/16", "10.9.0.0/16"},
         " is wider than a LAN: only 10.8.77.0/24 less the VPN's narrower 10.8.77.128/25 stays outside the tunnel, "
         "the rest of 10.8.0.0/16, 10.9.0.0/16 go through it"},
        {"0.0.0.0/1",
         {"10.2.0.0/24"},
         {"0.0.0.0/1", "128.0.0.0/1"},
         " is wider than a LAN: only 10.2.0.0/24 stays outside the tunnel, the rest of 0.0.0.0/1 goes through it"},
        {"10.8.0.0/16",
         {"10.8.5.0/24", "10.8.9.0/24"},
         {"10.0.0.0/8"},
         " is wider than a LAN: only 10.8.5.0/24, 10.8.9.0/24 stay outside the tunnel, the rest of 10.8.0.0/16 goes "
         "through it"},
        {"fd07::/48",
         {"fd07:0:0:77::/64"},
         {"fd07::/48"},
         " is wider than a LAN: only fd07:0:0:77::/64 stays outside the tunnel, the rest of fd07::/48 goes through "
         "it"},
        {"198.51.100.0/24",
         {},
         {"0.0.0.0/1", "128.0.0.0/1"},
         " is no local network's range: all of it goes through the tunnel"},
        {"198.51.100.0/24",
         {},
         {"198.51.100.0/25"},
         " is no local network's range: 198.51.100.0/25 of it goes through the tunnel"},
        {"2001:db8:5::/64", {}, {"::/0"}, " is no local network's range: all of it goes through the tunnel"},
        {"10.0.0.0/7",
         {},
         {"10.0.0.0/8"},
         " is wider than a LAN, and no local network's range around the machine's address: 10.0.0.0/8 of it goes "
         "through the tunnel"},
        // Where the VPN's routes do not reach, or reach only what stays
        // outside, nothing of the VPN goes in for the subnet: no line.
        {"198.51.100.0/24", {}, {"10.8.0.0/16"}, ""},
        {"2001:db8:5::/64", {}, {"fd02::/64"}, ""},
        {"10.8.0.0/16", {"10.8.5.0/24"}, {"10.8.5.0/24", "10.8.5.64/26", "172.16.0.0/12"}, ""},
        {"192.168.1.0/24", {"192.168.1.0/24"}, {"0.0.0.0/1", "192.168.1.128/25"}, ""},
    };
    for (const Case& c : cases) {
        const LocalSubnet subnet{prefix(c.subnet), 1};
        std::vector<Prefix> kept;
        for (const char* part : c.kept)
            kept.push_back(prefix(part));
        std::vector<Prefix> inclusions;
        for (const char* inclusion : c.inclusions)
            inclusions.push_back(prefix(inclusion));
        const std::string expected = *c.line ? std::string("local subnet ") + c.subnet + " on lo" + c.line : "";
        EXPECT_EQ(kovplatform::detail::narrowed_subnet_line(subnet, kept, inclusions), expected) << c.subnet;
    }
}

TEST(LocalSubnets, NarrowerNetworksAreCarvedOutOfWhatTheSubnetsLetOut) {
    struct Case {
        std::vector<const char*> subnets;
        std::vector<const char*> inclusions;
        std::vector<std::string> outside;
    };
    const Case cases[] = {
        {{"10.0.0.0/8"},
         {"10.8.0.0/16", "172.16.0.0/12"},
         {"10.0.0.0/13", "10.9.0.0/16", "10.10.0.0/15", "10.12.0.0/14", "10.16.0.0/12", "10.32.0.0/11",
          "10.64.0.0/10", "10.128.0.0/9"}},
        // The same prefix, or a wider one, takes nothing of the subnet.
        {{"10.1.0.0/24"}, {"10.1.0.0/24", "0.0.0.0/1", "10.0.0.0/8"}, {"10.1.0.0/24"}},
        {{"10.1.0.0/24", "fd00::/64"},
         {"10.1.0.128/25", "10.1.0.7/32", "fd00::/65"},
         {"10.1.0.0/30", "10.1.0.4/31", "10.1.0.6/32", "10.1.0.8/29", "10.1.0.16/28", "10.1.0.32/27",
          "10.1.0.64/26", "fd00::8000:0:0:0/65"}},
        {{"192.168.0.0/16"}, {"192.168.0.0/17", "192.168.128.0/17"}, {}},
    };
    for (const Case& c : cases) {
        std::vector<LocalSubnet> subnets;
        for (const char* subnet : c.subnets)
            subnets.push_back({prefix(subnet), 1});
        std::vector<Prefix> inclusions;
        for (const char* inclusion : c.inclusions)
            inclusions.push_back(prefix(inclusion));
        EXPECT_EQ(texts(kovplatform::detail::local_outside(subnets, inclusions)), c.outside) << c.subnets.front();
    }
}

// What stays outside of a subnet is left only the inclusion of its very
// prefix, and lets out what it keeps less the narrower inclusions, whether
// it is a local subnet's or an own link's (a container's bridge: what of
// 172.17.0.0/16 a LAN needs). The change of the subnets says which
// inclusions' routes go and come back.
TEST(LocalSubnets, OwnLinksPartIsLeftOnlyItsVeryPrefix) {
    const LocalSubnet local{prefix("10.1.0.0/24"), 2};
    const LocalSubnet own{prefix("172.17.0.0/24"), 3, true, prefix("172.17.0.0/16")};
    const std::vector<LocalSubnet> subnets{local, own};
    struct Case {
        const char* inclusion;
        const LocalSubnet* holder;
    };
    const Case cases[] = {
        {"10.1.0.0/24", &subnets[0]},   {"10.1.0.0/25", nullptr},   {"10.0.0.0/8", nullptr},
        {"172.17.0.0/24", &subnets[1]}, {"172.17.0.0/25", nullptr}, {"172.17.0.0/16", nullptr},
        {"172.17.5.0/24", nullptr},     {"172.16.0.0/12", nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kovplatform::detail::left_to_local(prefix(c.inclusion), subnets), c.holder) << c.inclusion;
    const std::vector<Prefix> inclusions{prefix("0.0.0.0/1"), prefix("128.0.0.0/1"), prefix("10.1.0.128/25"),
                                         prefix("172.17.0.128/25"), prefix("172.17.0.0/24")};
    EXPECT_EQ(texts(kovplatform::detail::local_outside(subnets, inclusions)),
              (std::vector<std::string>{"10.1.0.0/25", "172.17.0.0/25"}));
    // Told of by the link's subnet it is kept of (device 1 is "lo").
    EXPECT_EQ((LocalSubnet{prefix("172.17.0.0/24"), 1, true, prefix("172.17.0.0/16")}.subnet_text()),
              "172.17.0.0/16 on lo");
    EXPECT_EQ((LocalSubnet{prefix("10.1.0.0/24"), 1}.subnet_text()), "10.1.0.0/24 on lo");
    const kovplatform::detail::SubnetChange came = kovplatform::detail::subnet_change(inclusions, {local}, subnets);
    EXPECT_EQ(came.added, std::vector<LocalSubnet>{own});
    EXPECT_EQ(texts(came.left_out), std::vector<std::string>{"172.17.0.0/24"});
    const kovplatform::detail::SubnetChange went = kovplatform::detail::subnet_change(inclusions, subnets, {local});
    EXPECT_EQ(went.gone, std::vector<LocalSubnet>{own});
    EXPECT_EQ(texts(went.back), std::vector<std::string>{"172.17.0.0/24"});
}

// A subnet is told of by the name its link had when it was looked up, also
// once the link is gone (no number in its place).
TEST(LocalSubnets, SubnetIsToldOfByItsLinksNameAsItWas) {
    constexpr int kGone = 999999;  // no link has that number
    LocalSubnet gone{prefix("10.200.1.0/24"), kGone};
    gone.name = "v9";
    EXPECT_EQ(gone.text(), "10.200.1.0/24 on v9");
    EXPECT_EQ((LocalSubnet{prefix("10.200.1.0/24"), kGone}.text()), "10.200.1.0/24 on 999999");
}

// A link renamed keeps what it kept, and the change says so, with nothing
// gone or added.
TEST(LocalSubnets, RenamedLinkIsAChangeOfItsOwn) {
    LocalSubnet before{prefix("10.8.5.0/24"), 7, true, prefix("10.8.0.0/16")};
    before.name = "h0";
    LocalSubnet after = before;
    after.name = "h9";
    const std::vector<Prefix> inclusions{prefix("10.8.0.0/16")};
    const kovplatform::detail::SubnetChange renamed = kovplatform::detail::subnet_change(inclusions, {before}, {after});
    EXPECT_FALSE(renamed.empty());
    EXPECT_TRUE(renamed.gone.empty());
    EXPECT_TRUE(renamed.added.empty());
    ASSERT_EQ(renamed.renamed.size(), 1u);
    EXPECT_EQ(renamed.renamed.front().name, "h9");
    EXPECT_TRUE(kovplatform::detail::subnet_change(inclusions, {after}, {after}).empty());
}

}  // namespace
