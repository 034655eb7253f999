// A user switch while the tunnel is up: the agent's "switch-off", then a
// portal login of the next user within the configuration's user-switch
// grace period. The tunnel stays, no new discovery starts, and the gateway
// of the tunnel receives a new login under the next user's name (the
// rename). The test portal and gateway listen on 127.0.0.1:443 in a network
// namespace of the test's own, where the portal's configuration names them.
// A login after the grace period has passed disconnects the tunnel instead.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "service/win10/CKovListenerWin10.h"
#include "kov_network_kind.h"
#include "kov_util.h"
#include "kovplatform/cert_store.h"
#include "kovplatform/state_dir.h"
#include "log_capture.h"
#include "netns.h"
#include "scripted_tunnel.h"
#include "service_test_support.h"
#include "tls_peer.h"
#include "vpn_test_peer.h"

namespace {

using kovtest::PeerRequest;

constexpr char kAddress[] = "127.0.0.1";  // the portal, and the gateway its configuration names
constexpr char kFirstUser[] = "alice";
constexpr char kFirstPassword[] = "rn-First-4c2";
constexpr char kNextUser[] = "bob";
constexpr char kNextPassword[] = "rn-Next-9e7";

class RenameService : public kovtest::TestService {
public:
    using CKovMSService::m_portal;
};

class TunnelRenameTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || !kovtest::enter_private_network())
            GTEST_SKIP() << "needs root for a network namespace";
        const kovtest::TestPki& pki = kovtest::TestPki::http_set();
        kovplatform::CertStore::root().add_encoded_certificate(kovtest::read_file(pki.cert("root")));
        // The gateway's own TLS requests trust the portal's CAs.
        kovtest::write_file(dir_.file("tca.cer"), kovtest::read_file(pki.cert("root")));

        kovtest::VpnTestPeer::Options o;
        o.address = kAddress;
        o.port = 443;
        o.cert = pki.cert("valid");
        o.key = pki.key("valid");
        o.modules = "portal,gateway";
        o.users = {{kFirstUser, kFirstPassword}, {kNextUser, kNextPassword}};
        o.sets = {{"portal.config", PortalConfig()}};
        peer_ = std::make_unique<kovtest::VpnTestPeer>(o);
        ASSERT_TRUE(peer_->ok());
        ASSERT_EQ(service_.Init(), 0);
        listener_ = std::make_unique<CKovListenerWin10>(&service_);
    }
    void TearDown() override { service_.StopServer(); }

    // The gateway list's fixture with the user-switch grace period of five
    // minutes, and the test PKI's root as the CA that the gateway's own TLS
    // requests trust once the portal's login has exported it.
    std::string PortalConfig() const {
        std::string text = kovtest::read_file(kovtest::source_dir() + "/data/portal_config/portal_stage.xml");
        const std::string root = kovtest::read_file(kovtest::TestPki::http_set().cert("root"));
        text.insert(text.rfind("</policy>"), "  <agent-config><user-switch-tunnel-rename-timeout>300"
                                             "</user-switch-tunnel-rename-timeout></agent-config>\n"
                                             "  <root-ca><entry name=\"test-root\"><cert>" +
                                                 root +
                                                 "</cert><install-in-cert-store>no</install-in-cert-store>"
                                                 "</entry></root-ca>\n");
        const std::string path = dir_.file("portal-config.xml");
        kovtest::write_file(path, text);
        return path;
    }

    // The first user's session: the portal's configuration taken in, logged
    // in to the gateway, which is the best one of the external network, with
    // the tunnel up.
    void FirstUserConnected() {
        EXPECT_TRUE(service_.ProcessPortalConfig(kovtest::read_file(dir_.file("portal-config.xml")).c_str()));
        service_.GetPolicyForClient();
        service_.m_portal.SetStatus(1);
        service_.SetUserName(kFirstUser);
        service_.m_portalSettings.m_nSaveUserCredentials = 1;
        KovCredentialStore& saved = service_.m_credentials;
        kov_strlcpy(saved.m_savedUserNameRaw, kFirstUser, sizeof saved.m_savedUserNameRaw);
        kov_strlcpy(saved.m_savedUserName, kFirstUser, sizeof saved.m_savedUserName);
        service_.SetSavedPassword(kFirstPassword);
        service_.SetNetworkTypeValue(KOV_NETWORK_EXTERNAL);
        auto* gateway = new CKovGateway(&service_, kAddress);
        gateway->m_pszRemoteHost = kov_strdup(kAddress);
        gateway->m_pszIPv4Address = kov_strdup(kAddress);
        gateway->m_nPort = 443;
        gateway->m_nPriority = 1;
        gateway->m_nCertFlags = KOV_GW_CERT_CHAIN_VERIFIED | KOV_GW_CERT_NAME_MATCHES;
        service_.m_gwList->AddExternalGateway(gateway);
        EXPECT_TRUE(gateway->RetrieveGatewayInfoWithSession(false));
        service_.m_gwList->m_pBestGateway = gateway;
        gateway->m_bBestGateway = 1;
        service_.SetHasLoggedOnGateway();
        // The discovery that found it is done; its thread waits for the next.
        service_.m_hNetworkDiscoverEvent->reset();
        service_.StartThreads();
    }

    // One request of the agent, through the service's request handling.
    int AgentRequest(const std::string& text) {
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        return listener_->MsgHandler(0, buffer.data(), static_cast<int>(buffer.size()));
    }
    std::string PortalRequest(const std::string& user, const std::string& password) const {
        return "<request><type>portal</type><portal>" + std::string(kAddress) + "</portal><user>" + user +
               "</user><passwd>#" + password + "</passwd><path>" + kovplatform::state_dir() +
               "</path><domain></domain><allow-cached-portal>yes</allow-cached-portal>"
               "<portal-certificate-verification>yes</portal-certificate-verification><saved-user>" +
               user + "</saved-user></request>";
    }

    std::vector<PeerRequest> Requests(const std::string& path) const { return peer_->requests(path); }

    // The service's clock (seconds since 1970), set before its threads start.
    void UseTestClock() {
        service_.m_monitors.now = [this] { return clock_.load(); };
    }

    std::atomic<int64_t> clock_{1767225600};
    kovtest::ServiceStateDir dir_;
    kovtest::ScriptedTunnelScope tunnel_;  // connected
    RenameService service_;
    std::unique_ptr<kovtest::VpnTestPeer> peer_;
    std::unique_ptr<CKovListenerWin10> listener_;
};

TEST_F(TunnelRenameTest, SwitchOffThenPortalLoginRenamesAtTheGatewayWithoutDiscovery) {
    FirstUserConnected();
    ASSERT_EQ(Requests("/ssl-vpn/login.esp").size(), 1u);
    ASSERT_TRUE(service_.IsVPNConnected());

    kovtest::LogCapture log(5);
    AgentRequest("<request><type>switch-off</type></request>");
    EXPECT_TRUE(service_.GetPreviousSwitchOffMsg());
    ASSERT_EQ(AgentRequest(PortalRequest(kNextUser, kNextPassword)), 0);
    ASSERT_EQ(service_.GetPortalStatus(), 1);

    // The rename: the tunnel's gateway logs the next user in, with the
    // session's cookie.
    EXPECT_TRUE(log.contains("Still in grace period. Update name to gateway\n"));
    const std::vector<PeerRequest> logins = Requests("/ssl-vpn/login.esp");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[1].field("user"), kNextUser);
    EXPECT_FALSE(logins[1].field("authcookie").empty());
    EXPECT_STREQ(service_.m_user.GetPreUsername(), kNextUser);

    // No discovery, and the tunnel and its gateway stay as they were.
    EXPECT_FALSE(log.contains("Set network discover event\n"));
    EXPECT_FALSE(log.contains("Disconnect tunnel\n"));
    EXPECT_TRUE(Requests("/ssl-vpn/getconfig.esp").empty());
    EXPECT_TRUE(Requests("/ssl-vpn/logout.esp").empty());
    EXPECT_TRUE(service_.IsVPNConnected());
    ASSERT_NE(service_.m_gwList->m_pBestGateway, nullptr);
    EXPECT_STREQ(service_.m_gwList->m_pBestGateway->GetHost(), kAddress);
}

// The next user's login comes after the grace period has passed: no rename
// at the gateway; the tunnel is disconnected, its user logged out, and a new
// discovery starts.
TEST_F(TunnelRenameTest, LoginAfterTheGracePeriodDisconnectsTheTunnel) {
    UseTestClock();
    FirstUserConnected();
    ASSERT_EQ(Requests("/ssl-vpn/login.esp").size(), 1u);
    ASSERT_TRUE(service_.IsVPNConnected());

    kovtest::LogCapture log(5);
    AgentRequest("<request><type>switch-off</type></request>");
    ASSERT_TRUE(service_.GetPreviousSwitchOffMsg());
    ASSERT_EQ(service_.GetLastUserSwitchTime(), clock_.load());
    clock_ += 301;  // the configuration's 300 s have passed
    ASSERT_EQ(AgentRequest(PortalRequest(kNextUser, kNextPassword)), 0);
    ASSERT_EQ(service_.GetPortalStatus(), 1);

    EXPECT_FALSE(log.contains("Still in grace period. Update name to gateway\n"));
    EXPECT_TRUE(log.contains("Tunnel rename is not needed for switching user\n"));
    EXPECT_TRUE(log.contains("Disconnect tunnel\n"));
    EXPECT_FALSE(log.contains("Send grace period count down message to KovQvA\n"));
    // The login itself takes the tunnel down and logs the first user out;
    // only then does it ask for the discovery (which logs out by itself too).
    const std::vector<std::string> lines = log.messages();
    auto first = [&lines](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&text](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    const auto disconnected = first("Disconnect() called\n");
    const auto discovery = first("Set network discover event\n");
    ASSERT_TRUE(disconnected != lines.end()) << "no disconnect";
    ASSERT_TRUE(discovery != lines.end()) << "no discovery";
    EXPECT_TRUE(disconnected < discovery) << "the discovery was asked for before the disconnect";
    const std::vector<PeerRequest> logouts = Requests("/ssl-vpn/logout.esp");
    ASSERT_FALSE(logouts.empty());
    EXPECT_EQ(logouts[0].field("user"), kFirstUser);
}

}  // namespace
