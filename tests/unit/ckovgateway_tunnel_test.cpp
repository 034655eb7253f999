// A gateway's road to a running tunnel and back: login, configuration
// request (with its one retry on a fresh session), tunnel through the
// control manager, best-gateway mark and service state, the logout of a
// failed creation, and the disconnect with its logout before or after the
// tunnel goes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tunnel/CClientConfig.h"
#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "service/CKovMSService.h"
#include "service/kov_running_service.h"
#include "kov_util.h"
#include "log_capture.h"
#include "scripted_tunnel.h"
#include "service_test_support.h"

namespace {

// A complete successful answer with an IPv4 and an IPv6 tunnel address and separate keys for the
// two directions. The stated key sizes fit the hex text: 160 bits are 40 digits, 128 bits are 32.
// Keep them in step when changing a key.
const char kAnswer[] =
    "<response status=\"success\"><netmask>255.255.255.255</netmask><ip-address>10.8.0.2</ip-address>"
    "<ip-address-v6>fd00::2</ip-address-v6>"
    "<ipsec><udp-port>4501</udp-port><ipsec-mode>esp-tunnel</ipsec-mode><enc-algo>aes-128-cbc</enc-algo>"
    "<hmac-algo>sha1</hmac-algo><c2s-spi>0xA1B2C3D4</c2s-spi><s2c-spi>0x0F0E0D0C</s2c-spi>"
    "<akey-s2c><bits>160</bits><val>00112233445566778899aabbccddeeff00112233</val></akey-s2c>"
    "<ekey-s2c><bits>128</bits><val>0102030405060708090a0b0c0d0e0f10</val></ekey-s2c>"
    "<akey-c2s><bits>160</bits><val>ffeeddccbbaa99887766554433221100ffeeddcc</val></akey-c2s>"
    "<ekey-c2s><bits>128</bits><val>100f0e0d0c0b0a090807060504030201</val></ekey-c2s></ipsec></response>";

// Takes the pointer by reference so that the gateway's own member is changed. The old text is
// freed before the copy is made, so value must not point into it.
void replace(char*& text, const char* value) {
    delete[] text;
    text = kov_strdup(value);
}

// A gateway whose login and configuration answers are scripted and whose
// logouts are recorded with whether a tunnel stood at that moment.
class ScriptedLoginGateway : public CKovGateway {
public:
    // The host name is fixed and only the remote address varies: the log lines are expected to
    // show the name, the tunnel record the address.
    ScriptedLoginGateway(CKovMSService* service, const char* remote) : CKovGateway(service, "gw.example.test") {
        m_pszRemoteHost = kov_strdup(remote);
    }
    // The session is noted before the outcome is decided, so a refused login counts as a request
    // too. A refusal leaves m_bLoggedIn untouched.
    bool RetrieveGatewayInfo(void* session, bool, bool) override {
        sessions.push_back(session);
        if (!login_works)
            return false;
        m_bLoggedIn = 1;
        // Kept apart from the login result, so that a login can succeed and still call for no
        // tunnel.
        m_bTunnelNeeded = tunnel_needed ? 1 : 0;
        return true;
    }
    // Writes to the same vector as the login, which gives one ordered record of both kinds of
    // request. A login followed by two failing requests yields 1 + 2 = 3 entries.
    bool GetConfigFromGateway(void* session) override {
        sessions.push_back(session);
        // Counts down per request: 1 fails the first request and lets the retry through, 2 fails
        // the retry as well.
        if (config_failures > 0) {
            --config_failures;
            return false;
        }
        // The gateway holds one answer at a time, so an earlier one is freed before it is
        // replaced.
        delete[] m_pszConfig;
        m_pszConfig = kov_strdup(kAnswer);
        return true;
    }
    // Reads the manager's m_vpn at the moment of the call, so the recorded text shows whether the
    // logout came before or after the tunnel went. A null reason becomes "(null)", because a
    // std::string must not be built from a null pointer.
    int Logout(const char* reason) override {
        CControlManager* manager = g_controlManager;
        logouts.push_back(std::string(reason ? reason : "(null)") +
                          (manager && manager->m_vpn ? " (tunnel up)" : " (tunnel down)"));
        m_bLoggedIn = 0;
        return 0;
    }
    bool login_works = true;
    bool tunnel_needed = true;
    int config_failures = 0;
    std::vector<void*> sessions;
    std::vector<std::string> logouts;
};

// A started service (its threads are not running) on a platform control
// manager with scripted tunnels.
class GatewayTunnel : public ::testing::Test {
protected:
    void SetUp() override {
        manager_ = new kovtest::ScriptedControlManager();
        g_controlManager = manager_;
        ASSERT_EQ(manager_->StartServer(), 0);
        manager_->m_nOsBuildNumber = 15063;
        service_ = kov_running_service(manager_);
        // The keep-alive answer came: no latency wait.
        service_->m_hKeepAliveEchoEvent->set();
    }
    // Runs before the fixture's members are destroyed, so dir_ still exists while the server
    // stops. The fixture deletes neither manager_ nor service_ itself.
    void TearDown() override {
        manager_->StopServer();
        CControlManager::ReleaseInstance();
    }
    kovtest::ServiceStateDir dir_;
    kovtest::ScriptedControlManager* manager_ = nullptr;
    CKovMSService* service_ = nullptr;
};

// Starts with another gateway marked as best, so the test can see the mark move: the list pointer
// and both flags have to change together.
TEST_F(GatewayTunnel, ASuccessfulCreationMakesTheGatewayTheBestAndConnected) {
    CKovGatewayList* list = service_->GetGatewayList();
    ScriptedLoginGateway previous(service_, "192.0.2.9");
    previous.m_bBestGateway = 1;
    list->m_pBestGateway = &previous;
    ScriptedLoginGateway gateway(service_, "192.0.2.10");
    // Set against an IPv4 remote address, so that the creation has something to correct.
    gateway.m_bUseIpv6 = 1;
    gateway.m_nPostTunnelLatency = 0;
    kov_strlcpy(gateway.m_userName, "alice", sizeof gateway.m_userName);
    kov_strlcpy(gateway.m_szDomain, "corp", sizeof gateway.m_szDomain);

    kovtest::LogCapture log(5);
    EXPECT_EQ(gateway.CreateTunnelToGateway(), 1);
    EXPECT_EQ(list->m_pBestGateway, &gateway);
    EXPECT_EQ(gateway.m_bBestGateway, 1);
    EXPECT_EQ(previous.m_bBestGateway, 0);
    EXPECT_STREQ(service_->GetState().c_str(), "Connected");
    ASSERT_NE(manager_->m_vpn, nullptr);
    EXPECT_TRUE(manager_->m_vpn->IsConnected());
    EXPECT_EQ(manager_->m_gateway, &gateway);
    EXPECT_TRUE(service_->IsDriverConnected());
    // The outer connection uses IPv4; the tunnel's IPv6 address stays.
    EXPECT_EQ(gateway.m_bUseIpv6, 0);
    {
        // The record has its own lock, held here just for the comparison and released before the
        // tunnel is taken down.
        std::lock_guard guard(manager_->ipsec_record.lock);
        EXPECT_EQ(manager_->ipsec_record.server, "192.0.2.10");
    }
    EXPECT_STREQ(manager_->clientConfig->m_strTunnelIPv6.c_str(), "fd00::2");
    EXPECT_EQ(gateway.m_nPostTunnelLatency, 1) << "a stored 0 becomes 1";
    EXPECT_EQ(gateway.m_bReportLatency, 1);
    EXPECT_STREQ(service_->m_user.GetPreGatewayUserName(), "alice");
    EXPECT_STREQ(service_->m_user.GetPreGatewayDomain(), "corp");
    EXPECT_TRUE(gateway.logouts.empty());
    EXPECT_TRUE(log.contains("tunnel to gw.example.test is created.\n"));
    EXPECT_TRUE(log.contains("session cleanup.\n"));
    // The gateway lives on this test's stack while the list belongs to the service, so the pointer
    // has to go before the test returns.
    list->m_pBestGateway = nullptr;
    // Done while the gateway still exists, because the manager's m_gateway points at it.
    manager_->DisconnectVPN();
}

// One row of the failure table. The arrange step states only what differs from a creation that
// would succeed.
struct FailureCase {
    const char* name;
    std::function<void(ScriptedLoginGateway&, kovtest::ScriptedControlManager&, CKovMSService&)> arrange;
    std::vector<std::string> logouts;
    const char* state;  // the service state afterwards ("" unchanged)
    size_t sessions;    // login and configuration requests seen
};

// No row may leave a tunnel or a best mark; the rows differ in logout, state and number of
// requests. A pending rediscovery stops after the successful login, with neither a logout nor a
// failed state. A host name in place of an address fails only after the configuration has been
// fetched, hence two requests.
TEST_F(GatewayTunnel, FailuresLeaveNoTunnelAndLogOutWhereTheyMust) {
    const FailureCase cases[] = {
        {"login refused", [](auto& g, auto&, auto&) { g.login_works = false; }, {}, "", 1},
        {"no tunnel needed", [](auto& g, auto&, auto&) { g.tunnel_needed = false; },
         {"Does not need tunnel (tunnel down)"}, "", 1},
        {"rediscovery pending", [](auto&, auto&, auto& s) { s.m_hNetworkDiscoverEvent->set(); }, {}, "", 1},
        {"configuration request fails twice", [](auto& g, auto&, auto&) { g.config_failures = 2; },
         {"Failed to create tunnel (tunnel down)"}, "Connection failed", 3},
        {"tunnel does not start",
         [](auto&, auto& m, auto&) {
             // Both kinds of scripted tunnel are shut off, so that neither can stand in for the
             // other.
             m.ipsec.start_result = -1;
             m.ssl.available = false;
         },
         {"Failed to create tunnel (tunnel down)"}, "Connection failed", 2},
        {"remote host is a name", [](auto& g, auto&, auto&) { replace(g.m_pszRemoteHost, "gw.example.test"); },
         {"Failed to create tunnel (tunnel down)"}, "Connection failed", 2},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new gateway per row keeps flags and records apart. The service and the manager are
        // shared, so their state is put back by hand below.
        ScriptedLoginGateway gateway(service_, "192.0.2.10");
        // A known starting state, against which rows with an empty expected state are checked as
        // unchanged.
        service_->SetState("Disconnected");
        // The rediscovery row sets this event, which would otherwise stop the rows after it.
        service_->m_hNetworkDiscoverEvent->reset();
        manager_->ipsec = {};
        manager_->ssl = {};
        // Has to follow the resets, which would wipe out what the row arranges.
        c.arrange(gateway, *manager_, *service_);
        EXPECT_EQ(gateway.CreateTunnelToGateway(), 0);
        EXPECT_EQ(manager_->m_vpn, nullptr);
        EXPECT_EQ(gateway.logouts, c.logouts);
        EXPECT_STREQ(service_->GetState().c_str(), c.state[0] ? c.state : "Disconnected");
        EXPECT_EQ(gateway.sessions.size(), c.sessions);
        EXPECT_NE(service_->GetGatewayList()->m_pBestGateway, &gateway);
        EXPECT_EQ(gateway.m_bBestGateway, 0);
    }
    service_->m_hNetworkDiscoverEvent->reset();
}

// One failure gives three entries: the login, the failed request and the retry that succeeds.
TEST_F(GatewayTunnel, AConfigurationRequestIsRetriedOnceOnAFreshSession) {
    ScriptedLoginGateway gateway(service_, "192.0.2.10");
    gateway.config_failures = 1;
    EXPECT_EQ(gateway.CreateTunnelToGateway(), 1);
    ASSERT_EQ(gateway.sessions.size(), 3u);
    EXPECT_EQ(gateway.sessions[0], gateway.sessions[1]) << "login and first request share the session";
    service_->GetGatewayList()->m_pBestGateway = nullptr;
    manager_->DisconnectVPN();
}

// The order shows in the recorded text: a load-balanced gateway logs out with the tunnel up, a
// plain one with it down. Comparing the whole vector also proves that there was just one logout.
TEST_F(GatewayTunnel, DisconnectLogsOutALoadBalancedGatewayBeforeTheTunnelGoesAndAnyOtherAfter) {
    for (bool nlb : {true, false}) {
        SCOPED_TRACE(nlb ? "load-balanced" : "plain");
        ScriptedLoginGateway gateway(service_, "192.0.2.10");
        gateway.m_bNlb = nlb ? 1 : 0;
        // SetUp set this event once, but each round creates a tunnel of its own.
        service_->m_hKeepAliveEchoEvent->set();
        ASSERT_EQ(gateway.CreateTunnelToGateway(), 1);
        // Set after the creation, so that the cleared flag below is the work of Disconnect.
        gateway.m_bSelectedManually = 1;
        const int serial = service_->GetNetworkDiscoverSN();
        gateway.Disconnect(1, "user request");
        EXPECT_EQ(gateway.logouts,
                  std::vector<std::string>{nlb ? "user request (tunnel up)" : "user request (tunnel down)"});
        EXPECT_EQ(manager_->m_vpn, nullptr);
        EXPECT_STREQ(service_->GetState().c_str(), "Disconnected");
        EXPECT_EQ(service_->ConnectNotes().StartClock(7), 7);  // the connect time was cleared
        EXPECT_EQ(gateway.m_bSelectedManually, 0);
        EXPECT_GT(service_->GetNetworkDiscoverSN(), serial);
        service_->GetGatewayList()->m_pBestGateway = nullptr;
    }
}

// With logout 0 the tunnel still goes, but no logout request is made and m_bLoggedIn stays 1.
TEST_F(GatewayTunnel, DisconnectWithoutLogoutKeepsTheLogin) {
    ScriptedLoginGateway gateway(service_, "192.0.2.10");
    ASSERT_EQ(gateway.CreateTunnelToGateway(), 1);
    gateway.Disconnect(0, nullptr);
    EXPECT_TRUE(gateway.logouts.empty());
    EXPECT_EQ(gateway.m_bLoggedIn, 1);
    EXPECT_EQ(manager_->m_vpn, nullptr);
    service_->GetGatewayList()->m_pBestGateway = nullptr;
}

// Calls the measurement three times, adding one condition each time: no tunnel, a tunnel without a
// login, then both. Only the last call may set m_bReportLatency.
TEST_F(GatewayTunnel, LatencyIsMeasuredOnlyWithATunnelAndALogin) {
    ScriptedLoginGateway gateway(service_, "192.0.2.10");
    gateway.m_nPostTunnelLatency = 7;
    kovtest::LogCapture log(7);
    gateway.MeasurePostTunnelLatency();
    EXPECT_TRUE(log.contains("no need to measure latency.\n"));
    EXPECT_EQ(gateway.m_bReportLatency, 0);
    // A tunnel object that was never started is enough to get past the first condition and reach
    // the login check.
    manager_->ReplaceTunnel(new CKovMSVpn(nullptr));
    gateway.MeasurePostTunnelLatency();
    EXPECT_TRUE(log.contains("MeasurePostTunnelLatency(): Gateway gw.example.test not log in yet.\n"));
    gateway.m_bLoggedIn = 1;
    gateway.MeasurePostTunnelLatency();
    // The stored 7 survives the measurement and is the value logged as post.
    EXPECT_EQ(gateway.m_nPostTunnelLatency, 7);
    EXPECT_EQ(gateway.m_bReportLatency, 1);
    EXPECT_TRUE(log.contains("latency: pre=-1, post=7, needToReport=1 \n"));
    gateway.m_bLoggedIn = 0;
    manager_->DisconnectVPN();
}

}  // namespace
