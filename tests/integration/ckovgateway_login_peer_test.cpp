// The gateway login over HTTPS against the test gateway (tests/peers,
// module "gateway"): the recorded bodies carry exactly their fields in
// order for a login with saved credentials, with the portal's cookie, after
// a challenge and after the reconnect page; failures reported in the private
// header; no credential for a refused certificate; and a dump-level log of a
// whole login and configuration request without a secret.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <string>
#include <vector>

#include "gateway/CKovGateway.h"
#include "conversation_test_support.h"
#include "gateway_login_fields.h"
#include "gateway_prompt_answer.h"
#include "kov_util.h"
#include "kovplatform/cert_store.h"
#include "log_capture.h"
#include "loopback_gateway.h"
#include "tls_peer.h"
#include "vpn_test_peer.h"

namespace {

using kovtest::PeerRequest;
using kovtest::VpnTestPeer;


std::vector<PeerRequest> of_path(const std::vector<PeerRequest>& all, const std::string& path) {
    std::vector<PeerRequest> out;
    for (const PeerRequest& request : all)
        if (request.path == path)
            out.push_back(request);
    return out;
}

class GatewayPeerLoginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = &kovtest::TestPki::http_set(); }

    void SetUp() override {
        kovplatform::CertStore::root().add_encoded_certificate(kovtest::read_file(pki_->cert("root")));
        kovplatform::CertStore::root().add_crl(kovtest::read_file(pki_->file("root.crl.pem")));
        f_.service->m_portal.SetStatus(1);
        f_.service->SetUserNames("alice", "");
        f_.service->SetUserName("alice");
    }
    void TearDown() override { delete gateway_; }

    // The gateway peer with the certificate of that name and options.
    void StartPeer(const std::string& cert = "valid",
                   const std::vector<std::pair<std::string, std::string>>& sets = {},
                   const std::string& clientCa = std::string()) {
        VpnTestPeer::Options options;
        options.client_ca = clientCa;
        options.cert = pki_->cert(cert);
        options.key = pki_->key(cert);
        options.modules = "gateway";
        options.users = {{"alice", "pw one"}};
        options.sets = sets;
        delete gateway_;
        gateway_ = nullptr;
        peer_ = std::make_unique<VpnTestPeer>(options);
        ASSERT_TRUE(peer_->ok());
        gateway_ = kovtest::loopback_gateway(f_.service, peer_->port()).release();
        kov_strlcpy(gateway_->m_szDescription, "test-gw", sizeof gateway_->m_szDescription);
    }

    // The credential the saved-credential rule takes.
    void SaveCredential(const char* user, const char* password) {
        f_.service->m_portalSettings.m_nSaveUserCredentials = 1;
        KovCredentialStore& saved = f_.service->m_credentials;
        kov_strlcpy(saved.m_savedUserNameRaw, user, sizeof saved.m_savedUserNameRaw);
        kov_strlcpy(saved.m_savedUserName, user, sizeof saved.m_savedUserName);
        f_.service->SetSavedPassword(password);
    }

    bool Login() { return gateway_->RetrieveGatewayInfoWithSession(false); }

    static const kovtest::TestPki* pki_;
    kovtest::ConversationFixture f_;
    std::unique_ptr<VpnTestPeer> peer_;
    CKovGateway* gateway_ = nullptr;
};

const kovtest::TestPki* GatewayPeerLoginTest::pki_ = nullptr;

TEST_F(GatewayPeerLoginTest, SavedCredentialLoginAndConfiguration) {
    ASSERT_NO_FATAL_FAILURE(StartPeer());
    SaveCredential("alice", "pw+one");
    ASSERT_TRUE(Login());
    EXPECT_EQ(gateway_->m_bLoggedIn, 1);

    void* session = f_.service->CreateHTTPSession();
    ASSERT_TRUE(gateway_->GetConfigFromGateway(session));
    f_.service->DestroyHTTPSession(session);
    ASSERT_NE(gateway_->m_pszConfig, nullptr);
    EXPECT_NE(std::strstr(gateway_->m_pszConfig, "<ipsec>"), nullptr);
    EXPECT_NE(std::strstr(gateway_->m_pszConfig, "<ip-address>"), nullptr);

    const auto requests = peer_->requests();
    auto prelogin = of_path(requests, "/ssl-vpn/prelogin.esp");
    auto login = of_path(requests, "/ssl-vpn/login.esp");
    auto config = of_path(requests, "/ssl-vpn/getconfig.esp");
    ASSERT_EQ(prelogin.size(), 1u);
    ASSERT_EQ(login.size(), 1u);
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(prelogin[0].form_names(), kovtest::kGatewayPreloginFields);
    EXPECT_EQ(login[0].form_names(), kovtest::kGatewayLoginFields);
    EXPECT_EQ(login[0].field("user"), "alice");
    EXPECT_EQ(login[0].field("passwd"), "pw one");
    EXPECT_EQ(login[0].field("server"), "localhost");
    EXPECT_EQ(login[0].answer_status, 200);

    const std::vector<std::string> configFields = {
        "user",           "preferred-ip", "portal", "authcookie", "client-type", "os-version", "app-version", "protocol-version",
        "clientos",       "ipv6-support", "internal", "client-ip",  "client-ipv6", "serialno",   "mac-addr",
        "joined-domain",  "enc-algo",  "hmac-algo"};
    EXPECT_EQ(config[0].form_names(), configFields);
    EXPECT_EQ(config[0].field("enc-algo"), "aes-256-gcm,aes-128-gcm,aes-128-cbc,");
    EXPECT_EQ(config[0].field("hmac-algo"), "sha1,");
    EXPECT_EQ(config[0].field("user"), "alice");
    EXPECT_EQ(config[0].field("preferred-ip"), "192.168.77.2") << "the address the login answer named";
    EXPECT_FALSE(config[0].field("authcookie").empty());
}

// The device's mobile id from the portal request goes into the login, right
// after the client version.
TEST_F(GatewayPeerLoginTest, MobileIdIsSentAfterTheClientVersion) {
    ASSERT_NO_FATAL_FAILURE(StartPeer());
    SaveCredential("alice", "pw+one");
    f_.service->m_device.SetMobileId("mob-7f2&9");
    ASSERT_TRUE(Login());
    auto login = of_path(peer_->requests(), "/ssl-vpn/login.esp");
    ASSERT_EQ(login.size(), 1u);
    std::vector<std::string> fields = kovtest::kGatewayLoginFields;
    fields.insert(std::find(fields.begin(), fields.end(), "clientVer") + 1, "mobile-id");
    EXPECT_EQ(login[0].form_names(), fields);
    EXPECT_EQ(login[0].field("mobile-id"), "mob-7f2&9");
}

// A cookie with the form's own characters in it goes back to the gateway
// exactly as issued, in the configuration request and in the logout.
TEST_F(GatewayPeerLoginTest, CookieWithFormCharactersComesBackExactly) {
    const std::string cookie = "Zm9v+YmFy/cXV4=&k=v==";
    ASSERT_NO_FATAL_FAILURE(StartPeer("valid", {{"gateway.cookie", cookie}}));
    SaveCredential("alice", "pw one");
    ASSERT_TRUE(Login());
    void* session = f_.service->CreateHTTPSession();
    ASSERT_TRUE(gateway_->GetConfigFromGateway(session));
    f_.service->DestroyHTTPSession(session);
    EXPECT_NE(std::strstr(gateway_->m_pszConfig, "<ipsec>"), nullptr) << "the gateway took the cookie";
    // The logout's own TLS connection trusts the portal's CAs.
    kovtest::write_file(f_.dir.file("tca.cer"), kovtest::read_file(pki_->cert("root")));
    EXPECT_EQ(gateway_->Logout(nullptr), 0);

    const auto requests = peer_->requests();
    auto config = of_path(requests, "/ssl-vpn/getconfig.esp");
    auto logout = of_path(requests, "/ssl-vpn/logout.esp");
    ASSERT_EQ(config.size(), 1u);
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_EQ(config[0].field("authcookie"), cookie);
    EXPECT_EQ(logout[0].field("authcookie"), cookie);
    // The cookie's "&k=" starts no field of its own.
    EXPECT_FALSE(config[0].has_field("k"));
    EXPECT_FALSE(logout[0].has_field("k"));
}

TEST_F(GatewayPeerLoginTest, PortalCookieTakesThePlaceOfThePassword) {
    ASSERT_NO_FATAL_FAILURE(StartPeer("valid", {{"gateway.portal-cookie", "PORTALCOOKIE7"}}));
    f_.service->SetPortalUserAuthCookie("alice", "PORTALCOOKIE7");
    ASSERT_TRUE(Login());
    auto login = of_path(peer_->requests(), "/ssl-vpn/login.esp");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0].form_names(), kovtest::kGatewayLoginFields);
    EXPECT_EQ(login[0].field("portal-userauthcookie"), "PORTALCOOKIE7");
    EXPECT_EQ(login[0].field("passwd"), "");
}

TEST_F(GatewayPeerLoginTest, ChallengeAnsweredThroughScriptedPrompts) {
    ASSERT_NO_FATAL_FAILURE(StartPeer("valid", {{"gateway.challenge", "on"}, {"gateway.challenge-code", "777 123"},
                        {"gateway.challenge-message", "Enter the code from your token"}}));
    SaveCredential("alice", "pw+one");
    f_.agent.dispatch = true;
    f_.agent.challengeCode = "777 123";
    ASSERT_TRUE(Login());
    ASSERT_FALSE(f_.agent.prompts.empty());
    EXPECT_EQ(f_.agent.prompts.back(), "challenge:Enter the code from your token");
    auto login = of_path(peer_->requests(), "/ssl-vpn/login.esp");
    ASSERT_EQ(login.size(), 2u);
    for (const PeerRequest& request : login)
        EXPECT_EQ(request.form_names(), kovtest::kGatewayLoginFields);
    EXPECT_EQ(login[0].field("inputStr"), "");
    EXPECT_FALSE(login[1].field("inputStr").empty());
    EXPECT_EQ(login[1].field("passwd"), "777 123");
    EXPECT_EQ(login[1].field("user"), "alice");
}

TEST_F(GatewayPeerLoginTest, ReconnectPageLeadsToTheReconnectRequest) {
    ASSERT_NO_FATAL_FAILURE(StartPeer("valid", {{"gateway.reconnect", "on"}}));
    SaveCredential("alice", "pw+one");
    ASSERT_TRUE(Login());
    const auto requests = peer_->requests();
    auto login = of_path(requests, "/ssl-vpn/login.esp");
    auto reconnect = of_path(requests, "/ssl-vpn/reconnect.esp");
    ASSERT_EQ(login.size(), 1u);
    ASSERT_EQ(reconnect.size(), 1u);
    EXPECT_EQ(login[0].form_names(), kovtest::kGatewayLoginFields);
    EXPECT_EQ(reconnect[0].form_names(), kovtest::kGatewayReconnectFields);
    EXPECT_EQ(reconnect[0].field("host"), "localhost");
    EXPECT_EQ(reconnect[0].field("protocol"), "https:");
}

TEST_F(GatewayPeerLoginTest, WrongPasswordIsReportedInThePrivateHeaderAndPrompted) {
    ASSERT_NO_FATAL_FAILURE(StartPeer());
    SaveCredential("alice", "wrong");
    f_.agent.dispatch = true;
    f_.agent.scriptUser = "alice";
    f_.agent.scriptPassword = "pw one";
    ASSERT_TRUE(Login());
    auto login = of_path(peer_->requests(), "/ssl-vpn/login.esp");
    ASSERT_EQ(login.size(), 2u);
    EXPECT_EQ(login[0].answer_status, 512);
    EXPECT_EQ(login[1].field("passwd"), "pw one");
    ASSERT_FALSE(f_.agent.prompts.empty());
    EXPECT_EQ(f_.agent.prompts[0].rfind("gateway:", 0), 0u);
}

TEST_F(GatewayPeerLoginTest, RejectedPortalCookieSendsTheUserBackToThePortal) {
    ASSERT_NO_FATAL_FAILURE(StartPeer("valid", {{"gateway.fallback-to-portal", "on"}}));
    f_.service->SetPortalUserAuthCookie("alice", "STALECOOKIE");
    EXPECT_FALSE(Login());
    EXPECT_NE(f_.agent.LastReply("force-portal"), "");
    CString cookie;
    f_.service->GetPortalUserAuthCookie("alice", cookie);
    EXPECT_NE(std::string(cookie.c_str()), "STALECOOKIE") << "the rejected cookie is deleted";
}

TEST_F(GatewayPeerLoginTest, QuarantinePageEndsTheLoginQuietlyOnlyWhenQuarantined) {
    for (bool quarantined : {false, true}) {
        ASSERT_NO_FATAL_FAILURE(StartPeer("valid", {{"gateway.quarantine", "on"}}));
        SaveCredential("alice", "pw+one");
        f_.service->SetQuarantine(quarantined, quarantined, nullptr);
        kovtest::LogCapture log;
        EXPECT_FALSE(Login());
        EXPECT_EQ(log.contains("unexpected response from gateway"), !quarantined) << quarantined;
        EXPECT_EQ(log.contains("Skip showing connectyion error for quarantine block"), quarantined);
        delete gateway_;
        gateway_ = nullptr;
    }
}

TEST_F(GatewayPeerLoginTest, NoCredentialGoesToARefusedCertificate) {
    struct Case {
        const char* cert;
        bool accepted;
    };
    const Case cases[] = {
        {"valid", true},         {"wrong_name", false},  {"expired", false},
        {"revoked", false},      {"wrong_usage", false}, {"unknown_issuer", false},
    };
    for (const Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(StartPeer(c.cert));
        SaveCredential("alice", "pw+one");
        EXPECT_EQ(Login(), c.accepted) << c.cert;
        for (const PeerRequest& request : peer_->requests()) {
            if (c.accepted)
                continue;
            EXPECT_NE(request.path, "/ssl-vpn/login.esp") << c.cert;
            EXPECT_FALSE(request.has_field("passwd")) << c.cert;
        }
        if (!c.accepted) {
            EXPECT_EQ(gateway_->m_bLoggedIn, 0) << c.cert;
            EXPECT_NE(gateway_->m_nCertFlags & 0x3u, 0x3u) << c.cert << ": never marked verified";
        }
        delete gateway_;
        gateway_ = nullptr;
    }
}

// A gateway whose pre-login asks for a SAML or CAS sign-in: its login with
// the portal's cookie carries neither the saved nor the portal's password,
// nor a pending password change. A gateway that asks for none gets both.
TEST_F(GatewayPeerLoginTest, SignInGatewayGetsNoPassword) {
    struct Case {
        const char* sign_in;  // the gateway's sign-in; empty for none
        bool password_sent;
    } cases[] = {{"saml-redirect", false}, {"cas", false}, {"", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sign_in);
        std::vector<std::pair<std::string, std::string>> sets = {{"gateway.portal-cookie", "PORTALCOOKIE5"}};
        if (c.sign_in[0])
            sets.emplace_back("sso.gateway", c.sign_in);
        ASSERT_NO_FATAL_FAILURE(StartPeer("valid", sets));
        SaveCredential("alice", "pw+one");
        // The user asked for a change in an earlier answer to a prompt.
        ASSERT_EQ(kovtest::answer_gateway_prompt(*f_.service, "alice", "pw one", "pw two"), 0);
        f_.service->SetPassword("pw+one");  // the portal login's password
        f_.service->SetPortalUserAuthCookie("alice", "PORTALCOOKIE5");
        f_.service->Mode().SetHeadless(true);  // a refused login ends without a prompt
        EXPECT_EQ(Login(), c.password_sent);
        auto login = of_path(peer_->requests(), "/ssl-vpn/login.esp");
        ASSERT_EQ(login.size(), 1u);
        EXPECT_EQ(login[0].field("user"), "alice");
        EXPECT_EQ(login[0].field("portal-userauthcookie"), "PORTALCOOKIE5");
        EXPECT_EQ(login[0].field("passwd"), c.password_sent ? "pw one" : "");
        EXPECT_EQ(login[0].has_field("new-passwd"), c.password_sent);
        EXPECT_FALSE(f_.service->IsChangingPassword()) << "the login that carried the change ended it";
    }
}

// A gateway whose password expired asks for a new one: the agent's
// password-change prompt gives it, the next login carries it beside the
// current password, and the agent hears that the change was made. From then
// on the new password is the user's.
TEST_F(GatewayPeerLoginTest, ExpiredPasswordIsChangedEndToEnd) {
    ASSERT_NO_FATAL_FAILURE(StartPeer("valid", {{"gateway.password-expired", "on"}}));
    SaveCredential("alice", "pw+one");
    f_.agent.dispatch = true;
    f_.agent.userName = "alice";  // the plug-in's user, from the portal's login
    f_.agent.scriptPassword = "pw one";
    f_.agent.scriptNewPassword = "pw two&more";
    ASSERT_TRUE(Login());

    EXPECT_EQ(f_.agent.prompts, std::vector<std::string>{"change:alice:headline-648"});
    auto login = of_path(peer_->requests(), "/ssl-vpn/login.esp");
    ASSERT_EQ(login.size(), 2u);
    EXPECT_EQ(login[0].answer_status, 512);
    EXPECT_FALSE(login[0].has_field("new-passwd"));
    EXPECT_EQ(login[1].answer_status, 200);
    EXPECT_EQ(login[1].field("passwd"), "pw one");
    EXPECT_EQ(login[1].field("new-passwd"), "pw two&more");
    std::vector<std::string> fields = kovtest::kGatewayLoginFields;
    fields.push_back("new-passwd");
    EXPECT_EQ(login[1].form_names(), fields);

    const std::string result = f_.agent.LastReply("change-password-result");
    EXPECT_NE(result.find("<change-password-status>successful</change-password-status>"), std::string::npos)
        << result;
    EXPECT_EQ(f_.agent.newPassword, "") << "the plug-in forgot the new password it was told about";
    EXPECT_EQ(f_.service->GetAgentPassword().text, "pw two&more") << "what the next portal login and the vault take";
    char encoded[64];
    ASSERT_TRUE(f_.service->UrlEncode("pw two&more", encoded, sizeof encoded));
    EXPECT_EQ(f_.service->GetPasswordText(), encoded);

    // The next login is an ordinary one, with the new password.
    delete gateway_;
    gateway_ = kovtest::loopback_gateway(f_.service, peer_->port()).release();
    SaveCredential("alice", encoded);
    f_.agent.prompts.clear();
    ASSERT_TRUE(Login());
    login = of_path(peer_->requests(), "/ssl-vpn/login.esp");
    ASSERT_EQ(login.size(), 3u);
    EXPECT_FALSE(login[2].has_field("new-passwd"));
    EXPECT_EQ(login[2].field("passwd"), "pw two&more");
    EXPECT_TRUE(f_.agent.prompts.empty());
}

// A gateway that refuses the change says why with a code and a message. With
// 691 the user is asked for another new password, under the gateway's
// message, and the next change goes through; with 709 the user is shown the
// message and the code, and the login ends instead of waiting for an answer
// that will not come. Either way the agent hears how the change ended.
TEST_F(GatewayPeerLoginTest, RefusedChangeIsShownWithItsCodeAndMessage) {
    struct Case {
        const char* code;
        const char* message;
        bool loggedIn;
        std::vector<std::string> prompts;
        size_t logins;
        bool changed;
    } cases[] = {
        {"691", "Too much like the old one", true,
         {"change:alice:headline-648", "change:alice:Too much like the old one"}, 3, true},
        {"709", "Used too recently", false, {"change:alice:headline-648", "error:Used too recently:709"}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_NO_FATAL_FAILURE(StartPeer("valid", {{"gateway.password-expired", "on"},
                                                    {"gateway.change-refusal", c.code},
                                                    {"gateway.change-refusal-message", c.message},
                                                    {"gateway.change-refusals", "1"}}));
        SaveCredential("alice", "pw+one");
        f_.agent.dispatch = true;
        f_.agent.userName = "alice";
        f_.agent.prompts.clear();
        f_.agent.scriptPassword = "pw one";
        f_.agent.scriptNewPassword = "pw two";
        EXPECT_EQ(Login(), c.loggedIn);
        EXPECT_EQ(f_.agent.prompts, c.prompts);
        EXPECT_EQ(gateway_->m_bUserCanceled, c.loggedIn ? 0 : 1);

        auto login = of_path(peer_->requests(), "/ssl-vpn/login.esp");
        ASSERT_EQ(login.size(), c.logins);
        for (size_t i = 1; i < login.size(); ++i)
            EXPECT_EQ(login[i].field("new-passwd"), "pw two") << i;
        EXPECT_EQ(login[1].answer_status, 512);
        const std::string result = f_.agent.LastReply("change-password-result");
        ASSERT_FALSE(result.empty());
        EXPECT_EQ(result.find("successful") != std::string::npos, c.changed) << result;
        EXPECT_FALSE(f_.service->IsChangingPassword());
    }
}

// A gateway that wants a client certificate the client does not have ends
// the pre-login: no credential goes to it, and the user hears that a
// certificate is wanted rather than that the network failed.
TEST_F(GatewayPeerLoginTest, PreloginThatWantsAClientCertificateEnds) {
    ASSERT_NO_FATAL_FAILURE(StartPeer("valid", {}, pki_->cert("root")));
    SaveCredential("alice", "pw+one");
    kovtest::LogCapture log;
    EXPECT_FALSE(Login());
    EXPECT_TRUE(log.contains("pre-logon mode should not raise certificate request\n"));
    EXPECT_FALSE(log.contains("Failed to pre-login to the gateway"));
    EXPECT_TRUE(of_path(peer_->requests(), "/ssl-vpn/login.esp").empty());
    EXPECT_EQ(std::string(gateway_->m_strLastError.c_str()), "Client cert not found");
}

TEST_F(GatewayPeerLoginTest, DumpLogOfAWholeLoginHoldsNoSecret) {
    ASSERT_NO_FATAL_FAILURE(StartPeer("valid", {{"gateway.portal-cookie", "PORTALCOOKIE9"}}));
    SaveCredential("alice", "pw+one");
    f_.service->SetPortalUserAuthCookie("alice", "PORTALCOOKIE9");
    kovtest::LogCapture log(6);
    ASSERT_TRUE(Login());
    void* session = f_.service->CreateHTTPSession();
    ASSERT_TRUE(gateway_->GetConfigFromGateway(session));
    f_.service->DestroyHTTPSession(session);

    std::vector<std::string> secrets = {"pw one", "pw+one", "PORTALCOOKIE9"};
    auto config = of_path(peer_->requests(), "/ssl-vpn/getconfig.esp");
    ASSERT_EQ(config.size(), 1u);
    secrets.push_back(config[0].field("authcookie"));
    // Every key value of the configuration answer.
    const std::string answer = gateway_->m_pszConfig;
    for (size_t at = answer.find("<val>"); at != std::string::npos; at = answer.find("<val>", at + 1)) {
        size_t end = answer.find("</val>", at);
        ASSERT_NE(end, std::string::npos);
        secrets.push_back(answer.substr(at + 5, end - at - 5));
    }
    ASSERT_GT(secrets.size(), 4u);
    const std::string all = log.all();
    for (const std::string& secret : secrets) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
