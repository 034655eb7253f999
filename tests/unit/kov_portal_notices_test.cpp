#include <gtest/gtest.h>

#include "kov_portal_notices.h"

namespace {

// The tunnel reaches the MDM server by its host: the address without its
// port. Clearing the address leaves the host to the tunnel that uses it.
TEST(KovPortalNoticesTest, TheMdmHostIsTheAddressWithoutItsPort) {
    const struct {
        const char* address;
        const char* host;
    } cases[] = {
        {"mdm.example:7443", "mdm.example"},
        {"mdm.example", "mdm.example"},
        {"10.0.0.5:443", "10.0.0.5"},
        {":443", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address ? c.address : "null");
        KovPortalNotices notices;
        notices.SetMdmAddress(c.address);
        EXPECT_STREQ(notices.MdmAddress().c_str(), c.address ? c.address : "");
        EXPECT_STREQ(notices.MdmHostName().c_str(), c.host);
        notices.ClearMdmAddress();
        EXPECT_STREQ(notices.MdmAddress().c_str(), "");
        EXPECT_STREQ(notices.MdmHostName().c_str(), c.host);
    }
}

// A pending portal error, the password's expiry and a blocked upgrade are
// each reported once.
TEST(KovPortalNoticesTest, OneTimeNoticesAreHandedOutOnce) {
    KovPortalNotices notices;
    notices.SetPendingError("Portal is closed");
    notices.SetPasswordExpiryDays(5);
    notices.BlockUpgrade();
    EXPECT_STREQ(notices.TakePendingError().c_str(), "Portal is closed");
    EXPECT_EQ(notices.TakePasswordExpiryDays(), 5);
    EXPECT_TRUE(notices.TakeUpgradeBlocked());
    EXPECT_STREQ(notices.TakePendingError().c_str(), "");
    EXPECT_EQ(notices.TakePasswordExpiryDays(), 0);
    EXPECT_FALSE(notices.TakeUpgradeBlocked());
}

}  // namespace
