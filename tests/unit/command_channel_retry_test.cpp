// The command channel's headless retries of a portal request: the listener
// keeps the request and hands it to the service again after 15, 30, 60,
// 120, 300, 600, 600... seconds until the portal is reached, skipping a
// round while the network is down. The retry clock is the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "service/CKovListener.h"
#include "log_capture.h"
#include "monitor_test_support.h"

namespace {

class RetryService : public kovtest::MonitorService {
public:
    int IsNetworkAvailable() override { return network; }
    int network = 1;
};

TEST(CommandChannelRetry, PortalRequestIsRetriedOnTheScheduleUntilThePortalIsReached) {
    kovtest::LogCapture log;
    kovtest::WiredService<RetryService> f;
    RetryService& service = *f.service;
    service.Mode().SetHeadless(true);
    CKovListener listener(&service);
    int64_t now = 1767225600;
    listener.SetRetryClock([&now] { return now; });
    auto handed = [&service] {
        std::lock_guard lock(service.mutex);
        return service.portalRequests.size();
    };

    std::string request = "<request><type>portal</type><portal>portal.example.test</portal><user>alice</user>"
                          "<passwd>#pw-retry</passwd></request>";
    ASSERT_EQ(listener.MsgHandler(-1, request.data(), static_cast<int>(request.size())), 0);
    EXPECT_EQ(request.find("pw-retry"), std::string::npos) << "the received text is wiped";
    EXPECT_EQ(request.find("alice"), std::string::npos) << "the received text is wiped";
    ASSERT_EQ(handed(), 1u);

    // The portal is not reached (status 0): each round waits the next delay.
    size_t expected = 1;
    for (int delay : {15, 30, 60, 120, 300, 600, 600}) {
        EXPECT_TRUE(log.contains("HeadlessMode: Retry portal again after " + std::to_string(delay) + " seconds.\n"))
            << delay;
        log.clear();
        now += delay;
        listener.RetryQvAPortalCmd();
        EXPECT_EQ(handed(), expected) << "not at the retry time itself, " << delay;
        now += 1;
        listener.RetryQvAPortalCmd();
        EXPECT_EQ(handed(), ++expected) << "once it has passed, " << delay;
    }

    // A round while the network is down only schedules the next one.
    service.network = 0;
    now += 601;
    log.clear();
    listener.RetryQvAPortalCmd();
    EXPECT_EQ(handed(), expected);
    EXPECT_TRUE(log.contains("HeadlessMode: Skip retry portal since network is not available now.\n"));
    EXPECT_TRUE(log.contains("HeadlessMode: Retry portal again after 600 seconds.\n"));
    service.network = 1;
    now += 601;
    listener.RetryQvAPortalCmd();
    EXPECT_EQ(handed(), ++expected);

    // The round that reaches the portal is the last.
    service.m_portal.SetStatus(1);
    now += 601;
    listener.RetryQvAPortalCmd();
    EXPECT_EQ(handed(), ++expected);
    now += 100000;
    listener.RetryQvAPortalCmd();
    EXPECT_EQ(handed(), expected);

    std::lock_guard lock(service.mutex);
    EXPECT_TRUE(std::all_of(service.portalRequests.begin(), service.portalRequests.end(),
                            [](const std::string& user) { return user == "alice"; }))
        << "every round hands over the request as it came";
}

}  // namespace
