// The device's identity is read by the gateways' and the HIP report's
// threads while a portal request sets the MDM facts and a login reads the
// host id anew. Run under ThreadSanitizer, a read that takes no lock is a
// reported race; in any build a reader sees only whole values.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "kov_device_identity.h"

namespace {

constexpr int kRounds = 2000;

TEST(DeviceIdentity, ReadersSeeWholeValuesWhileTheyChange) {
    KovDeviceIdentity device;
    std::atomic<int> reads{0};
    device.SetHostIdSource([&] { return CString(reads.load() % 2 ? "host-id-odd-and-longer" : "host-id-even"); });
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            const std::string hostId = device.GetHostId().c_str();
            EXPECT_TRUE(hostId == "invalid-host-id" || hostId == "host-id-even" || hostId == "host-id-odd-and-longer")
                << hostId;
            const std::string mobileId = device.GetMobileId().c_str();
            EXPECT_TRUE(mobileId.empty() || mobileId == "mob-1" || mobileId == "mobile-id-two") << mobileId;
            const std::string jailBroken = device.GetJailBroken().c_str();
            EXPECT_TRUE(jailBroken.empty() || jailBroken == "yes" || jailBroken == "no") << jailBroken;
            reads.fetch_add(1);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        device.RetrieveHostId();
        device.SetMobileId(i % 2 ? "mob-1" : "mobile-id-two");
        device.SetJailBroken(i % 2 ? "yes" : "no");
    }
    stop.store(true);
    reader.join();
}

}  // namespace
