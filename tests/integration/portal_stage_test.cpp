// The portal stage against the test portal over HTTPS: what the pre-login
// and the login send, in order; challenges, the digest-matched answer, the
// portal's refusals and statuses as the agent sees them; the certificate
// prompt and pinning; a proxy on the way; the host report and the HIP
// interval a login leaves; and no secret in the state directory's files.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "service/win10/CControlManagerWin10.h"
#include "hip/CKovHipCollect.h"
#include "service/win10/CKovMSServiceWin10.h"
#include "service/kov_agent_request.h"
#include "CObjDB.h"
#include "conversation_test_support.h"
#include "kov_log.h"
#include "kov_util.h"
#include "kovplatform/cert_store.h"
#include "kovplatform/state_dir.h"
#include "log_capture.h"
#include "loopback_ports.h"
#include "loopback_server.h"
#include "recording_relay.h"
#include "service_test_support.h"
#include "started_service_test.h"
#include "tinyproxy_peer.h"
#include "tls_peer.h"
#include "vpn_test_peer.h"

namespace {

using kovtest::PeerRequest;
using kovtest::VpnTestPeer;

const std::vector<std::string> kPreloginFields = {"tmp",          "clientVer",       "host-id",    "clientos",
                                                  "os-version",   "ipv6-support",    "default-browser",
                                                  "cas-support"};
const std::vector<std::string> kLoginFields = {
    "user",           "passwd",         "inputStr",        "ok",           "clientVer",
    "portal-userauthcookie", "portal-prelogonuserauthcookie", "clientos", "clientqvversion", "computer",
    "os-version",     "host-id",        "prelogin-cookie", "ipv6-support", "serialno",
    "csc-digest",     "config-digest",  "csc-support",     "token",        "host"};

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "pw-7c1e&=x";  // needs encoding in a form

std::string fixture(const char* name) {
    return kovtest::source_dir() + "/data/portal_config/" + name;
}

// The requests of one path.
std::vector<PeerRequest> of_path(const std::vector<PeerRequest>& all, const std::string& path) {
    std::vector<PeerRequest> out;
    for (const PeerRequest& r : all)
        if (r.path == path)
            out.push_back(r);
    return out;
}

bool carries_credentials(const PeerRequest& r) {
    return !r.field("passwd").empty() ||
           (!r.field("portal-userauthcookie").empty() && r.field("portal-userauthcookie") != "empty");
}

class PortalStageTest : public kovtest::StartedServiceTest {
protected:
    void start_peer(const std::string& cert = "valid", const std::string& script = "",
                    const std::string& config = "portal_stage.xml", uint16_t port = 0) {
        VpnTestPeer::Options options;
        options.cert = pki_->cert(cert);
        options.key = pki_->key(cert);
        options.port = port;
        options.modules = "portal";
        options.users = {{kUser, kPassword}};
        options.sets = {{"portal.config", fixture(config.c_str())}};
        options.script_json = script;
        peer_.reset();
        peer_ = std::make_unique<VpnTestPeer>(options);
        ASSERT_TRUE(peer_->ok());
    }

    std::string portal() const { return "localhost:" + std::to_string(peer_->port()); }

    // One portal request as the plug-in builds it.
    int connect(const std::string& user, const std::string& password, bool verify = true,
                const std::string& extra = "") {
        std::string text = "<request><type>portal</type><portal>" + portal() + "</portal><user>" +
                           kov_util_xml_escape(user.c_str()) + "</user><passwd>#" +
                           kov_util_xml_escape(password.c_str()) + "</passwd><path>" +
                           kovplatform::state_dir() + "</path><domain></domain>" +
                           (extra.find("<allow-cached-portal>") == std::string::npos
                                ? "<allow-cached-portal>yes</allow-cached-portal>"
                                : "") +
                           "<portal-certificate-verification>" +
                           (verify ? "yes" : "no") + "</portal-certificate-verification>" + extra +
                           "<saved-user>" + kov_util_xml_escape(user.c_str()) + "</saved-user></request>";
        CObjDB document(service_->GetMemStats());
        if (!document.SetDoc(text.c_str()))
            return -100;
        return service_->ProcessServerPortal(0, kov_login_inputs_from_request(document), 0);
    }

    // The types of the replies the agent got, in order.
    std::vector<std::string> reply_types() {
        std::vector<std::string> out;
        for (const std::string& reply : agent_.Replies()) {
            size_t start = reply.find("<type>");
            size_t end = reply.find("</type>");
            if (start != std::string::npos && end != std::string::npos)
                out.push_back(reply.substr(start + 6, end - start - 6));
        }
        return out;
    }

    static void issue_self_signed() {
        pki_->issue("self_signed_portal", "ec:P-256", "self",
                    "basicConstraints = critical,CA:FALSE\nsubjectAltName = DNS:localhost,IP:127.0.0.1\n"
                    "extendedKeyUsage = serverAuth\n");
    }

    void clear_replies() {
        std::lock_guard lock(agent_.mutex);
        agent_.replies.clear();
    }
    bool replied(const std::string& type) {
        std::vector<std::string> types = reply_types();
        return std::find(types.begin(), types.end(), type) != types.end();
    }
};

TEST_F(PortalStageTest, NormalLoginSendsTheFieldsInOrderAndConnects) {
    start_peer();
    connect(kUser, kPassword);
    EXPECT_EQ(service_->GetPortalStatus(), 1);
    EXPECT_NE(service_->GetPortalConfig(), nullptr);
    std::vector<PeerRequest> requests = peer_->requests();
    std::vector<PeerRequest> prelogins = of_path(requests, "/tavro/prelogin.esp");
    std::vector<PeerRequest> logins = of_path(requests, "/tavro/getconfig.esp");
    ASSERT_EQ(prelogins.size(), 1u);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(prelogins[0].method, "POST");
    EXPECT_EQ(prelogins[0].form_names(), kPreloginFields);
    EXPECT_EQ(prelogins[0].field("clientVer"), "4100");
    EXPECT_EQ(prelogins[0].field("clientos"), "WindowsUWP");
    EXPECT_EQ(logins[0].form_names(), kLoginFields);
    EXPECT_EQ(logins[0].field("user"), kUser);
    EXPECT_EQ(logins[0].field("passwd"), kPassword);
    EXPECT_EQ(logins[0].field("ok"), "Login");
    EXPECT_EQ(logins[0].field("host"), portal());
    EXPECT_EQ(logins[0].field("config-digest"), "");
    // The login's reply; the gateway stage that it starts may add status
    // replies of its own.
    EXPECT_TRUE(replied("hip"));
    EXPECT_FALSE(replied("portal"));
    EXPECT_FALSE(replied("user_credential"));
}

// A new portal login forgets the gateway credential an earlier login kept
// for the next gateway login: the next user never logs in with it.
TEST_F(PortalStageTest, NewLoginForgetsTheTemporarilySavedGatewayCredential) {
    start_peer();
    const std::string previous = "previous-user";
    KovCredentialStore& kept = service_->m_credentials;
    kov_strlcpy(kept.m_tempSavedUserNameRaw, previous.c_str(), sizeof kept.m_tempSavedUserNameRaw);
    kov_strlcpy(kept.m_tempSavedUserName, previous.c_str(), sizeof kept.m_tempSavedUserName);
    kov_strlcpy(kept.m_tempSavedDomainRaw, "corp", sizeof kept.m_tempSavedDomainRaw);
    kov_strlcpy(kept.m_tempSavedDomain, "corp", sizeof kept.m_tempSavedDomain);
    kept.m_tempSavedGatewayPasswordSlot.assign(48, 0x5a);
    connect(kUser, kPassword);
    ASSERT_EQ(service_->GetPortalStatus(), 1);
    EXPECT_TRUE(kept.m_tempSavedGatewayPasswordSlot.empty());
    EXPECT_EQ(service_->GetTempSavedGatewayPasswordText(), "");
    EXPECT_STREQ(kept.m_tempSavedUserNameRaw, "");
    EXPECT_STREQ(kept.m_tempSavedUserName, "");
    EXPECT_STREQ(kept.m_tempSavedDomainRaw, "");
    EXPECT_STREQ(kept.m_tempSavedDomain, "");
}

TEST_F(PortalStageTest, DigestMatchedAnswerUsesTheCacheWithTheNewCookie) {
    start_peer();
    connect(kUser, kPassword);
    ASSERT_EQ(service_->GetPortalStatus(), 1);
    // Same configuration: the second login names its digest and gets the
    // short answer; its new cookie is spliced into the cached copy.
    connect(kUser, kPassword);
    EXPECT_EQ(service_->GetPortalStatus(), 1);
    EXPECT_TRUE(service_->m_portalValues.m_bPortalCfgDigestMatched);
    // A third login without a password goes through on that new cookie.
    connect(kUser, "");
    EXPECT_EQ(service_->GetPortalStatus(), 1);
    std::vector<PeerRequest> logins = of_path(peer_->requests(), "/tavro/getconfig.esp");
    ASSERT_EQ(logins.size(), 3u);
    EXPECT_FALSE(logins[1].field("config-digest").empty());
    EXPECT_EQ(logins[2].field("passwd"), "");
    const std::string thirdCookie = logins[2].field("portal-userauthcookie");
    EXPECT_FALSE(thirdCookie.empty());
    EXPECT_NE(thirdCookie, logins[1].field("portal-userauthcookie"));
    EXPECT_EQ(logins[2].answer_status, 200);
}

TEST_F(PortalStageTest, ConfigurationErrorForgetsTheCacheAndItsDigest) {
    start_peer();
    connect(kUser, kPassword);
    ASSERT_EQ(service_->GetPortalStatus(), 1);
    peer_->set_script(R"({"answers": {"/tavro/getconfig.esp": [{"status": 200, "body": "errors getting Tavro config"}]}})");
    connect(kUser, kPassword);
    EXPECT_NE(service_->GetPortalStatus(), 1);
    EXPECT_NE(service_->GetPortalStatus(), 2);  // the cache is gone
    peer_->set_script("{}");
    connect(kUser, kPassword);
    std::vector<PeerRequest> logins = of_path(peer_->requests(), "/tavro/getconfig.esp");
    ASSERT_EQ(logins.size(), 3u);
    EXPECT_FALSE(logins[1].field("config-digest").empty());
    EXPECT_EQ(logins[2].field("config-digest"), "");
    EXPECT_EQ(service_->GetPortalStatus(), 1);
}

TEST_F(PortalStageTest, ChallengeIsAnsweredThroughThePromptAndUsedOnce) {
    start_peer("valid", R"({"portal": {"challenge": {"inputstr": "in-42", "respmsg": "Enter the code", "answer": "913557"}}})");
    agent_.challengeCode = "913557";
    connect(kUser, kPassword);
    EXPECT_EQ(service_->GetPortalStatus(), 1);
    ASSERT_FALSE(agent_.prompts.empty());
    EXPECT_EQ(agent_.prompts[0], "challenge:Enter the code");
    std::vector<PeerRequest> logins = of_path(peer_->requests(), "/tavro/getconfig.esp");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].field("inputStr"), "");
    EXPECT_EQ(logins[1].form_names(), kLoginFields);
    EXPECT_EQ(logins[1].field("inputStr"), "in-42");
    EXPECT_EQ(logins[1].field("passwd"), "913557");
    // The answer was used once: a later login sends the password again.
    peer_->set_script("{}");
    connect(kUser, kPassword);
    logins = of_path(peer_->requests(), "/tavro/getconfig.esp");
    ASSERT_EQ(logins.size(), 3u);
    EXPECT_EQ(logins[2].field("passwd"), kPassword);
    EXPECT_EQ(logins[2].field("inputStr"), "");
}

// A login that goes with a SAML sign-in's cookie carries the user and the
// cookie; neither the password nor a pending password change goes with it.
// Without the sign-in both go.
TEST_F(PortalStageTest, SignInLoginCarriesNoPassword) {
    const std::string change = "<new-password>#new-pw-5</new-password>";
    const std::string sign_in = "<saml-auth-status>1</saml-auth-status><saml-username>alice</saml-username>"
                                "<prelogin-cookie>C00KIE-17</prelogin-cookie>";
    start_peer();
    connect(kUser, kPassword, true, change + sign_in);
    connect(kUser, kPassword, true, change);
    std::vector<PeerRequest> logins = of_path(peer_->requests(), "/tavro/getconfig.esp");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].field("user"), kUser);
    EXPECT_EQ(logins[0].field("prelogin-cookie"), "C00KIE-17");
    EXPECT_TRUE(logins[0].has_field("passwd"));
    EXPECT_EQ(logins[0].field("passwd"), "");
    EXPECT_FALSE(logins[0].has_field("new-passwd"));
    EXPECT_EQ(logins[1].field("prelogin-cookie"), "");
    EXPECT_EQ(logins[1].field("passwd"), kPassword);
    EXPECT_EQ(logins[1].field("new-passwd"), "new-pw-5");
}

TEST_F(PortalStageTest, PrelogonRequestWithoutPasswordAsksForCredentials) {
    start_peer();
    connect(kUser, "", true, "<prelogon-portal-msg>yes</prelogon-portal-msg>");
    std::vector<PeerRequest> requests = peer_->requests();
    EXPECT_EQ(of_path(requests, "/tavro/prelogin.esp").size(), 1u);
    EXPECT_TRUE(of_path(requests, "/tavro/getconfig.esp").empty());
    std::vector<std::string> types = reply_types();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), "user_credential");
}

// The portal's answers and what the service and the agent make of them.
TEST_F(PortalStageTest, PortalStatusesReachTheServiceAndTheAgent) {
    struct Case {
        const char* name;
        const char* script;
        const char* config;
        int status;
        const char* reply;
    } cases[] = {
        {"version 4101", "", "portal_stage_4101.xml", 5, "portal"},
        {"pre-login refused", R"({"portal": {"prelogin": {"status": "Error", "msg": "Portal is closed"}}})",
         "portal_stage.xml", 0, "portal"},
        {"wrong password", R"({"portal": {"refuse": "auth-failed"}})", "portal_stage.xml", 0, "user_credential"},
        {"512", R"({"answers": {"/tavro/getconfig.esp": [{"status": 512, "headers": [["X-Private-Kov-Tavro", "auth-failed"]]}]}})",
         "portal_stage.xml", 0, "user_credential"},
        {"513", R"({"answers": {"/tavro/getconfig.esp": [{"status": 513, "headers": [["X-Private-Kov-Tavro", "invalid-user-name"]]}]}})",
         "portal_stage.xml", 0, "portal"},
        {"516", R"({"answers": {"/tavro/getconfig.esp": [{"status": 516, "headers": [["X-Private-Kov-Tavro", "server-out-of-memory"]]}]}})",
         "portal_stage.xml", 0, "portal"},
        {"client certificate", R"({"portal": {"prelogin": {"status": "Error", "msg": "Valid client certificate is required"}}})",
         "portal_stage.xml", 6, "status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_peer("valid", c.script, c.config);
        clear_replies();
        agent_.answerYes = false;
        connect(kUser, kPassword);
        EXPECT_EQ(service_->GetPortalStatus(), c.status);
        std::vector<std::string> types = reply_types();
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.back(), c.reply);
    }
}

TEST_F(PortalStageTest, CachedConfigurationStandsInWhenThePortalIsDown) {
    start_peer();
    connect(kUser, kPassword);
    ASSERT_EQ(service_->GetPortalStatus(), 1);
    // The portal's port now answers nothing.
    const uint16_t port = peer_->port();
    peer_.reset();
    std::string text = "<request><type>portal</type><portal>localhost:" + std::to_string(port) +
                       "</portal><user>alice</user><passwd>#x</passwd><allow-cached-portal>yes</allow-cached-portal>"
                       "<saved-user>alice</saved-user></request>";
    CObjDB document(service_->GetMemStats());
    ASSERT_TRUE(document.SetDoc(text.c_str()));
    clear_replies();
    service_->ProcessServerPortal(0, kov_login_inputs_from_request(document), 0);
    EXPECT_EQ(service_->GetPortalStatus(), 2);
    EXPECT_TRUE(replied("hip"));
}

// The request's own forms: a domain in the user, the cached-only form with
// and without a cache, and with the cache forbidden.
TEST_F(PortalStageTest, RequestFormsOfTheConnect) {
    start_peer();
    connect(std::string("CORP\\") + kUser, kPassword);
    EXPECT_EQ(service_->GetPortalStatus(), 1);
    std::vector<PeerRequest> logins = of_path(peer_->requests(), "/tavro/getconfig.esp");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].field("user"), std::string("CORP\\") + kUser);
    EXPECT_STREQ(service_->m_user.GetDomainNameRaw(), "CORP");

    struct Case {
        const char* name;
        const char* allow;
        const char* user;
        int status;
        const char* reply;
    } cases[] = {
        {"cache allowed", "yes", "CORP\\alice", 2, "status"},
        {"cache forbidden", "no", "CORP\\alice", 2, "portal"},
        {"no cache for the user", "yes", "bob", 2, "portal"},
    };
    const size_t before = peer_->requests().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_replies();
        connect(c.user, "", true,
                std::string("<retrieve-cache-only>yes</retrieve-cache-only>") + "<allow-cached-portal>" + c.allow +
                    "</allow-cached-portal>");
        EXPECT_EQ(service_->GetPortalStatus(), c.status);
        EXPECT_TRUE(replied(c.reply));
    }
    // The cached-only form never contacts the portal.
    EXPECT_EQ(peer_->requests().size(), before);
}

// The certificate matrix: what the user answers to the prompt and what
// reaches the portal.
TEST_F(PortalStageTest, CertificatePromptAnswersDecideWhatIsSent) {
    issue_self_signed();
    struct Case {
        const char* cert;
        const char* flags;  // the faults the question names (its error flags); null: no question
        bool accepted;      // credentials reach the portal after a yes
    } cases[] = {
        {"valid", nullptr, true},
        {"wrong_name", "16", true},
        {"unknown_issuer", "8", true},
        {"self_signed_portal", "8", true},
        {"expired", "32", true},
    };
    for (const Case& c : cases) {
        for (bool yes : {false, true}) {
            SCOPED_TRACE(std::string(c.cert) + (yes ? " accepted" : " refused"));
            start_peer(c.cert);
            agent_.prompts.clear();
            agent_.logins.clear();
            agent_.answerYes = yes;
            service_->ForgetServerCertificates();
            connect(kUser, kPassword);
            std::vector<std::string> questions;
            for (const std::string& p : agent_.prompts)
                if (p.rfind("cert:", 0) == 0)
                    questions.push_back(p.substr(p.rfind(':') + 1));
            EXPECT_EQ(questions, c.flags ? std::vector<std::string>{c.flags} : std::vector<std::string>{});
            const bool prompted = !questions.empty();
            if (prompted && yes) {
                // The agent logs in again without verification: only the
                // accepted certificate passes.
                ASSERT_EQ(agent_.logins.size(), 1u);
                connect(kUser, kPassword, false);
            }
            bool sent = false;
            for (const PeerRequest& r : peer_->requests())
                sent |= carries_credentials(r);
            EXPECT_EQ(sent, c.accepted && (yes || !c.flags));
        }
    }
}

TEST_F(PortalStageTest, AcceptedCertificateIsPinnedForTheConnect) {
    start_peer("unknown_issuer");
    agent_.answerYes = true;
    connect(kUser, kPassword);
    ASSERT_EQ(agent_.logins.size(), 1u);
    connect(kUser, kPassword, false);
    ASSERT_EQ(service_->GetPortalStatus(), 1);
    // Another untrusted certificate on the same address later in the
    // connect is refused, and nothing is sent to it.
    const uint16_t port = peer_->port();
    peer_.reset();
    issue_self_signed();
    start_peer("self_signed_portal", "", "portal_stage.xml", port);
    connect(kUser, kPassword, false);
    for (const PeerRequest& r : peer_->requests())
        EXPECT_FALSE(carries_credentials(r)) << r.path;
    EXPECT_NE(service_->GetPortalStatus(), 1);
}

// The login goes to the address the portal named; the certificate is
// checked against the portal's name (this one names only "localhost").
TEST_F(PortalStageTest, LoginGoesToTheConnectedAddressUnderThePortalName) {
    pki_->issue("localhost_only", "ec:P-256", "root",
                "basicConstraints = critical,CA:FALSE\nsubjectAltName = DNS:localhost\n"
                "extendedKeyUsage = serverAuth\n");
    start_peer("localhost_only", R"({"portal": {"prelogin": {"connected-ip": "127.0.0.1"}}})");
    connect(kUser, kPassword);
    EXPECT_EQ(service_->GetPortalStatus(), 1);
    std::vector<PeerRequest> logins = of_path(peer_->requests(), "/tavro/getconfig.esp");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].header("Host"), portal());
}

TEST_F(PortalStageTest, LoginGoesThroughAProxy) {
    start_peer();
    kovtest::TinyproxyPeer::Options options;
    options.connect_port = peer_->port();
    kovtest::TinyproxyPeer proxy(options);
    ASSERT_TRUE(proxy.ready());
    connect(kUser, kPassword, true, "<proxy>127.0.0.1:" + std::to_string(proxy.port()) + "</proxy>");
    EXPECT_EQ(service_->GetPortalStatus(), 1);
    EXPECT_EQ(of_path(peer_->requests(), "/tavro/getconfig.esp").size(), 1u);
    EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
}

// A PAC file served by the portal's host chooses the proxy; the bypass
// list keeps the portal's host direct, and tinyproxy never sees it.
TEST_F(PortalStageTest, PacFileChoosesTheProxyAndTheBypassListGoesDirect) {
    kovtest::TinyproxyPeer::Options options;
    kovtest::TinyproxyPeer proxy(options);
    ASSERT_TRUE(proxy.ready());
    const std::string pac = "function FindProxyForURL(url, host) { return \\\"PROXY 127.0.0.1:" +
                            std::to_string(proxy.port()) + "; DIRECT\\\"; }";
    start_peer("valid", R"({"answers": {"/proxy.pac": [{"status": 200, "body": ")" + pac + R"("}]}})");
    const std::string pac_element = "<proxy-config-url>https://" + portal() + "/proxy.pac</proxy-config-url>";

    connect(kUser, kPassword, true, pac_element + "<proxy-bypass>other.test;127.0.0.1;localhost</proxy-bypass>");
    EXPECT_EQ(service_->GetPortalStatus(), 1);
    EXPECT_EQ(of_path(peer_->requests(), "/tavro/getconfig.esp").size(), 1u);
    EXPECT_EQ(of_path(peer_->requests(), "/proxy.pac").size(), 1u);
    EXPECT_EQ(proxy.log().find("): CONNECT "), std::string::npos) << proxy.log();

    connect(kUser, kPassword, true, pac_element);
    EXPECT_EQ(service_->GetPortalStatus(), 1);
    EXPECT_EQ(of_path(peer_->requests(), "/tavro/getconfig.esp").size(), 2u);
    EXPECT_EQ(of_path(peer_->requests(), "/proxy.pac").size(), 1u) << "the PAC file is fetched once per URL";
    EXPECT_NE(proxy.log().find("): CONNECT "), std::string::npos) << proxy.log();
}

// The test portal's script that serves a PAC file with the script at
// /proxy.pac.
std::string pac_answer(const std::string& script) {
    return R"({"answers": {"/proxy.pac": [{"status": 200, "body": ")" + script + R"("}]}})";
}

// The proxy record's user and password go only to the record's own proxy
// (its host and port), and only once it asks (407): a proxy the PAC script
// names instead gets none, even when it asks. Relays in front of two
// tinyproxies that want Basic credentials show what each proxy was sent.
TEST_F(PortalStageTest, ProxyCredentialsGoOnlyToTheRecordsProxyOnceItAsks) {
    const uint16_t other_port = kovtest::free_loopback_port();
    kovtest::TinyproxyPeer other_proxy(other_port, 0, "someone", "other-secret");
    const uint16_t own_port = kovtest::free_loopback_port();
    kovtest::TinyproxyPeer own_proxy(own_port, 0, "pu", "pp-secret");
    ASSERT_TRUE(other_proxy.ready() && own_proxy.ready());
    struct Case {
        const char* name;
        bool pac;               // a PAC script names the proxy (else the record alone)
        bool script_names_own;  // the script names the record's proxy
        bool logs_in;
    } cases[] = {
        {"the script names another proxy", true, false, false},
        {"the script names the record's proxy", true, true, true},
        {"the record's proxy without a script", false, true, true},
    };
    for (const Case& c : cases) {
        kovtest::RecordingRelay other(other_port);
        kovtest::RecordingRelay own(own_port);
        ASSERT_TRUE(other.ok() && own.ok());
        const uint16_t named = c.script_names_own ? own.port() : other.port();
        start_peer("valid", c.pac ? pac_answer("function FindProxyForURL(url, host) { return \\\"PROXY 127.0.0.1:" +
                                               std::to_string(named) + "\\\"; }")
                                  : "");
        std::string elements = "<proxy>127.0.0.1:" + std::to_string(own.port()) +
                               "</proxy><proxyuser>pu</proxyuser><proxypasswd>pp-secret</proxypasswd>";
        if (c.pac)
            elements = "<proxy-config-url>https://" + portal() + "/proxy.pac</proxy-config-url>" + elements;
        connect(kUser, kPassword, true, elements);
        EXPECT_EQ(service_->GetPortalStatus() == 1, c.logs_in) << c.name << ": " << service_->GetPortalStatus();

        const std::string to_other = other.received_text();
        const std::string to_own = own.received_text();
        EXPECT_EQ(to_other.find("Proxy-Authorization"), std::string::npos) << c.name;
        EXPECT_FALSE(kovtest::connect_request_headers(to_other).empty() && !c.script_names_own) << c.name;
        // The HTTPS requests' tunnels (libcurl's CONNECT, which has no
        // User-Agent line; the server checks' own CONNECT goes to the
        // record's proxy alone and carries its credentials from the start).
        std::vector<std::string> connects;
        for (const std::string& header : kovtest::connect_request_headers(to_own))
            if (header.find("\r\nUser-Agent:") == std::string::npos)
                connects.push_back(header);
        if (!c.script_names_own) {
            EXPECT_TRUE(connects.empty()) << c.name;
            continue;
        }
        ASSERT_GE(connects.size(), 2u) << c.name << ": " << to_own.substr(0, 2000);
        EXPECT_EQ(connects[0].find("Proxy-Authorization"), std::string::npos) << c.name;
        EXPECT_NE(connects[1].find("Proxy-Authorization: Basic "), std::string::npos) << c.name;
    }
}

// A script that gives no answer is evaluated once in a connect, not again
// for each of its requests, which go by the static settings; the next
// connect tries it again.
TEST_F(PortalStageTest, AFailedPacScriptIsSetAsideForTheRestOfTheConnect) {
    start_peer("valid", pac_answer("function FindProxyForURL(url, host) { throw 1; }"));
    const std::string pac_element = "<proxy-config-url>https://" + portal() + "/proxy.pac</proxy-config-url>";
    kovtest::LogCapture log;
    const auto failures = [&] {
        const std::vector<std::string> messages = log.messages();
        return std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
            return m.find("The PAC script gives no answer for") != std::string::npos;
        });
    };
    for (long connects = 1; connects <= 2; ++connects) {
        connect(kUser, kPassword, true, pac_element);
        EXPECT_EQ(service_->GetPortalStatus(), 1);
        EXPECT_EQ(failures(), connects) << log.all();
    }
    EXPECT_TRUE(log.contains("FindProxyForURL gave no answer"));
    EXPECT_TRUE(log.contains("The PAC script failed earlier in this connect"));
}

// A PAC file fetched over plain http is used, and the log says how it came.
TEST_F(PortalStageTest, PacFileOverPlainHttpIsNamedSo) {
    const std::string script = "function FindProxyForURL(url, host) { return \"DIRECT\"; }";
    kovtest::RecordingServer pac_server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(script.size()) +
                                        "\r\nConnection: close\r\n\r\n" + script,
                                        kovtest::read_http_header);
    ASSERT_TRUE(pac_server.ok());
    start_peer();
    kovtest::LogCapture log;
    connect(kUser, kPassword, true,
            "<proxy-config-url>http://127.0.0.1:" + std::to_string(pac_server.port()) + "/p.pac</proxy-config-url>");
    EXPECT_EQ(service_->GetPortalStatus(), 1);
    EXPECT_TRUE(log.contains("comes over plain http")) << log.all();
    EXPECT_TRUE(log.contains("The PAC script chooses DIRECT")) << log.all();
}

// The bypass list holds for the static proxy too.
TEST_F(PortalStageTest, BypassListKeepsAHostAwayFromTheStaticProxy) {
    start_peer();
    kovtest::TinyproxyPeer::Options options;
    options.connect_port = peer_->port();
    kovtest::TinyproxyPeer proxy(options);
    ASSERT_TRUE(proxy.ready());
    connect(kUser, kPassword, true,
            "<proxy>127.0.0.1:" + std::to_string(proxy.port()) + "</proxy><proxy-bypass>127.0.0.1, localhost</proxy-bypass>");
    EXPECT_EQ(service_->GetPortalStatus(), 1);
    EXPECT_EQ(of_path(peer_->requests(), "/tavro/getconfig.esp").size(), 1u);
    EXPECT_EQ(proxy.log().find("): CONNECT "), std::string::npos) << proxy.log();
}

// While the portal's "use-proxy" is off, a request's proxy settings wait as
// pending ones; a configuration that turns the proxy on switches them in.
TEST_F(PortalStageTest, PendingProxySettingsSwitchInWhenThePortalTurnsTheProxyOn) {
    const std::string off = dir_.file("use-proxy-off.xml");
    std::string text = kovtest::read_file(fixture("portal_stage.xml"));
    std::string with_off = text;
    with_off.insert(with_off.rfind("</policy>"), "  <agent-config><use-proxy>no</use-proxy></agent-config>\n");
    kovtest::write_file(off, with_off);
    start_peer("valid", "", "portal_stage.xml");
    const std::string proxy_elements = "<proxy-auto-detect>1</proxy-auto-detect>"
                                       "<proxy-config-url>http://pac.test/p.pac</proxy-config-url>"
                                       "<proxy-bypass>a.test</proxy-bypass><proxy>127.0.0.1:1</proxy>"
                                       "<proxyuser>pu</proxyuser><proxypasswd>pp</proxypasswd>";
    peer_->set_script(R"({"portal": {"config": ")" + off + R"("}})");
    connect(kUser, kPassword);
    ASSERT_EQ(service_->GetPortalStatus(), 1);
    EXPECT_TRUE(service_->GetActiveProxyTexts().pacUrl.IsEmpty());

    // use-proxy is off now: the settings wait, the request goes direct.
    peer_->set_script("{}");
    connect(kUser, kPassword, true, proxy_elements);
    ASSERT_EQ(service_->GetPortalStatus(), 1) << "the pending proxy is not used for the login itself";
    KovProxyTexts active = service_->GetActiveProxyTexts();
    EXPECT_TRUE(active.autoDetect);
    EXPECT_STREQ(active.pacUrl.c_str(), "http://pac.test/p.pac");
    EXPECT_STREQ(active.bypass.c_str(), "a.test");
    EXPECT_STREQ(active.staticProxy.c_str(), "127.0.0.1:1");
    ProxyParams record = service_->GetProxyParams();
    EXPECT_STREQ(record.host, "127.0.0.1");
    EXPECT_EQ(record.port, 1);
    EXPECT_STREQ(record.user, "pu");
}

// The MDM fields of a portal request keep the device's mobile id for the
// gateway logins.
TEST_F(PortalStageTest, MobileIdOfTheRequestIsKept) {
    start_peer();
    connect(kUser, kPassword, true, "<mdm-enrolled>yes</mdm-enrolled><mobile-id>mob-7f2</mobile-id>");
    ASSERT_EQ(service_->GetPortalStatus(), 1);
    EXPECT_STREQ(service_->m_device.GetMobileId().c_str(), "mob-7f2");
}

// A portal login asks for the federal mandate's acceptance again: an
// acceptance (or cancel) of an earlier connect does not carry over.
TEST_F(PortalStageTest, PortalLoginResetsTheFederalMandateEvents) {
    std::string text = kovtest::read_file(fixture("portal_stage.xml"));
    text.insert(text.rfind("</policy>"),
                "  <agent-config><user-accept-terms-before-creating-tunnel>yes</user-accept-terms-before-creating-tunnel>"
                "</agent-config>\n");
    const std::string config = dir_.file("fed-mandate.xml");
    kovtest::write_file(config, text);
    start_peer("valid", R"({"portal": {"config": ")" + config + R"("}})");
    ASSERT_NE(service_->m_hFedMandateEvent, nullptr);
    service_->m_hFedMandateEvent->set();
    service_->m_hFedMandateCancelEvent->set();
    connect(kUser, kPassword);
    ASSERT_EQ(service_->GetPortalStatus(), 1);
    EXPECT_FALSE(service_->m_hFedMandateEvent->is_set());
    EXPECT_FALSE(service_->m_hFedMandateCancelEvent->is_set());
}

// The HIP collector's clock for a login whose checks the test holds back:
// the check thread's waits end only at its quit event, and its interval
// never passes.
class HeldHipChecks : public KovHipClock {
public:
    int64_t Now() override { return 1700000000; }
    int Wait(kovplatform::Event* const* events, size_t count, int timeoutMs) override {
        if (count < 2)
            return kovplatform::wait_any(events, count, timeoutMs);
        // {check, quit}: only the quit ends the wait.
        return kovplatform::wait_any(events + 1, 1, timeoutMs) == 0 ? 1 : kovplatform::kWaitTimeout;
    }
};

// The HIP collector's clock as it is, recording every timed wait.
class RecordedHipWaits : public KovHipClock {
public:
    int Wait(kovplatform::Event* const* events, size_t count, int timeoutMs) override {
        {
            std::lock_guard lock(mutex_);
            waits_.push_back(timeoutMs);
        }
        return kovplatform::wait_any(events, count, timeoutMs);
    }
    bool Waited(int timeoutMs) {
        std::lock_guard lock(mutex_);
        return std::find(waits_.begin(), waits_.end(), timeoutMs) != waits_.end();
    }

private:
    std::mutex mutex_;
    std::vector<int> waits_;
};

// A portal login starts without the host report of before: the next check
// builds a new one, and the report counts as changed.
TEST_F(PortalStageTest, PortalLoginDropsTheEarlierHostReport) {
    start_peer();
    CKovHipCollect* collector = service_->GetHipCollect();
    ASSERT_NE(collector, nullptr);
    collector->SetClock(std::make_shared<HeldHipChecks>());  // before the login starts the check thread
    collector->StoreReport(CString("<hip-report><user-name>earlier</user-name></hip-report>"));
    collector->m_bReportChanged = false;
    connect(kUser, kPassword);
    ASSERT_EQ(service_->GetPortalStatus(), 1);
    EXPECT_TRUE(replied("hip"));
    EXPECT_FALSE(collector->HasHipReport());
    EXPECT_TRUE(collector->m_bReportChanged.load());
}

// The configuration's HIP report interval (seconds) becomes the collector's
// check interval: the agent is told it, and the check thread waits it.
TEST_F(PortalStageTest, ConfiguredHipIntervalReachesTheCollector) {
    std::string text = kovtest::read_file(fixture("portal_stage.xml"));
    text.insert(text.rfind("</policy>"),
                "  <hip-collection><hip-report-interval>45</hip-report-interval></hip-collection>\n");
    const std::string config = dir_.file("hip-interval.xml");
    kovtest::write_file(config, text);
    start_peer("valid", R"({"portal": {"config": ")" + config + R"("}})");
    CKovHipCollect* collector = service_->GetHipCollect();
    ASSERT_NE(collector, nullptr);
    auto clock = std::make_shared<RecordedHipWaits>();
    collector->SetClock(clock);  // before the login starts the check thread
    ASSERT_NE(collector->GetHipCheckIntervalMs(), 45000u);
    connect(kUser, kPassword);
    ASSERT_EQ(service_->GetPortalStatus(), 1);
    EXPECT_EQ(collector->GetHipCheckIntervalMs(), 45000u);
    EXPECT_NE(agent_.LastReply("hip").find("<hip-report-interval>45000</hip-report-interval>"), std::string::npos)
        << agent_.LastReply("hip");
    // The login asks for a check; after it the thread waits the new interval.
    EXPECT_TRUE(kovtest::wait_until([&] { return clock->Waited(45000); }));
}

TEST_F(PortalStageTest, FullLogAtLevelSixHoldsNoSecret) {
    const uint32_t level = kov_debug_level.load();
    kov_debug_level = 6;
    start_peer();
    connect(kUser, kPassword);
    connect(kUser, kPassword);  // digest matched, new cookie
    kov_debug_level = level;
    ASSERT_EQ(service_->GetPortalStatus(), 1);
    std::vector<PeerRequest> logins = of_path(peer_->requests(), "/tavro/getconfig.esp");
    ASSERT_EQ(logins.size(), 2u);
    std::vector<std::string> secrets = {kPassword, "pw-7c1e", logins[1].field("portal-userauthcookie"),
                                        "override-key-5f1c", "uninstall-pass-77aa"};
    manager_->StopServer();
    CControlManager::ReleaseInstance();
    manager_ = nullptr;
    kov_log_drain();
    size_t files = 0;
    bool logged = false;  // the log holds the stage itself
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kovplatform::state_dir())) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        std::string text = kovtest::read_file(entry.path().string());
        logged |= text.find("----Portal Login starts----") != std::string::npos &&
                  text.find("Portal config digest matched") != std::string::npos;
        for (const std::string& secret : secrets) {
            ASSERT_FALSE(secret.empty());
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << entry.path();
        }
    }
    EXPECT_GT(files, 0u);
    EXPECT_TRUE(logged);
}

}  // namespace
