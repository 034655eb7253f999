// Internal gateway discovery through the service's network-discover thread,
// in two network namespaces: the client's (this process, with two outer
// addresses on two links) and the gateways' (the test gateways of
// tests/peers on addresses of both links). The portal configuration names
// three internal gateways (one per link by source address, one for every
// address) and an external one, with internal host detection answered by
// dnsmasq. What the gateways were asked shows which gateways the client
// chose, how many passes it made and where it asked for a tunnel.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CKovRequestLock.h"
#include "discovery_test_support.h"
#include "dnsmasq_netns.h"
#include "kov_util.h"
#include "kovplatform/cert_store.h"
#include "log_capture.h"
#include "tls_peer.h"
#include "vpn_test_peer.h"
#include "service/win10/CControlManagerWin10.h"

namespace {

using kovtest::PeerRequest;
using kovtest::VpnTestPeer;

constexpr char kTopOfLoop[] = "NetworkDiscoverThread: wait for network discover event.\n";
constexpr char kGatewayA[] = "10.200.1.2";  // internal, for sources in 10.200.1.0/24; asks for a tunnel
constexpr char kGatewayB[] = "10.201.1.2";  // internal, for sources in 10.201.1.0/24; no tunnel
constexpr char kGatewayC[] = "10.200.1.3";  // internal, for every source; its pre-login always fails
constexpr char kGatewayE[] = "10.200.1.4";  // external; no tunnel
constexpr char kIhdAddress[] = "10.250.0.1";
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "secret";

class DiscoveryService : public kovtest::DiscoveryService {};

class InternalDiscoveryNetns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0)
            return;
        // The gateways' namespace first, beside the host's; then this
        // process moves into a namespace of its own with dnsmasq.
        gateways_ = std::make_unique<kovtest::HeldNetworkNamespace>();
        if (!gateways_->ok())
            return;
        const std::string gw = gateways_->path();
        auto in_gw = [](const std::string& command) { return gateways_->shell(command); };
        net_ = std::make_unique<kovtest::DnsmasqNetns>();
        ready_ = net_->start({"ip link add kv0 type veth peer name kv1 && ip link set kv1 netns " + gw +
                                  " && ip link add kw0 type veth peer name kw1 && ip link set kw1 netns " + gw +
                                  " && ip addr add 10.200.1.1/24 dev kv0 && ip link set kv0 up"
                                  " && ip addr add 10.201.1.1/24 dev kw0 && ip link set kw0 up && " +
                                  in_gw("ip link set lo up") + " && " + in_gw("ip addr add 10.200.1.2/24 dev kv1") +
                                  " && " + in_gw("ip addr add 10.200.1.3/24 dev kv1") + " && " +
                                  in_gw("ip addr add 10.200.1.4/24 dev kv1") + " && " +
                                  in_gw("ip addr add 10.201.1.2/24 dev kw1") + " && " + in_gw("ip link set kv1 up") +
                                  " && " + in_gw("ip link set kw1 up") +
                                  " && ip route add 10.250.0.0/24 via 10.200.1.2",
                              "10.200.1.1",
                              "timeout:1 attempts:1",
                              {std::string("--host-record=ihd.corp.test,") + kIhdAddress}});
        if (ready_)
            kovtest::TestPki::http_set().issue(
                "internal_gw", "ec:P-256", "root",
                "basicConstraints = critical,CA:FALSE\nextendedKeyUsage = serverAuth\n"
                "subjectAltName = IP:10.200.1.2,IP:10.201.1.2,IP:10.200.1.3,IP:10.200.1.4\n");
    }

    void SetUp() override {
        if (!ready_)
            GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
        const kovtest::TestPki& pki = kovtest::TestPki::http_set();
        kovplatform::CertStore::root().add_encoded_certificate(kovtest::read_file(pki.cert("root")));
        manager_ = new CControlManagerWin10();
        g_controlManager = manager_;
        manager_->SetAgentSink(&sink_);
        ASSERT_EQ(service_.Init(), 0);
        service_.m_portal.SetStatus(1);
        service_.SetUserNames(kUser, "");
        service_.m_portalSettings.m_nSaveUserCredentials = 1;
        kov_strlcpy(service_.m_credentials.m_savedUserNameRaw, kUser, sizeof service_.m_credentials.m_savedUserNameRaw);
        kov_strlcpy(service_.m_credentials.m_savedUserName, kUser, sizeof service_.m_credentials.m_savedUserName);
        service_.SetSavedPassword(kPassword);
        a_ = StartGateway(kGatewayA, {});
        b_ = StartGateway(kGatewayB, {{"gateway.tunnel", "off"}});
        c_ = StartGateway(kGatewayC, {});
        e_ = StartGateway(kGatewayE, {{"gateway.tunnel", "off"}});
        // Gateway C's pre-login fails every time.
        std::string failures;
        for (int i = 0; i < 20; ++i)
            failures += std::string(i ? "," : "") + "{\"status\": 500}";
        c_->set_script("{\"answers\": {\"/ssl-vpn/prelogin.esp\": [" + failures + "]}}");
        ASSERT_EQ(kov_thread_create(&service_.m_hNetworkDiscover, &CKovMSService::NetworkDiscoverThread, &service_),
                  0);
        ASSERT_TRUE(kovtest::wait_until([&] { return Tops() >= 1; }));
    }

    void TearDown() override {
        if (!ready_)
            return;
        {
            CKovRequestLockGuard request(service_.GetRequestLock());
            service_.StopThreads();
        }
        CControlManager::ReleaseInstance();
        RouteIhdVia(kGatewayA);
    }

    std::unique_ptr<VpnTestPeer> StartGateway(const char* address,
                                              const std::vector<std::pair<std::string, std::string>>& sets) {
        const kovtest::TestPki& pki = kovtest::TestPki::http_set();
        VpnTestPeer::Options o;
        o.address = address;
        o.port = 443;
        o.cert = pki.cert("internal_gw");
        o.key = pki.key("internal_gw");
        o.modules = "gateway";
        o.users = {{kUser, kPassword}};
        o.command_prefix = gateways_->enter();
        o.sets = sets;
        auto peer = std::make_unique<VpnTestPeer>(o);
        EXPECT_TRUE(peer->ok()) << address;
        return peer;
    }

    // The portal's configuration: the internal gateways, the external one,
    // internal host detection naming ihdAddress, and the attempts setting.
    void UseConfig(const char* ihdAddress, int attempts) {
        const std::string xml =
            "<policy><agent-ui/><agent-config><max-internal-gateway-connection-attempts>" +
            std::to_string(attempts) +
            "</max-internal-gateway-connection-attempts></agent-config>"
            "<internal-host-detection><host>ihd.corp.test</host><ip-address>" +
            ihdAddress +
            "</ip-address></internal-host-detection><gateways>"
            "<external><list><entry name=\"" +
            kGatewayE +
            "\"><description>E</description><priority>1</priority></entry></list></external>"
            "<internal><list>"
            "<entry name=\"" +
            kGatewayA +
            "\"><description>A</description><source-ip-v4><member>10.200.1.0/24</member></source-ip-v4></entry>"
            "<entry name=\"" +
            kGatewayB +
            "\"><description>B</description><source-ip-v4><member>10.201.1.0/24</member></source-ip-v4></entry>"
            "<entry name=\"" +
            kGatewayC + "\"><description>C</description></entry></list></internal></gateways></policy>";
        auto* cfg = new CKovPortalCfg();
        ASSERT_EQ(cfg->ParseConfig(xml.c_str(), ""), 0);
        service_.SetPortalConfig(cfg);
    }

    // The kernel's route toward the internal host detection address, and so
    // the device's source address toward it.
    static void RouteIhdVia(const char* next_hop) {
        ASSERT_EQ(kovtest::run_command(std::string("ip route replace 10.250.0.0/24 via ") + next_hop), 0);
    }

    int Tops() const {
        const std::string all = log_.all();
        int n = 0;
        for (size_t at = all.find(kTopOfLoop); at != std::string::npos; at = all.find(kTopOfLoop, at + 1))
            ++n;
        return n;
    }
    // One discovery pass, until the thread waits again.
    void RunPass() {
        const int before = Tops();
        service_.SetNetworkDiscoverEvent();
        ASSERT_TRUE(kovtest::wait_until([&] { return Tops() > before; }, std::chrono::minutes(2))) << log_.all();
    }

    static size_t Count(const VpnTestPeer& peer, const std::string& path) {
        size_t n = 0;
        for (const PeerRequest& request : peer.requests())
            n += request.path == path;
        return n;
    }
    static size_t Logins(const VpnTestPeer& peer) { return Count(peer, "/ssl-vpn/login.esp"); }
    static size_t Prelogins(const VpnTestPeer& peer) { return Count(peer, "/ssl-vpn/prelogin.esp"); }
    static size_t TunnelRequests(const VpnTestPeer& peer) { return Count(peer, "/ssl-vpn/getconfig.esp"); }
    static size_t Requests(const VpnTestPeer& peer) { return peer.requests().size(); }

    // Held until the process ends (dnsmasq is stopped then).
    static inline std::unique_ptr<kovtest::HeldNetworkNamespace> gateways_;
    static inline std::unique_ptr<kovtest::DnsmasqNetns> net_;
    static inline bool ready_ = false;

    kovtest::ServiceStateDir dir_;
    kovtest::LogCapture log_{5};
    kovtest::RecordingAgentSink sink_;
    CControlManagerWin10* manager_ = nullptr;
    DiscoveryService service_;
    std::unique_ptr<VpnTestPeer> a_, b_, c_, e_;
};

// The source address toward the internal host detection address picks the
// internal gateways; the gateway for every address is always tried; only
// the gateway whose login answer says "tunnel" is asked for the tunnel
// configuration.
TEST_F(InternalDiscoveryNetns, SelectionFollowsTheSourceAddress) {
    ASSERT_NO_FATAL_FAILURE(UseConfig(kIhdAddress, 0));

    RouteIhdVia(kGatewayA);  // source 10.200.1.1
    ASSERT_NO_FATAL_FAILURE(RunPass());
    EXPECT_EQ(Logins(*a_), 1u);
    EXPECT_GE(TunnelRequests(*a_), 1u) << "gateway A's login says \"tunnel\"";
    EXPECT_EQ(Requests(*b_), 0u);
    EXPECT_EQ(Prelogins(*c_), 1u);
    EXPECT_EQ(Requests(*e_), 0u) << "the network is internal";

    RouteIhdVia(kGatewayB);  // source 10.201.1.1
    const size_t aBefore = Requests(*a_);
    ASSERT_NO_FATAL_FAILURE(RunPass());
    EXPECT_EQ(Logins(*b_), 1u);
    EXPECT_EQ(TunnelRequests(*b_), 0u) << "gateway B's login does not ask for a tunnel";
    EXPECT_EQ(Logins(*a_), 1u) << "gateway A is not chosen for this source";
    EXPECT_LE(Requests(*a_), aBefore + 1) << "at most its logout";
    EXPECT_EQ(Prelogins(*c_), 2u);
    EXPECT_EQ(Requests(*e_), 0u);
}

// With N further attempts configured, a gateway that keeps failing is tried
// in N + 1 passes; one that logged in is not tried again.
TEST_F(InternalDiscoveryNetns, AttemptsGiveOneMorePassEach) {
    RouteIhdVia(kGatewayB);
    int passes = 0;
    for (int attempts : {0, 1, 2}) {
        SCOPED_TRACE("attempts " + std::to_string(attempts));
        ASSERT_NO_FATAL_FAILURE(UseConfig(kIhdAddress, attempts));
        const size_t cBefore = Prelogins(*c_), bBefore = Logins(*b_);
        ASSERT_NO_FATAL_FAILURE(RunPass());
        EXPECT_EQ(Prelogins(*c_) - cBefore, static_cast<size_t>(attempts + 1));
        EXPECT_EQ(Logins(*b_) - bBefore, 1u);
        passes += attempts + 1;
    }
    EXPECT_EQ(Prelogins(*c_), static_cast<size_t>(passes));
    EXPECT_EQ(Requests(*e_), 0u);
}

// Internal host detection decides: the name resolves to the configured
// address (internal: the internal gateways) or not (external: the external
// gateway, and no internal gateway is contacted).
TEST_F(InternalDiscoveryNetns, InternalHostDetectionChoosesTheNetwork) {
    RouteIhdVia(kGatewayA);
    ASSERT_NO_FATAL_FAILURE(UseConfig("10.250.0.9", 0));  // the name does not resolve to it
    ASSERT_NO_FATAL_FAILURE(RunPass());
    EXPECT_EQ(Logins(*e_), 1u);
    EXPECT_EQ(TunnelRequests(*e_), 0u);
    EXPECT_EQ(Requests(*a_) + Requests(*b_) + Requests(*c_), 0u);

    ASSERT_NO_FATAL_FAILURE(UseConfig(kIhdAddress, 0));
    const size_t eBefore = Requests(*e_);
    ASSERT_NO_FATAL_FAILURE(RunPass());
    EXPECT_EQ(Logins(*a_), 1u);
    EXPECT_EQ(Prelogins(*c_), 1u);
    EXPECT_EQ(Requests(*e_), eBefore);
}

}  // namespace
