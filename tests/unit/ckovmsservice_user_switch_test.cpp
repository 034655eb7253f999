// User switch time, tunnel rename and the RDP grace period.
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "config/CKovPortalCfg.h"
#include "log_capture.h"
#include "service_test_support.h"
#include "test_support.h"

namespace {

class UserSwitchTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(service_.Init(), 0); }
    void TearDown() override { service_.StopServer(); }

    kovtest::ServiceStateDir dir_;
    kovtest::TestService service_;
};

TEST_F(UserSwitchTest, FirstSwitchCountsUntilReset) {
    service_.SetLastUserSwitchTime();
    int64_t first = service_.GetLastUserSwitchTime();
    EXPECT_GT(first, 0);
    kovtest::LogCapture log(5);
    service_.SetLastUserSwitchTime();
    EXPECT_EQ(service_.GetLastUserSwitchTime(), first);
    EXPECT_TRUE(log.contains("Skip set last user switch time.\n"));
    int sn = service_.GetNetworkDiscoverSN();
    service_.RaiseNetworkDiscoverSN();
    EXPECT_EQ(service_.GetLastUserSwitchTime(), 0);
    EXPECT_EQ(service_.GetNetworkDiscoverSN(), sn + 1);
}

// The service's lock that a raise of the discovery serial takes.
class LockableService : public kovtest::TestService {
public:
    using CKovMSService::m_csGateway;
};

// A switch right after the service's threads start keeps its time (and so
// its grace period), however late the discovery thread gets to run: the
// thread's start is not a new discovery round of its own. The thread is
// held back here by the lock its start would raise the serial under.
TEST(UserSwitchThreadsTest, SwitchJustAfterTheThreadsStartKeepsItsTime) {
    kovtest::ServiceStateDir dir;
    LockableService service;
    ASSERT_EQ(service.Init(), 0);
    kovtest::LogCapture log(5);
    service.m_hNetworkDiscoverEvent->reset();  // no pass is asked for
    int64_t switched = 0;
    {
        std::lock_guard hold(service.m_csGateway);
        ASSERT_EQ(service.StartThreads(), 1);
        service.SetLastUserSwitchTime();
        switched = service.GetLastUserSwitchTime();
    }
    EXPECT_TRUE(kovtest::wait_until(
        [&] { return log.contains("NetworkDiscoverThread: wait for network discover event.\n"); }));
    EXPECT_GT(switched, 0);
    EXPECT_EQ(service.GetLastUserSwitchTime(), switched);
    service.StopServer();
}

TEST_F(UserSwitchTest, GracePeriodCheckOnly) {
    kovtest::LogCapture log(5);
    service_.SetGracePeriod(0);
    EXPECT_FALSE(service_.IsInRDPGracePeriod(true));
    EXPECT_TRUE(log.contains("Grace period is 0\n"));
    service_.SetGracePeriod(601);
    EXPECT_FALSE(service_.IsInRDPGracePeriod(true));
    EXPECT_TRUE(log.contains("Invalid m_nGracePeriod value 601\n", 2));
    // No recorded switch: compared against 1970.
    service_.SetGracePeriod(600);
    EXPECT_FALSE(service_.IsInRDPGracePeriod(true));
    service_.SetLastUserSwitchTime();
    EXPECT_TRUE(service_.IsInRDPGracePeriod(true));
}

TEST_F(UserSwitchTest, PrelogonRenameTimeout) {
    // Outside pre-logon (status 0) the user never "just logged in".
    service_.SetUserNames("alice", "pre-logon");
    service_.SetPrelogonRenameTimeout(-1);
    kovtest::LogCapture log(5);
    EXPECT_FALSE(service_.IsInRDPGracePeriod(false));
    EXPECT_TRUE(log.contains("Prelogon does not allow rename timeout\n"));
}

TEST_F(UserSwitchTest, TunnelGatewayInNewConfig) {
    kovtest::LogCapture log(5);
    EXPECT_FALSE(service_.IsTunnelGatewayInExtList());
    EXPECT_TRUE(log.contains("No portal config\n", 2));
    auto* cfg = new CKovPortalCfg();
    cfg->m_externalGateways.push_back(std::make_unique<CKovCfgGateway>());
    cfg->m_externalGateways.back()->SetData("gw.example.test", "GW", 1, false, false, nullptr, false);
    cfg->m_nExtGateways = 1;
    service_.SetPortalConfig(cfg);
    auto* gateway = new CKovGateway(&service_, "gw.example.test");
    service_.GetGatewayList()->AddExternalGateway(gateway);
    service_.GetGatewayList()->m_pBestGateway = gateway;
    // No tunnel is connected here, so there is no existing tunnel to keep.
    EXPECT_FALSE(service_.IsTunnelGatewayInExtList());
    EXPECT_TRUE(log.contains("No existing tunnel\n"));
    uint64_t record[2] = {1, 2};
    EXPECT_FALSE(service_.IsTunnelRenameNeededforRDP(record));
}

}  // namespace
