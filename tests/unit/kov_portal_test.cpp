/*
 * Checks that a region code set while the tunnel is up changes neither the portal's value nor the
 * saved setting, and that the same call changes both once the tunnel is down.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "kov_portal.h"
#include "service_test_support.h"

namespace {

TEST(KovPortalTest, TheRegionCodeStaysWhileTheTunnelIsUp) {
    kovtest::ServiceStateDir dir;
    std::atomic<bool> tunnelUp{false};
    KovPortal portal([&] { return tunnelUp.load(); });
    portal.SetRegionCode("DE");
    tunnelUp = true;
    portal.SetRegionCode("US");
    EXPECT_EQ(portal.RegionCode(), "DE");
    EXPECT_EQ(kovtest::get_setting("Settings", "regioncode"), "DE");
    tunnelUp = false;
    portal.SetRegionCode("US");
    EXPECT_EQ(portal.RegionCode(), "US");
    EXPECT_EQ(kovtest::get_setting("Settings", "regioncode"), "US");
}

}  // namespace
