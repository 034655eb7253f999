// Revocation of server certificates, checked where the certificate says:
// a CRL served over HTTP at its distribution point, and openssl ocsp as its
// responder, both on loopback; an unreachable one fails soft or hard. The
// sources are asked only for a chain that verified, within a bound per
// handshake, once per connect when silent, and no longer than the request
// lasts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "service/win10/CControlManagerWin10.h"
#include "blackhole_peers.h"
#include "https_test_peers.h"
#include "loopback_server.h"
#include "kovplatform/cert_store.h"
#include "kovplatform/http_client.h"
#include "service_test_support.h"
#include "tls_peer.h"

namespace {

using namespace std::chrono_literals;

const char kServer[] = "basicConstraints = critical,CA:FALSE\n"
                       "keyUsage = critical,digitalSignature\n"
                       "extendedKeyUsage = serverAuth\n"
                       "subjectAltName = DNS:localhost,IP:127.0.0.1\n";

// Plain HTTP serving a folder on a loopback port.
class FolderServer {
public:
    FolderServer(const std::string& folder, uint16_t port) {
        if (!child_.start({"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                           "--directory", folder}) ||
            !kovtest::wait_for_loopback_port(port, [&] { return child_.running(); }))
            failed_ = true;
    }
    bool ok() const { return !failed_; }

private:
    kovtest::ChildProcess child_;
    bool failed_ = false;
};

// openssl ocsp answering for the root CA of the set from its database.
class OcspResponder {
public:
    OcspResponder(const kovtest::TestPki& pki, uint16_t port) {
        if (!child_.start({"openssl", "ocsp", "-index", pki.ca_index("root"), "-port",
                           std::to_string(port), "-rsigner", pki.cert("root"), "-rkey",
                           pki.key("root"), "-CA", pki.cert("root"), "-nmin", "5"})) {
            failed_ = true;
            return;
        }
        // It serves one connection at a time: a probe of its port would
        // hold it, so its "ACCEPT" line says it listens.
        std::string line;
        failed_ = !child_.read_line(line) || line.rfind("ACCEPT", 0) != 0;
    }
    bool ok() const { return !failed_; }

private:
    kovtest::ChildProcess child_;
    bool failed_ = false;
};

class CertRevocationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = &kovtest::TestPki::http_set(); }
    void SetUp() override {
        manager_ = new CControlManagerWin10();
        g_controlManager = manager_;
        manager_->kovMSService = &service_;
        ASSERT_EQ(service_.Init(), 0);
        // The root only: its CRL is not in the store, the client fetches it.
        kovplatform::CertStore::root().add_encoded_certificate(kovtest::read_file(pki_->cert("root")));
        session_ = service_.CreateHTTPSession();
    }
    void TearDown() override {
        service_.DestroyHTTPSession(session_);
        manager_->kovMSService = nullptr;
        CControlManager::ReleaseInstance();
        service_.StopServer();
    }
    // A server certificate of the root naming where its revocation is told.
    static std::string issue(const std::string& name, const std::string& where) {
        return pki_->issue(name, "ec:P-256", "root", std::string(kServer) + where, "", "localhost");
    }
    // A strict request to an HTTPS server with the certificate: whether an
    // answer came, and the certificate error bits.
    bool strict_request(const std::string& name, uint32_t* bits) {
        kovtest::HttpsTestServer server(pki_->cert(name), pki_->key(name));
        EXPECT_TRUE(server.ok());
        service_.ClearServerCertErrorBits();
        int status = 0;
        char* answer = service_.GetHttpResponse(session_, "localhost", "localhost", server.port(),
                                                "/ssl-vpn/prelogin.esp", "a=1", 3, 5, &status, 1, nullptr, nullptr,
                                                nullptr, nullptr, 0);
        *bits = service_.GetServerCertErrorBits();
        delete[] answer;
        return answer != nullptr;
    }

    // The revoked one is refused as revoked, the good one passes.
    void expect_revoked_and_good(const std::string& revoked, const std::string& good) {
        uint32_t bits = 0;
        EXPECT_FALSE(strict_request(revoked, &bits));
        EXPECT_EQ(bits, CKovMSServiceWin10::kCertErrorRevoked);
        EXPECT_TRUE(strict_request(good, &bits));
        EXPECT_EQ(bits, 0u);
    }

    static const kovtest::TestPki* pki_;
    kovtest::ServiceStateDir dir_;
    kovtest::TestService service_;
    CControlManagerWin10* manager_ = nullptr;
    void* session_ = nullptr;
};

const kovtest::TestPki* CertRevocationTest::pki_ = nullptr;

TEST_F(CertRevocationTest, CrlAtTheDistributionPoint) {
    kovtest::TempDir folder;
    const uint16_t port = kovtest::free_loopback_port();
    const std::string point = "crlDistributionPoints = URI:http://127.0.0.1:" + std::to_string(port) + "/root.crl\n";
    issue("rv_crl_good", point);
    issue("rv_crl_revoked", point);
    pki_->revoke("root", "rv_crl_revoked");
    pki_->gencrl("root", folder.file("root.crl"));
    FolderServer crls(folder.path(), port);
    ASSERT_TRUE(crls.ok());
    expect_revoked_and_good("rv_crl_revoked", "rv_crl_good");
}

TEST_F(CertRevocationTest, OcspResponder) {
    const uint16_t port = kovtest::free_loopback_port();
    const std::string aia = "authorityInfoAccess = OCSP;URI:http://127.0.0.1:" + std::to_string(port) + "/\n";
    issue("rv_ocsp_good", aia);
    issue("rv_ocsp_revoked", aia);
    pki_->revoke("root", "rv_ocsp_revoked");
    OcspResponder responder(*pki_, port);
    ASSERT_TRUE(responder.ok());
    expect_revoked_and_good("rv_ocsp_revoked", "rv_ocsp_good");
}

TEST_F(CertRevocationTest, UnreachableSourceFailsHardWhenStrictAndSoftOtherwise) {
    const std::string closed = std::to_string(kovtest::free_loopback_port());
    issue("rv_unreachable", "crlDistributionPoints = URI:http://127.0.0.1:" + closed +
                                "/root.crl\nauthorityInfoAccess = OCSP;URI:http://127.0.0.1:" + closed + "/\n");
    uint32_t bits = 0;
    EXPECT_FALSE(strict_request("rv_unreachable", &bits));
    EXPECT_EQ(bits, CKovMSServiceWin10::kCertErrorRevocationUnknown);
    // The platform client's soft mode lets it through.
    kovtest::HttpsTestServer server(pki_->cert("rv_unreachable"), pki_->key("rv_unreachable"));
    ASSERT_TRUE(server.ok());
    kovplatform::HttpClientFilter filter;
    filter.revocation = kovplatform::RevocationCheck::IfCrlAvailable;
    kovplatform::HttpClient client(filter);
    kovplatform::HttpRequest request;
    request.uri = "https://localhost:" + std::to_string(server.port()) + "/";
    EXPECT_EQ(client.send(request).status, 200);
    // A client certificate whose revocation cannot be told is still offered.
    kovplatform::Certificate certificate =
        kovplatform::Certificate::from_pem(kovtest::read_file(pki_->cert("rv_unreachable")));
    EXPECT_TRUE(service_.CheckCertRevokation(certificate));
    // A certificate that names no source passes the strict check.
    EXPECT_TRUE(strict_request("valid", &bits));
}

// Twelve distribution points in one entry, each a path of the server.
std::string many_points(const kovtest::PathHttpServer& server) {
    std::string names;
    for (int i = 0; i < 12; ++i)
        names += std::string(i ? "," : "") + "URI:" + server.url("/crl-" + std::to_string(i));
    return "crlDistributionPoints = " + names + "\nauthorityInfoAccess = OCSP;URI:" + server.url("/ocsp") + "\n";
}

// A certificate whose chain does not verify names sources of its own
// choosing: none is asked, whether the request refuses it or lets it pass.
TEST_F(CertRevocationTest, UnverifiedChainsMakeNoFetch) {
    kovtest::PathHttpServer sources;
    ASSERT_TRUE(sources.ok());
    const std::string where = many_points(sources);
    pki_->issue("rv_self_signed", "ec:P-256", "self", std::string(kServer) + where, "", "localhost");
    pki_->issue("rv_stranger", "ec:P-256", "stranger_ca", std::string(kServer) + where, "", "localhost");
    for (const char* name : {"rv_self_signed", "rv_stranger"}) {
        SCOPED_TRACE(name);
        uint32_t bits = 0;
        EXPECT_FALSE(strict_request(name, &bits));
        EXPECT_EQ(bits, CKovMSServiceWin10::kCertErrorUntrusted);
        kovtest::HttpsTestServer server(pki_->cert(name), pki_->key(name));
        ASSERT_TRUE(server.ok());
        kovplatform::HttpClientFilter lenient;
        lenient.revocation = kovplatform::RevocationCheck::Required;
        lenient.ignorable_server_certificate_errors = {kovplatform::CertCondition::Untrusted};
        kovplatform::HttpRequest request;
        request.uri = "https://localhost:" + std::to_string(server.port()) + "/";
        kovplatform::HttpResponse response = kovplatform::HttpClient(lenient).send(request);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.transport.server_certificate_errors,
                  kovplatform::CertConditionSet{kovplatform::CertCondition::Untrusted});
    }
    EXPECT_EQ(sources.asked(), std::vector<std::string>{});
}

// The paths asked after the first count.
std::vector<std::string> asked_since(const kovtest::PathHttpServer& server, size_t count) {
    std::vector<std::string> asked = server.asked();
    return std::vector<std::string>(asked.begin() + static_cast<long>(std::min(count, asked.size())), asked.end());
}

bool contains(const std::vector<std::string>& paths, const std::string& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// A verified certificate naming twelve silent sources: one handshake asks a
// few of the first and none past them; the sources that gave no answer are
// not asked again in this connect, and a new connect asks them again.
TEST_F(CertRevocationTest, SilentSourcesAreBoundedPerHandshakeAndAskedOncePerConnect) {
    kovtest::PathHttpServer sources;
    ASSERT_TRUE(sources.ok());
    issue("rv_many_points", many_points(sources));
    uint32_t bits = 0;
    EXPECT_FALSE(strict_request("rv_many_points", &bits));
    EXPECT_EQ(bits, CKovMSServiceWin10::kCertErrorRevocationUnknown);
    const std::vector<std::string> first = sources.asked();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), "/crl-0");
    for (int i = 4; i < 12; ++i)
        EXPECT_FALSE(contains(first, "/crl-" + std::to_string(i))) << testing::PrintToString(first);

    EXPECT_FALSE(strict_request("rv_many_points", &bits));
    EXPECT_EQ(bits, CKovMSServiceWin10::kCertErrorRevocationUnknown);
    const std::vector<std::string> second = asked_since(sources, first.size());
    for (const std::string& path : first)
        EXPECT_FALSE(contains(second, path)) << testing::PrintToString(second);

    service_.ForgetServerCertificates();
    const size_t before = sources.asked().size();
    EXPECT_FALSE(strict_request("rv_many_points", &bits));
    EXPECT_TRUE(contains(asked_since(sources, before), "/crl-0")) << testing::PrintToString(sources.asked());
}

// The request's cancel reaches a fetch that gets no answer: the request ends
// as cancelled, with no verdict on the certificate, and the source is not
// taken for silent (the next request asks it again).
TEST_F(CertRevocationTest, CancelEndsTheFetchOfASilentSource) {
    kovtest::SilentTcpServer silent(10min);
    ASSERT_TRUE(silent.ok());
    issue("rv_silent_point",
          "crlDistributionPoints = URI:http://127.0.0.1:" + std::to_string(silent.port()) + "/root.crl\n");
    kovtest::HttpsTestServer server(pki_->cert("rv_silent_point"), pki_->key("rv_silent_point"));
    ASSERT_TRUE(server.ok());
    kovplatform::HttpRequest request;
    request.uri = "https://localhost:" + std::to_string(server.port()) + "/";
    kovplatform::HttpClientFilter filter;
    filter.revocation = kovplatform::RevocationCheck::WhereNamed;
    filter.receive_timeout = 10min;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        kovplatform::HttpClient client(filter);
        uint32_t code = 0;
        kovplatform::CertConditionSet found{kovplatform::CertCondition::Other};
        std::thread sender([&] {
            try {
                client.send(request);
            } catch (const kovplatform::HttpError& error) {
                code = error.code();
                found = error.transport().server_certificate_errors;
            }
        });
        EXPECT_TRUE(kovtest::wait_until([&] { return silent.accepted() == attempt; }, 60s));
        client.cancel();
        sender.join();
        EXPECT_EQ(code, kovplatform::kHttpErrorCancelled);
        EXPECT_TRUE(found.empty()) << found.to_string();
    }
}

}  // namespace
