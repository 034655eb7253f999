// The portal run alone against the test portal (tests/peers, module
// "portal"), with a fake portal host in place of the service and the real
// small services: a login with a configuration hands the configuration
// with its gateways on, a login the portal refuses names the cause and
// leaves the user's credentials as they were, the pre-login's answer
// decides how the user authenticates, and no text of the portal's answers
// starts a line of the log.
#include <gtest/gtest.h>

#include <cstdio>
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
#include "log_capture.h"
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

    // A run of one case's own: its own host, agent notifier, transport and
    // sign-in and portal notices beside the fixture's services.
    struct CaseRun {
        explicit CaseRun(PortalRunFakeHostTest& test) : run(host, test.Services(agent, transport, signIn, notices)) {}
        kovtest::FakePortalHost host;
        kovtest::FakeAgentNotifier agent;
        kovtest::FakeHttpsTransport transport;
        KovSignInPrompts signIn;
        KovPortalNotices notices;
        KovPortalRun run;
    };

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
        CaseRun own(*this);
        // What the service's transport makes of a refused authentication.
        own.transport.onAnswer = [this](int status) {
            if (status == 512)
                discoveryState_.SetUserAuthentication(false);
        };
        own.run.Retrieve(0, 0, 0, 1);
        EXPECT_TRUE(own.host.configurations.empty());
        EXPECT_TRUE(own.agent.WasAsked("SendResponseToClient " + std::to_string(c.reply))) << own.agent.AskedText();
        EXPECT_STREQ(own.notices.TakePendingError().c_str(), c.portalError);
        EXPECT_EQ(credentials_.GetPasswordText(), "pw one");
        EXPECT_STREQ(user_.GetUserName(), "alice");
    }
}

// A request of the login whose portal certificate the transport refused,
// after a check that counted the certificate as trusted: the user is asked
// about the certificate, and the run says nothing of a network failure.
TEST_F(PortalRunFakeHostTest, RefusedPortalCertificateIsAskedAboutNotANetworkFailure) {
    for (const char* path : {"/tavro/prelogin.esp", "/tavro/getconfig.esp"}) {
        SCOPED_TRACE(path);
        ASSERT_NO_FATAL_FAILURE(StartPeer());
        CaseRun own(*this);
        own.transport.refuseCertificateAt = path;
        own.run.Retrieve(0, 1, 0, 1);
        EXPECT_TRUE(own.host.configurations.empty());
        EXPECT_TRUE(
            own.agent.WasAsked("SendResponseToClient " + std::to_string(KOV_SERVER_PORTAL_CERTIFICATE_VERIFICATION)))
            << own.agent.AskedText();
        EXPECT_EQ(own.agent.AskedText().find("unreachable"), std::string::npos) << own.agent.AskedText();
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
        CaseRun own(*this);
        int challenge = 0;
        own.run.GetConfig(portalName_.c_str(), &challenge, 0, 0);
        EXPECT_STREQ(own.signIn.PortalSaml().authMethod.c_str(), c.samlMethod);
        EXPECT_EQ(own.signIn.PortalKerberos(), c.kerberos);
        auto login = peer_->requests_to("/tavro/getconfig.esp");
        EXPECT_EQ(!login.empty() && login[0].field("passwd") == "pw one", c.passwordSent) << own.host.AskedText();
    }
}

// JSON text of a string (quotes, backslashes and control characters
// escaped), for the peer's script.
std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            (out += '\\') += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The script that answers path with body (status 200) a few times.
std::string answered_with(const std::string& path, const std::string& body) {
    const std::string answer = "{\"status\": 200, \"body\": " + json_text(body) + "}";
    return "{\"answers\": {\"" + path + "\": [" + answer + ", " + answer + ", " + answer + "]}}";
}

// What a hostile portal writes into its answers after a line break: a log
// line of its own choosing, which starts with the mark the test looks for.
constexpr char kPlanted[] = "KOVFORGED 01/01/26 00:00:00:000 (T1) Error(  1): planted";

// No text of the portal's answers starts a line of the log: each is logged
// with its line breaks and other control characters escaped, and its
// secrets masked, wherever the run logs it.
TEST_F(PortalRunFakeHostTest, NoAnswerTextStartsALogLine) {
    const std::string planted = kPlanted;
    const std::string nl = "\n" + planted;    // a line break, then the planted line
    const std::string cr = "\r\n" + planted;  // the same after a carriage return
    const std::string secret = " portal-userauthcookie=SECRETPLANT0";
    struct Case {
        const char* name;
        std::string script;
        std::string shown;  // a line of the log starts with this
    } cases[] = {
        {"pre-login answer that is not XML", answered_with("/tavro/prelogin.esp", "Service" + secret + nl),
         "Pre-login response is not XML. Message: Service portal-userauthcookie=******\\nKOVFORGED"},
        {"pre-login answer that does not parse",
         answered_with("/tavro/prelogin.esp",
                       "<?xml version=\"1.0\"?><prelogin-response><x>" + secret + cr + "</x></html>"),
         "failed to SetDoc for pre-login. Message: <?xml"},
        {"refused pre-login",
         R"({"portal": {"prelogin": {"status": )" + json_text("Error" + nl) + R"(, "msg": )" +
             json_text("Portal is closed" + cr) + "}}}",
         "pre-login error message: Portal is closed\\r\\nKOVFORGED"},
        {"pre-login texts",
         R"({"portal": {"prelogin": {"region": )" + json_text("ZZ" + nl) + R"(, "cas-auth": )" + json_text("no" + nl) +
             R"(, "connected-ip": )" + json_text("10.1.2.3" + nl) + "}}}",
         "Connected ip for portal 10.1.2.3\\nKOVFORGED"},
        {"certificate user",
         R"({"portal": {"prelogin": {"autosubmit": "true", "ccusername": )" + json_text("bob" + nl) + "}}}",
         "ccusername is bob\\nKOVFORGED"},
        {"Kerberos user name", R"({"portal": {"prelogin": {"krb-norm-username": )" + json_text("bob" + nl) + "}}}",
         "krb-norm-username=bob\\nKOVFORGED"},
        {"login answer that is neither a configuration nor a challenge",
         answered_with("/tavro/getconfig.esp", "errors" + secret + nl), "Unexpected portal config: errors"},
        {"challenge",
         R"({"portal": {"challenge": {"inputstr": )" + json_text("in" + nl) +
             R"(, "respmsg": "Code?", "answer": "1234"}}})",
         "******* input raw=in\\nKOVFORGED"},
        {"challenge without its message",
         answered_with("/tavro/getconfig.esp", "<challenge><inputstr>in</inputstr>" + nl + "</challenge>"),
         "pszXmlConfig is \n<challenge><inputstr>in</inputstr>\\nKOVFORGED"},
        {"configuration that does not parse",
         answered_with("/tavro/getconfig.esp", "<?xml version=\"1.0\"?><policy><gateways>" + secret + nl),
         "Failed to parse portal config: <?xml"},
        {"configuration texts",
         answered_with("/tavro/getconfig.esp",
                       "<?xml version=\"1.0\"?><policy><agent-config><quarantine-add-message>q" + nl +
                           "</quarantine-add-message><split-tunnel-option>x" + nl +
                           "</split-tunnel-option><enforcer-exception-list><member>m" + nl +
                           "</member></enforcer-exception-list><diagnostic-servers><member>d" + nl +
                           "</member></diagnostic-servers></agent-config><agent-ui><can-save-password>yes"
                           "</can-save-password></agent-ui><gateways><external><list><entry "
                           "name=\"gw1.example.test\"><priority>1</priority></entry></list></external></gateways>"
                           "</policy>"),
         "Quarantine add message is q\\nKOVFORGED"},
        {"configuration with a hostile element name",
         answered_with("/tavro/getconfig.esp", "<?xml version=\"1.0\"?><policy><gw\nKOVFORGED>x</policy>"),
         "end tag </gw\\nKOVFORGED> not found"},
        {"configuration with a hostile attribute name",
         answered_with("/tavro/getconfig.esp",
                       "<?xml version=\"1.0\"?><policy><gw a\nKOVFORGED" + std::string(40, 'k') + "=\"1\"/></policy>"),
         "key 'a\\nKOVFORGED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartPeer(c.script));
        // A certificate user of an earlier case is not this case's user.
        user_.SetUserName("alice");
        kov_strlcpy(user_.m_userNameRaw, "alice", sizeof user_.m_userNameRaw);
        CaseRun own(*this);
        kovtest::LogCapture log;
        int challenge = 0;
        own.run.GetConfig(portalName_.c_str(), &challenge, 0, 0);
        const std::string all = log.all();
        EXPECT_TRUE(log.contains(c.shown)) << "the answer's text is logged, escaped\n" << all;
        for (const std::string& message : log.messages()) {
            EXPECT_EQ(message.find("\nKOVFORGED"), std::string::npos) << message;
            EXPECT_EQ(message.find("\rKOVFORGED"), std::string::npos) << message;
        }
        EXPECT_EQ(all.find("SECRETPLANT0"), std::string::npos);
    }
}

}  // namespace
