// Where the device is: the kind the discovery found decides; while it is
// unknown the IPv6 check's verdict does, and a missing verdict makes the
// device neither internal nor external.
#include <gtest/gtest.h>

#include "kov_network_location.h"

namespace {

struct LocationCase {
    int kind;
    int ipv6Verdict;
    bool internal;
    bool external;
};

TEST(NetworkLocation, KindDecidesAndIpv6VerdictOnlyWhileUnknown) {
    const LocationCase cases[] = {
        {KOV_NETWORK_INTERNAL, 0, true, false},
        {KOV_NETWORK_EXTERNAL, 1, false, true},
        {KOV_NETWORK_UNKNOWN, 1, true, false},
        {KOV_NETWORK_UNKNOWN, 0, false, true},
        {KOV_NETWORK_UNKNOWN, KOV_NETWORK_UNKNOWN, false, false},
    };
    for (const LocationCase& c : cases) {
        KovNetworkLocation location;
        location.SetKind(c.kind);
        location.SetIpv6Verdict(c.ipv6Verdict);
        EXPECT_EQ(location.Internal(), c.internal) << "kind " << c.kind << ", IPv6 " << c.ipv6Verdict;
        EXPECT_EQ(location.External(), c.external) << "kind " << c.kind << ", IPv6 " << c.ipv6Verdict;
    }
}

TEST(NetworkLocation, ResetKindGivesTheKindBefore) {
    KovNetworkLocation location;
    location.SetKind(KOV_NETWORK_INTERNAL);
    EXPECT_EQ(location.ResetKind(), KOV_NETWORK_INTERNAL);
    EXPECT_EQ(location.Kind(), KOV_NETWORK_UNKNOWN);
}

}  // namespace
