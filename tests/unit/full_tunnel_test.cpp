// A tunnel that takes a whole address family, however the gateway writes
// it, and the family it then holds back.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#include "full_tunnel.h"

using kovplatform::detail::IpAddress;
using kovplatform::detail::Prefix;

namespace {

// Each text must be a valid address, a slash and a decimal length, because the parse result is
// dereferenced directly and the length goes straight through stoi.
std::vector<Prefix> prefixes(const std::vector<const char*>& texts) {
    std::vector<Prefix> out;
    for (const std::string text : texts) {
        const size_t slash = text.find('/');
        out.emplace_back(*IpAddress::parse(text.substr(0, slash)),
                         static_cast<uint8_t>(std::stoi(text.substr(slash + 1))));
    }
    return out;
}

TEST(FullTunnel, RoutesThatTogetherCoverAFamilyTakeItWhole) {
    struct Case {
        std::vector<const char*> inclusions;
        bool all4;
        bool all6;
        // A family is held back when the other one is taken whole and it has no inclusion of its
        // own. One fd02::/64 beside a whole IPv4 is enough to leave this empty.
        std::vector<int> held_back;
    };
    const Case cases[] = {
        {{"0.0.0.0/0"}, true, false, {AF_INET6}},
        {{"0.0.0.0/1", "128.0.0.0/1"}, true, false, {AF_INET6}},
        {{"128.0.0.0/1", "10.0.0.0/8", "0.0.0.0/2", "64.0.0.0/2"}, true, false, {AF_INET6}},
        {{"0.0.0.0/1"}, false, false, {}},
        {{"0.0.0.0/1", "128.0.0.0/2", "192.0.0.0/3", "224.0.0.0/4", "240.0.0.0/5", "248.0.0.0/6", "252.0.0.0/7",
          "254.0.0.0/8", "255.0.0.0/9"},
         false,
         false,
         {}},
        {{"0.0.0.0/1", "128.0.0.0/1", "fd02::/64"}, true, false, {}},
        {{"::/1", "8000::/1"}, false, true, {AF_INET}},
        {{"::/1", "8000::/2", "c000::/2", "10.8.0.0/16"}, false, true, {}},
        {{"0.0.0.0/1", "128.0.0.0/1", "::/0"}, true, true, {}},
        {{"::/1", "255.255.255.255/32"}, false, false, {}},
        {{}, false, false, {}},
    };
    for (const Case& c : cases) {
        const std::vector<Prefix> inclusions = prefixes(c.inclusions);
        // Puts the inclusions into the failure message, since the cases carry no name.
        const std::string name = testing::PrintToString(c.inclusions);
        EXPECT_EQ(kovplatform::detail::covers_family(inclusions, AF_INET), c.all4) << name;
        EXPECT_EQ(kovplatform::detail::covers_family(inclusions, AF_INET6), c.all6) << name;
        EXPECT_EQ(kovplatform::detail::held_back_families(inclusions), c.held_back) << name;
    }
}

}  // namespace
