// Counts in the host's lines: one is singular, any other number plural.
#include <gtest/gtest.h>

#include "kovplatform/count_text.h"

namespace {

TEST(CountText, OneIsSingularEveryOtherCountPlural) {
    EXPECT_EQ(kovplatform::count_text(1, "packet"), "1 packet");
    EXPECT_EQ(kovplatform::count_text(0, "packet"), "0 packets");
    EXPECT_EQ(kovplatform::count_text(2, "datagram"), "2 datagrams");
    EXPECT_EQ(kovplatform::count_text(22200000, "byte"), "22200000 bytes");
}

}  // namespace
