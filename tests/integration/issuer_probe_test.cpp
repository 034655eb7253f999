// The probe of the CAs a server takes for client certificates, against
// openssl s_server on loopback.
#include <gtest/gtest.h>

#include <string>

#include "service/win10/CControlManagerWin10.h"
#include "service_test_support.h"
#include "tls_peer.h"

namespace {

// Runs the issuer probe of a service against local TLS servers, with the service and a control
// manager tied together by raw pointers for the length of each test.
class IssuerProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(service_.Init(), 0);
        manager_ = new CControlManagerWin10();
        g_controlManager = manager_;
        manager_->kovMSService = &service_;
    }
    void TearDown() override {
        // The manager's pointer to the fixture's own service is cleared before the manager is
        // released, so the release can't reach the service through it.
        manager_->kovMSService = nullptr;
        CControlManager::ReleaseInstance();
        service_.StopServer();
    }

    kovtest::ServiceStateDir dir_;
    kovtest::TestService service_;
    CControlManagerWin10* manager_ = nullptr;
};

TEST_F(IssuerProbeTest, IssuersOfAServerThatAsksForACertificate) {
    const kovtest::TestPki& pki = kovtest::TestPki::get();
    kovtest::TlsServer::Options options;
    options.cert = pki.leaf;
    options.key = pki.leaf_key;
    options.version = "-tls1_2";
    // "-verify" makes s_server request a client certificate without insisting on one, and the
    // names in the "-CAfile" bundle are what it sends as acceptable issuers, here two.
    options.extra = {"-verify", "1", "-CAfile", pki.bundle};
    kovtest::TlsServer server(options);
    ASSERT_TRUE(server.running());
    EXPECT_TRUE(service_.ProbeServerForIssuers("127.0.0.1", server.port()));
    ASSERT_EQ(service_.m_issuers.size(), 2u) << server.output();
    // rfind with position 0 matches only at the start, so each issuer must begin with "/CN=".
    for (const CString& issuer : service_.m_issuers)
        EXPECT_EQ(std::string(issuer.c_str()).rfind("/CN=", 0), 0u) << issuer.c_str();
}

TEST_F(IssuerProbeTest, PlainServerAndClosedPort) {
    const kovtest::TestPki& pki = kovtest::TestPki::get();
    kovtest::TlsServer::Options options;
    options.cert = pki.leaf;
    options.key = pki.leaf_key;
    kovtest::TlsServer server(options);
    ASSERT_TRUE(server.running());
    // Seeded so that the empty list below proves the probe drops earlier results.
    service_.m_issuers.emplace_back("/CN=stale");
    // True with no issuers: the result tells that the server was reached, not that it asked for a
    // certificate.
    EXPECT_TRUE(service_.ProbeServerForIssuers("127.0.0.1", server.port()));
    EXPECT_TRUE(service_.m_issuers.empty());
    EXPECT_FALSE(service_.ProbeServerForIssuers("127.0.0.1", kovtest::free_loopback_port()));
    EXPECT_FALSE(service_.ProbeServerForIssuers(nullptr, 443));
}

}  // namespace
