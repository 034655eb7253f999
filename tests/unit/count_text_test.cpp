// Counts in the host's lines: one is singular, any other number plural,
// and the words about the counted packets agree with the count.
#include <gtest/gtest.h>

#include "kovplatform/count_text.h"

namespace {

TEST(CountText, OneIsSingularEveryOtherCountPlural) {
    EXPECT_EQ(kovplatform::count_text(1, "packet"), "1 packet");
    EXPECT_EQ(kovplatform::count_text(0, "packet"), "0 packets");
    EXPECT_EQ(kovplatform::count_text(2, "datagram"), "2 datagrams");
    EXPECT_EQ(kovplatform::count_text(22200000, "byte"), "22200000 bytes");
}

TEST(CountText, DroppedPacketsGoOnTheirWayOneOnItsWay) {
    EXPECT_EQ(kovplatform::dropped_on_way_text(1, "", "into the tunnel"), "1 packet dropped on its way into the tunnel");
    EXPECT_EQ(kovplatform::dropped_on_way_text(3, " for the VPN's networks", "around the tunnel"),
              "3 packets for the VPN's networks dropped on their way around the tunnel");
    EXPECT_EQ(kovplatform::dropped_on_way_text(1, " for the VPN's networks", "around the tunnel"),
              "1 packet for the VPN's networks dropped on its way around the tunnel");
}

}  // namespace
