// The service's TLS probes of a server against openssl s_server: what the
// certificate check reports for each kind of certificate, and whether a
// portal is reachable.
#include <gtest/gtest.h>

#include "loopback_ports.h"
#include "service_test_support.h"
#include "tls_peer.h"

namespace {

using kovtest::TestPki;
using kovtest::TlsServer;

// The tests compare the whole mask, so a bit set in excess fails a case just like a missing one. A
// fully accepted certificate reads 0x1 | 0x2 | 0x1000 = 0x1003.
constexpr uint32_t kVerified = 0x1, kNameMatches = 0x2, kObtained = 0x1000, kConnectFailed = 0x4000;
// Beside the certificate obtained: it is past its end.
constexpr uint32_t kExpired = 0x10000;

// The certificate and key are pointers to members, so the table names fields of TestPki and the
// loop resolves them against the one instance with pki.*c.cert.
struct CertCase {
    const char* name;
    std::string TestPki::*cert;
    std::string TestPki::*key;
    bool root_file;
    uint32_t expected;
};

TEST(ServiceServerChecks, CertificateBitsFollowTheCertificate) {
    const TestPki& pki = TestPki::get();
    const CertCase cases[] = {
        {"valid, trusted root", &TestPki::leaf, &TestPki::leaf_key, true, kVerified | kNameMatches | kObtained},
        {"valid, no tca.cer", &TestPki::leaf, &TestPki::leaf_key, false, kNameMatches | kObtained},
        {"wrong name", &TestPki::wrong_name, &TestPki::wrong_name_key, true, kObtained},
        {"self-signed", &TestPki::self_signed, &TestPki::self_signed_key, true, kNameMatches | kObtained},
        {"expired", &TestPki::expired, &TestPki::expired_key, true, kNameMatches | kObtained | kExpired},
    };
    for (const CertCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the server and the service, so it is destroyed after both. The trust
        // file has to be written before the service is constructed and probes.
        kovtest::ServiceStateDir state;
        if (c.root_file)
            kovtest::write_file(state.file("tca.cer"), kovtest::read_file(pki.bundle));
        TlsServer::Options options;
        options.cert = pki.*c.cert;
        options.key = pki.*c.key;
        options.version = "-tls1_2";
        TlsServer server(options);
        ASSERT_TRUE(server.running());
        kovtest::TestService service;
        // Start values that the assertions can tell from a reported result: a probe that left the
        // error untouched would still show 7, not 0.
        uint32_t connect_ms = 99999;
        int error = 7;
        uint32_t bits = service.CheckServerCert("127.0.0.1", "localhost", server.port(), 1, nullptr, &connect_ms, &error);
        EXPECT_EQ(bits, c.expected) << std::hex << bits;
        EXPECT_NE(connect_ms, 99999u);  // the connect time was reported
        EXPECT_EQ(error, 0);
    }
}

TEST(ServiceServerChecks, UnreachableServerAndBadInput) {
    kovtest::ServiceStateDir state;
    kovtest::TestService service;
    int error = 0;
    uint32_t bits = service.CheckServerCert("127.0.0.1", "localhost", kovtest::free_loopback_port(), 1, nullptr, nullptr, &error);
    EXPECT_EQ(bits, kConnectFailed);
    EXPECT_NE(error, 0);
    // An empty or null address gives 0, without even the connect-failed bit, so callers can tell
    // unusable input from a server that did not answer. The null output pointers are accepted
    // here.
    EXPECT_EQ(service.CheckServerCert("", "localhost", 443, 1, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(service.CheckServerCert(nullptr, "localhost", 443, 1, nullptr, nullptr, nullptr), 0u);
}

TEST(ServiceServerChecks, PortalConnectionNeedsOnlyATlsServer) {
    const TestPki& pki = TestPki::get();
    kovtest::ServiceStateDir state;
    TlsServer::Options options;
    options.cert = pki.self_signed;  // reachability asks nothing of the certificate
    options.key = pki.self_signed_key;
    TlsServer server(options);
    ASSERT_TRUE(server.running());
    kovtest::TestService service;
    EXPECT_NE(service.CheckPortalConnection("127.0.0.1", "localhost", server.port()), 0);
    EXPECT_EQ(service.CheckPortalConnection("127.0.0.1", "localhost", kovtest::free_loopback_port()), 0);
    // The port belongs to the running server, so the 0 here comes from the empty address and not
    // from a missing listener.
    EXPECT_EQ(service.CheckPortalConnection("", "localhost", server.port()), 0);
}

}  // namespace
