// Enrolment of the SCEP certificate at the test portal: the certificate and
// its key land in the private "MY" store and in "cc.cer"/"cc.pfx", survive
// a restart, are renewed when the validity runs low (under a test clock),
// one retry follows a refusal, and a refused renewal keeps the old one.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "service/win10/CControlManagerWin10.h"
#include "gateway/CKovGateway.h"
#include "service/win10/CKovMSServiceWin10.h"
#include "service/kov_agent_request.h"
#include "CObjDB.h"
#include "child_process.h"
#include "conversation_test_support.h"
#include "certs/kov_client_cert_thumbprint.h"
#include "kov_log.h"
#include "kov_util.h"
#include "log_capture.h"
#include "kovplatform/cert_store.h"
#include "kovplatform/state_dir.h"
#include "service_test_support.h"
#include "started_service_test.h"
#include "tls_peer.h"
#include "vpn_test_peer.h"

namespace {

using kovtest::VpnTestPeer;

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "pw-5d0a";
constexpr char kPassphrase[] = "scep-pass-1";  // the test portal's default
constexpr char kCookie[] = "scep-cookie-1";
constexpr char kScepPath[] = "/sslmgr/clientcert.esp";
constexpr int64_t kDay = 86400;

class ScepEnrolmentTest : public kovtest::StartedServiceTest {
protected:
    void prepare_service(CKovMSServiceWin10& service) override {
        service.m_scep.retryWaitMs = 0;
        service.m_scep.renewWaitMs = 0;
    }

    void start_peer(const std::string& script = "", const std::string& modules = "portal,scep",
                    const std::vector<std::string>& users = {kUser}) {
        VpnTestPeer::Options options;
        options.cert = pki_->cert("valid");
        options.key = pki_->key("valid");
        options.modules = modules;
        for (const std::string& user : users)
            options.users.emplace_back(user, kPassword);
        options.sets = {{"portal.config", kovtest::source_dir() + "/data/portal_config/portal_stage.xml"},
                        {"scep.ca", pki_->cert("client_ca")},
                        {"scep.ca_key", pki_->key("client_ca")}};
        options.script_json = script;
        peer_ = std::make_unique<VpnTestPeer>(options);
        ASSERT_TRUE(peer_->ok());
    }

    void connect(const std::string& user = kUser) {
        std::string text = "<request><type>portal</type><portal>localhost:" + std::to_string(peer_->port()) +
                           "</portal><user>" + user + "</user><passwd>#" + kPassword + "</passwd><path>" +
                           kovplatform::state_dir() +
                           "</path><domain></domain><allow-cached-portal>yes</allow-cached-portal>"
                           "<portal-certificate-verification>yes</portal-certificate-verification><saved-user>" +
                           user + "</saved-user></request>";
        CObjDB document(service_->GetMemStats());
        ASSERT_TRUE(document.SetDoc(text.c_str()));
        service_->ProcessServerPortal(0, kov_login_inputs_from_request(document), 0);
    }

    // The service's clock runs this many seconds ahead.
    void advance_clock(int64_t seconds) {
        service_->m_scep.clock = [seconds] { return static_cast<int64_t>(time(nullptr)) + seconds; };
    }

    size_t enrolments() const { return peer_->requests(kScepPath).size(); }
    std::string thumbprint() const { return kov_client_cert_thumbprint(service_->m_pScepCert.get()); }
    static bool in_store(const std::string& thumbprint) {
        return !thumbprint.empty() && kovplatform::CertStore::my().find_by_thumbprint(thumbprint).has_value();
    }
    static std::string local(const char* name) { return kovplatform::state_dir() + "/" + name; }

    // "cc.cer" names the user, is issued by the test CA and holds the
    // certificate of the thumbprint; "cc.pfx" opens with the passphrase and
    // holds it with its key; both are private files.
    static void expect_cc_files(const std::string& thumbprint) {
        std::string x509;
        ASSERT_EQ(kovtest::run_args({"openssl", "x509", "-in", local("cc.cer"), "-noout", "-subject", "-issuer",
                                     "-fingerprint", "-sha1"},
                                    &x509),
                  0);
        EXPECT_NE(x509.find("subject=CN = alice"), std::string::npos) << x509;
        EXPECT_NE(x509.find("Kov Client CA"), std::string::npos) << x509;
        std::string colons;
        for (size_t i = 0; i < thumbprint.size(); i += 2)
            colons += (i ? ":" : "") + thumbprint.substr(i, 2);
        std::string upper = colons;
        for (char& c : upper)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        EXPECT_NE(x509.find(upper), std::string::npos) << x509;
        std::string p12;
        ASSERT_EQ(kovtest::run_args({"openssl", "pkcs12", "-in", local("cc.pfx"), "-info", "-passin",
                                     std::string("pass:") + kPassphrase, "-nodes"},
                                    &p12),
                  0);
        EXPECT_NE(p12.find("BEGIN CERTIFICATE"), std::string::npos);
        EXPECT_NE(p12.find("PRIVATE KEY"), std::string::npos);
        for (const char* name : {"cc.cer", "cc.pfx"}) {
            struct stat st {};
            ASSERT_EQ(stat(local(name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        }
    }
};

TEST_F(ScepEnrolmentTest, EnrolsIntoTheStoreAndTheFilesAndKeepsThemOverARestart) {
    start_peer();
    {
        kovtest::LogCapture log;
        connect();
        // No certificate was held before this one.
        EXPECT_TRUE(log.contains("Refresh scep cert, pCertCtx 0\n")) << log.all();
    }
    ASSERT_EQ(service_->GetPortalStatus(), 1);
    ASSERT_EQ(enrolments(), 1u);
    const kovtest::PeerRequest request = peer_->requests(kScepPath)[0];
    EXPECT_EQ(request.form_names(),
              (std::vector<std::string>{"scep-profile-name", "user", "host-id", "appauthcookie", "user-email"}));
    EXPECT_EQ(request.field("scep-profile-name"), "kov-scep");
    EXPECT_EQ(request.field("user"), kUser);
    EXPECT_EQ(request.field("appauthcookie"), kCookie);
    EXPECT_TRUE(service_->IsScepCertUsed());
    const std::string first = thumbprint();
    ASSERT_EQ(first.size(), 40u);
    EXPECT_TRUE(in_store(first));
    EXPECT_TRUE(service_->GetScepCertificate().has_value());
    expect_cc_files(first);
    // The certificate's own pair of files: private, as the copies.
    size_t scepFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kovplatform::state_dir())) {
        if (entry.path().filename().string().rfind("KovSCEP_", 0) != 0)
            continue;
        ++scepFiles;
        struct stat st {};
        ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    }
    EXPECT_EQ(scepFiles, 2u);

    // A new service finds the certificate again: no second enrolment.
    stop_service();
    std::filesystem::remove(local("cc.pfx"));
    start_service();
    connect();
    ASSERT_EQ(service_->GetPortalStatus(), 1);
    EXPECT_EQ(enrolments(), 1u);
    EXPECT_TRUE(service_->IsScepCertUsed());
    EXPECT_EQ(thumbprint(), first);
    expect_cc_files(first);
    // Its passphrase came back whole from the settings: it exports again.
    EXPECT_TRUE(service_->m_scepFiles.Export());
    expect_cc_files(first);
}

// The form's values arrive as the configuration gave them: a Base64 cookie's
// "+/=", an address with "+" and an "&" that would start a field of its own.
TEST_F(ScepEnrolmentTest, FormValuesArriveAsTheConfigurationGaveThem) {
    constexpr char kOddCookie[] = "a+b/c==&user=mallory";
    constexpr char kOddEmail[] = "a+b@corp.example";
    start_peer(std::string(R"({"scep": {"cookie": ")") + kOddCookie + R"(", "email": ")" + kOddEmail + R"("}})");
    connect();
    ASSERT_EQ(enrolments(), 1u);
    const kovtest::PeerRequest request = peer_->requests(kScepPath)[0];
    EXPECT_EQ(request.form_names(),
              (std::vector<std::string>{"scep-profile-name", "user", "host-id", "appauthcookie", "user-email"}));
    EXPECT_EQ(request.field("user"), kUser);
    EXPECT_EQ(request.field("appauthcookie"), kOddCookie);
    EXPECT_EQ(request.field("user-email"), kOddEmail);
    EXPECT_TRUE(service_->IsScepCertUsed());
}

// The portal reads the user as it was typed, whatever characters the name
// holds: each value of the form is encoded once. A domain typed before a
// backslash is the login's domain, not part of the user.
TEST_F(ScepEnrolmentTest, UserArrivesAsTyped) {
    const struct {
        const char* typed;
        const char* user;
    } cases[] = {
        {"alice@corp.example", "alice@corp.example"},
        {"CORP\\alice", kUser},
        {"a b", "a b"},
        {"a+b", "a+b"},
    };
    std::vector<std::string> users;
    for (const auto& c : cases)
        users.emplace_back(c.user);
    start_peer("", "portal,scep", users);
    size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        connect(c.typed);
        ASSERT_EQ(service_->GetPortalStatus(), 1);
        ASSERT_EQ(enrolments(), ++expected);
        EXPECT_EQ(peer_->requests(kScepPath).back().field("user"), c.user);
        EXPECT_TRUE(service_->IsScepCertUsed());
    }
}

TEST_F(ScepEnrolmentTest, RenewsBelowThePeriodAndKeepsTheOldOneWhenRefused) {
    start_peer();
    connect();
    ASSERT_EQ(enrolments(), 1u);
    const std::string first = thumbprint();
    ASSERT_TRUE(in_store(first));

    // Valid for 30 days; 29 days later one is left, under the 7 of the period.
    // A refusal or a success without a usable certificate keeps the old one.
    advance_clock(29 * kDay);
    const char* refusals[] = {
        R"({"scep": {"answer": "error"}})",
        R"({"answers": {"/sslmgr/clientcert.esp": [{"status": 200, "body": "<?xml version=\"1.0\"?><r><status>success</status><pem>-----BEGIN CERTIFICATE-----</pem></r>"}]}})",
    };
    size_t expected = 1;
    for (const char* script : refusals) {
        SCOPED_TRACE(script);
        peer_->set_script(script);
        connect();
        ASSERT_EQ(enrolments(), ++expected);
        EXPECT_TRUE(service_->IsScepCertUsed());
        EXPECT_EQ(thumbprint(), first);
        EXPECT_TRUE(in_store(first));
        expect_cc_files(first);
    }

    peer_->set_script("{}");
    kovtest::LogCapture log;
    connect();
    ASSERT_EQ(enrolments(), 4u);
    // The log names the certificate held before the renewed one.
    std::string held = first.substr(0, 8);
    for (char& c : held)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    held.erase(0, std::min(held.find_first_not_of('0'), held.size() - 1));
    EXPECT_TRUE(log.contains("Refresh scep cert, pCertCtx " + held + "\n")) << log.all();
    EXPECT_TRUE(service_->IsScepCertUsed());
    const std::string renewed = thumbprint();
    EXPECT_NE(renewed, first);
    EXPECT_TRUE(in_store(renewed));
    EXPECT_FALSE(in_store(first));
    expect_cc_files(renewed);
}

// A refused enrolment is tried once more, then not again until the next login.
TEST_F(ScepEnrolmentTest, RetriesOnceAfterARefusal) {
    const struct {
        const char* script;
        size_t requests;
        bool enrolled;
    } cases[] = {
        {R"({"answers": {"/sslmgr/clientcert.esp": [{"status": 200, "body": "<?xml version=\"1.0\"?><r><status>error</status></r>"}]}})",
         2, true},
        {R"({"scep": {"answer": "error"}})", 2, false},
        {R"({"answers": {"/sslmgr/clientcert.esp": [{"status": 200, "body": "<html><body>sign in</body></html>"}]}})",
         2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        stop_service();
        kovplatform::CertStore store = kovplatform::CertStore::my();
        for (const kovplatform::Certificate& cert : store.enumerate())
            store.remove(cert.thumbprint());
        start_service();
        start_peer(c.script);
        connect();
        EXPECT_EQ(enrolments(), c.requests);
        EXPECT_EQ(service_->IsScepCertUsed(), c.enrolled);
        EXPECT_EQ(in_store(thumbprint()), c.enrolled);
    }
}

// A gateway refusing the certificate at its pre-login gets a new one, once
// per portal login; the pre-login then starts again.
TEST_F(ScepEnrolmentTest, GatewayRefusingTheCertificateEnrolsAnewOnce) {
    start_peer("", "portal,scep,gateway");
    connect();
    ASSERT_EQ(enrolments(), 1u);
    const std::string first = thumbprint();
    const std::string refusal =
        R"({"body": "<?xml version=\"1.0\"?><prelogin-response><status>Error</status><msg>Valid client certificate is required</msg></prelogin-response>"})";
    const size_t prelogins = peer_->requests("/ssl-vpn/prelogin.esp").size();
    peer_->set_script(R"({"answers": {"/ssl-vpn/prelogin.esp": [)" + refusal + "," + refusal + "]}}");
    CKovGateway gateway(service_, "localhost");
    gateway.m_pszRemoteHost = kov_strdup("localhost");
    gateway.m_pszServerName = kov_strdup("localhost");
    gateway.m_pszIPv4Address = kov_strdup("127.0.0.1");
    gateway.m_bHostIsName = 1;
    gateway.m_nPort = peer_->port();
    gateway.m_nPriority = 1;
    EXPECT_FALSE(gateway.RetrieveGatewayInfoWithSession(false));
    // Refused, enrolled anew, refused again: no second retry.
    EXPECT_EQ(peer_->requests("/ssl-vpn/prelogin.esp").size() - prelogins, 2u);
    EXPECT_EQ(enrolments(), 2u);
    EXPECT_TRUE(service_->IsScepCertUsed());
    EXPECT_NE(thumbprint(), first);
    EXPECT_FALSE(in_store(first));
    EXPECT_TRUE(in_store(thumbprint()));
}

TEST_F(ScepEnrolmentTest, NoSecretOfTheEnrolmentInTheLog) {
    start_peer();
    int level = kov_debug_level;
    kov_debug_level = KOV_LEVEL_TRACE;
    connect();
    kov_debug_level = level;
    ASSERT_TRUE(service_->IsScepCertUsed());
    stop_service();
    kov_log_drain();
    bool logged = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kovplatform::state_dir())) {
        if (!entry.is_regular_file())
            continue;
        const std::string path = entry.path().string();
        std::string text = kovtest::read_file(path);
        logged |= text.find("Scep cert files exported.") != std::string::npos;
        for (const char* secret : {kPassphrase, kCookie})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << path;
        // Only the certificate files hold the PEM text.
        const std::string extension = entry.path().extension().string();
        if (extension == ".cer" || extension == ".pfx" || path.find("CertStores") != std::string::npos)
            continue;
        EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << path;
        EXPECT_EQ(text.find("BEGIN CERTIFICATE"), std::string::npos) << path;
    }
    EXPECT_TRUE(logged);
}

}  // namespace
