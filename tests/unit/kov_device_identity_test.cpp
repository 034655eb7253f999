// The host id read anew: the source's answer is kept and returned; without
// a source the one the device has stays.
#include <gtest/gtest.h>

#include "kov_device_identity.h"

namespace {

TEST(DeviceIdentity, RetrieveHostIdKeepsWhatTheSourceReads) {
    KovDeviceIdentity device;
    int reads = 0;
    device.SetHostIdSource([&] { return CString(++reads == 1 ? "first-id" : "second-id"); });
    EXPECT_STREQ(device.RetrieveHostId().c_str(), "first-id");
    EXPECT_STREQ(device.GetHostId().c_str(), "first-id");
    EXPECT_STREQ(device.RetrieveHostId().c_str(), "second-id");
    EXPECT_STREQ(device.GetHostId().c_str(), "second-id");
}

TEST(DeviceIdentity, RetrieveHostIdWithoutSourceKeepsTheHostId) {
    KovDeviceIdentity device;
    EXPECT_STREQ(device.RetrieveHostId().c_str(), "invalid-host-id");
    device.SetHostId("kept-id");
    EXPECT_STREQ(device.RetrieveHostId().c_str(), "kept-id");
}

}  // namespace
