// A gateway's login run alone against the test gateway (tests/peers, module
// "gateway"), with a fake record host in place of the service: a refused
// login names its cause, the portal's cookie is tried before any prompt, the
// login answer's cookie is what the gateway gets back and, under advanced
// internal host detection, the gateway's answer completes the discovery.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_gateway_record_host.h"
#include "gateway/CKovGateway.h"
#include "kov_https_session.h"
#include "kov_vpn_status.h"
#include "kov_util.h"
#include "kovplatform/cert_store.h"
#include "loopback_gateway.h"
#include "tls_peer.h"
#include "vpn_test_peer.h"

namespace {

using kovtest::VpnTestPeer;

class GatewayLoginFakeHostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = &kovtest::TestPki::http_set(); }

    void SetUp() override {
        kovplatform::CertStore::root().add_encoded_certificate(kovtest::read_file(pki_->cert("root")));
        host_.portal.SetStatus(1);
        host_.userIdentity.SetUserName("alice");
    }

    void StartPeer(const std::vector<std::pair<std::string, std::string>>& sets = {}) {
        VpnTestPeer::Options options;
        options.cert = pki_->cert("valid");
        options.key = pki_->key("valid");
        options.modules = "gateway";
        options.users = {{"alice", "pw one"}};
        options.sets = sets;
        peer_ = std::make_unique<VpnTestPeer>(options);
        ASSERT_TRUE(peer_->ok());
        gateway_ = kovtest::loopback_gateway(&host_, peer_->port());
    }

    // The saved credential the login takes first.
    void SaveCredential(const char* user, const char* password) {
        host_.otpSettings.saveUserCredentials = 1;
        kov_strlcpy(host_.credentials.m_savedUserNameRaw, user, sizeof host_.credentials.m_savedUserNameRaw);
        kov_strlcpy(host_.credentials.m_savedUserName, user, sizeof host_.credentials.m_savedUserName);
        host_.credentials.SetSavedPassword(password);
    }

    bool Login() { return gateway_->RetrieveGatewayInfoWithSession(false); }

    static const kovtest::TestPki* pki_;
    kovtest::FakeGatewayRecordHost host_;
    std::unique_ptr<VpnTestPeer> peer_;
    std::unique_ptr<CKovGateway> gateway_;
};

const kovtest::TestPki* GatewayLoginFakeHostTest::pki_ = nullptr;

// A gateway whose certificate the host refuses gets no credential, and the
// login names the cause.
TEST_F(GatewayLoginFakeHostTest, RefusedLoginNamesTheCause) {
    ASSERT_NO_FATAL_FAILURE(StartPeer());
    SaveCredential("alice", "pw one");
    host_.httpsTransport.certificateFlags = 0;
    EXPECT_FALSE(Login()) << host_.AskedText();
    EXPECT_TRUE(host_.httpsTransport.WasAsked("CheckServerCert")) << host_.httpsTransport.AskedText();
    EXPECT_STREQ(gateway_->m_strLastError.c_str(), "Server cert name check failed");
    EXPECT_TRUE(peer_->requests_to("/ssl-vpn/login.esp").empty());
    EXPECT_FALSE(host_.httpsTransport.WasAsked("Post /ssl-vpn/login.esp")) << host_.httpsTransport.AskedText();
}

// The check before the requests found the gateway's certificate, but a
// request refuses it (no trusted CA verifies it, the user accepted it
// nowhere): the login stops there and names the certificate, never the
// network.
TEST_F(GatewayLoginFakeHostTest, ACertificateARequestRefusesIsNoNetworkFailure) {
    struct Case {
        const char* refusedAt;
        uint32_t checked;  // what the check before found
    } cases[] = {
        {"/ssl-vpn/prelogin.esp", 0x2 | 0x1000},      // named right, not verified: a strict pre-login
        {"/ssl-vpn/login.esp", 0x1 | 0x2 | 0x1000},  // verified, and another certificate at the login
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusedAt);
        ASSERT_NO_FATAL_FAILURE(StartPeer());
        SaveCredential("alice", "pw one");
        host_.agentNotifier.lastError = "";
        host_.httpsTransport.certificateFlags = c.checked;
        host_.httpsTransport.refuseCertificateAt = c.refusedAt;
        EXPECT_FALSE(Login()) << host_.AskedText();
        EXPECT_TRUE(host_.httpsTransport.WasAsked(std::string("Post ") + c.refusedAt))
            << host_.httpsTransport.AskedText();
        EXPECT_STREQ(gateway_->m_strLastError.c_str(), "Server cert verification failed");
        const std::string shown = host_.agentNotifier.GetLastError().c_str();
        EXPECT_NE(shown.find("Could not verify the server certificate of the gateway."), std::string::npos) << shown;
        EXPECT_TRUE(peer_->requests_to("/ssl-vpn/login.esp").empty());
    }
}

TEST_F(GatewayLoginFakeHostTest, PortalCookieIsTriedFirstAndTheAnswersCookieIsKept) {
    ASSERT_NO_FATAL_FAILURE(
        StartPeer({{"gateway.portal-cookie", "PORTALCOOKIE7"}, {"gateway.cookie", "GATEWAYCOOKIE3"}}));
    host_.portalCookies["alice"] = "PORTALCOOKIE7";
    ASSERT_TRUE(Login()) << host_.AskedText();
    EXPECT_FALSE(host_.WasAsked("PromptUserForGateway")) << host_.AskedText();

    KovHttpsSession session(host_.httpsTransport);
    EXPECT_TRUE(gateway_->GetConfigFromGateway(session.get()));

    auto login = peer_->requests_to("/ssl-vpn/login.esp");
    auto config = peer_->requests_to("/ssl-vpn/getconfig.esp");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0].field("portal-userauthcookie"), "PORTALCOOKIE7");
    EXPECT_EQ(login[0].field("passwd"), "");
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(config[0].field("authcookie"), "GATEWAYCOOKIE3");
}

// Under advanced internal host detection an internal gateway's answer is
// what completes the discovery: the discovery is done and the agent hears
// so.
TEST_F(GatewayLoginFakeHostTest, AdvancedDetectionLetsTheGatewaysAnswerCompleteTheDiscovery) {
    ASSERT_NO_FATAL_FAILURE(StartPeer());
    SaveCredential("alice", "pw one");
    host_.mode.SetAdvancedInternalHostDetection(true);
    host_.discoveryState.SetSkipReadyForAdvancedIhd(true);
    ASSERT_FALSE(host_.discoveryTrigger.Done());
    ASSERT_TRUE(Login()) << host_.AskedText();
    EXPECT_TRUE(host_.discoveryTrigger.Done());
    EXPECT_FALSE(host_.discoveryState.IsSkipReadyForAdvancedIhd());
    EXPECT_EQ(host_.agentNotifier.GetState(), "Discovery complete");
    EXPECT_EQ(host_.agentNotifier.GetVpnStatus(), QV_VPN_STATUS_CONNECTED);
}

}  // namespace
