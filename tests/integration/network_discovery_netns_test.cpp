// Network type, portal resolution, source addresses and captive-portal
// detection inside the test's own network namespace, against dnsmasq (with
// its own configuration) and a local HTTP server. The name resolver reads a
// resolv.conf bind-mounted in the test's own mount namespace; the host's
// resolver is never touched.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/CControlManager.h"
#include "discovery_test_support.h"
#include "dnsmasq_netns.h"
#include "https_test_peers.h"
#include "loopback_server.h"

using namespace std::chrono_literals;

namespace {

// Redeclares m_periphery as public, because the captive-portal tests read its start entry and
// shorten its probe interval directly.
class NetnsService : public kovtest::DiscoveryService {
public:
    using CKovMSService::m_periphery;
};

using kovtest::route_source;

// The namespace with its dnsmasq is static and shared by the tests, while each test gets its own
// state directory and service.
class NetnsDiscoveryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // CaptivePortalTest inherits this function and is a suite of its own, so the test runner
        // can call it again. The flag keeps that second call from replacing the running namespace
        // and adding the same interfaces twice.
        static bool once = false;
        if (once)
            return;
        once = true;
        net_ = std::make_unique<kovtest::DnsmasqNetns>();
        // Bringing up kovd1 as well gives kovd0 a carrier. With nodad the IPv6 address is usable
        // at once instead of staying tentative during duplicate address detection. The final true
        // keeps the command's status good when a loopback address cannot be added.
        ready_ = net_->start({"ip link add kovd0 type veth peer name kovd1 && ip link set kovd1 up && "
                              "ip addr add 10.77.0.1/24 dev kovd0 && "
                              "ip -6 addr add fd00:77::1/64 dev kovd0 nodad && ip link set kovd0 up && "
                              "ip addr add 127.0.0.2/8 dev lo 2>/dev/null; ip addr add 127.0.0.3/8 dev lo 2>/dev/null; true",
                              "10.77.0.1",
                              "timeout:1 attempts:1",
                              {"--address=/internal.corp.test/10.77.0.50",
                               "--host-record=portal.corp.test,10.77.0.60,fd00:77::60",
                               "--host-record=rev6.corp.test,fd00:77::70"}});
    }
    void SetUp() override {
        // The skip returns from this function only, so a derived SetUp has to check IsSkipped()
        // itself.
        if (!ready_)
            GTEST_SKIP() << "no namespaces or no dnsmasq (apt-get install dnsmasq-base)";
        ASSERT_EQ(service_.Init(), 0);
    }
    // Runs after a skipped SetUp too, and before service_ is destroyed with the fixture.
    void TearDown() override { CControlManager::ReleaseInstance(); }

    static inline std::unique_ptr<kovtest::DnsmasqNetns> net_;
    static inline bool ready_ = false;
    // Declared before service_, so the directory is set up before the service is constructed and
    // outlives it.
    kovtest::ServiceStateDir dir_;
    NetnsService service_;
};

TEST_F(NetnsDiscoveryTest, InternalHostDetection) {
    struct Case {
        const char* host;
        const char* ipv4;
        const char* ipv6;
        const char* ipv6Host;
        int expected;
    } cases[] = {
        {"internal.corp.test", "10.77.0.50", "", "", KOV_NETWORK_INTERNAL},
        {"internal.corp.test", "10.77.0.99", "", "", KOV_NETWORK_EXTERNAL},
        {"missing.corp.test", "10.77.0.50", "", "", KOV_NETWORK_EXTERNAL},
        {"", "", "fd00:77::70", "rev6.corp.test", KOV_NETWORK_INTERNAL},          // IPv6 alone
        {"", "", "fd00:77::70", "other.corp.test", KOV_NETWORK_EXTERNAL},
        {"internal.corp.test", "10.77.0.99", "fd00:77::70", "REV6.corp.test", KOV_NETWORK_INTERNAL},  // side by side
        {"internal.corp.test", "10.77.0.50", "fd00:77::71", "rev6.corp.test", KOV_NETWORK_INTERNAL},
        {"internal.corp.test", "10.77.0.99", "fd00:77::71", "rev6.corp.test", KOV_NETWORK_EXTERNAL},
        {"internal.corp.test", "10.77.0.50", "fd00:77::70", "", KOV_NETWORK_INTERNAL},  // no IPv6 name: IPv4 alone
    };
    for (const Case& c : cases) {
        // A new object for each row keeps one row's addresses out of the next. It is handed to the
        // service and not deleted here.
        auto* cfg = new CKovPortalCfg();
        // An empty string in the table means "not configured" and is passed as a null pointer.
        auto text = [](const char* t) { return t[0] ? t : nullptr; };
        cfg->m_internalHostDetection.SetHostAndIP(text(c.host), text(c.ipv4), text(c.ipv6Host), text(c.ipv6));
        service_.SetPortalConfig(cfg);
        EXPECT_EQ(service_.GetNetworkTypeDS(), c.expected) << c.host << " " << c.ipv4 << " " << c.ipv6;
    }
}

TEST_F(NetnsDiscoveryTest, PortalResolvesToItsFirstAddresses) {
    service_.m_portal.SetName("portal.corp.test");
    service_.Portal().Address().SetNamedByIpv6(false);
    // The port is split off the name: 8443 ends up in Port(), and only portal.corp.test is looked
    // up.
    service_.SetPortalAddress("portal.corp.test:8443");
    ASSERT_TRUE(service_.ResolvePortal());
    EXPECT_EQ(service_.Portal().Address().Port(), 8443);
    EXPECT_EQ(service_.Portal().Address().ResolvedIpv4(), "10.77.0.60");
    EXPECT_EQ(service_.Portal().Address().ConnectIpv4(), "10.77.0.60");
    EXPECT_EQ(service_.Portal().Address().ResolvedIpv6(), "fd00:77::60");
    EXPECT_EQ(service_.Portal().Address().ResolvedIpv6Bracketed(), "[fd00:77::60]");
    EXPECT_FALSE(service_.Portal().Address().MappedToIpv6());
    service_.DeterminePortalIP();
    EXPECT_EQ(service_.Portal().Address().ConnectAddress(), "portal.corp.test");  // a name is reached by name

    // dnsmasq has no record for this name, so the lookup itself fails and the reason is kept as
    // error text.
    service_.SetPortalAddress("nowhere.corp.test");
    EXPECT_FALSE(service_.ResolvePortal());
    EXPECT_EQ(service_.Portal().Address().ErrorDetail(), "DNS resolve failed");
}

TEST_F(NetnsDiscoveryTest, SourceAddressMatchesTheRoutingTable) {
    for (const char* destination : {"10.77.0.9", "127.0.0.1", "fd00:77::9", "[fd00:77::9]"}) {
        unsigned char address[16] = {};
        int length = 0;
        ASSERT_TRUE(service_.RetrieveClientIpByRemoteHost(destination, address, &length)) << destination;
        char text[INET6_ADDRSTRLEN] = {};
        if (length == 4)
            inet_ntop(AF_INET, address + 12, text, sizeof text);
        else
            inet_ntop(AF_INET6, address, text, sizeof text);
        // The routing lookup takes an address without brackets: "[fd00:77::9]" has 12 characters,
        // and the 10 after the first are kept.
        std::string bare = destination[0] == '[' ? std::string(destination + 1, strlen(destination) - 2) : destination;
        EXPECT_EQ(text, route_source(bare)) << destination;
    }
    EXPECT_TRUE(service_.IsRouteAvailable("10.77.0.9"));
    EXPECT_FALSE(service_.IsRouteAvailable("192.0.2.1"));  // no route in this namespace
}

// A probe server on port 80 of every loopback address, answering by the
// Host header; records the hosts in the order asked.
class ProbeServer {
public:
    ProbeServer()
        : server_("0.0.0.0", 80, [this](int client) {
              std::string request = kovtest::read_http_header(client);
              size_t at = request.find("Host: ");
              std::string host = at == std::string::npos ? "" : request.substr(at + 6, request.find("\r\n", at) - at - 6);
              std::string answer;
              {
                  // The lock covers the bookkeeping only. The answer is copied out, so set() and
                  // asked() need not wait for a slow send.
                  std::lock_guard lock(lock_);
                  asked_.push_back(host);
                  // A host with no answer set gets an empty entry here, and so an empty reply.
                  answer = answers_[host];
              }
              kovtest::send_text(client, answer);
          }) {}
    bool ok() const { return server_.ok(); }
    void set(const std::string& host, const std::string& answer) {
        std::lock_guard lock(lock_);
        answers_[host] = answer;
    }
    std::vector<std::string> asked() {
        std::lock_guard lock(lock_);
        return asked_;
    }
    void clear() {
        std::lock_guard lock(lock_);
        asked_.clear();
    }

private:
    std::mutex lock_;
    std::map<std::string, std::string> answers_;
    std::vector<std::string> asked_;
    // Declared last, so it is constructed after and destroyed before the lock and containers its
    // handler uses.
    kovtest::LoopbackServer server_;
};

// The body is 22 bytes long, as Content-Length says; a changed text needs a changed length. The
// same holds for kOpen3.
const char kOpen1[] = "HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\n<TITLE>Success</TITLE>";
const char kOpen2[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
const char kOpen3[] = "HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\nMicrosoft Connect Test";
// The kind of answer a captive portal gives in place of the expected one: a redirect to its login
// page.
const char kRedirect[] = "HTTP/1.1 302 Found\r\nLocation: http://login.hotel.test/\r\nContent-Length: 0\r\n\r\n";

class CaptivePortalTest : public NetnsDiscoveryTest {
protected:
    void SetUp() override {
        NetnsDiscoveryTest::SetUp();
        // After a skip in the base SetUp the service was never initialised, so nothing more may be
        // prepared.
        if (IsSkipped())
            return;
        // Each probe gets a loopback address of its own, so the Host header tells the one server
        // which probe is asking.
        kovtest::put_setting("Settings", "captive-portal-probe-host-1", "127.0.0.1");
        kovtest::put_setting("Settings", "captive-portal-probe-host-2", "127.0.0.2");
        kovtest::put_setting("Settings", "captive-portal-probe-host-3", "127.0.0.3");
        ASSERT_TRUE(probes_.ok());
        set_open();
    }
    void set_open() {
        probes_.set("127.0.0.1", kOpen1);
        probes_.set("127.0.0.2", kOpen2);
        probes_.set("127.0.0.3", kOpen3);
    }
    ProbeServer probes_;
};

TEST_F(CaptivePortalTest, DetectionVerdicts) {
    service_.LoadCaptivePortalProbes();
    // -1 means no captive portal was found. All three probes have to be asked before that can be
    // said.
    EXPECT_EQ(service_.DetectCaptivePortal(0), -1);  // 204 and 200 with the match texts: open
    EXPECT_EQ(probes_.asked(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));

    // Only the second probe is redirected. The verdict becomes 0 and the start entry 1, the
    // zero-based index of 127.0.0.2.
    probes_.set("127.0.0.2", kRedirect);
    probes_.clear();
    EXPECT_EQ(service_.DetectCaptivePortal(1), 0);
    EXPECT_EQ(service_.m_periphery.m_nCpStartEntry, 1);
    probes_.clear();
    // One redirected answer settles the round, so with the start at entry 1 the other two hosts
    // are not asked at all.
    EXPECT_EQ(service_.DetectCaptivePortal(2), 0);  // the detecting entry is asked first now
    EXPECT_EQ(probes_.asked(), (std::vector<std::string>{"127.0.0.2"}));
}

TEST_F(CaptivePortalTest, ThreadDetectsAndAPreLoginAnswerStopsIt) {
    for (const char* host : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
        probes_.set(host, kRedirect);
    // A short interval lets several probe rounds fit into the waits below.
    service_.m_periphery.m_nCpDetectIntervalMs = 100;
    service_.m_discoveryState.SetDiscoverInProgress(true);
    ASSERT_EQ(kov_thread_create(&service_.m_hCaptivePortal, &CKovMSService::CaptivePortalDetectionThread, &service_),
              0);
    service_.TriggerCaptivePortalDetection();
    // The thread marks the detection, then asks for a new discovery pass.
    kovtest::wait_until([&] { return service_.IsCaptivePortalDetected() && service_.IsNetworkDiscoverSet(); });
    // The wait may also end by running out of time, so both conditions are checked again, each
    // with its own failure message.
    EXPECT_TRUE(service_.IsCaptivePortalDetected());
    EXPECT_TRUE(service_.IsNetworkDiscoverSet());  // a new pass was asked for

    // A successful pre-login shows that the real portal was reached. The thread then withdraws its
    // detection, which the next wait looks for.
    service_.CheckPreLoginResponse("<prelogin-response><status>Success</status></prelogin-response>");
    EXPECT_TRUE(service_.IsPreLoginDone());
    kovtest::wait_until([&] { return !service_.IsCaptivePortalDetected(); });
    EXPECT_FALSE(service_.IsCaptivePortalDetected());
    probes_.clear();
    // Three intervals of 100 ms pass here, so a thread still probing would have left a host in the
    // list.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(probes_.asked().empty());  // no more probing
    {
        // StopThreads is called with the request lock held, and the braces release the lock before
        // the handle is checked.
        CKovRequestLockGuard request(service_.GetRequestLock());
        service_.StopThreads();
    }
    EXPECT_EQ(service_.m_hCaptivePortal, nullptr);  // joined, not left running
}

}  // namespace
