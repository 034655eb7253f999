// The client certificate an HTTPS request presents, chosen from the "MY"
// store by the CA names openssl s_server sends (-Verify with -CAfile).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/win10/CControlManagerWin10.h"
#include "service/IKovAgentSink.h"
#include "kovplatform/cert_store.h"
#include "kovplatform/settings_store.h"
#include "log_capture.h"
#include "service_test_support.h"
#include "tls_peer.h"

namespace {

const char kClientOnly[] = "basicConstraints = critical,CA:FALSE\n"
                           "keyUsage = critical,digitalSignature\n"
                           "extendedKeyUsage = clientAuth\n";
const char kServerOnly[] = "basicConstraints = critical,CA:FALSE\n"
                           "keyUsage = critical,digitalSignature\n"
                           "extendedKeyUsage = serverAuth\n";

// The scripted chooser: picks the candidate with the given subject and
// counts the prompts.
class ScriptedChooser : public IKovAgentSink {
public:
    std::string pick;
    int prompts = 0;
    int keyChecks = 0;
    std::optional<size_t> ChooseClientCertificate(const std::vector<kovplatform::Certificate>& candidates) override {
        ++prompts;
        for (size_t i = 0; i < candidates.size(); ++i)
            if (candidates[i].subject() == pick)
                return i;
        return std::nullopt;
    }
    bool VerifyClientCertKeyAccess(const kovplatform::Certificate& certificate) override {
        ++keyChecks;
        return certificate.has_private_key();
    }
};

class ClientCertLookupTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = &kovtest::TestPki::http_set();
        // Certificates of the CA the server names, and one of another CA.
        pki_->issue("cl_good", "ec:P-256", "client_ca", kClientOnly, "", "Good Client");
        pki_->issue("cl_second", "ec:P-256", "client_ca", kClientOnly, "", "Second Client");
        pki_->issue("cl_revoked", "ec:P-256", "client_ca", kClientOnly, "", "Revoked Client");
        pki_->issue("cl_server_only", "ec:P-256", "client_ca", kServerOnly, "", "Server Only");
        pki_->issue("cl_expired", "ec:P-256", "client_ca", kClientOnly,
                    "-startdate 20200101000000Z -enddate 20200201000000Z", "Expired Client");
        pki_->issue("cl_stranger", "ec:P-256", "stranger_ca", kClientOnly, "", "Stranger Client");
        pki_->revoke("client_ca", "cl_revoked");
        pki_->gencrl("client_ca", pki_->file("client_ca.crl.pem"));
    }
    void SetUp() override {
        manager_ = new CControlManagerWin10();
        g_controlManager = manager_;
        manager_->kovMSService = &service_;
        manager_->SetAgentSink(&chooser_);
        ASSERT_EQ(service_.Init(), 0);
        kovplatform::CertStore::root().add_encoded_certificate(kovtest::read_file(pki_->cert("root")));
        kovplatform::CertStore::root().add_encoded_certificate(kovtest::read_file(pki_->cert("client_ca")));
        kovplatform::CertStore::root().add_crl(kovtest::read_file(pki_->file("client_ca.crl.pem")));
        session_ = service_.CreateHTTPSession();
    }
    void TearDown() override {
        service_.DestroyHTTPSession(session_);
        manager_->SetAgentSink(nullptr);
        manager_->kovMSService = nullptr;
        CControlManager::ReleaseInstance();
        service_.StopServer();
    }
    void add_to_my(const std::string& name) {
        kovplatform::CertStore::my().import_pem(kovtest::read_file(pki_->cert(name)) +
                                               kovtest::read_file(pki_->key(name)));
    }
    // One request to an s_server that asks for a certificate of client_ca
    // (naming that CA in its request unless told not to); the certificate it
    // saw, as it prints it ("" for none).
    std::string presented(bool namesCa = true) {
        kovtest::TlsServer::Options options;
        options.cert = pki_->cert("valid");
        options.key = pki_->key("valid");
        options.extra = {"-Verify", "1", "-CAfile", pki_->cert("client_ca")};
        if (!namesCa)
            options.extra.push_back("-no_ca_names");
        kovtest::TlsServer server(options);
        EXPECT_TRUE(server.running());
        int status = 0;
        delete[] service_.GetHttpResponse(session_, "localhost", "localhost", server.port(), "/ssl-vpn/prelogin.esp",
                                          "a=1", 3, 5, &status, 1, nullptr, nullptr, nullptr, nullptr, 0);
        std::string seen;
        kovtest::wait_until([&] {
            std::string out = server.output();
            size_t at = out.find("Peer certificate: ");
            size_t none = out.find("No peer certificate");
            if (at != std::string::npos) {
                seen = out.substr(at + 18, out.find('\n', at) - at - 18);
                return true;
            }
            return none != std::string::npos || out.find("CONNECTION FAILURE") != std::string::npos;
        });
        return seen;
    }
    static std::string previous() {
        std::string text;
        kovplatform::read_setting_string(kovplatform::kRootContainer, "previousCertificate", text);
        return text;
    }

    static const kovtest::TestPki* pki_;
    kovtest::ServiceStateDir dir_;
    kovtest::TestService service_;
    CControlManagerWin10* manager_ = nullptr;
    ScriptedChooser chooser_;
    void* session_ = nullptr;
};

const kovtest::TestPki* ClientCertLookupTest::pki_ = nullptr;

TEST_F(ClientCertLookupTest, OnlyTheFitCertificateOfANamedCaIsPresented) {
    for (const char* name : {"cl_revoked", "cl_server_only", "cl_expired", "cl_stranger", "cl_good"})
        add_to_my(name);
    EXPECT_NE(presented().find("Good Client"), std::string::npos);
    EXPECT_EQ(chooser_.prompts, 0);  // the others were no candidates
    EXPECT_EQ(previous(), "Good Client Kov Client CA");
}

TEST_F(ClientCertLookupTest, TheUserChoosesAmongTwoOnceAndTheChoiceIsKept) {
    add_to_my("cl_good");
    add_to_my("cl_second");
    chooser_.pick = "Second Client";
    EXPECT_NE(presented().find("Second Client"), std::string::npos);
    EXPECT_EQ(previous(), "Second Client Kov Client CA");
    chooser_.pick = "Good Client";  // not asked again
    EXPECT_NE(presented().find("Second Client"), std::string::npos);
    EXPECT_EQ(chooser_.prompts, 1);
    EXPECT_EQ(chooser_.keyChecks, 1);  // the same certificate is checked once
}

TEST_F(ClientCertLookupTest, ACancelledChoicePresentsNothing) {
    add_to_my("cl_good");
    add_to_my("cl_second");
    kovplatform::write_setting_string(kovplatform::kRootContainer, "previousCertificate", "Gone Client Kov Client CA");
    chooser_.pick = "";
    EXPECT_EQ(presented(), "");
    EXPECT_EQ(chooser_.prompts, 1);
    // The server refused the handshake without a certificate: the remembered
    // choice is forgotten, so the next connect asks again.
    EXPECT_EQ(previous(), "");
}

TEST_F(ClientCertLookupTest, UsageChecks) {
    kovplatform::Certificate good = kovplatform::Certificate::from_pem(kovtest::read_file(pki_->cert("cl_good")));
    kovplatform::Certificate server = kovplatform::Certificate::from_pem(
        kovtest::read_file(pki_->cert("cl_server_only")));
    EXPECT_TRUE(service_.CheckCertKeyUsage(good));
    EXPECT_TRUE(service_.CheckCertKeyUsage(good, "1.3.6.1.5.5.7.3.2"));
    EXPECT_FALSE(service_.CheckCertKeyUsage(server, "1.3.6.1.5.5.7.3.1"));  // the OID, but no client use
    EXPECT_TRUE(service_.IsSameCertificate(good, good));
    EXPECT_FALSE(service_.IsSameCertificate(good, server));
    EXPECT_FALSE(service_.IsSameCertificate(good, std::nullopt));
    EXPECT_TRUE(service_.IsSameCertificate(std::nullopt, std::nullopt));
    kovplatform::Certificate revoked = kovplatform::Certificate::from_pem(kovtest::read_file(pki_->cert("cl_revoked")));
    EXPECT_FALSE(service_.CheckCertRevokation(revoked));
    EXPECT_TRUE(service_.CheckCertRevokation(good));
}

// A server that asks for a certificate without naming a CA gets none, even
// though the store holds one it would take.
TEST_F(ClientCertLookupTest, AServerThatNamesNoCaGetsNoCertificate) {
    add_to_my("cl_good");
    EXPECT_EQ(presented(false), "");
    EXPECT_EQ(chooser_.prompts, 0);
    EXPECT_EQ(chooser_.keyChecks, 0);
    // The same server naming the CA gets it.
    EXPECT_NE(presented().find("Good Client"), std::string::npos);
}

// A store without certificates says so, before any issuer is looked at.
TEST_F(ClientCertLookupTest, AnEmptyStoreSaysSo) {
    const CKovMSServiceWin10::ClientCertRequest request =
        CKovMSServiceWin10::IssuersFromCaNames({"/C=DE/CN=KOV CLIENT CA"});
    kovtest::LogCapture log;
    EXPECT_FALSE(service_.LookupClientCertificate("server", request));
    EXPECT_TRUE(log.contains("Didn't find any client certificate.\n", KOV_LEVEL_INFO)) << log.all();
    EXPECT_FALSE(log.contains("No acceptable client certificate issuer"));
}

TEST_F(ClientCertLookupTest, NoIssuersNoLookup) {
    add_to_my("cl_good");
    EXPECT_FALSE(service_.LookupClientCertificate("server", {}));
    EXPECT_FALSE(service_.LookupClientCertificate("server", CKovMSServiceWin10::IssuersFromCaNames({})));
    CKovMSServiceWin10::ClientCertRequest request = CKovMSServiceWin10::IssuersFromCaNames(
        {"/C=DE/CN=KOV CLIENT CA", "/O=No Common Name"});
    ASSERT_EQ(request.issuers.size(), 1u);
    std::optional<kovplatform::Certificate> chosen = service_.LookupClientCertificate("server", request);
    ASSERT_TRUE(chosen);  // the issuer matches whatever its case
    EXPECT_EQ(chosen->subject(), "Good Client");
}

}  // namespace
