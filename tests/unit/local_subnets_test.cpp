// What of an outer link's subnet stays local (only what lies in the ranges
// a local network alone has), and what the local subnets let out of the
// tunnel (each less the VPN networks narrower than itself).
#include <gtest/gtest.h>

#include <sys/socket.h>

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

TEST(LocalSubnets, OnlyTheLocalRangesOfASubnetStayLocal) {
    struct Case {
        const char* subnet;
        std::vector<std::string> part;
    };
    const Case cases[] = {
        {"192.168.1.0/24", {"192.168.1.0/24"}},
        {"10.0.0.0/8", {"10.0.0.0/8"}},
        {"100.64.0.0/10", {"100.64.0.0/10"}},
        {"172.16.0.0/11", {"172.16.0.0/12"}},
        {"0.0.0.0/1", {"10.0.0.0/8", "100.64.0.0/10"}},
        {"128.0.0.0/1", {"172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16"}},
        {"20.0.0.0/8", {}},
        {"100.0.0.0/8", {"100.64.0.0/10"}},
        {"100.128.0.0/10", {}},
        {"fd00:1::/64", {"fd00:1::/64"}},
        {"fc00::/6", {"fc00::/7", "fe80::/10"}},
        {"2001:db8::/64", {}},
        {"::/1", {}},
        {"8000::/1", {"fc00::/7", "fe80::/10"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(texts(kovplatform::detail::local_part(prefix(c.subnet))), c.part) << c.subnet;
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

}  // namespace
