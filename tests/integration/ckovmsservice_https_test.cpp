/*
 * Sends form requests through the service's GetHttpResponse to TLS servers on the loopback
 * address, and checks what goes out, which certificates pass and what state a refusal leaves
 * behind. The fixture installs a test root CA with its revocation list; the tests then call post()
 * against a server picked for one condition, such as a bad certificate, a private header, silence
 * or a proxy. A strict request needs a certificate that verifies, while a lenient one also takes a
 * certificate the user accepted before for that host and port. Acceptances, error bits and the
 * portal's flags live in the service object and outlast a request, so loops over several cases
 * reset what they check before each round.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <unistd.h>

#include "discovery_test_support.h"
#include "tls_peer.h"
#include "https_test_peers.h"
#include "kov_name_utils.h"
#include "kov_server_msg.h"
#include "kov_util.h"
#include "kovplatform/cert_store.h"
#include "kovplatform/certificate.h"
#include "log_capture.h"
#include "loopback_server.h"
#include "tinyproxy_peer.h"
#include "service/win10/CControlManagerWin10.h"

using namespace std::chrono_literals;

namespace {

// Lets a unique_ptr own a parsed answer, so that the tree is freed even when a failed assertion
// leaves the test early.
struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};

// A TLS server that asks for a client certificate, naming the CAs of its CA
// file, and answers every request with the subject of the certificate the
// client presented.
class ClientCertEchoServer {
public:
    // Members are built in the order of their declaration, so context_ exists before server_,
    // whose handler uses it. Port 0 lets the system pick a free port, which port() then reports.
    ClientCertEchoServer(const std::string& cert, const std::string& key, const std::string& clientCa)
        : context_(SSL_CTX_new(TLS_server_method())),
          server_("127.0.0.1", 0, [this](int client) { serve(client); }) {
        SSL_CTX_use_certificate_file(context_, cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_load_verify_locations(context_, clientCa.c_str(), nullptr);
        // This list is what the server names to the client in its certificate request, and the
        // client's choice depends on it. The locations loaded above serve another purpose: they
        // decide which presented certificate verifies.
        SSL_CTX_set_client_CA_list(context_, SSL_load_client_CA_file(clientCa.c_str()));
        // Without the second flag a client that presents no certificate would still complete the
        // handshake.
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    ~ClientCertEchoServer() { SSL_CTX_free(context_); }
    uint16_t port() const { return server_.port(); }

private:
    // Handles one connection with one request. When the handshake fails, nothing is answered and
    // only the cleanup runs.
    void serve(int client) {
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char buffer[4096];
            int n;
            // Reads until the blank line that ends the header, which may arrive in several pieces;
            // the form body is not waited for. A closed connection or an error makes SSL_read
            // return 0 or less and ends the loop too.
            while (request.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
                request.append(buffer, static_cast<size_t>(n));
            std::string subject = "none";
            // The get1 call hands out a reference of its own, hence the X509_free below.
            if (X509* peer = SSL_get1_peer_certificate(ssl)) {
                char name[256];
                X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
                subject = name;
                X509_free(peer);
            }
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(subject.size()) +
                                 "\r\nConnection: close\r\n\r\n" + subject;
            SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        // OpenSSL keeps its errors in a queue per thread. Emptying it keeps a failed handshake
        // from being reported by a later call on the same thread.
        ERR_clear_error();
    }

    SSL_CTX* context_;
    kovtest::LoopbackServer server_;
};

// Gives each test its own service, state folder and HTTP session, while the test certificates are
// shared by the whole suite.
class HttpsTransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = &kovtest::TestPki::http_set(); }
    void SetUp() override {
        ASSERT_TRUE(pki_->ok()) << pki_->error();
        g_controlManager = new CControlManagerWin10();
        // The root makes the certificates issued under it verify, and the revocation list is what
        // sets the "revoked" certificate apart from "valid".
        kovplatform::CertStore::root().add_encoded_certificate(kovtest::read_file(pki_->cert("root")));
        kovplatform::CertStore::root().add_crl(kovtest::read_file(pki_->file("root.crl.pem")));
        ASSERT_EQ(service_.Init(), 0);
        session_ = service_.CreateHTTPSession();
        ASSERT_NE(session_, nullptr);
    }
    // The session goes back to the service that created it, which is still alive here because
    // members are destroyed only after TearDown.
    void TearDown() override {
        service_.DestroyHTTPSession(session_);
        CControlManager::ReleaseInstance();
    }

    // One request; the answer text ("" for null) and the status output.
    std::string post(const std::string& host, uint16_t port, const std::string& path, bool strict,
                     CKovGateway* gateway = nullptr, const std::string& body = "a=1", int* statusOut = nullptr,
                     unsigned char* attempted = nullptr, unsigned char* certificateRefused = nullptr) {
        // Starts at -1, which is no HTTP status, so a call that never sets the output cannot look
        // like an answered one.
        int status = -1;
        char* answer = service_.GetHttpResponse(session_, "server", host.c_str(), port, path.c_str(), body.c_str(),
                                                static_cast<int>(body.size()), 5, &status, strict ? 1 : 0, attempted,
                                                nullptr, certificateRefused, gateway, 0);
        if (statusOut)
            *statusOut = status;
        // A null answer and an empty one both become "", so a test that has to tell a refusal from
        // an empty success looks at the status as well.
        std::string text = answer ? answer : "";
        // The answer is an array that the caller owns; delete[] accepts null, so a refused request
        // needs no branch.
        delete[] answer;
        return text;
    }

    static const kovtest::TestPki* pki_;
    kovtest::ServiceStateDir dir_;
    kovtest::DiscoveryService service_;
    void* session_ = nullptr;
};

const kovtest::TestPki* HttpsTransportTest::pki_ = nullptr;

// The port is written out even when it is 443, and port 80 does not turn the request into plain
// http. A refused scheme yields an empty URL.
TEST_F(HttpsTransportTest, UrlFollowsTheSchemeRule) {
    EXPECT_EQ(CKovMSServiceWin10::BuildRequestUrl("10.0.0.1", 443, "/ssl-vpn/login.esp"),
              "https://10.0.0.1:443/ssl-vpn/login.esp");
    EXPECT_EQ(CKovMSServiceWin10::BuildRequestUrl("[2001:db8::1]", 443, "/p"), "https://[2001:db8::1]:443/p");
    // The letters "https" inside a host name are no scheme; without a scheme in front, the prefix
    // is still added.
    EXPECT_EQ(CKovMSServiceWin10::BuildRequestUrl("myhttpsportal", 443, "/p"), "https://myhttpsportal:443/p");
    EXPECT_EQ(CKovMSServiceWin10::BuildRequestUrl("portal", 80, "/p"), "https://portal:80/p");
    // Every request carries a form: plain http becomes https, other schemes are refused.
    EXPECT_EQ(CKovMSServiceWin10::BuildRequestUrl("http://portal", 80, "/p"), "https://portal:80/p");
    // The scheme is recognised whatever its case.
    EXPECT_EQ(CKovMSServiceWin10::BuildRequestUrl("HTTP://portal", 80, "/p"), "https://portal:80/p");
    EXPECT_EQ(CKovMSServiceWin10::BuildRequestUrl("https://portal", 8443, "/p"), "https://portal:8443/p");
    EXPECT_EQ(CKovMSServiceWin10::BuildRequestUrl("ftp://portal", 21, "/p"), "");
    EXPECT_EQ(CKovMSServiceWin10::BuildRequestUrl("file://portal", 443, "/p"), "");
}

// Each round sends the same password twice, once to an http address and once to a gopher one. Both
// must come back empty, strict or lenient, and the recording server must not have seen the
// password in readable form.
TEST_F(HttpsTransportTest, AFormNeverTravelsInClear) {
    kovtest::RecordingServer plain("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    ASSERT_TRUE(plain.ok());
    for (bool strict : {true, false}) {
        kovtest::LogCapture log(7);
        EXPECT_EQ(post("http://127.0.0.1", plain.port(), "/ssl-vpn/login.esp", strict, nullptr,
                       "user=u&passwd=s3cret"),
                  "");
        EXPECT_TRUE(log.contains("names plain http; the request goes over https")) << log.all();
        EXPECT_EQ(post("gopher://127.0.0.1", plain.port(), "/ssl-vpn/login.esp", strict, nullptr,
                       "user=u&passwd=s3cret"),
                  "");
        EXPECT_TRUE(log.contains("names a scheme other than https; the request is refused")) << log.all();
    }
    // Holds what arrived over both rounds. The bytes come from the http addresses that were turned
    // into https: the client opened a TLS handshake, which this plain server cannot complete, so
    // the form was never sent.
    std::string received = plain.received();
    EXPECT_EQ(received.find("s3cret"), std::string::npos);
    // Keeps the index below within range, and proves that a connection was made at all.
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received[0], '\x16') << "a TLS handshake record";
}

TEST_F(HttpsTransportTest, RequestArrivesAsBuilt) {
    kovtest::HttpsTestServer server(pki_->cert("valid"), pki_->key("valid"));
    ASSERT_TRUE(server.ok());
    // The escaped blank and the 3000 extra characters make a body that was decoded, re-encoded or
    // cut short differ from the echo.
    const std::string body = "user=a%20b&passwd=s3cret&" + std::string(3000, 'y');
    int status = 0;
    unsigned char attempted = 0;
    // The certificate has to match both the address and the name, as both requests are strict.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        std::string answer = post(host, server.port(), "/ssl-vpn/login.esp?k=v", true, nullptr, body, &status,
                                  &attempted);
        ASSERT_FALSE(answer.empty()) << host;
        EXPECT_EQ(status, 200);
        EXPECT_EQ(attempted, 1);
        std::unique_ptr<cJSON, JsonDeleter> echo(cJSON_Parse(answer.c_str()));
        ASSERT_TRUE(echo);
        EXPECT_STREQ(cJSON_GetObjectItem(echo.get(), "method")->valuestring, "POST");
        EXPECT_STREQ(cJSON_GetObjectItem(echo.get(), "path")->valuestring, "/ssl-vpn/login.esp?k=v");
        EXPECT_EQ(cJSON_GetObjectItem(echo.get(), "body")->valuestring, body);
        std::map<std::string, std::string> headers;
        cJSON* pair = nullptr;
        // The server echoes the headers as a list of name and value pairs; in the map a repeated
        // name keeps its last value.
        cJSON_ArrayForEach(pair, cJSON_GetObjectItem(echo.get(), "headers")) {
            headers[cJSON_GetArrayItem(pair, 0)->valuestring] = cJSON_GetArrayItem(pair, 1)->valuestring;
        }
        EXPECT_EQ(headers["User-Agent"], kov_get_qv_user_agent().c_str());
        EXPECT_EQ(headers["Accept"], "*/*");
        EXPECT_EQ(headers["Content-Type"], "application/x-www-form-urlencoded; charset=utf-8");
    }
    kovtest::HttpsTestServer v6(pki_->cert("valid"), pki_->key("valid"), "::1");
    // On a machine without the IPv6 loopback address the server cannot start, and this part is
    // left out.
    if (v6.ok()) {
        EXPECT_FALSE(post("[::1]", v6.port(), "/tavro/getconfig.esp", true).empty());
    }
    // A success with an empty body is no answer.
    EXPECT_TRUE(post("127.0.0.1", server.port(), "/x?size=0", true, nullptr, "a=1", &status).empty());
    // The status still says 200 although the answer is empty, so the caller can tell this from a
    // failed connection.
    EXPECT_EQ(status, 200);
}

// The query string tells the test server which status and private header to answer with. Portal
// requests pass no gateway and their refusals land in the service; gateway requests pass one and
// it receives the flags. The steps build on each other, as the service and the gateway keep their
// state between requests.
TEST_F(HttpsTransportTest, PrivateHeadersOfRejectedRequests) {
    kovtest::HttpsTestServer server(pki_->cert("valid"), pki_->key("valid"));
    ASSERT_TRUE(server.ok());
    int status = 0;
    CKovGateway gateway(&service_, "gw");

    post("127.0.0.1", server.port(), "/tavro/prelogin.esp?status=513&header=x-private-kov-tavro:auth-failed-password-expired",
         true, nullptr, "a=1", &status);
    EXPECT_EQ(status, 513);
    EXPECT_TRUE(service_.m_credentials.PortalPasswordExpired());
    EXPECT_TRUE(service_.GetUserAuthentication());
    post("127.0.0.1", server.port(), "/ssl-vpn/login.esp?status=512&header=x-private-kov-sslvpn:auth-failed", true,
         &gateway, "a=1", &status);
    EXPECT_EQ(status, 512);
    EXPECT_TRUE(gateway.m_bInvalidUserCredential);
    // The expired password above left the user authentication in place, while the gateway's plain
    // auth-failed takes it away.
    EXPECT_FALSE(service_.GetUserAuthentication());
    // The portal's refusal of an empty password reaches the user_credential
    // reply, where the agent reads it.
    EXPECT_NE(service_.BuildResponseText(KOV_SERVER_USER_CREDENTIAL, nullptr)
                  .find("<auth-failed-password-empty>false</auth-failed-password-empty>"),
              std::string::npos);
    // The reply said false just before, so the true read below can only come from this refusal.
    post("127.0.0.1", server.port(), "/tavro/getconfig.esp?status=512&header=x-private-kov-tavro:auth-failed-password-empty",
         true, nullptr, "a=1", &status);
    EXPECT_EQ(status, 512);
    EXPECT_NE(service_.BuildResponseText(KOV_SERVER_USER_CREDENTIAL, nullptr)
                  .find("<auth-failed-password-empty>true</auth-failed-password-empty>"),
              std::string::npos);


    // Both present: the gateway header wins.
    post("127.0.0.1", server.port(),
         "/ssl-vpn/login.esp?status=514&header=x-private-kov-tavro:auth-failed-password-empty"
         "&header=x-private-kov-sslvpn:invalid-license",
         true, &gateway, "a=1", &status);
    EXPECT_TRUE(gateway.m_bInvalidLicense);
    // The portal header in the same answer must leave no trace on the gateway.
    EXPECT_FALSE(gateway.m_bAuthFailedPasswordEmpty);

    post("127.0.0.1", server.port(), "/ssl-vpn/login.esp?status=515&header=x-private-kov-sslvpn-extension:device-quarantined",
         true, &gateway, "a=1", &status);
    EXPECT_TRUE(service_.IsQuarantineBlock());

    post("127.0.0.1", server.port(),
         "/ssl-vpn/login.esp?status=516&header=x-private-kov-tavro-extension:invalid-client-certificate", true, &gateway,
         "a=1", &status);
    EXPECT_FALSE(gateway.m_bClientCertValid);
    EXPECT_FALSE(service_.IsQuarantineBlock());  // any other header lifts the block

    // Outside 512-516 the header is not looked at.
    CKovGateway other(&service_, "other");
    // Needs a fresh gateway: the first one has had m_bInvalidUserCredential set since the 512
    // answer, so it could not show that a 500 leaves the flag alone.
    post("127.0.0.1", server.port(), "/ssl-vpn/login.esp?status=500&header=x-private-kov-sslvpn:auth-failed", true,
         &other, "a=1", &status);
    EXPECT_EQ(status, 500);
    EXPECT_FALSE(other.m_bInvalidUserCredential);
}

TEST_F(HttpsTransportTest, SilentServerHitsTheReceiveTimeOut) {
    kovtest::HttpsTestServer server(pki_->cert("valid"), pki_->key("valid"));
    ASSERT_TRUE(server.ok());
    // Shortens the wait so that it ends long before the server would.
    service_.m_settings.receiveTimeout = 1;
    kovtest::LogCapture log(5);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(post("127.0.0.1", server.port(), "/?silent=1", true).empty());
    // The bound lies well below the server's silence, so only the client's own time-out can meet
    // it, and well above the short setting, so a slow machine still passes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // the server stays silent for 30 s
    EXPECT_TRUE(log.contains("GetHttpResponse is cancelled by timeout.\n"));
}

// Each certificate goes through the same sequence: lenient before any acceptance, strict, accepted
// by the user, lenient again, strict again. For "expired" the results are refused, refused,
// passed, refused; for "revoked" all four are refused, because an acceptance does not cover
// revocation.
TEST_F(HttpsTransportTest, StrictAndLenientPerCertificateCondition) {
    struct Case {
        const char* cert;
        uint32_t bit;          // error bit after the strict failure (0: it passes)
        bool lenientAfterAccept;  // a lenient request passes once the user accepted it
    } cases[] = {
        {"valid", 0, true},
        {"wrong_name", CKovMSServiceWin10::kCertErrorInvalidName, true},
        {"unknown_issuer", CKovMSServiceWin10::kCertErrorUntrusted, true},
        {"expired", CKovMSServiceWin10::kCertErrorExpired, true},
        {"revoked", CKovMSServiceWin10::kCertErrorRevoked, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        kovtest::HttpsTestServer server(pki_->cert(c.cert), pki_->key(c.cert));
        ASSERT_TRUE(server.ok());
        const uint16_t port = server.port();
        // The service is shared by all rounds, so bits left by the previous certificate would
        // satisfy the check for this one.
        service_.ClearServerCertErrorBits();
        service_.SetPortalCertInvalid(0);
        // Nothing accepted yet: lenient lets only a verified certificate pass.
        EXPECT_EQ(!post("localhost", port, "/ssl-vpn/login.esp", false).empty(), c.bit == 0);
        // Strict portal pre-login.
        bool passed = !post("localhost", port, "/tavro/prelogin.esp", true).empty();
        EXPECT_EQ(passed, c.bit == 0);
        if (c.bit) {
            // Tests the one expected bit only; other conditions may be reported along with it.
            EXPECT_NE(service_.GetServerCertErrorBits() & c.bit, 0u);
            EXPECT_EQ(service_.GetPortalCertInvalid(), 1);
            // The refused certificate is kept for the user's prompt.
            EXPECT_EQ(service_.GetRefusedServerCertificate("localhost", port),
                      kovplatform::Certificate::from_pem(kovtest::read_file(pki_->cert(c.cert))).der());
            // Accepting works for the revoked certificate too; it is the later lenient request
            // that still turns it down.
            EXPECT_TRUE(service_.AcceptServerCertificate("localhost", port));
        }
        EXPECT_EQ(!post("localhost", port, "/ssl-vpn/login.esp", false).empty(), c.lenientAfterAccept);
        // Strict stays strict after an acceptance.
        EXPECT_EQ(!post("localhost", port, "/ssl-vpn/login.esp", true).empty(), c.bit == 0);
        if (c.bit) {
            EXPECT_NE(service_.GetGatewayCertFailure(), 0u);
        }
    }
}

// The caller hears whether a request got no answer because the server's
// certificate was refused: not when it passed, nor when the server could
// not be reached at all.
TEST_F(HttpsTransportTest, TheCallerHearsOfARefusedCertificate) {
    struct Case {
        const char* cert;  // null: nothing listens
        bool strict;
        bool refused;
    } cases[] = {
        {"valid", true, false},
        {"valid", false, false},
        {"unknown_issuer", true, true},
        {"unknown_issuer", false, true},  // nothing verified or accepted for it in this connect
        {"expired", false, true},
        {nullptr, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cert ? c.cert : "nothing listens") + (c.strict ? ", strict" : ", lenient"));
        std::unique_ptr<kovtest::HttpsTestServer> server;
        // Used as it stands only in the last case, where nothing listens on it; otherwise the
        // server's own port replaces it.
        uint16_t port = kovtest::free_loopback_port();
        if (c.cert) {
            server = std::make_unique<kovtest::HttpsTestServer>(pki_->cert(c.cert), pki_->key(c.cert));
            ASSERT_TRUE(server->ok());
            port = server->port();
        }
        // The start value is neither 0 nor 1, so the check below also proves that the call writes
        // the output every time, even when the request passed or never connected.
        unsigned char refused = 7;
        const bool answered =
            !post("localhost", port, "/ssl-vpn/prelogin.esp", c.strict, nullptr, "a=1", nullptr, nullptr, &refused)
                 .empty();
        // No answer has two causes here, a refused certificate or no server; only the first may
        // set the flag.
        EXPECT_EQ(answered, c.cert && !c.refused);
        EXPECT_EQ(refused, c.refused ? 1 : 0);
    }
}

// An acceptance is asked for by host and port, so two servers take turns on one fixed port. The
// second one presents a different faulty certificate and must not profit from the acceptance given
// to the first.
TEST_F(HttpsTransportTest, LenientRequestAcceptsNoOtherCertificate) {
    const uint16_t port = kovtest::free_loopback_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    {
        // Lives only in this block: the first server has to be gone before the second can listen
        // on the same port.
        kovtest::ChildProcess first;
        ASSERT_TRUE(first.start({"openssl", "s_server", "-quiet", "-accept", address, "-cert",
                                 pki_->cert("unknown_issuer"), "-key", pki_->key("unknown_issuer"), "-www"}));
        // The child needs time to open its port. Watching whether it still runs ends the wait
        // early if it failed to start.
        ASSERT_TRUE(kovtest::wait_for_loopback_port(port, [&] { return first.running(); }));
        EXPECT_TRUE(post("localhost", port, "/tavro/prelogin.esp", true).empty());
        ASSERT_TRUE(service_.AcceptServerCertificate("localhost", port));
    }
    // Another untrusted certificate on the same server address.
    kovtest::ChildProcess second;
    ASSERT_TRUE(second.start({"openssl", "s_server", "-quiet", "-accept", address, "-cert", pki_->cert("wrong_name"),
                              "-key", pki_->key("wrong_name"), "-www"}));
    ASSERT_TRUE(kovtest::wait_for_loopback_port(port, [&] { return second.running(); }));
    // Set up only now, so the messages about the first certificate cannot satisfy the check.
    kovtest::LogCapture log(5);
    EXPECT_TRUE(post("localhost", port, "/ssl-vpn/login.esp", false).empty());
    EXPECT_TRUE(log.contains("Server cert errors is Cert CN name doesn't match, "));
    EXPECT_EQ(service_.GetGatewayCertFailure(), 0x80072F06u);
}

// The portal's certificate refused by the strict pre-login for one fault,
// and accepted by the user: the transport names that fault (the question's
// flags), and lenient requests to the server then take that certificate,
// strict ones still do not. Another certificate with the same fault on
// the same server is refused and kept for a question of its own.
TEST_F(HttpsTransportTest, AnAcceptedCertificatePassesAloneForItsFault) {
    // Shared by all cases, so that each certificate is a proper server certificate apart from the
    // single fault its row brings in.
    const std::string server = "basicConstraints = critical,CA:FALSE\nextendedKeyUsage = serverAuth\n";
    const std::string names = "subjectAltName = DNS:localhost, IP:127.0.0.1\n";
    // Each row changes one thing: the dates, the names or the issuer. A certificate that is not
    // valid yet is reported with the same bit as an expired one.
    struct Case {
        const char* name;
        const char* issuer;
        std::string extensions;
        const char* dates;
        uint32_t bit;
    } const cases[] = {
        {"expired", "root", server + names, "-startdate 20200101000000Z -enddate 20200201000000Z",
         CKovMSServiceWin10::kCertErrorExpired},
        {"not_yet_valid", "root", server + names, "-startdate 20990101000000Z -enddate 21000101000000Z",
         CKovMSServiceWin10::kCertErrorExpired},
        {"another_name", "root", server + "subjectAltName = DNS:elsewhere.test\n", "",
         CKovMSServiceWin10::kCertErrorInvalidName},
        {"untrusted_ca", "stranger_ca", server + names, "", CKovMSServiceWin10::kCertErrorUntrusted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two certificates are issued with the same issuer, extensions and dates. They share the
        // fault but are not the same certificate, which is the difference the acceptance must
        // notice.
        const std::string first = std::string("accepted_") + c.name + "_a";
        const std::string second = std::string("accepted_") + c.name + "_b";
        for (const std::string& cert : {first, second})
            pki_->issue(cert, "ec:P-256", c.issuer, c.extensions, c.dates);
        service_.ForgetServerCertificates();
        // Declared outside the block because the second server has to listen where the first one
        // did.
        uint16_t port = 0;
        {
            kovtest::HttpsTestServer accepted(pki_->cert(first), pki_->key(first));
            ASSERT_TRUE(accepted.ok());
            port = accepted.port();
            service_.SetPortalCertInvalid(0);
            EXPECT_TRUE(post("localhost", port, "/tavro/prelogin.esp", true).empty());
            // Compared for equality, not by a mask: a second bit would add a fault to the user's
            // question that the certificate does not have.
            EXPECT_EQ(service_.GetServerCertErrorBits(), c.bit);
            EXPECT_EQ(service_.GetPortalCertInvalid(), 1);
            ASSERT_TRUE(service_.AcceptServerCertificate("localhost", port));
            EXPECT_FALSE(post("localhost", port, "/tavro/getconfig.esp", false).empty());
            EXPECT_TRUE(post("localhost", port, "/tavro/prelogin.esp", true).empty());
        }
        // Takes over the port once the first server was destroyed at the end of the block.
        kovtest::HttpsTestServer other(pki_->cert(second), pki_->key(second), "127.0.0.1", port);
        ASSERT_TRUE(other.ok());
        // The first certificate left this at 1; after the reset, the 1 expected below has to come
        // from the second certificate.
        service_.SetPortalCertInvalid(0);
        EXPECT_TRUE(post("localhost", port, "/tavro/getconfig.esp", false).empty());
        EXPECT_EQ(service_.GetServerCertErrorBits(), c.bit);
        EXPECT_EQ(service_.GetPortalCertInvalid(), 1);
        EXPECT_EQ(service_.GetRefusedServerCertificate("localhost", port),
                  kovplatform::Certificate::from_pem(kovtest::read_file(pki_->cert(second))).der());
    }
}

// The portal's saved root CAs ("tca.cer") verify the portal and its
// gateways, strict or lenient, as the certificate check before a request
// counts them; no other server, nothing of a file that cannot be read
// whole, nothing once the file is gone.
TEST_F(HttpsTransportTest, SavedPortalCaVerifiesThePortalAndItsGatewaysOnly) {
    // One server with one certificate serves the whole test. Only the saved file, the path and the
    // gateway change: 4 files * 5 requests * 2 modes = 40 requests.
    kovtest::HttpsTestServer server(pki_->cert("unknown_issuer"), pki_->key("unknown_issuer"));
    ASSERT_TRUE(server.ok());
    const std::string stranger = kovtest::read_file(pki_->cert("stranger_ca"));
    const std::string root = kovtest::read_file(pki_->cert("root"));
    CKovGateway gateway(&service_, "gw");
    // The last row names neither a portal nor a gateway path, so the saved CAs must not help it
    // even when the right one is in the file.
    struct Request {
        const char* path;
        CKovGateway* gateway;
        bool profileServer;  // the portal or one of its gateways
    } const requests[] = {
        {"/tavro/prelogin.esp", nullptr, true},
        {"/tavro/getconfig.esp", nullptr, true},
        {"/ssl-vpn/prelogin.esp", &gateway, true},
        {"/ssl-vpn/getconfig.esp", &gateway, true},
        {"/other.esp", nullptr, false},
    };
    // The order matters for the second row: the first has just saved a working file, so deleting
    // it shows that the trust ends with the file. The last row does contain the right CA, yet the
    // unreadable entry after it makes the whole file count for nothing.
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        bool trusted;
    } const cases[] = {
        {"the portal's CA among others", root + stranger, true},
        {"no file", std::nullopt, false},
        {"other CAs only", root, false},
        {"a damaged entry", stranger + "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file)
            kovtest::write_file(dir_.file("tca.cer"), *c.file);
        else
            unlink(dir_.file("tca.cer").c_str());
        for (const Request& r : requests) {
            for (const bool strict : {true, false}) {
                SCOPED_TRACE(std::string(r.path) + (strict ? " strict" : " lenient"));
                // Lets each request be judged by the file alone, with nothing remembered from the
                // request before it.
                service_.ForgetServerCertificates();
                // An answer is expected only when both hold. With the first file,
                // "/tavro/prelogin.esp" passes in both modes and "/other.esp" in neither.
                EXPECT_EQ(!post("localhost", server.port(), r.path, strict, r.gateway).empty(),
                          c.trusted && r.profileServer);
            }
        }
    }
}

// A portal request refused on its certificate is the portal's certificate
// refusal, lenient ones too: the certificate is kept for the user's prompt
// and, once accepted, passes where its conditions may be ignored.
TEST_F(HttpsTransportTest, LenientPortalRequestRefusedOnItsCertificateIsKeptForThePrompt) {
    // Both certificates are refused, kept and accepted in the same way. They part only at the last
    // request: the unknown issuer may be ignored, the wrong usage may not.
    struct Case {
        const char* cert;
        bool passesOnceAccepted;
    } cases[] = {{"unknown_issuer", true}, {"wrong_usage", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        kovtest::HttpsTestServer server(pki_->cert(c.cert), pki_->key(c.cert));
        ASSERT_TRUE(server.ok());
        service_.ForgetServerCertificates();
        // Back to 0, so that the 1 below is the work of this round's lenient request.
        service_.SetPortalCertInvalid(0);
        EXPECT_TRUE(post("localhost", server.port(), "/tavro/prelogin.esp", false).empty());
        EXPECT_EQ(service_.GetPortalCertInvalid(), 1);
        EXPECT_EQ(service_.GetRefusedServerCertificate("localhost", server.port()),
                  kovplatform::Certificate::from_pem(kovtest::read_file(pki_->cert(c.cert))).der());
        ASSERT_TRUE(service_.AcceptServerCertificate("localhost", server.port()));
        EXPECT_EQ(!post("localhost", server.port(), "/tavro/prelogin.esp", false).empty(), c.passesOnceAccepted);
    }
    // A gateway's refusal is no portal's.
    kovtest::HttpsTestServer server(pki_->cert("unknown_issuer"), pki_->key("unknown_issuer"));
    ASSERT_TRUE(server.ok());
    CKovGateway gateway(&service_, "gw");
    // The rounds above left the flag at 1, so without this reset the check for 0 below would fail
    // whatever the gateway request did.
    service_.SetPortalCertInvalid(0);
    EXPECT_TRUE(post("localhost", server.port(), "/ssl-vpn/prelogin.esp", false, &gateway).empty());
    EXPECT_EQ(service_.GetPortalCertInvalid(), 0);
}

TEST_F(HttpsTransportTest, ClientCertificateChosenByTheServersCaNames) {
    // This certificate comes with its key and could be presented as well. It is there as the wrong
    // choice, which a client that took the first one it found might make.
    kovplatform::CertStore::my().import_pem(kovtest::read_file(pki_->cert("valid")) +
                                           kovtest::read_file(pki_->key("valid")));
    kovplatform::CertStore::my().import_pkcs12(kovtest::read_file(pki_->file("client.p12")), "p12-pass");
    // Names only client_ca as an acceptable issuer, which should lead the client to the
    // certificate from the PKCS#12 file.
    ClientCertEchoServer server(pki_->cert("valid"), pki_->key("valid"), pki_->cert("client_ca"));
    std::string expected = kovplatform::Certificate::from_pem(kovtest::read_file(pki_->cert("client"))).subject();
    // The server answers with the common name of the certificate it was shown, so this comparison
    // tells which of the two was chosen. A client that presents none fails the handshake and gets
    // an empty answer.
    EXPECT_EQ(post("localhost", server.port(), "/ssl-vpn/prelogin.esp", true), expected);
}

// The same request goes through the proxy twice, first without a user and then with one. Status
// and attempted flag together tell the caller whether the proxy or the server turned a request
// down.
TEST_F(HttpsTransportTest, ProxyRefusalIsVisibleToTheCaller) {
    kovtest::HttpsTestServer server(pki_->cert("valid"), pki_->key("valid"));
    ASSERT_TRUE(server.ok());
    uint16_t port = kovtest::free_loopback_port();
    kovtest::TinyproxyPeer proxy(port, server.port(), "proxyuser", "proxy-secret");
    ASSERT_TRUE(proxy.ready());
    // Zeroed, so the user and password stay empty for the first request.
    ProxyParams params{};
    kov_strlcpy(params.host, "127.0.0.1", sizeof params.host);
    params.port = port;
    service_.SetProxyParams(params);
    int status = 0;
    unsigned char attempted = 0;
    EXPECT_TRUE(post("localhost", server.port(), "/tavro/prelogin.esp", true, nullptr, "a=1", &status, &attempted)
                    .empty());
    // The proxy asks for authentication with 407. The attempted flag stays 0, as the request
    // itself never got through to the server.
    EXPECT_EQ(status, 407);
    EXPECT_EQ(attempted, 0);

    kov_strlcpy(params.user, "proxyuser", sizeof params.user);
    kov_strlcpy(params.password, "proxy-secret", sizeof params.password);
    // The session stays the same; only the parameters change, so the earlier refusal must not
    // stick to it.
    service_.SetProxyParams(params);
    EXPECT_FALSE(post("localhost", server.port(), "/tavro/prelogin.esp", true, nullptr, "a=1", &status, &attempted)
                     .empty());
    EXPECT_EQ(status, 200);
    // Now the request has passed the proxy, and 200 is the server's own status.
    EXPECT_EQ(attempted, 1);
}

}  // namespace
