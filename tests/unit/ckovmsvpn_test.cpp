// The tunnel base: what Init takes from the configuration, the life of
// Start and Stop on this platform, and the monitor's keep-alive, idleness,
// fail-over and retry rules under an injected clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "gateway/CKovGateway.h"
#include "tunnel/CKovMSVpn.h"
#include "service/IKovAgentSink.h"
#include "kov_os_types.h"
#include "kov_server_msg.h"
#include "kov_util.h"
#include "kovplatform/thread.h"
#include "log_capture.h"
#include "service_test_support.h"

namespace {

// A tunnel whose transport answers as scripted.
class ScriptedTunnel : public CKovMSVpn {
public:
    explicit ScriptedTunnel(CKovMSService* service = nullptr) : CKovMSVpn(service) {}
    int SetConfig_priv(CClientConfig*) override { return 0; }
    int Connect(const char*, uint16_t, const ProxyParams*, const char*, const char*, int, int, int) override {
        ++connects;
        return connect_result;
    }
    void Disconnect() override {
        ++disconnects;
        manager_disconnect_during_stop = g_controlManager && g_controlManager->m_bDisconnect.load();
    }
    int RecvFromSocket(uint64_t*, uint64_t*) override {
        ++socket_reads;
        return socket_result.load();
    }
    int SendKeepAlive(int) override {
        ++keep_alives;
        return 0;
    }
    std::atomic<int> socket_result{0};
    std::atomic<int> socket_reads{0};
    std::atomic<int> keep_alives{0};
    int connect_result = 0;
    int connects = 0;
    int disconnects = 0;
    bool manager_disconnect_during_stop = false;
};

// The plug-in's side: records how the platform's connection was ended.
class EndRecordingSink : public IKovAgentSink {
public:
    void EndConnection(const char* reason) override {
        std::lock_guard guard(lock);
        ended.push_back(reason ? reason : "");
    }
    std::vector<std::string> Ended() {
        std::lock_guard guard(lock);
        return ended;
    }
    std::mutex lock;
    std::vector<std::string> ended;
};

class RetryService : public kovtest::TestService {
public:
    using CKovMSService::m_portalSettings;
    bool IsNetworkDiscoverReady() override { return discover_ready; }
    bool discover_ready = true;
};

// A service whose event log is open in the test's state directory and
// which records the replies it would send the agent.
class RecordingService : public RetryService {
public:
    RecordingService() { CheckEventLogFile(); }
    int SendResponseToClient(int, int kind, CKovGateway*) override {
        std::lock_guard guard(lock);
        kinds.push_back(kind);
        return 0;
    }
    std::vector<int> Kinds() {
        std::lock_guard guard(lock);
        return kinds;
    }
    // The event log's text so far.
    std::string EventLogText() {
        FlushEventLog();
        return kovtest::read_file(GetEventLogPath());
    }
    std::mutex lock;
    std::vector<int> kinds;
};

std::unique_ptr<CClientConfig> ipv4_config() {
    auto config = std::make_unique<CClientConfig>(nullptr, nullptr);
    config->m_strTunnelIPv4 = "10.99.0.2";
    config->m_strGwAddress = "10.99.0.254";
    config->m_strRemoteHost = "192.0.2.10";
    return config;
}

class TunnelBase : public ::testing::Test {
protected:
    void SetUp() override {
        g_controlManager = new CControlManager();
        manager_ = g_controlManager;
    }
    void TearDown() override { CControlManager::ReleaseInstance(); }
    CControlManager* manager_ = nullptr;
};

TEST_F(TunnelBase, IdleTimeoutFromTheConfiguration) {
    struct Case {
        uint32_t timeout, on_idle;
        bool gateway_10_1;
        uint64_t expected;
    };
    const Case cases[] = {
        {0, 0, false, 3600},   {60, 0, false, 180},   {200, 0, false, 200},  {179, 0, false, 180},
        {180, 0, false, 180},  {900, 500, true, 500}, {900, 500, false, 900}, {900, 60, true, 180},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("timeout " + std::to_string(c.timeout) + " on-idle " + std::to_string(c.on_idle));
        auto config = ipv4_config();
        config->m_timeout = c.timeout;
        config->m_disconnectOnIdle = c.on_idle;
        CKovGateway gateway(nullptr, "gw.example");
        gateway.m_bKovos101OrLater = c.gateway_10_1 ? 1 : 0;
        config->m_gateway = &gateway;
        ScriptedTunnel tunnel;
        ASSERT_EQ(tunnel.Init("gw.example", "alice", config.get()), 0);
        EXPECT_EQ(tunnel.m_idleTimeout, c.expected);
    }
}

TEST_F(TunnelBase, InitTakesNamesAndAddresses) {
    {
        auto config = ipv4_config();
        ScriptedTunnel tunnel;
        std::string user(2000, 'u');
        ASSERT_EQ(tunnel.Init("gw.example", user.c_str(), config.get()), 0);
        EXPECT_EQ(std::string(tunnel.m_userName), std::string(1023, 'u'));
        EXPECT_EQ(tunnel.m_bIPv6, false);
        const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 99, 0, 254};
        EXPECT_EQ(std::memcmp(tunnel.m_gatewayAddress, mapped, 16), 0);
        EXPECT_EQ(manager_->m_nTunnelKind, KOV_TUNNEL_IPSEC);
    }
    {
        // Both client addresses and the IPv6 flag, a gateway with IPv4 only:
        // no gateway address at all.
        auto config = ipv4_config();
        config->m_strTunnelIPv6 = "fd99::2";
        config->m_bUseIPv6 = true;
        config->m_strRemoteHostIPv6 = "2001:db8::10";
        kovtest::LogCapture log;
        ScriptedTunnel tunnel;
        ASSERT_EQ(tunnel.Init("gw.example", nullptr, config.get()), 0);
        EXPECT_TRUE(tunnel.m_bIPv6);
        const unsigned char zero[16] = {};
        EXPECT_EQ(std::memcmp(tunnel.m_gatewayAddress, zero, 16), 0);
        EXPECT_TRUE(log.contains("Client IP is IPv6 but gateway does not have IPv6 address"));
        EXPECT_STREQ(tunnel.m_userName, "");
    }
    {
        auto config = ipv4_config();
        config->m_strRemoteHost = "";
        kovtest::LogCapture log;
        ScriptedTunnel tunnel;
        EXPECT_EQ(tunnel.Init("gw.example", "alice", config.get()), -1);
        EXPECT_TRUE(log.contains("failed to get remote host ip"));
    }
}

TEST_F(TunnelBase, StartAndStopOnThisPlatformRunNoThread) {
    auto config = ipv4_config();
    manager_->clientConfig = config.get();
    {
        // The connect fails: the tunnel reports it and stays down.
        ScriptedTunnel tunnel;
        tunnel.connect_result = -1;
        ASSERT_EQ(tunnel.Init("gw.example", "alice", config.get()), 0);
        EXPECT_EQ(tunnel.Start(), -1);
        EXPECT_FALSE(tunnel.IsConnected());
        EXPECT_STREQ(manager_->m_ipsecFailureReason.c_str(), "Connection failed");
        EXPECT_EQ(tunnel.m_hMonitor, nullptr);
    }
    {
        // Connected, but the interface cannot be set up (no current tunnel
        // in the control manager, no net set-up object).
        ScriptedTunnel tunnel;
        ASSERT_EQ(tunnel.Init("gw.example", "alice", config.get()), 0);
        manager_->m_bTunnelSocketClosed = true;  // left by an earlier tunnel
        EXPECT_EQ(tunnel.Start(), -1);
        EXPECT_TRUE(tunnel.IsConnected());
        EXPECT_FALSE(manager_->m_bTunnelSocketClosed);  // a new tunnel starts afresh
        EXPECT_STREQ(manager_->m_ipsecFailureReason.c_str(), "Tunnel interface setup failed");
        EXPECT_EQ(tunnel.m_hMonitor, nullptr);

        // Stop: disconnects with the control manager's disconnect flag set,
        // clears it afterwards and marks the socket closed.
        EXPECT_EQ(tunnel.Stop(), 0);
        EXPECT_EQ(tunnel.disconnects, 1);
        EXPECT_TRUE(tunnel.manager_disconnect_during_stop);
        EXPECT_FALSE(manager_->m_bDisconnect);
        EXPECT_TRUE(manager_->m_bTunnelSocketClosed);
        EXPECT_FALSE(tunnel.IsConnected());
        EXPECT_EQ(tunnel.Stop(), 0);
        EXPECT_EQ(tunnel.disconnects, 1);  // a second stop has nothing to disconnect
    }
    manager_->clientConfig = nullptr;
}

TEST_F(TunnelBase, MonitorEndsTheTunnelForItsReasonsWithoutRetry) {
    // Another platform's tunnel: Start runs the monitor thread before the
    // interface (whose set-up fails here: no current tunnel), Stop ends it.
    manager_->m_osInfo.m_nOsType = KOV_OS_TYPE_MAC;
    auto config = ipv4_config();
    struct Case {
        const char* name;
        int socket_result;  // what the socket path reads; 0: the clock runs out instead
        int reason;
        const char* failure;
    };
    const Case cases[] = {
        {"gateway logout", -4, KOV_VPN_QUIT_GATEWAY_LOGOUT, "Gateway logout"},
        {"socket closed", -2, KOV_VPN_QUIT_RECV, "Connection closed"},
        {"idle for two hours", 0, KOV_VPN_QUIT_IDLE, "Inactivity timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<uint64_t> now{1'000'000};
        ScriptedTunnel tunnel;
        tunnel.SetClock([&] { return now.load(); });
        ASSERT_EQ(tunnel.Init("gw.example", "alice", config.get()), 0);
        EXPECT_EQ(tunnel.Start(), -1);
        ASSERT_NE(tunnel.m_hMonitor, nullptr);
        // The monitor has taken its first time stamps.
        ASSERT_TRUE(kovtest::wait_until([&] { return tunnel.m_lastActivitySend.load() != 0; }));
        if (c.socket_result != 0) {
            tunnel.socket_result = c.socket_result;
            tunnel.m_eSocket->set();
        } else {
            now += 2 * 3600 * 1000;  // the next tick finds both directions silent
        }
        ASSERT_TRUE(tunnel.m_eMonitor->wait(60'000));
        EXPECT_EQ(tunnel.m_quitReason.load(), c.reason);
        EXPECT_STREQ(manager_->m_ipsecFailureReason.c_str(), c.failure);
        EXPECT_FALSE(tunnel.IsInRetry());
        EXPECT_EQ(tunnel.Stop(), 0);
        EXPECT_EQ(tunnel.m_hMonitor, nullptr);
        EXPECT_EQ(tunnel.disconnects, 1);
    }
    {
        // Stop alone ends a monitor that is waiting.
        ScriptedTunnel tunnel;
        ASSERT_EQ(tunnel.Init("gw.example", "alice", config.get()), 0);
        tunnel.Start();
        ASSERT_NE(tunnel.m_hMonitor, nullptr);
        EXPECT_EQ(tunnel.Stop(), 0);
        EXPECT_EQ(tunnel.m_hMonitor, nullptr);
        EXPECT_EQ(tunnel.m_quitReason.load(), KOV_VPN_QUIT_DISCONNECT);
    }
}

TEST_F(TunnelBase, MonitorRunsTheFramePathThreadsAndAStopEndsAFloodOfPackets) {
    // Another platform's tunnel: the monitor starts the driver-side and
    // tunnel-side threads, and the driver side sends the first keep-alive
    // at once. A socket that always has a packet waiting does not keep the
    // monitor from its events: Stop ends it, and the threads with it.
    manager_->m_osInfo.m_nOsType = KOV_OS_TYPE_MAC;
    auto config = ipv4_config();
    CKovGateway gateway(nullptr, "gw.example");
    ScriptedTunnel tunnel;
    ASSERT_EQ(tunnel.Init("gw.example", "alice", config.get()), 0);
    tunnel.m_gateway = &gateway;
    tunnel.socket_result = 1;
    EXPECT_EQ(tunnel.Start(), -1);  // no interface here; the monitor runs
    ASSERT_NE(tunnel.m_hMonitor, nullptr);
    ASSERT_TRUE(kovtest::wait_until([&] { return tunnel.keep_alives.load() >= 1; }));
    tunnel.m_eSocket->set();
    ASSERT_TRUE(kovtest::wait_until([&] { return tunnel.socket_reads.load() > 3 * CKovMSVpn::kSocketReadBatch; }));
    // The monitor reads only after it started them.
    EXPECT_NE(tunnel.m_frames.drvThread, nullptr);
    EXPECT_NE(tunnel.m_frames.tunnelThread, nullptr);
    EXPECT_EQ(tunnel.Stop(), 0);
    EXPECT_EQ(tunnel.m_hMonitor, nullptr);
    EXPECT_EQ(tunnel.m_quitReason.load(), KOV_VPN_QUIT_DISCONNECT);
    EXPECT_EQ(tunnel.m_frames.drvThread, nullptr);
    EXPECT_EQ(tunnel.m_frames.tunnelThread, nullptr);
}

// A tunnel whose frame-path threads cannot start.
class ThreadlessTunnel : public ScriptedTunnel {
public:
    using ScriptedTunnel::ScriptedTunnel;
    int StartFrameThreads() override { return KOV_VPN_QUIT_SEND; }
};

TEST_F(TunnelBase, FramePathThreadsThatCannotStartEndTheTunnelWithoutRetry) {
    kovtest::ServiceStateDir dir;
    manager_->m_osInfo.m_nOsType = KOV_OS_TYPE_MAC;
    auto config = ipv4_config();
    RetryService service;
    service.m_portalSettings.m_nTunnelRetryGracePeriod = 600;
    ThreadlessTunnel tunnel(&service);
    ASSERT_EQ(tunnel.Init("gw.example", "alice", config.get()), 0);
    EXPECT_EQ(tunnel.Start(), -1);
    ASSERT_NE(tunnel.m_hMonitor, nullptr);
    ASSERT_TRUE(tunnel.m_eMonitor->wait(60'000));
    EXPECT_EQ(tunnel.m_quitReason.load(), KOV_VPN_QUIT_SEND);
    EXPECT_STREQ(tunnel.m_quitReasonText, "VPN send failed");
    EXPECT_EQ(tunnel.connects, 1);  // no retry
    EXPECT_EQ(tunnel.Stop(), 0);
    EXPECT_EQ(tunnel.m_hMonitor, nullptr);
}

// The monitor's tick under a clock the test moves.
class Monitor : public TunnelBase {
protected:
    void SetUp() override {
        TunnelBase::SetUp();
        config_ = ipv4_config();
        config_->m_timeout = 3600;
        tunnel_ = std::make_unique<ScriptedTunnel>();
        ASSERT_EQ(tunnel_->Init("gw.example", "alice", config_.get()), 0);
        tunnel_->SetClock([this] { return now_; });
    }
    void TearDown() override {
        tunnel_.reset();
        TunnelBase::TearDown();
    }
    int Check() {
        return tunnel_->CheckTimeout(answer_, sent_, received_, activity_, outstanding_, downtime_);
    }
    uint64_t now_ = 100'000'000;
    uint64_t answer_ = 0, sent_ = 0, received_ = 0, activity_ = 0, outstanding_ = 0, downtime_ = 0;
    std::unique_ptr<CClientConfig> config_;
    std::unique_ptr<ScriptedTunnel> tunnel_;
};

TEST_F(Monitor, KeepAlivesUntilTheLimitThenTheTunnelEnds) {
    received_ = activity_ = answer_ = now_ - 10'000;
    sent_ = now_ - 10'000;
    outstanding_ = 4;
    EXPECT_EQ(Check(), 0);  // four outstanding: still another keep-alive
    EXPECT_EQ(outstanding_, 5u);
    EXPECT_EQ(sent_, now_);
    EXPECT_EQ(tunnel_->m_keepAliveRequest.load(), 1);

    now_ += 10'000;
    kovtest::LogCapture log;
    EXPECT_EQ(Check(), -1);  // five: the tunnel ends
    EXPECT_EQ(downtime_, 20'000u);
    EXPECT_TRUE(log.contains("Too many outstanding keepalive"));
    EXPECT_EQ(tunnel_->m_idleTimedOut.load(), 0u);
}

TEST_F(Monitor, NoKeepAliveBeforeTheIntervalAndNoneWhileTrafficFlows) {
    received_ = activity_ = sent_ = now_ - 9'999;
    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(outstanding_, 0u);
    // A keep-alive was due, but both directions carried traffic within the interval.
    sent_ = now_ - 10'000;
    received_ = activity_ = now_ - 500;
    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(outstanding_, 0u);
}

TEST_F(Monitor, IdleInBothDirectionsEndsTheTunnelAsIdle) {
    received_ = now_ - 3'600'000;
    activity_ = now_ - 3'600'000;
    sent_ = now_ - 5'000;
    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(tunnel_->m_idleTimedOut.load(), 1u);
    EXPECT_EQ(downtime_, 3'600'000u);
    // One direction still active is not idle.
    tunnel_->m_idleTimedOut = 0;
    activity_ = now_ - 1'000;
    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(tunnel_->m_idleTimedOut.load(), 0u);
}

TEST_F(Monitor, ClockGoingBackResynchronises) {
    received_ = activity_ = sent_ = now_ + 50'000;
    kovtest::LogCapture log;
    EXPECT_EQ(Check(), 0);
    EXPECT_TRUE(log.contains("Sync all of the three activity ticks to ticks."));
    EXPECT_EQ(received_, now_);
    EXPECT_EQ(activity_, now_);
    EXPECT_EQ(sent_, now_);
    EXPECT_EQ(outstanding_, 0u);
}

TEST_F(Monitor, LongSilenceReconnectsHereAndRaisesTheCountOnMobiles) {
    received_ = activity_ = sent_ = answer_ = now_ - 80'000;
    EXPECT_EQ(Check(), 1);
    EXPECT_EQ(downtime_, 80'000u);

    manager_->m_osInfo.m_nOsType = KOV_OS_TYPE_MAC;
    outstanding_ = 0;
    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(outstanding_, 4u);  // raised to limit - 2, then one more keep-alive
}

TEST_F(Monitor, FailoverAndRetryRules) {
    kovtest::ServiceStateDir dir;
    RetryService service;
    service.m_portalSettings.m_nTunnelRetryGracePeriod = 600;
    ScriptedTunnel tunnel(&service);
    ASSERT_EQ(tunnel.Init("gw.example", "alice", config_.get()), 0);

    // An ESP tunnel whose receive errors reached 5 and which ends with reason
    // 2: the fail-over is recorded a day ahead and no retry follows.
    tunnel.m_receiveErrors = 5;
    tunnel.SetQuitReason(KOV_VPN_QUIT_RECV);
    const uint64_t before = static_cast<uint64_t>(time(nullptr));
    ASSERT_TRUE(tunnel.CheckFailover(0, 24));
    const uint64_t after = static_cast<uint64_t>(time(nullptr));
    const uint64_t expiry = std::strtoull(kovtest::get_setting("KovQvS", "IPSecFailoverSSLExpireTime").c_str(), nullptr, 10);
    EXPECT_GE(expiry, before + 86'400);
    EXPECT_LE(expiry, after + 86'400);
    EXPECT_STREQ(manager_->m_fallbackReason.c_str(), "Failed to receive IPSec tunnel packets");
    EXPECT_STREQ(manager_->m_ipsecFailureReason.c_str(), "Receive failure");
    EXPECT_FALSE(tunnel.ShouldRetry(KOV_VPN_QUIT_RECV, 1'000, true));

    // Without fail-over hours, or with nothing that calls for it, none.
    EXPECT_FALSE(tunnel.CheckFailover(0, 0));
    tunnel.m_receiveErrors = 4;
    EXPECT_FALSE(tunnel.CheckFailover(4, 24));
    EXPECT_TRUE(tunnel.CheckFailover(5, 24));  // keep-alive limit reached
    EXPECT_STREQ(manager_->m_fallbackReason.c_str(), "IPSec keep-alive timed out");

    struct Case {
        const char* name;
        int reason;
        uint64_t downtime;
        int grace;
        bool discover_ready;
        bool disconnect;
        bool retry;
    };
    const Case cases[] = {
        {"receive failure", KOV_VPN_QUIT_RECV, 1'000, 600, true, false, true},
        {"keep-alive time-out", KOV_VPN_QUIT_KEEPALIVE, 1'000, 600, true, false, true},
        {"user disconnect", KOV_VPN_QUIT_DISCONNECT, 0, 600, true, false, false},
        {"gateway logout", KOV_VPN_QUIT_GATEWAY_LOGOUT, 0, 600, true, false, false},
        {"idle", KOV_VPN_QUIT_IDLE, 0, 600, true, false, false},
        {"retry switched off", KOV_VPN_QUIT_RECV, 0, 0, true, false, false},
        {"downtime beyond the grace period", KOV_VPN_QUIT_RECV, 600'001, 600, true, false, false},
        {"downtime at the grace period", KOV_VPN_QUIT_RECV, 600'000, 600, true, false, true},
        {"network not ready", KOV_VPN_QUIT_NETWORK_CHANGE, 0, 600, false, false, false},
        {"service disconnecting", KOV_VPN_QUIT_RECV, 0, 600, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.m_portalSettings.m_nTunnelRetryGracePeriod = c.grace;
        service.discover_ready = c.discover_ready;
        service.SetDisconnectFlag(c.disconnect);
        EXPECT_EQ(tunnel.ShouldRetry(c.reason, c.downtime, false), c.retry);
    }
    service.SetDisconnectFlag(false);
}

// Each quit reason gives its texts, and its line goes to the service's event
// log (the user's record, which the log-sharing app packs).
TEST_F(Monitor, QuitReasonsGiveTheirTextsAndEventLogLines) {
    kovtest::ServiceStateDir dir;
    RecordingService service;
    ScriptedTunnel tunnel(&service);
    ASSERT_EQ(tunnel.Init("gw.example", "alice", config_.get()), 0);
    struct Case {
        int reason;
        bool closed;
        const char* text;
        const char* failure;
        const char* event;
    };
    const Case cases[] = {
        {KOV_VPN_QUIT_SEND, false, "VPN send failed", "Send failure", "packet sending failure"},
        {KOV_VPN_QUIT_RECV, false, "VPN recv failed", "Receive failure", "packet receiving failure"},
        {KOV_VPN_QUIT_RECV, true, "VPN recv failed", "Connection closed", "socket closed"},
        {KOV_VPN_QUIT_NETWORK_CHANGE, false, "Network change", "Network change", "network change"},
        {KOV_VPN_QUIT_IDLE, false, "VPN idle timeout", "Inactivity timed out", "idle timeout"},
        {KOV_VPN_QUIT_KEEPALIVE, false, "VPN timeout", "Keep-alive timed out", "keep-alive timeout"},
        {KOV_VPN_QUIT_PACKET_TOO_BIG, false, "VPN recv failed", "Receive failure", "ICMP packet size too big"},
        {KOV_VPN_QUIT_GATEWAY_LOGOUT, false, "VPN recv failed", "Gateway logout", "gateway logout"},
        {KOV_VPN_QUIT_DISCONNECT, false, "", "Gateway logout", "disconnection"},  // failure text unchanged
    };
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        tunnel.SetQuitReason(c.reason, c.closed);
        EXPECT_STREQ(tunnel.m_quitReasonText, c.text);
        EXPECT_STREQ(manager_->m_ipsecFailureReason.c_str(), c.failure);
        EXPECT_EQ(tunnel.m_quitReason.load(), c.reason);
        expected += std::string("[Info ]: Tunnel is down due to ") + c.event + ".\n";
    }
    // The lines in order, each after its time stamp.
    std::string lines;
    std::istringstream log(service.EventLogText());
    for (std::string line; std::getline(log, line);) {
        const size_t at = line.find("[Info ]: Tunnel is down");
        if (at != std::string::npos)
            lines += line.substr(at) + "\n";
    }
    EXPECT_EQ(lines, expected);
}

// Unanswered keep-alives end the tunnel; an on-demand client's disconnect
// message then tells the user why, any other client's stays as it was.
TEST_F(Monitor, KeepAliveEndGivesAnOnDemandClientItsMessage) {
    kovtest::ServiceStateDir dir;
    for (const bool onDemand : {false, true}) {
        SCOPED_TRACE(onDemand ? "on demand" : "not on demand");
        RetryService service;
        service.SetOnDemand(onDemand);
        kov_strlcpy(service.m_szDisconnectMsg, "earlier", sizeof service.m_szDisconnectMsg);
        ScriptedTunnel tunnel(&service);
        ASSERT_EQ(tunnel.Init("gw.example", "alice", config_.get()), 0);
        tunnel.SetClock([this] { return now_; });
        received_ = activity_ = answer_ = sent_ = now_ - 10'000;
        outstanding_ = 5;
        EXPECT_EQ(tunnel.CheckTimeout(answer_, sent_, received_, activity_, outstanding_, downtime_), -1);
        EXPECT_STREQ(service.m_szDisconnectMsg,
                     onDemand ? "Your Tavro session has been disconnected due to network connectivity issues or "
                                "session timeouts."
                              : "earlier");
    }
}

// This platform's keep-alives: the platform's timer ticks, the tunnel
// counts. A keep-alive still unanswered at the next tick is outstanding; at
// the limit no more go and the monitor's check ends the tunnel.
TEST_F(Monitor, PlatformKeepAlivesCountUntilTheLimitAndAnAnswerResets) {
    tunnel_->m_platformKeepAlives = true;
    for (uint64_t tick = 0; tick < 5; ++tick) {
        EXPECT_TRUE(tunnel_->PlatformKeepAliveDue()) << tick;
        EXPECT_EQ(tunnel_->PlatformOutstanding(), tick);
        EXPECT_EQ(tunnel_->m_lastKeepAliveSentTicks.load(), now_);
        outstanding_ = tunnel_->PlatformOutstanding();
        received_ = activity_ = sent_ = now_;
        EXPECT_EQ(Check(), 0);
        // The check never asks for a keep-alive of its own here.
        EXPECT_EQ(tunnel_->m_keepAliveRequest.load(), 0);
        now_ += 10'000;
    }
    EXPECT_FALSE(tunnel_->PlatformKeepAliveDue());  // the fifth went unanswered too
    EXPECT_EQ(tunnel_->PlatformOutstanding(), 5u);
    EXPECT_FALSE(tunnel_->PlatformKeepAliveDue());
    EXPECT_EQ(tunnel_->PlatformOutstanding(), 5u);
    outstanding_ = tunnel_->PlatformOutstanding();
    EXPECT_EQ(Check(), -1);

    // An answer: the count starts again.
    tunnel_->OnKeepAliveAnswer();
    EXPECT_EQ(tunnel_->PlatformOutstanding(), 0u);
    EXPECT_EQ(tunnel_->m_lastKeepAliveAnswerTicks.load(), now_);
    EXPECT_TRUE(tunnel_->PlatformKeepAliveDue());

    // While the tunnel is retried nothing goes and nothing is counted.
    tunnel_->m_retrying = 1;
    EXPECT_FALSE(tunnel_->PlatformKeepAliveDue());
    EXPECT_EQ(tunnel_->PlatformOutstanding(), 0u);
    tunnel_->m_retrying = 0;
}

// The monitor on this platform, with the platform's keep-alives unanswered:
// the tunnel ends as a keep-alive time-out, carries nothing more, and the
// platform's connection ends with one line naming the gateway. Without a
// retry grace period there is no retry; with one whose reconnect cannot set
// the interface up again, the same line comes after the retry gave up.
TEST_F(TunnelBase, PlatformMonitorEndsAnUnansweredTunnelWithOneLine) {
    kovtest::ServiceStateDir dir;
    auto config = ipv4_config();
    for (const int grace : {0, 600}) {
        SCOPED_TRACE(grace);
        RetryService service;
        service.m_portalSettings.m_nTunnelRetryGracePeriod = grace;
        EndRecordingSink sink;
        manager_->SetAgentSink(&sink);
        std::atomic<uint64_t> now{1'000'000};
        ScriptedTunnel tunnel(&service);
        tunnel.SetClock([&] { return now.load(); });
        ASSERT_EQ(tunnel.Init("10.200.1.2", "alice", config.get()), 0);
        tunnel.m_connected = 1;
        tunnel.m_platformKeepAlives = true;
        tunnel.m_hMonitor = kovplatform::Thread::start(&KovMSVpnProcMonitor, &tunnel);
        ASSERT_TRUE(kovtest::wait_until([&] { return tunnel.m_lastActivitySend.load() != 0; }));
        // Traffic both ways keeps the idleness rule out of it.
        while (tunnel.PlatformKeepAliveDue()) {
            now += 10'000;
            tunnel.OnTrafficSent();
            tunnel.OnTrafficReceived();
        }
        ASSERT_TRUE(tunnel.m_eMonitor->wait(60'000));
        EXPECT_EQ(tunnel.m_quitReason.load(), KOV_VPN_QUIT_KEEPALIVE);
        EXPECT_STREQ(manager_->m_ipsecFailureReason.c_str(), "Keep-alive timed out");
        EXPECT_EQ(sink.Ended(), std::vector<std::string>{"gateway 10.200.1.2 stopped answering"});
        EXPECT_FALSE(tunnel.IsConnected());
        EXPECT_FALSE(tunnel.IsInRetry());
        EXPECT_EQ(tunnel.connects, grace == 0 ? 0 : 2);  // the retry's two set-up attempts
        EXPECT_EQ(tunnel.Stop(), 0);
        EXPECT_EQ(tunnel.m_hMonitor, nullptr);
        manager_->SetAgentSink(nullptr);
    }
}

// The monitor on this platform with both directions silent for the idle
// time-out: the tunnel ends as idle, the event log says so, and an
// on-demand client's agent is told with a notification naming the gateway.
TEST_F(TunnelBase, IdleEndTellsAnOnDemandAgent) {
    auto config = ipv4_config();
    for (const bool onDemand : {false, true}) {
        SCOPED_TRACE(onDemand ? "on demand" : "not on demand");
        kovtest::ServiceStateDir dir;  // an event log of its own
        RecordingService service;
        service.SetOnDemand(onDemand);
        CKovGateway gateway(nullptr, "10.200.1.2");
        kov_strlcpy(gateway.m_szDescription, "Head office", sizeof gateway.m_szDescription);
        std::atomic<uint64_t> now{1'000'000};
        ScriptedTunnel tunnel(&service);
        tunnel.SetClock([&] { return now.load(); });
        ASSERT_EQ(tunnel.Init("10.200.1.2", "alice", config.get()), 0);
        tunnel.m_gateway = &gateway;
        tunnel.m_connected = 1;
        tunnel.m_platformKeepAlives = true;
        tunnel.m_hMonitor = kovplatform::Thread::start(&KovMSVpnProcMonitor, &tunnel);
        ASSERT_TRUE(kovtest::wait_until([&] { return tunnel.m_lastActivitySend.load() != 0; }));
        now += 2 * 3600 * 1000;  // the next tick finds both directions silent
        ASSERT_TRUE(tunnel.m_eMonitor->wait(60'000));
        EXPECT_EQ(tunnel.m_quitReason.load(), KOV_VPN_QUIT_IDLE);
        EXPECT_FALSE(tunnel.IsInRetry());
        const std::vector<int> kinds = service.Kinds();
        const bool told = std::find(kinds.begin(), kinds.end(), KOV_SERVER_GATEWAY_FAILED) != kinds.end();
        EXPECT_EQ(told, onDemand);
        if (onDemand) {
            const KovConnectNotes::GatewayFailure failure = service.ConnectNotes().TakeGatewayFailure();
            EXPECT_STREQ(failure.type.c_str(), "notification");
            EXPECT_STREQ(failure.name.c_str(), "Head office");
            EXPECT_STREQ(failure.error.c_str(),
                         "Your endpoint has reached the specified time to remain idle. You will be logged out of "
                         "Tavro.");
        }
        EXPECT_NE(service.EventLogText().find("Tunnel is down due to idle timeout.\n"), std::string::npos);
        EXPECT_EQ(tunnel.Stop(), 0);
        EXPECT_EQ(tunnel.m_hMonitor, nullptr);
    }
}

}  // namespace
