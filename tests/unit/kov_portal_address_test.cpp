// Where a request to the portal goes: the host the address text names, the
// address chosen for a connect (the host until one is chosen) and the port
// (443 when the text gave none in range).
#include <gtest/gtest.h>

#include <cstdint>

#include "kov_portal_address.h"

namespace {

TEST(KovPortalAddressTest, RequestTargetFallsBackToTheHostAndPort443) {
    struct Case {
        const char* address;
        const char* resolvedIpv4;  // null: no connect address chosen
        const char* host;
        const char* target;
        uint16_t port;
    } cases[] = {
        {"portal.example:4443", nullptr, "portal.example", "portal.example", 4443},
        {"portal.example", nullptr, "portal.example", "portal.example", 443},
        {"portal.example:0", nullptr, "portal.example", "portal.example", 443},
        {"portal.example:70000", nullptr, "portal.example", "portal.example", 443},
        {"10.1.1.1:8443", "10.9.9.9", "10.1.1.1", "10.9.9.9", 8443},  // the host stays the name
    };
    for (const Case& c : cases) {
        KovPortalAddress address;
        address.SetAddress(c.address);
        if (c.resolvedIpv4) {
            address.SetResolved(c.resolvedIpv4, "");
            bool preferIpv6 = false;
            address.ChooseConnectAddress("10.1.1.1", preferIpv6);
        }
        const KovPortalAddress::Target target = address.RequestTarget();
        EXPECT_EQ(target.host, c.host) << c.address;
        EXPECT_EQ(target.address, c.target) << c.address;
        EXPECT_EQ(target.port, c.port) << c.address;
        EXPECT_EQ(address.RequestPort(), c.port) << c.address;
    }
}

}  // namespace
