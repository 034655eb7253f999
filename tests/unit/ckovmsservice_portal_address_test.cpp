/*
 * Checks how the service takes a portal address from text to the address it connects to, and a few
 * neighbouring pieces of service state. SetPortalAddress splits the text into host and port,
 * ResolvePortal fills the resolved IPv4 and IPv6 forms, and DeterminePortalIP picks one of them as
 * the connect address, so the tests call them in that order. The fixture gives each test a service
 * over its own state directory. The later tests cover route questions, the saved region code, the
 * password change status and the state shown after discovery.
 */
#include <gtest/gtest.h>

#include <string>

#include "tunnel/CControlManager.h"
#include "discovery_test_support.h"
#include "log_capture.h"
#include "netns.h"

namespace {

class PortalAddressTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(service_.Init(), 0); }
    // The control manager is reached through a static call and is no member of the fixture, so the
    // destructors below would not be enough to end it.
    void TearDown() override { CControlManager::ReleaseInstance(); }

    // Declared ahead of the service, so it is built first and destroyed last: the service has its
    // state directory for its whole life.
    kovtest::ServiceStateDir dir_;
    kovtest::DiscoveryService service_;
};

// A bare IPv6 address is full of colons, so "2001:db8::1" must stay whole with port 443, while
// "portal.example:4443" is cut at its colon. Brackets stay part of the host. A port that is
// present but no number gives 0, not the default 443.
TEST_F(PortalAddressTest, PortSeparatorDependsOnTheAddressKind) {
    struct Case {
        const char* address;
        bool ipv6;
        const char* host;
        int port;
    } cases[] = {
        {"portal.example:4443", false, "portal.example", 4443},
        {"portal.example", false, "portal.example", 443},
        {"[2001:db8::1]:8443", true, "[2001:db8::1]", 8443},
        {"[2001:db8::1]", true, "[2001:db8::1]", 443},
        {"2001:db8::1", true, "2001:db8::1", 443},
        {"10.0.0.1:x", false, "10.0.0.1", 0},
    };
    for (const Case& c : cases) {
        // Set before the address, because the split depends on this flag.
        service_.Portal().Address().SetNamedByIpv6(c.ipv6);
        service_.SetPortalAddress(c.address);
        EXPECT_EQ(service_.Portal().Address().Host(), c.host) << c.address;
        EXPECT_EQ(service_.Portal().Address().Port(), c.port) << c.address;
    }
}

TEST_F(PortalAddressTest, Ipv6PortalNeedsNoLookup) {
    service_.Portal().Address().SetNamedByIpv6(true);
    service_.SetPortalAddress("[2001:db8::5]:443");
    ASSERT_TRUE(service_.ResolvePortal());
    EXPECT_EQ(service_.Portal().Address().ResolvedIpv6Bracketed(), "[2001:db8::5]");
    EXPECT_EQ(service_.Portal().Address().ResolvedIpv6(), "2001:db8::5");
    // Without brackets in the input, the bracketed form still has them, so callers can append a
    // port to it.
    service_.SetPortalAddress("2001:db8::6");
    ASSERT_TRUE(service_.ResolvePortal());
    EXPECT_EQ(service_.Portal().Address().ResolvedIpv6Bracketed(), "[2001:db8::6]");
}

TEST_F(PortalAddressTest, ConnectAddressFollowsThePreferenceAndFlipsIt) {
    service_.m_portal.SetName("10.1.1.1");  // an address, not a name
    service_.Portal().Address().SetNamedByIpv6(false);
    service_.SetPortalAddress("10.1.1.1");
    ASSERT_TRUE(service_.ResolvePortal());  // a literal: no IPv6 answer
    EXPECT_EQ(service_.Portal().Address().ResolvedIpv4(), "10.1.1.1");
    EXPECT_FALSE(service_.Portal().Address().MappedToIpv6());
    // The preference asks for IPv6 although only an IPv4 address was resolved, so the choice has
    // to fall back and correct the preference.
    service_.Mode().SetPortalPrefersIpv6(true);
    service_.DeterminePortalIP();
    EXPECT_EQ(service_.Portal().Address().ConnectAddress(), "10.1.1.1");
    EXPECT_FALSE(service_.Mode().PortalPrefersIpv6());  // flipped: no IPv6 address

    // Now the reverse: the step above left the preference at IPv4, and only an IPv6 address is
    // there. It comes back in brackets though it was given bare.
    service_.Portal().Address().SetResolved("", "2001:db8::1");
    service_.DeterminePortalIP();
    EXPECT_EQ(service_.Portal().Address().ConnectAddress(), "[2001:db8::1]");
    EXPECT_TRUE(service_.Mode().PortalPrefersIpv6());

    service_.Portal().Address().SetResolved("", "");
    kovtest::LogCapture log(2);
    service_.DeterminePortalIP();
    EXPECT_EQ(service_.Portal().Address().ConnectAddress(), "10.1.1.1");  // the host text
    EXPECT_TRUE(log.contains("Both ipv6 and ipv4 are empty for portal\n"));

    service_.m_portal.SetName("portal.example");  // a name is connected to by name
    service_.SetPortalAddress("portal.example:443");
    service_.DeterminePortalIP();
    EXPECT_EQ(service_.Portal().Address().ConnectAddress(), "portal.example");
}

TEST_F(PortalAddressTest, FailedLookupSetsTheDetail) {
    // The lookup of a name that does not exist stays in a namespace of its own.
    if (!kovtest::enter_private_network())
        GTEST_SKIP() << "cannot create a network namespace";
    service_.Portal().Address().SetNamedByIpv6(false);
    // The top-level domain "invalid" is reserved, so no name server can ever have a real answer
    // for it.
    service_.SetPortalAddress("no-such-host.invalid");
    EXPECT_FALSE(service_.ResolvePortal());
    EXPECT_EQ(service_.Portal().Address().ErrorDetail(), "DNS resolve failed");
}

TEST_F(PortalAddressTest, RouteQuestionsWithoutAHost) {
    // With no host to ask about, the route counts as available.
    EXPECT_TRUE(service_.IsRouteAvailable(nullptr));
    unsigned char address[16];
    int length = 0;
    // Empty text, text that is no address and a missing output buffer are each refused with false.
    EXPECT_FALSE(service_.RetrieveClientIpByRemoteHost("", address, &length));
    EXPECT_FALSE(service_.RetrieveClientIpByRemoteHost("not-an-address", address, &length));
    EXPECT_FALSE(service_.RetrieveClientIpByRemoteHost("10.0.0.1", nullptr, &length));
}

TEST_F(PortalAddressTest, RegionCodeIsSavedAndRestored) {
    service_.SetRegionCode("DE");
    EXPECT_EQ(kovtest::get_setting("Settings", "regioncode"), "DE");
    // Changed behind the service's back, so "FR" can only come from reading the store again, not
    // from the "DE" set above.
    kovtest::put_setting("Settings", "regioncode", "FR");
    service_.GetCachedRegionCode();
    EXPECT_EQ(service_.GetRegionCode(), "FR");
}

TEST_F(PortalAddressTest, OnlyTheExactSuccessTextChangesThePassword) {
    ASSERT_EQ(service_.SetPassword("old"), 1);
    ASSERT_EQ(service_.SetSavedPassword("old"), 1);
    // Three of these texts contain the word "successful", so a substring search would wrongly take
    // the new password over.
    for (const char* status : {"not successful", "successful but expired", "unsuccessful", ""}) {
        service_.SetNewPassword("n3w-secret");
        service_.SetChangePasswordStatus(status);
        EXPECT_EQ(service_.GetPasswordText(), "old") << status;
        EXPECT_EQ(service_.GetSavedPasswordText(), "old") << status;
        char buffer[768];
        EXPECT_STREQ(service_.GetNewPassword(buffer), "") << status;  // wiped in every case
    }
    // Needed again because each refused status wiped the pending password.
    service_.SetNewPassword("n3w-secret");
    service_.SetChangePasswordStatus("successful");
    EXPECT_EQ(service_.GetPasswordText(), "n3w-secret");
    EXPECT_EQ(service_.GetSavedPasswordText(), "n3w-secret");
    EXPECT_EQ(service_.GetChangePasswordStatus(), "successful");
}

TEST_F(PortalAddressTest, StateAfterDiscoveryNeedsAReadyDiscovery) {
    service_.SetState("Disconnected");
    service_.UpdateStateAfterDiscovery();
    EXPECT_EQ(service_.GetState(), "Disconnected");
    // Until this event is set, the update leaves the state as it was.
    service_.m_hNetworkDiscoverReadyEvent->set();
    service_.UpdateStateAfterDiscovery();
    EXPECT_EQ(service_.GetState(), "Discovery complete");
}

}  // namespace
