// The gateway choice's rules: the agent's manual choice is taken once, and
// a changed gateway address asks for one rediscovery until it is cleared.
#include <gtest/gtest.h>

#include "kov_gateway_choice.h"

namespace {

// The manual choice is taken once; a null choice leaves nothing to take.
TEST(GatewayChoice, PendingManualGatewayIsTakenOnce) {
    KovGatewayChoice choice;
    CString taken("untouched");
    EXPECT_FALSE(choice.TakePendingManual(taken));
    EXPECT_STREQ(taken.c_str(), "untouched");
    choice.SetPendingManual("gw1.test");
    ASSERT_TRUE(choice.TakePendingManual(taken));
    EXPECT_STREQ(taken.c_str(), "gw1.test");
    EXPECT_FALSE(choice.TakePendingManual(taken));
    choice.SetPendingManual("gw2.test");
    choice.SetPendingManual(nullptr);
    EXPECT_FALSE(choice.TakePendingManual(taken));
}

// The first note of a changed gateway address says it is new; later ones
// that it was noted, until it is cleared.
TEST(GatewayChoice, AddressChangeIsNotedOnceUntilCleared) {
    KovGatewayChoice choice;
    EXPECT_FALSE(choice.NoteAddressChanged());
    EXPECT_TRUE(choice.NoteAddressChanged());
    choice.ClearAddressChanged();
    EXPECT_FALSE(choice.AddressChanged());
    EXPECT_FALSE(choice.NoteAddressChanged());
}

}  // namespace
