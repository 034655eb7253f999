// The portal run alone against the test portal (tests/peers, module
// "portal"), with a fake portal host in place of the service and the real
// small services: a login with a configuration hands the configuration
// with its gateways on, a login the portal refuses names the cause and
// leaves the user's credentials as they were, and the pre-login's answer
// decides how the user authenticates.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/kov_configuration.h"
#include "fake_agent_notifier.h"
#include "fake_https_transport.h"
#include "fake_portal_host.h"
#include "gateway/kov_discovery_state.h"
#include "gateway/kov_discovery_trigger.h"
#include "kov_certificate_state.h"
#include "kov_connect_notes.h"
#include "kov_credential_store.h"
#include "kov_device_identity.h"
#include "kov_event_log.h"
#include "kov_init_settings.h"
#include "kov_portal.h"
#include "kov_portal_notices.h"
#include "kov_proxy_record.h"
#include "fake_captive_portal_check.h"
#include "fake_traffic_enforcer.h"
#include "kov_gateway_choice.h"
#include "kov_network_location.h"
#include "kov_server_msg.h"
#include "kov_service_mode.h"
#include "kov_service_signals.h"
#include "kov_sign_in_prompts.h"
#include "kov_user_identity.h"
#include "kov_user_switch_state.h"
#include "kovplatform/cert_store.h"
#include "portal/kov_portal_config_values.h"
#include "portal/kov_portal_intake_settings.h"
#include "portal/kov_portal_run.h"
#include "portal/kov_portal_stage.h"
#include "test_support.h"
#include "tls_peer.h"
#include "vpn_test_peer.h"

namespace {

using kovtest::VpnTestPeer;

class PortalRunFakeHostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = &kovtest::TestPki::http_set(); }

    void SetUp() override {
        kovplatform::CertStore::root().add_encoded_certificate(kovtest::read_file(pki_->cert("root")));
        user_.SetUserName("alice");
        kov_strlcpy(user_.m_userNameRaw, "alice", sizeof user_.m_userNameRaw);
        credentials_.SetPassword("pw one");
    }

    // The test portal with the configuration fixture and a script.
    void StartPeer(const std::string& script = "") {
        VpnTestPeer::Options options;
        options.cert = pki_->cert("valid");
        options.key = pki_->key("valid");
        options.modules = "portal";
        options.users = {{"alice", "pw one"}};
        options.sets = {{"portal.config", kovtest::source_dir() + "/data/portal_config/portal_stage.xml"}};
        options.script_json = script;
        peer_ = std::make_unique<VpnTestPeer>(options);
        ASSERT_TRUE(peer_->ok());
        portalName_ = "localhost:" + std::to_string(peer_->port());
        portal_.SetName(portalName_.c_str());
    }

    // One portal login of a connect (no cached configuration).
    bool GetConfig() {
        int challenge = 0;
        return run_.GetConfig(portalName_.c_str(), &challenge, 0, 0);
    }

    // The small services the run takes: the fixture's own, with the agent
    // notifier, the transport and the sign-in and portal notices a case may
    // bring.
    KovPortalServices Services(IKovAgentNotifier& agent, IKovHttpsTransport& transport, KovSignInPrompts& signIn,
                               KovPortalNotices& notices) {
        return {
            .credentials = credentials_,
            .portal = portal_,
            .device = device_,
            .user = user_,
            .signals = signals_,
            .discovery = discovery_,
            .mode = mode_,
            .settings = settings_,
            .configuration = configuration_,
            .agent = agent,
            .eventLog = eventLog_,
            .connectNotes = connectNotes_,
            .transport = transport,
            .certificates = certificates_,
            .proxyRecord = proxyRecord_,
            .location = location_,
            .choice = choice_,
            .enforcer = enforcer_,
            .captivePortalCheck = captivePortalCheck_,
            .discoveryState = discoveryState_,
            .userSwitch = userSwitch_,
            .signIn = signIn,
            .portalNotices = notices,
            .stage = stage_,
            .portalSettings = portalSettings_,
            .portalValues = portalValues_,
        };
    }

    static const kovtest::TestPki* pki_;
    kovtest::FakePortalHost host_;
    KovCredentialStore credentials_;
    KovPortal portal_{[] { return false; }};
    KovDeviceIdentity device_;
    KovUserIdentity user_;
    KovServiceSignals signals_;
    KovDiscoveryState discoveryState_;
    std::recursive_mutex serialLock_;
    KovDiscoveryTrigger discovery_{signals_, discoveryState_, agent_, choice_, serialLock_, [] {}};
    KovServiceMode mode_;
    KovServiceSettings settings_;
    KovConfiguration configuration_{portal_};
    kovtest::FakeAgentNotifier agent_;
    KovEventLog eventLog_;
    KovConnectNotes connectNotes_;
    kovtest::FakeHttpsTransport transport_;
    KovCertificateState certificates_;
    KovProxyRecord proxyRecord_;
    KovNetworkLocation location_;
    KovGatewayChoice choice_;
    kovtest::FakeTrafficEnforcer enforcer_;
    kovtest::FakeCaptivePortalCheck captivePortalCheck_;
    KovUserSwitchState userSwitch_;
    KovSignInPrompts signIn_;
    KovPortalNotices portalNotices_;
    KovPortalStage stage_;
    KovPortalIntakeSettings portalSettings_;
    KovPortalConfigValues portalValues_;
    KovPortalRun run_{host_, Services(agent_, transport_, signIn_, portalNotices_)};
    std::unique_ptr<VpnTestPeer> peer_;
    std::string portalName_;
};

const kovtest::TestPki* PortalRunFakeHostTest::pki_ = nullptr;

TEST_F(PortalRunFakeHostTest, LoginWithAConfigurationHandsItOnWithItsGateways) {
    ASSERT_NO_FATAL_FAILURE(StartPeer());
    EXPECT_TRUE(GetConfig()) << host_.AskedText();
    ASSERT_EQ(host_.configurations.size(), 1u) << host_.AskedText();
    const std::string& config = host_.configurations[0];
    EXPECT_NE(config.find("<gateways>"), std::string::npos);
    EXPECT_NE(config.find("<entry name=\"127.0.0.1\">"), std::string::npos);
    auto login = peer_->requests_to("/tavro/getconfig.esp");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0].field("user"), "alice");
    EXPECT_EQ(login[0].field("passwd"), "pw one");
}

// What a failed login tells the agent: a refused credential asks for the
// user's credential again, a refused pre-login shows the portal's message;
// either way the user's credentials stay as they were.
TEST_F(PortalRunFakeHostTest, FailedLoginNamesTheCauseAndKeepsTheCredentials) {
    struct Case {
        const char* name;
        const char* script;
        int reply;
        const char* portalError;  // what the agent shows of the portal's answer
    } cases[] = {
        {"refused credential", R"({"portal": {"refuse": "auth-failed"}})", KOV_SERVER_USER_CREDENTIAL, ""},
        {"refused pre-login", R"({"portal": {"prelogin": {"status": "Error", "msg": "Portal is closed"}}})",
         KOV_SERVER_PORTAL, "Portal is closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartPeer(c.script));
        kovtest::FakePortalHost host;
        kovtest::FakeAgentNotifier agent;
        kovtest::FakeHttpsTransport transport;
        // What the service's transport makes of a refused authentication.
        transport.onAnswer = [this](int status) {
            if (status == 512)
                discoveryState_.SetUserAuthentication(false);
        };
        KovSignInPrompts signIn;
        KovPortalNotices notices;
        KovPortalRun run(host, Services(agent, transport, signIn, notices));
        run.Retrieve(0, 0, 0, 1);
        EXPECT_TRUE(host.configurations.empty());
        EXPECT_TRUE(agent.WasAsked("SendResponseToClient " + std::to_string(c.reply))) << agent.AskedText();
        EXPECT_STREQ(notices.TakePendingError().c_str(), c.portalError);
        EXPECT_EQ(credentials_.GetPasswordText(), "pw one");
        EXPECT_STREQ(user_.GetUserName(), "alice");
    }
}

// The pre-login's answer says how the user authenticates: a SAML sign-in
// (no credential is sent; the agent is asked to sign in), a Kerberos ticket
// taken, or the user's password.
TEST_F(PortalRunFakeHostTest, PreloginAnswerDecidesTheAuthMethod) {
    struct Case {
        const char* name;
        const char* prelogin;  // elements of the pre-login answer
        const char* samlMethod;
        bool kerberos;
        bool passwordSent;
    } cases[] = {
        {"password", "{}", "", false, true},
        {"SAML", R"({"saml-auth-method": "REDIRECT", "saml-request": "c2FtbA=="})", "REDIRECT", false, false},
        {"Kerberos", R"({"krb-auth-status": "1"})", "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartPeer(std::string(R"({"portal": {"prelogin": )") + c.prelogin + "}}"));
        kovtest::FakePortalHost host;
        kovtest::FakeAgentNotifier agent;
        kovtest::FakeHttpsTransport transport;
        KovSignInPrompts signIn;
        KovPortalNotices notices;
        KovPortalRun run(host, Services(agent, transport, signIn, notices));
        int challenge = 0;
        run.GetConfig(portalName_.c_str(), &challenge, 0, 0);
        EXPECT_STREQ(signIn.PortalSaml().authMethod.c_str(), c.samlMethod);
        EXPECT_EQ(signIn.PortalKerberos(), c.kerberos);
        auto login = peer_->requests_to("/tavro/getconfig.esp");
        EXPECT_EQ(!login.empty() && login[0].field("passwd") == "pw one", c.passwordSent) << host.AskedText();
    }
}

}  // namespace
