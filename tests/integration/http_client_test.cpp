/*
 * Sends requests through HttpClient to test peers (HTTPS and plain servers, a silent name server,
 * proxies) and checks what reaches the caller. A call to send ends in one of two ways: a response,
 * whatever its status, or an error whose code and transport details say why there was none. The
 * settings for a request travel in an HttpClientFilter handed to the client. The certificate
 * stores are the state the tests share with the client: the fixture puts the test root and its
 * revocation list there before each test, and a test that needs other contents changes them before
 * it sends.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "blackhole_peers.h"
#include "netns.h"
#include "resolver_override.h"
#include "tls_peer.h"
#include "loopback_server.h"
#include "https_test_peers.h"
#include "kovplatform/cert_store.h"
#include "kovplatform/http_client.h"
#include "kovplatform/state_dir.h"
#include "test_support.h"
#include "recording_relay.h"
#include "tinyproxy_peer.h"
#include "scoped_state_dir.h"

using namespace kovplatform;
using namespace std::chrono_literals;

namespace {

// Members are built before SetUp runs, so the scoped state directory is in place by the time SetUp
// writes to the certificate stores.
class HttpClientTest : public ::testing::Test {
protected:
    // The key set is fetched once for the suite and held by a static pointer; the tests read its
    // files through that pointer.
    static void SetUpTestSuite() { pki_ = &kovtest::TestPki::http_set(); }
    void SetUp() override {
        // A failed set stops the test here, before the lines below read certificate files that may
        // not exist.
        ASSERT_TRUE(pki_->ok()) << pki_->error();
        // Without this root the "valid" certificate would count as Untrusted, and without the list
        // below "revoked" would be accepted under the default mode, as RevocationModes shows.
        CertStore::root().add_encoded_certificate(kovtest::read_file(pki_->cert("root")));
        CertStore::root().add_crl(kovtest::read_file(pki_->file("root.crl.pem")));
    }

    // The host matters beyond reaching the server: it is the name the certificate is checked
    // against. An IPv6 literal has to come with its brackets, as "[::1]".
    static std::string url(uint16_t port, const std::string& path, const std::string& host = "localhost") {
        return "https://" + host + ":" + std::to_string(port) + path;
    }

    // The error a request ends with (code 0: none).
    static HttpError error_of(const std::function<void()>& action) {
        // Only an HttpError is turned into a value. Another exception type passes through and
        // fails the test, so callers that expect an argument error catch PlatformError themselves.
        try {
            action();
        } catch (const HttpError& error) {
            return error;
        }
        return HttpError(0, "", {});
    }

    static const kovtest::TestPki* pki_;
    kovtest::ScopedStateDir dir_;
};

const kovtest::TestPki* HttpClientTest::pki_ = nullptr;

// Lets unique_ptr free a parsed tree even when an ASSERT leaves the test early. Items looked up in
// the tree belong to it and must not be deleted on their own.
struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};

// The refused requests and the permitted one share one plain server, so its connection count tells
// whether a refusal came before or after connecting.
TEST_F(HttpClientTest, BodiesAndCredentialsGoOverHttpsOnly) {
    kovtest::RecordingServer plain("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                   kovtest::read_http_header);
    ASSERT_TRUE(plain.ok());
    const std::string base = "http://127.0.0.1:" + std::to_string(plain.port());
    struct Case {
        const char* what;
        HttpRequest request;
    };
    // Each entry carries one reason for refusal. The empty POST shows that the method alone is
    // enough, and the lower-case "authorization" that the header's name is matched whatever its
    // case.
    const Case refused[] = {
        {"a form", {HttpMethod::Post, base + "/login", {}, "user=u&passwd=s3cret", "application/x-www-form-urlencoded"}},
        {"an empty POST", {HttpMethod::Post, base + "/login", {}, "", ""}},
        {"a cookie", {HttpMethod::Get, base + "/", {{"Cookie", "s=s3cret"}}, "", ""}},
        {"credentials", {HttpMethod::Get, base + "/", {{"authorization", "Basic s3cret"}}, "", ""}},
        {"another scheme", {HttpMethod::Get, "ftp://127.0.0.1:" + std::to_string(plain.port()) + "/", {}, "", ""}},
    };
    HttpClient client;
    for (const Case& c : refused) {
        try {
            client.send(c.request);
            // ADD_FAILURE does not return, so the remaining entries are still tried after one is
            // wrongly sent.
            ADD_FAILURE() << c.what << " was sent";
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.code(), kErrorInvalidArg) << c.what << ": " << error.what();
        }
    }
    // A plain GET without credentials (the captive-portal probe) still goes out.
    HttpResponse answer = client.send({HttpMethod::Get, base + "/probe", {}, "", ""});
    EXPECT_EQ(answer.status, 204);
    // Five refused requests and one probe leave a single connection: the refusals happen before a
    // connection is opened, not merely before the secret is written.
    EXPECT_EQ(plain.accepted(), 1);
    std::string received = plain.received();
    EXPECT_EQ(received.find("s3cret"), std::string::npos);
    EXPECT_NE(received.find("GET /probe"), std::string::npos);
}

TEST_F(HttpClientTest, PostArrivesAsGivenAndTheAnswerComesBack) {
    kovtest::HttpsTestServer server(pki_->cert("valid"), pki_->key("valid"));
    ASSERT_TRUE(server.ok());
    HttpClient client;
    HttpRequest request;
    request.method = HttpMethod::Post;
    // The query steers the test server: status=200 picks the status of its answer, and the path is
    // echoed back with the query still attached.
    request.uri = url(server.port(), "/ssl-vpn/login.esp?status=200");
    request.headers = {{"User-Agent", "Tirnel/6.0"}, {"Accept", "*/*"}};
    request.content_type = "application/x-www-form-urlencoded; charset=UTF-8";
    // The fixed part has 27 characters, so the body is 3027 bytes long and Content-Length must say
    // 3027. The %20 must arrive as written, neither decoded nor encoded a second time.
    request.body = std::string("user=a%20b&passwd=s3cret&x=") + std::string(3000, 'y');
    HttpResponse response = client.send(request);
    ASSERT_EQ(response.status, 200);
    EXPECT_TRUE(response.transport.server_certificate_errors.empty());
    // The transport reports the certificate as DER while the file holds PEM, so the file is
    // converted before the two are compared.
    EXPECT_EQ(response.transport.server_certificate,
              Certificate::from_pem(kovtest::read_file(pki_->cert("valid"))).der());

    // The server answers with a JSON description of the request it received, so the checks below
    // look at what arrived rather than at what the client meant to send.
    std::unique_ptr<cJSON, JsonDeleter> echo(cJSON_Parse(response.body.c_str()));
    ASSERT_TRUE(echo);
    EXPECT_STREQ(cJSON_GetObjectItem(echo.get(), "method")->valuestring, "POST");
    EXPECT_STREQ(cJSON_GetObjectItem(echo.get(), "path")->valuestring, "/ssl-vpn/login.esp?status=200");
    EXPECT_EQ(cJSON_GetObjectItem(echo.get(), "body")->valuestring, request.body);
    std::map<std::string, std::string> headers;
    cJSON* pair = nullptr;
    // Headers come as an array of [name, value] pairs. In the map a repeated name would keep its
    // last value only.
    cJSON_ArrayForEach(pair, cJSON_GetObjectItem(echo.get(), "headers")) {
        headers[cJSON_GetArrayItem(pair, 0)->valuestring] = cJSON_GetArrayItem(pair, 1)->valuestring;
    }
    EXPECT_EQ(headers["User-Agent"], "Tirnel/6.0");
    EXPECT_EQ(headers["Accept"], "*/*");
    EXPECT_EQ(headers["Content-Type"], request.content_type);
    EXPECT_EQ(headers["Content-Length"], std::to_string(request.body.size()));
    // With an Expect header the client would hold the body back until the server agreed to take
    // it; a body of this length must go out without that wait.
    EXPECT_EQ(headers.count("Expect"), 0u);
}

TEST_F(HttpClientTest, FailedStatusesComeBackWithTheirHeaders) {
    kovtest::HttpsTestServer server(pki_->cert("valid"), pki_->key("valid"));
    ASSERT_TRUE(server.ok());
    HttpClient client;
    // The server builds its answer from the query: the status, one header as name:value, and a
    // body of size times "x", so size=3 gives "xxx".
    HttpResponse response = client.send(
        {HttpMethod::Get, url(server.port(), "/x?status=513&header=x-private-kov-tavro:var=1&size=3", "127.0.0.1"),
         {}, "", ""});
    // A status outside the success range is still an answer: send returns it with headers and body
    // instead of throwing.
    EXPECT_EQ(response.status, 513);
    EXPECT_FALSE(response.is_success_status());
    // The header was sent in lower case and is asked for in mixed case; the lookup must not depend
    // on case. A header that was not sent gives an empty optional, not an empty string.
    EXPECT_EQ(response.header("X-Private-Kov-Tavro"), "var=1");
    EXPECT_FALSE(response.header("x-private-kov-sslvpn").has_value());
    EXPECT_EQ(response.body, "xxx");
}

TEST_F(HttpClientTest, CertificateConditionsDecideByTheIgnorableSet) {
    const CertConditionSet strict;
    const CertConditionSet lenient{CertCondition::Untrusted, CertCondition::InvalidName};
    // For each certificate: the conditions the check must find, the error code when nothing may be
    // ignored (0 means the request passes), and whether it passes when Untrusted and InvalidName
    // may be ignored.
    struct Case {
        const char* cert;
        CertConditionSet found;
        uint32_t strict_code;
        bool lenient_passes;
    } cases[] = {
        {"valid", {}, 0, true},
        {"wrong_name", {CertCondition::InvalidName}, kHttpErrorCertNameInvalid, true},
        {"unknown_issuer", {CertCondition::Untrusted}, kHttpErrorCertAuthorityInvalid, true},
        {"expired", {CertCondition::Expired}, kHttpErrorCertDateInvalid, false},
        {"revoked", {CertCondition::Revoked}, kHttpErrorCertRevoked, false},
        {"wrong_usage", {CertCondition::WrongUsage}, kHttpErrorCertErrors, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        kovtest::HttpsTestServer server(pki_->cert(c.cert), pki_->key(c.cert));
        ASSERT_TRUE(server.ok());
        // The loop runs over the addresses of the two sets, so comparing the pointer with &strict
        // below tells which round this is.
        for (const CertConditionSet* ignorable : {&strict, &lenient}) {
            HttpClientFilter filter;
            filter.ignorable_server_certificate_errors = *ignorable;
            HttpClient client(filter);
            // For "wrong_name", strict_code is not 0, so the strict round expects a refusal, while
            // the lenient round expects status 200. "expired" is refused in both, since Expired is
            // not in the lenient set.
            bool passes = ignorable == &strict ? c.strict_code == 0 : c.lenient_passes;
            HttpRequest request{HttpMethod::Post, url(server.port(), "/ssl-vpn/prelogin.esp"), {}, "a=1",
                                "application/x-www-form-urlencoded"};
            if (passes) {
                HttpResponse response = client.send(request);
                EXPECT_EQ(response.status, 200);
                // An ignored condition is still reported: the request goes through, but the caller
                // can see what was overlooked and that its severity was Ignorable.
                EXPECT_EQ(response.transport.server_certificate_errors, c.found);
                EXPECT_EQ(response.transport.server_certificate_error_severity,
                          c.found.empty() ? CertErrorSeverity::None : CertErrorSeverity::Ignorable);
                continue;
            }
            HttpError error = error_of([&] { client.send(request); });
            // The strict round takes the code from the table; the lenient round derives it from
            // the condition. Using front() relies on each refused case having exactly one
            // condition.
            EXPECT_EQ(error.code(), ignorable == &strict ? c.strict_code : http_error_for_condition(
                                                                               c.found.values().front()));
            EXPECT_TRUE(error.server_certificate_refused());
            // The error carries the same details as a response would, the server's certificate
            // included, so a caller can show what was refused.
            EXPECT_EQ(error.transport().server_certificate_errors, c.found);
            EXPECT_FALSE(error.transport().server_certificate.empty());
        }
    }
}

// A root the request trusts verifies the chains it issued for that request
// alone; it lifts no other condition, and the next request without it
// refuses the same certificate again.
TEST_F(HttpClientTest, TheRequestsOwnRootsVerifyOnlyItsRequests) {
    const Certificate stranger = Certificate::from_pem(kovtest::read_file(pki_->cert("stranger_ca")));
    // Issued by the stranger root but for client use only: with that root trusted the chain
    // verifies, and WrongUsage is the one condition left.
    pki_->issue(
        "own_root_wrong_usage", "ec:P-256", "stranger_ca",
        "basicConstraints = critical,CA:FALSE\nextendedKeyUsage = clientAuth\nsubjectAltName = DNS:localhost\n");
    // The order of the cases matters: the fourth repeats the first after two requests that trusted
    // the stranger root, and would pass if that root had stayed behind.
    struct Case {
        const char* cert;
        std::vector<Certificate> roots;
        CertConditionSet found;
    } cases[] = {
        {"unknown_issuer", {}, {CertCondition::Untrusted}},
        {"unknown_issuer", {stranger}, {}},
        {"unknown_issuer", {stranger, stranger}, {}},        // given twice, trusted once
        {"unknown_issuer", {}, {CertCondition::Untrusted}},  // the last request's root is gone
        {"valid", {stranger}, {}},                           // the stores' roots stay trusted
        {"wrong_name", {stranger}, {CertCondition::InvalidName}},
        {"own_root_wrong_usage", {stranger}, {CertCondition::WrongUsage}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " with " + std::to_string(c.roots.size()) + " roots");
        kovtest::HttpsTestServer server(pki_->cert(c.cert), pki_->key(c.cert));
        ASSERT_TRUE(server.ok());
        HttpClientFilter filter;
        filter.trusted_roots = c.roots;
        HttpClient client(filter);
        HttpRequest request{HttpMethod::Get, url(server.port(), "/"), {}, "", ""};
        if (c.found.empty()) {
            HttpResponse response = client.send(request);
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.transport.server_certificate_errors, CertConditionSet{});
            continue;
        }
        HttpError error = error_of([&] { client.send(request); });
        EXPECT_TRUE(error.server_certificate_refused()) << error.what();
        EXPECT_EQ(error.transport().server_certificate_errors, c.found);
    }
}

TEST_F(HttpClientTest, RevocationModes) {
    kovtest::HttpsTestServer revoked(pki_->cert("revoked"), pki_->key("revoked"));
    ASSERT_TRUE(revoked.ok());
    HttpRequest request{HttpMethod::Get, url(revoked.port(), "/"), {}, "", ""};
    // The server's certificate is on the list loaded by SetUp, so status 200 here shows that Off
    // skips the lookup.
    HttpClientFilter off;
    off.revocation = RevocationCheck::Off;
    EXPECT_EQ(HttpClient(off).send(request).status, 200);

    // Without a CRL for the issuer: only the required check fails.
    set_state_dir(dir_.file("other-state"));
    // The new state directory starts without the root, so it is added again; the revocation list
    // is left out on purpose. Without the root the request would fail as Untrusted and say nothing
    // about revocation.
    CertStore::root().add_encoded_certificate(kovtest::read_file(pki_->cert("root")));
    // The same revoked certificate now passes in the default mode, because no list is there to
    // name it.
    EXPECT_EQ(HttpClient().send(request).status, 200);
    HttpClientFilter required;
    required.revocation = RevocationCheck::Required;
    // Required turns the missing list itself into a failure, reported as RevocationFailure and not
    // as Revoked: nothing is known about the certificate.
    HttpError error = error_of([&] { HttpClient(required).send(request); });
    EXPECT_EQ(error.code(), kHttpErrorCertRevocationFailed);
    EXPECT_EQ(error.transport().server_certificate_errors, CertConditionSet{CertCondition::RevocationFailure});
}

TEST_F(HttpClientTest, ClientCertificateIsChosenByTheCaNamesTheServerSends) {
    kovtest::TempDir www;
    kovtest::write_file(www.file("index.txt"), "served\n");
    // The last argument names the issuer from which the server wants a client certificate.
    kovtest::OpensslWwwServer server(pki_->cert("valid"), pki_->key("valid"), www.path(), pki_->cert("client_ca"));
    ASSERT_TRUE(server.ok());
    HttpRequest request{HttpMethod::Get, url(server.port(), "/index.txt"), {}, "", ""};

    // A certificate of another issuer is not presented; the server refuses.
    CertStore::my().import_pem(kovtest::read_file(pki_->cert("valid")) + kovtest::read_file(pki_->key("valid")));
    HttpError refused = error_of([&] { HttpClient().send(request); });
    EXPECT_EQ(refused.code(), kHttpErrorSecureChannel) << refused.what();
    // These two together tell the caller why the handshake failed: the server asked for a
    // certificate and none was presented.
    EXPECT_TRUE(refused.transport().client_certificate_requested);
    EXPECT_TRUE(refused.transport().client_certificate_thumbprint.empty());

    // Imported only after the refusal above. From here on the store holds both certificates, so
    // the next request has to pick the one whose issuer the server named.
    Certificate client = CertStore::my().import_pkcs12(kovtest::read_file(pki_->file("client.p12")), "p12-pass");
    HttpResponse response = HttpClient().send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_NE(response.body.find("served"), std::string::npos);
    EXPECT_EQ(response.transport.client_certificate_thumbprint, client.thumbprint());
    EXPECT_EQ(response.transport.client_ca_names, std::vector<std::string>{"/CN=Kov Client CA"});

    // A caller may name the certificate, or present none.
    HttpClientFilter given;
    given.client_certificate_choice = ClientCertificateChoice::Given;
    // The choice Given takes the certificate from the filter, so both fields have to be set.
    given.client_certificate = CertStore::my().find_by_thumbprint(client.thumbprint());
    EXPECT_EQ(HttpClient(given).send(request).status, 200);
    HttpClientFilter none;
    none.client_certificate_choice = ClientCertificateChoice::None;
    // A fitting certificate is still in the store; the refusal shows that None keeps the client
    // from using it.
    EXPECT_EQ(error_of([&] { HttpClient(none).send(request); }).code(), kHttpErrorSecureChannel);
}

TEST_F(HttpClientTest, SilentServerEndsInTheReceiveTimeOut) {
    kovtest::HttpsTestServer server(pki_->cert("valid"), pki_->key("valid"));
    ASSERT_TRUE(server.ok());
    HttpClientFilter filter;
    // Far below the server's 30 s of silence. The 20 s limit at the end leaves room for a slow
    // machine and still proves that the client ended the wait, not the server.
    filter.receive_timeout = 300ms;
    HttpClient client(filter);
    auto start = std::chrono::steady_clock::now();
    HttpError error = error_of([&] { client.send({HttpMethod::Get, url(server.port(), "/?silent=1"), {}, "", ""}); });
    auto took = std::chrono::steady_clock::now() - start;
    // A receive time-out has the code for a cancelled request; kHttpErrorTimeout is what the
    // connect time-out gives in ServerThatNeverStartsTlsHitsTheConnectTimeOut.
    EXPECT_EQ(error.code(), kHttpErrorCancelled);
    EXPECT_LT(took, 20s);  // the server stays silent for 30 s
}

TEST_F(HttpClientTest, Ipv6LiteralHostIsCheckedAgainstTheCertificateAddress) {
    kovtest::HttpsTestServer server(pki_->cert("valid"), pki_->key("valid"), "::1");
    // A machine without IPv6 cannot bind ::1; that says nothing about the client, so the test is
    // skipped rather than failed.
    if (!server.ok())
        GTEST_SKIP() << "no IPv6 loopback";
    HttpClient client;
    EXPECT_EQ(client.send({HttpMethod::Get, url(server.port(), "/", "[::1]"), {}, "", ""}).status, 200);
}

TEST_F(HttpClientTest, ServerThatNeverStartsTlsHitsTheConnectTimeOut) {
    // The peer accepts the connection and reads but writes nothing, so TCP connects at once and
    // the TLS handshake is what hangs. The connect time-out must therefore cover the handshake
    // too.
    kovtest::LoopbackServer server("127.0.0.1", 0, [](int client) {
        char byte;
        timeval timeout{40, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // The loop ends when the client closes (recv gives 0) or after 40 s without a byte (recv
        // gives -1), so the handler does not outlive the test for long.
        while (recv(client, &byte, 1, 0) > 0) {
        }
    });
    ASSERT_TRUE(server.ok());
    HttpClientFilter filter;
    filter.connect_timeout = 200ms;
    HttpClient client(filter);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { client.send({HttpMethod::Get, url(server.port(), "/", "127.0.0.1"), {}, "", ""}); })
                  .code(),
              kHttpErrorTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // the server waits 40 s before it closes
}

// A name server that never answers: the connect time-out passes while the
// name is still being resolved, and the request says so, not that the
// server timed out. Private namespaces: the resolver asks a silent server
// on their loopback and would wait 30 s for it.
TEST_F(HttpClientTest, AnUnansweredNameLookupIsNotAServerTimeOut) {
    // Replacing the resolver's configuration and entering new namespaces need privileges, hence
    // the skip for other users.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for the namespaces";
    kovtest::ResolverOverride resolver("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    if (!resolver.ok() || !kovtest::enter_private_network())
        GTEST_SKIP() << "no private mount and network namespaces";
    // Created after the network namespace is entered: a socket belongs to the namespace it was
    // opened in, and the resolver will ask on the new loopback.
    kovtest::SilentDnsServer dns;
    ASSERT_TRUE(dns.ok());
    HttpClientFilter filter;
    // 200 ms against the resolver's own 30 s: the client's limit passes first, while the single
    // lookup attempt is still open.
    filter.connect_timeout = 200ms;
    HttpClient client(filter);
    EXPECT_EQ(error_of([&] { client.send({HttpMethod::Get, "https://portal.silent.test/", {}, "", ""}); }).code(),
              kHttpErrorNameResolutionTimeout);
    // Proves that the lookup did reach the silent server, so the time-out was not caused by
    // something earlier.
    EXPECT_GT(dns.queries(), 0);
}

TEST_F(HttpClientTest, AnswersAreBounded) {
    kovtest::HttpsTestServer server(pki_->cert("valid"), pki_->key("valid"));
    ASSERT_TRUE(server.ok());
    HttpClientFilter filter;
    filter.max_response_bytes = 1000;
    HttpClient client(filter);
    // The limit is inclusive: a body of exactly 1000 bytes is returned whole. One of 5000 ends in
    // an error, not in a shortened body.
    EXPECT_EQ(client.send({HttpMethod::Get, url(server.port(), "/?size=1000"), {}, "", ""}).body.size(), 1000u);
    EXPECT_EQ(error_of([&] { client.send({HttpMethod::Get, url(server.port(), "/?size=5000"), {}, "", ""}); }).code(),
              kHttpErrorResponseTooLarge);
}

TEST_F(HttpClientTest, RequestsThatCannotBeSentAsGivenAreRefused) {
    HttpClient client;
    // Catches PlatformError, unlike error_of, because a malformed request is refused with an
    // argument error. The result 0 means that nothing was thrown.
    auto code_of = [&](const HttpRequest& request) {
        try {
            client.send(request);
        } catch (const PlatformError& error) {
            return error.code();
        }
        return 0u;
    };
    EXPECT_EQ(code_of({HttpMethod::Get, "localhost:443/x", {}, "", ""}), kErrorInvalidArg);
    EXPECT_EQ(code_of({HttpMethod::Get, "ftp://localhost/x", {}, "", ""}), kErrorInvalidArg);
    // The line break inside the value would end the header and start a Cookie header of its own,
    // so the whole request is refused. Below, the space makes the header's name invalid.
    EXPECT_EQ(code_of({HttpMethod::Get, "https://localhost:1/", {{"X-A", "1\r\nCookie: b"}}, "", ""}),
              kErrorInvalidArg);
    EXPECT_EQ(code_of({HttpMethod::Get, "https://localhost:1/", {{"Bad Name", "1"}}, "", ""}), kErrorInvalidArg);
    // A well-formed request to a port nobody listens on: its different code shows that it got past
    // the argument checks and failed at the connection.
    uint16_t closed = kovtest::free_loopback_port();
    EXPECT_EQ(code_of({HttpMethod::Get, url(closed, "/", "127.0.0.1"), {}, "", ""}), kHttpErrorCannotConnect);
}

TEST_F(HttpClientTest, ProxyTunnelAndItsRefusalReachTheCaller) {
    kovtest::HttpsTestServer server(pki_->cert("valid"), pki_->key("valid"));
    ASSERT_TRUE(server.ok());
    HttpRequest request{HttpMethod::Post, url(server.port(), "/ssl-vpn/login.esp", "127.0.0.1"), {}, "a=1",
                        "application/x-www-form-urlencoded"};
    {
        // The first proxy asks for no credentials. The block ends its life before the second one,
        // which does, is started on a port of its own.
        uint16_t port = kovtest::free_loopback_port();
        kovtest::TinyproxyPeer proxy(port, server.port());
        ASSERT_TRUE(proxy.ready());
        HttpClientFilter filter;
        filter.proxy = HttpProxy("127.0.0.1", port);
        HttpResponse response = HttpClient(filter).send(request);
        EXPECT_EQ(response.status, 200);
        EXPECT_FALSE(response.from_proxy);
        // The test server echoes the body it received, so finding the quoted form data shows that
        // the request went through the tunnel to the server itself.
        EXPECT_NE(response.body.find("\"a=1\""), std::string::npos);
    }
    uint16_t port = kovtest::free_loopback_port();
    kovtest::TinyproxyPeer proxy(port, server.port(), "proxyuser", "proxy-secret");
    ASSERT_TRUE(proxy.ready());
    HttpClientFilter anonymous;
    anonymous.proxy = HttpProxy("127.0.0.1", port);
    HttpResponse refused = HttpClient(anonymous).send(request);
    // The proxy's refusal comes back as a response, not as an exception; from_proxy keeps the
    // caller from taking it for the server's own answer.
    EXPECT_EQ(refused.status, 407);
    EXPECT_TRUE(refused.from_proxy);
    EXPECT_TRUE(refused.header("Proxy-Authenticate").has_value());

    HttpClientFilter authenticated;
    authenticated.proxy = HttpProxy("127.0.0.1", port, "proxyuser", "proxy-secret");
    HttpResponse response = HttpClient(authenticated).send(request);
    EXPECT_EQ(response.status, 200);
    // The echoed answer lists the headers that reached the server, so a forwarded proxy password
    // given in plain text would show up in it.
    EXPECT_EQ(response.body.find("proxy-secret"), std::string::npos);  // the tunnel's credentials stay at the proxy
}

// The proxy's user and password go only once the proxy asked for them
// (407), never with the first CONNECT; a proxy that never asks never sees
// them. The relay in front of tinyproxy shows what the proxy was sent.
TEST_F(HttpClientTest, ProxyCredentialsGoOnlyAfterTheProxyAsks) {
    kovtest::HttpsTestServer server(pki_->cert("valid"), pki_->key("valid"));
    ASSERT_TRUE(server.ok());
    HttpRequest request{HttpMethod::Post, url(server.port(), "/ssl-vpn/login.esp", "127.0.0.1"), {}, "a=1",
                        "application/x-www-form-urlencoded"};
    // The client holds the user and password in both rounds; only the proxy differs. Any
    // difference in what is sent therefore comes from the proxy's question.
    for (bool proxy_asks : {true, false}) {
        const uint16_t port = kovtest::free_loopback_port();
        kovtest::TinyproxyPeer proxy(port, server.port(), proxy_asks ? "proxyuser" : "",
                                     proxy_asks ? "proxy-secret" : "");
        ASSERT_TRUE(proxy.ready());
        kovtest::RecordingRelay relay(port);
        ASSERT_TRUE(relay.ok());
        HttpClientFilter filter;
        // The filter points at the relay's port, not at tinyproxy's; with the latter the request
        // would succeed but nothing would be recorded.
        filter.proxy = HttpProxy("127.0.0.1", relay.port(), "proxyuser", "proxy-secret");
        HttpResponse response = HttpClient(filter).send(request);
        EXPECT_EQ(response.status, 200) << proxy_asks;
        const std::string sent = relay.received_text();
        const std::vector<std::string> connects = kovtest::connect_request_headers(sent);
        // An asking proxy sees two CONNECTs, the first without credentials and the second with
        // them; the other sees one. The ASSERT also keeps front() and back() from being called on
        // an empty list.
        ASSERT_EQ(connects.size(), proxy_asks ? 2u : 1u) << sent.substr(0, 2000);
        EXPECT_EQ(connects.front().find("Proxy-Authorization"), std::string::npos) << connects.front();
        if (proxy_asks) {
            EXPECT_NE(connects.back().find("Proxy-Authorization: Basic "), std::string::npos) << connects.back();
        }
    }
}

}  // namespace
