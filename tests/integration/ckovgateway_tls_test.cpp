// TLS toward a gateway against real peers on the loopback address: the
// certificate check before a login against openssl s_server, the client
// certificate from "cc.pfx" presented to s_server -Verify 1, and the
// hand-written requests against a scripted TLS peer (tests/peers), directly
// and through tinyproxy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "gateway/CKovGateway.h"
#include "config/CKovPortalCfg.h"
#include "conversation_test_support.h"
#include "kovplatform/cert_store.h"
#include "log_capture.h"
#include "loopback_ports.h"
#include "tinyproxy_peer.h"
#include "tls_peer.h"

namespace {

using kovtest::TestPki;
using kovtest::TlsServer;

// Turns the first certificate of a PEM file into the DER bytes that PinAcceptedCertificate is
// given. A file that cannot be opened or parsed gives an empty string, not a test failure, so a
// wrong path shows up only in what the caller does next.
std::string der_of(const std::string& pem_path) {
    FILE* file = fopen(pem_path.c_str(), "r");
    if (!file)
        return std::string();
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    if (!cert)
        return std::string();
    // Must be null before the call: i2d_X509 then allocates the buffer itself, and OPENSSL_free
    // has to release it. With a non-null pointer it would write through it and advance it. A
    // negative length, its error result, becomes an empty string.
    unsigned char* der = nullptr;
    int length = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char*>(der), length > 0 ? static_cast<size_t>(length) : 0);
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

// The scripted gateway peer (tests/peers/gateway_tls_peer.py), stopped by
// the destructor. Each element of answers is what one connection gets: a
// JSON list of pieces, or "drop".
class GatewayPeer {
public:
    // Writes the answers into a JSON script, one entry per connection in order, and starts the
    // Python peer on it. The answers go in unescaped, so each one must already be valid JSON,
    // which text_piece helps to build. A failed start raises no error here and leaves port_ at 0,
    // which is why most tests assert the port first.
    explicit GatewayPeer(const std::vector<std::string>& answers) {
        const TestPki& pki = TestPki::get();
        std::string script = "{\"cert\": \"" + pki.leaf + "\", \"key\": \"" + pki.leaf_key + "\", \"connections\": [";
        for (size_t i = 0; i < answers.size(); ++i) {
            if (i)
                script += ",";
            // For the answers "drop" and [{"text": "ok"}] the list becomes {"drop":
            // true},{"pieces": [{"text": "ok"}]}. The first connection gets the first entry.
            script += answers[i] == "drop" ? "{\"drop\": true}" : "{\"pieces\": " + answers[i] + "}";
        }
        script += "]}";
        kovtest::write_file(dir_.file("script.json"), script);
        // "PORT n" on its first line; the deadline is only a safety net.
        std::string line;
        // The conditions run in order, so a line is read only from a started process and parsed
        // only if it begins with the prefix. "PORT 4433" passes the rfind test at position 0, and
        // substr(5) leaves "4433" for the conversion.
        if (peer_.start({"/usr/bin/python3", kovtest::source_dir() + "/peers/gateway_tls_peer.py",
                         dir_.file("script.json"), dir_.file("record.jsonl")}) &&
            peer_.read_line(line, std::chrono::seconds(20)) && line.rfind("PORT ", 0) == 0)
            port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
    }
    // The object owns a child process and the directory that process works in, so a copy would
    // have no process of its own to stop.
    GatewayPeer(const GatewayPeer&) = delete;
    GatewayPeer& operator=(const GatewayPeer&) = delete;

    uint16_t port() const { return port_; }
    // What the peer recorded, one JSON line per connection.
    std::string record() const {
        // Reads the file afresh at each call, so the result is what has been recorded up to that
        // moment. No file yet gives an empty string, and a test that looks for the absence of a
        // secret then passes as well.
        return kovtest::file_exists(dir_.file("record.jsonl")) ? kovtest::read_file(dir_.file("record.jsonl")) : "";
    }

private:
    // Declared before peer_ so that it is destroyed after it: the process is gone before the
    // directory with its script and record is.
    kovtest::TempDir dir_;
    kovtest::ChildProcess peer_;
    uint16_t port_ = 0;
};

// Wraps text as one JSON piece of an answer. Only carriage return, line feed and double quote are
// escaped; the text must hold no backslash and no other control character, or the script is no
// longer the JSON that was meant. A line feed in the text goes into the script as the two
// characters \n and reaches the client as a real line feed.
std::string text_piece(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\r')
            escaped += "\\r";
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '"')
            escaped += "\\\"";
        else
            escaped += c;
    }
    return "{\"text\": \"" + escaped + "\"}";
}

// Server certificates and what the checks make of them: the certificate
// check before a login (chain and name verified together) and the external
// probe (chain bit 0 and name bit 1 apart).
struct CertCase {
    const char* name;
    // A pointer to a member, not a path: the table can then be built without the test PKI, whose
    // paths are looked up in Serve when a case runs.
    std::string TestPki::*cert;
    std::string TestPki::*key;
    bool trustSelfSignedOnly;  // tca.cer holds an unrelated CA: unknown issuer
    // The exact value of m_nCertFlags after GatewayCheckServerCert. Because that check takes chain
    // and name together, a wrong name leaves neither of the two low bits set (0x1000), although
    // the chain is good.
    uint32_t checkFlags;
    // The exact value after ProcessGatewayAsExternal. Here the same wrong-name certificate keeps
    // its chain bit (0x1), and an expired one keeps its name bit (0x2).
    uint32_t probeFlags;
};
// In the unknown-issuer row the certificate is the same as in the valid row, and only the CA file
// differs. The self-signed row keeps the normal bundle, so its certificate is not among the
// accepted issuers there.
const CertCase kCertCases[] = {
    {"valid", &TestPki::leaf, &TestPki::leaf_key, false, 0x1003, 0x3},
    {"wrong name", &TestPki::wrong_name, &TestPki::wrong_name_key, false, 0x1000, 0x1},
    {"unknown issuer", &TestPki::leaf, &TestPki::leaf_key, true, 0x1002, 0x2},
    {"self-signed", &TestPki::self_signed, &TestPki::self_signed_key, false, 0x1002, 0x2},
    {"expired", &TestPki::expired, &TestPki::expired_key, false, 0x1002, 0x2},
};

// googletest builds a new fixture for each test, so a test may replace or delete "tca.cer" in
// f_.dir without touching the next one. Within a test the change lasts, which the loops over cases
// must allow for.
class GatewayTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        kovtest::write_file(f_.dir.file("tca.cer"), kovtest::read_file(TestPki::get().bundle));
    }
    // A gateway at 127.0.0.1:port whose certificate was verified.
    std::unique_ptr<CKovGateway> Gateway(uint16_t port) {
        // The flags below are set by hand, with no handshake behind them. They let a test get past
        // the check made before a request; the connection still verifies the peer's certificate on
        // its own, as RequestsGoOnlyToVerifiedOrAcceptedCertificates shows. EXPECT is used because
        // the ASSERT macros cannot return from a function that has a result.
        std::string host = "127.0.0.1:" + std::to_string(port);
        auto gateway = std::make_unique<CKovGateway>(f_.service, host.c_str());
        EXPECT_TRUE(gateway->ProcessGatewayItemHost());
        gateway->m_nCertFlags = KOV_GW_CERT_CHAIN_VERIFIED | KOV_GW_CERT_NAME_MATCHES;
        return gateway;
    }
    // tca.cer as the case says, and a TLS 1.2 server with its certificate.
    std::unique_ptr<TlsServer> Serve(const CertCase& c) {
        const TestPki& pki = TestPki::get();
        // Written for every case, also for the normal bundle, so that the unknown-issuer case does
        // not leave its CA file to the cases after it.
        kovtest::write_file(f_.dir.file("tca.cer"),
                            kovtest::read_file(c.trustSelfSignedOnly ? pki.self_signed : pki.bundle));
        TlsServer::Options options;
        options.cert = pki.*c.cert;
        options.key = pki.*c.key;
        options.version = "-tls1_2";
        // The server lives as long as the returned pointer, so the caller must hold it until its
        // last connection is done.
        return std::make_unique<TlsServer>(options);
    }
    kovtest::ConversationFixture f_;
};

TEST_F(GatewayTlsTest, CertificateCheckFlags) {
    for (const CertCase& c : kCertCases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TlsServer> server = Serve(c);
        ASSERT_TRUE(server->running());
        // The name, not the address, is used here because the name is part of what is checked: the
        // valid case must match "localhost", and the wrong-name case must not.
        std::string host = "localhost:" + std::to_string(server->port());
        CKovGateway gateway(f_.service, host.c_str());
        ASSERT_TRUE(gateway.ProcessGatewayItemHost());
        ASSERT_STREQ(gateway.PickIP(), "127.0.0.1");
        gateway.GatewayCheckServerCert();
        EXPECT_EQ(gateway.m_nCertFlags, c.checkFlags) << std::hex << gateway.m_nCertFlags;
        // Verified means both low bits together: 0x1003 passes, while 0x1002 and 0x1000 do not.
        EXPECT_EQ(gateway.IsServerCertVerified(), c.checkFlags == 0x1003);
        // A refused certificate is not a failed connection. The two outcomes are kept apart, and
        // only the port without a server below sets this field.
        EXPECT_EQ(gateway.m_bConnectFailed, 0);
        EXPECT_GT(gateway.m_nPreTunnelLatency, 0);
    }

    // A port that was just free has no listener, so the check cannot connect. The flags are then
    // exactly 0x4000, with neither the chain nor the name bit.
    std::string host = "127.0.0.1:" + std::to_string(kovtest::free_loopback_port());
    CKovGateway gateway(f_.service, host.c_str());
    ASSERT_TRUE(gateway.ProcessGatewayItemHost());
    gateway.GatewayCheckServerCert();
    EXPECT_EQ(gateway.m_nCertFlags, 0x4000u);
    EXPECT_EQ(gateway.m_bConnectFailed, 1);
    EXPECT_FALSE(gateway.IsServerCertVerified());
    std::string error = gateway.m_strLastError.c_str();
    // Which of the three texts appears depends on how the connection attempt ended, so the test
    // accepts any of them and fixes only that a connection error is reported.
    EXPECT_TRUE(error == "Server is not reachable" || error == "TCP connection failed" ||
                error == "TCP connection timed-out")
        << error;
}

TEST_F(GatewayTlsTest, ExternalProbeVerifiesWhatItAccepted) {
    // The probe's connection takes any certificate; chain bit 0 comes only
    // from a certificate that the portal configuration's CA ("tca.cer")
    // issued, never from the presence of that CA alone.
    auto cfg = std::make_shared<CKovPortalCfg>();
    cfg->m_nCutoffTime = 10;
    // Stays true for all the cases, also those whose chain does not verify, so a chain bit derived
    // from this field would show up as a wrong flag in three of the rows.
    cfg->m_bRootCAPresent = true;
    f_.service->SetPortalConfig(cfg);
    for (const CertCase& c : kCertCases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TlsServer> server = Serve(c);
        ASSERT_TRUE(server->running());
        std::string host = "localhost:" + std::to_string(server->port());
        CKovGateway gateway(f_.service, host.c_str());
        // The probe succeeds even with an expired or self-signed certificate, since it measures
        // whether the gateway answers. Callers must look at the flags, not at this result, to
        // learn whether the certificate was good.
        EXPECT_EQ(gateway.ProcessGatewayAsExternal(), 1);
        EXPECT_EQ(gateway.m_nCertFlags, c.probeFlags) << std::hex << gateway.m_nCertFlags;
        EXPECT_EQ(gateway.IsServerCertVerified(), c.probeFlags == 0x3);
        EXPECT_GT(gateway.m_nResponseTime, 0);
    }
}

// Runs the same exchange for two PKCS#12 files. One gateway object makes both attempts of a round,
// so the failed one without a certificate must not spoil the next.
TEST_F(GatewayTlsTest, ClientCertificateFromPfxIsPresented) {
    const TestPki& pki = TestPki::get();
    for (const std::string* pfx : {&pki.client_p12, &pki.client_p12_legacy}) {
        SCOPED_TRACE(*pfx);
        TlsServer::Options options;
        options.cert = pki.leaf;
        options.key = pki.leaf_key;
        // In TLS 1.2 the server rejects a missing client certificate before the handshake
        // completes, so the connection attempt itself fails. In TLS 1.3 the client finishes its
        // side first and would hear of the refusal only later.
        options.version = "-tls1_2";
        // With the capital letter, s_server demands a client certificate instead of merely asking
        // for one; the CA file lets it check the chain of the one it gets.
        options.extra = {"-Verify", "1", "-CAfile", pki.bundle};
        TlsServer server(options);
        ASSERT_TRUE(server.running());
        std::string host = "localhost:" + std::to_string(server.port());
        CKovGateway gateway(f_.service, host.c_str());
        ASSERT_TRUE(gateway.ProcessGatewayItemHost());

        unlink(f_.dir.file("cc.pfx").c_str());
        EXPECT_FALSE(gateway.ProcessGatewayConnection()) << "no client certificate, no connection";

        kovtest::write_file(f_.dir.file("cc.pfx"), kovtest::read_file(*pfx));
        f_.service->SetClientCertPassphrase(pki.client_p12_password.c_str());
        // A start value other than 0 shows that the call really stores its result.
        int status = 99;
        EXPECT_TRUE(gateway.ProcessGatewayConnection(&status));
        EXPECT_EQ(status, 0);
        // Compared for equality, so a further bit in the flags would fail the test too.
        EXPECT_EQ(gateway.m_nCertFlags, KOV_GW_CERT_CHAIN_VERIFIED | KOV_GW_CERT_NAME_MATCHES);
        EXPECT_EQ(gateway.m_bProbed, 1);
        unlink(f_.dir.file("cc.pfx").c_str());
    }
}

TEST_F(GatewayTlsTest, SendNReceiveReadsOnlyProperAnswers) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // The first case splits even the blank line that ends the header, so the end must be searched
    // in the joined data, not in each record. The 500 answer carries "200 OK" in its body, which
    // must not pass for the status. The limit is 16 * 1024 * 1024 = 16777216 bytes: that length is
    // read in full, and one byte more is refused from the header alone.
    struct Case {
        const char* name;
        std::string pieces;
        int rc;
        size_t length;
        // Null for the 16 MB body, where only the length is compared.
        const char* body;
    } cases[] = {
        {"header split across records",
         "[" + text_piece("HTTP/1.1 200 OK\r\nCont") + "," + text_piece("ent-Length: 5\r\n\r") + "," +
             text_piece("\nhello") + "]",
         0, 5, "hello"},
        {"Content-Length:5", "[" + text_piece(ok + "Content-Length:5\r\n\r\nhello") + "]", 0, 5, "hello"},
        {"content-length: 5", "[" + text_piece(ok + "content-length: 5\r\n\r\n") + "," + text_piece("hello") + "]", 0,
         5, "hello"},
        {"302", "[" + text_piece("HTTP/1.1 302 Moved Temporarily\r\nLocation: https://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n") + "]", -1, 0, ""},
        {"500 with a body", "[" + text_piece("HTTP/1.1 500 Server Error\r\nContent-Length: 6\r\n\r\n200 OK") + "]", -1, 0, ""},
        {"no length", "[" + text_piece(ok + "Connection: close\r\n\r\nhello") + "]", -1, 0, ""},
        {"length over the limit", "[" + text_piece(ok + "Content-Length: 16777217\r\n\r\n") + "]", -1, 0, ""},
        {"body shorter than announced", "[" + text_piece(ok + "Content-Length: 10\r\n\r\nhello") + "]", -1, 0, ""},
        {"body longer than announced", "[" + text_piece(ok + "Content-Length: 2\r\n\r\nhello") + "]", -1, 0, ""},
        {"chunked", "[" + text_piece(ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n") + "]", -1, 0, ""},
        {"16 MB body",
         "[" + text_piece(ok + "Content-Length: 16777216\r\n\r\n") + ", {\"repeat\": \"x\", \"count\": 16777216}]", 0,
         16777216, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayPeer peer({c.pieces});
        ASSERT_NE(peer.port(), 0);
        auto gateway = Gateway(peer.port());
        char* answer = nullptr;
        std::string request = "POST /ssl-vpn/agentmessage.esp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc";
        EXPECT_EQ(gateway->SendNReceive(false, request.c_str(), &answer, true), c.rc);
        // The caller owns the answer and frees it with delete[]. It is taken over at once, so a
        // failing ASSERT below does not leak it; a null answer is fine here.
        std::unique_ptr<char[]> owned(answer);
        if (c.rc == 0) {
            ASSERT_NE(answer, nullptr);
            EXPECT_EQ(std::strlen(answer), c.length);
            if (c.body) {
                EXPECT_STREQ(answer, c.body);
            }
        } else {
            // A refused answer leaves no partial body behind, even where five bytes had already
            // arrived, as in the case with the short body.
            EXPECT_EQ(answer, nullptr);
        }
        // Checked for the refused cases as well: the request did reach the peer, so the failure
        // comes from the answer and not from a connection that was never made.
        EXPECT_NE(peer.record().find("agentmessage.esp"), std::string::npos);
    }
}

// No text of a gateway's answers starts a line of the log: the answer to an
// agent message, a status line with a bare line feed, the logout's SAML
// texts; each is logged escaped, its secrets masked.
TEST_F(GatewayTlsTest, NoAnswerTextStartsALogLine) {
    // Builds a one-piece answer from a status line without its line end and a body, and works out
    // Content-Length from the body, so that the planted text does not break the framing.
    auto answer = [](const std::string& head, const std::string& body) {
        return "[" + text_piece(head + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body) + "]";
    };
    // Starts with a line feed and goes on like the head of a log entry. Logged as it came, it
    // would look like an entry of its own.
    const std::string planted = "\nKOVFORGED 01/01/26 00:00:00:000 (T1) Error(  1): planted";
    struct Case {
        const char* name;
        std::string pieces;
        bool logout;  // the exchange is a logout, else an agent message
    } cases[] = {
        {"agent message answer", answer("HTTP/1.1 200 OK", "ok authcookie=SECRETPLANT0" + planted), false},
        {"refused status", answer("HTTP/1.1 500 Refused" + planted, ""), false},
        {"redirect status", answer("HTTP/1.1 302 Moved" + planted, ""), false},
        {"status without a length", "[" + text_piece("HTTP/1.1 200 OK" + planted + "\r\n\r\nok") + "]", false},
        {"logout's SAML texts",
         answer("HTTP/1.1 200 OK", "<response><status>success</status><saml-logout-status>1" + planted +
                                       "</saml-logout-status><saml-logout-method>POST" + planted +
                                       "</saml-logout-method></response>"),
         true},
        {"refused logout",
         answer("HTTP/1.1 200 OK", "<response status=\"error\"><error>no" + planted + "</error></response>"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayPeer peer({c.pieces});
        ASSERT_NE(peer.port(), 0);
        auto gateway = Gateway(peer.port());
        ASSERT_EQ(gateway->SetAuthCookie("message-cookie"), 1);
        kovtest::LogCapture log;
        if (c.logout) {
            // Logout returns early for a gateway that is not logged in, and the answer would then
            // not be read at all.
            gateway->m_bLoggedIn = 1;
            gateway->Logout(nullptr);
        } else {
            gateway->SendMessageToGateway("Agent Disable", "2026-01-01 00:00:00", "comment");
        }
        const std::string all = log.all();
        // Searches for a backslash and an "n" before the word, the escaped form. Without this
        // check the next one would also pass if the answer were not logged at all.
        EXPECT_NE(all.find("\\nKOVFORGED"), std::string::npos) << "the answer's text is logged, escaped\n" << all;
        // Goes through the messages one by one, because the joined log has line feeds of its own
        // between entries.
        for (const std::string& message : log.messages())
            EXPECT_EQ(message.find("\nKOVFORGED"), std::string::npos) << message;
        EXPECT_EQ(all.find("SECRETPLANT0"), std::string::npos);
    }
}

TEST_F(GatewayTlsTest, RequestsGoOnlyToVerifiedOrAcceptedCertificates) {
    const TestPki& pki = TestPki::get();
    const std::string answer = "[" + text_piece("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") + "]";
    {
        // Not verified, nothing accepted: no request leaves the client.
        GatewayPeer peer({answer});
        auto gateway = Gateway(peer.port());
        // The name bit alone is not enough: without the chain bit the gateway counts as not
        // verified, and SendMessageToGateway returns 0.
        gateway->m_nCertFlags = KOV_GW_CERT_NAME_MATCHES;
        ASSERT_EQ(gateway->SetAuthCookie("secret-cookie-1"), 1);
        EXPECT_EQ(gateway->SendMessageToGateway("Agent Disable", "2026-01-01 00:00:00", "c"), 0);
        EXPECT_EQ(peer.record().find("secret-cookie-1"), std::string::npos);
        // Another certificate pinned: the handshake is refused.
        std::string other = der_of(pki.self_signed);
        // The peer presents the leaf certificate while the self-signed one is pinned, so the pin
        // exists but does not match. The cookie must stay out of the record in this case too.
        gateway->PinAcceptedCertificate(reinterpret_cast<const unsigned char*>(other.data()), other.size());
        EXPECT_EQ(gateway->SendMessageToGateway("Agent Disable", "2026-01-01 00:00:00", "c"), 0);
        EXPECT_EQ(peer.record().find("secret-cookie-1"), std::string::npos);
    }
    {
        // The certificate the user accepted: pinned, the request goes.
        GatewayPeer peer({answer});
        auto gateway = Gateway(peer.port());
        // With no flag set, the pin alone must let the request through; the result changes from 0
        // to 1 once the pinned bytes are those of the peer's leaf.
        gateway->m_nCertFlags = 0;
        ASSERT_EQ(gateway->SetAuthCookie("secret-cookie-2"), 1);
        std::string der = der_of(pki.leaf);
        gateway->PinAcceptedCertificate(reinterpret_cast<const unsigned char*>(der.data()), der.size());
        EXPECT_EQ(gateway->SendMessageToGateway("Agent Disable", "2026-01-01 00:00:00", "comment"), 1);
        std::string record = peer.record();
        EXPECT_NE(record.find("authcookie=secret-cookie-2"), std::string::npos) << record;
    }
    {
        // Verified flags, but the peer's chain does not verify here (no
        // tca.cer): refused.
        unlink(f_.dir.file("tca.cer").c_str());
        GatewayPeer peer({answer});
        // Gateway() sets both verified bits, so the check before the request passes and the
        // refusal has to come from the connection's own verification.
        auto gateway = Gateway(peer.port());
        ASSERT_EQ(gateway->SetAuthCookie("secret-cookie-3"), 1);
        EXPECT_EQ(gateway->SendMessageToGateway("Agent Disable", "2026-01-01 00:00:00", "c"), 0);
        EXPECT_EQ(peer.record().find("secret-cookie-3"), std::string::npos);
    }
}

TEST_F(GatewayTlsTest, LogoutRetriesOnceAndSendsItsForm) {
    const std::string success = "<response><status>success</status></response>";
    // The first connection is dropped and the second gets the answer. There is no third entry, so
    // the logout has to succeed on its one retry.
    GatewayPeer peer({"drop", "[" + text_piece("HTTP/1.1 200 OK\r\nContent-Length: " +
                                               std::to_string(success.size()) + "\r\n\r\n" + success) +
                                  "]"});
    ASSERT_NE(peer.port(), 0);
    auto gateway = Gateway(peer.port());
    gateway->m_bLoggedIn = 1;
    gateway->m_pszPortal = kov_strdup("portal.example");
    // The two arguments are the form-encoded and the plain name. The form below must hold the
    // encoded one as it is: encoding it again would give jane%2540corp.
    gateway->UpdateUserName("jane%40corp", "jane@corp");
    ASSERT_EQ(gateway->SetAuthCookie("logout-cookie"), 1);
    // Captured at level 6, the level the dump-log test of the login uses too, so that the check
    // for the cookie covers the detailed output.
    kovtest::LogCapture log(6);
    EXPECT_EQ(gateway->Logout(nullptr), 0);
    EXPECT_EQ(gateway->m_bLoggedIn, 0);
    EXPECT_TRUE(log.contains("Retry logout"));
    EXPECT_FALSE(log.contains("logout-cookie")) << "the cookie never reaches the log";

    std::string record = peer.record();
    size_t first = record.find("logout.esp");
    ASSERT_NE(first, std::string::npos);
    // The search starts one character after the first hit, so it finds a second request and not
    // the same one again.
    EXPECT_NE(record.find("logout.esp", first + 1), std::string::npos) << "sent twice";
    // Content-Length is the body's real length.
    std::string body = "user=jane%40corp&portal=portal.example&authcookie=logout-cookie&domain=";
    EXPECT_NE(record.find(body), std::string::npos) << record;
    size_t at = record.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos);
    // The record is JSON, so the line end after the number is written with backslashes. The
    // conversion stops at the first of them and yields just the digits.
    size_t length = std::stoul(record.substr(at + 16));
    // In the record the blank line is eight characters, four escapes of two characters each, hence
    // the 8 to reach the body. The body ends at the quote and brace that close the JSON string. It
    // holds nothing that JSON escapes, so its length in the record equals the number of bytes
    // sent.
    size_t start = record.find("\\r\\n\\r\\n", at) + 8;
    size_t end = record.find("\"}", start);
    EXPECT_EQ(length, end - start);

    // Nothing to do once logged out.
    EXPECT_EQ(gateway->Logout(nullptr), 0);
    // The second logout also returns 0, but by the early exit: the peer has no answer left for it.
    EXPECT_TRUE(log.contains("not log in yet"));
}

// Without a portal root CA ("tca.cer") the login trusts the certificate
// through the private ROOT store; the logout trusts that same certificate
// and reaches the gateway, so the session does not stay valid.
TEST_F(GatewayTlsTest, LogoutTrustsTheCertificateTheLoginVerified) {
    const TestPki& pki = TestPki::get();
    unlink(f_.dir.file("tca.cer").c_str());
    // Both issuers go into the store, so the chain can be built up to the root even though the
    // portal's CA file is gone.
    kovplatform::CertStore::root().add_encoded_certificate(kovtest::read_file(pki.root));
    kovplatform::CertStore::root().add_encoded_certificate(kovtest::read_file(pki.intermediate));
    const std::string prelogin = "<prelogin-response><status>Success</status></prelogin-response>";
    const std::string success = "<response><status>success</status></response>";
    auto ok = [](const std::string& body) {
        return "[" +
               text_piece("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body) +
               "]";
    };
    // The order matters: the first connection is the pre-login, the second the logout. An extra
    // connection in between would use up the logout's answer.
    GatewayPeer peer({ok(prelogin), ok(success)});
    ASSERT_NE(peer.port(), 0);
    auto gateway = Gateway(peer.port());
    gateway->m_nCertFlags = KOV_GW_CERT_NAME_MATCHES;  // the chain did not verify against "tca.cer"
    void* session = f_.service->CreateHTTPSession();
    ASSERT_NE(session, nullptr);
    int status = 0;
    const std::string body = "tmp=tmp";
    // The gateway is handed to the request, and the test itself pins nothing. What lets the later
    // logout accept the certificate must therefore come out of this exchange.
    char* answer = f_.service->GetHttpResponse(session, "127.0.0.1", "127.0.0.1", peer.port(), "/ssl-vpn/prelogin.esp",
                                               body.c_str(), static_cast<int>(body.size()), 5, &status, 1, nullptr,
                                               nullptr, nullptr, gateway.get(), 0);
    ASSERT_NE(answer, nullptr) << "the strict request verifies through the ROOT store";
    // The answer belongs to the caller and was allocated as an array.
    delete[] answer;
    f_.service->DestroyHTTPSession(session);
    gateway->m_bLoggedIn = 1;
    gateway->m_pszPortal = kov_strdup("portal.example");
    ASSERT_EQ(gateway->SetAuthCookie("logout-cookie"), 1);
    EXPECT_EQ(gateway->Logout(nullptr), 0);
    EXPECT_NE(peer.record().find("logout.esp"), std::string::npos) << peer.record();
}

TEST_F(GatewayTlsTest, LogoutStatusAsChildAttributeOrText) {
    struct Case {
        const char* answer;
        int result;
    };
    // The status may stand in a child element, an attribute or the element's own text. All three
    // forms must give 0, and the error form gives -1.
    const Case cases[] = {
        {"<response><status>success</status></response>", 0},
        {"<response status=\"success\"></response>", 0},
        {"<response>success</response>", 0},
        {"<response status=\"error\"><error>no session</error></response>", -1},
    };
    for (const Case& c : cases) {
        const std::string body = c.answer;
        GatewayPeer peer({"[" + text_piece("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                           "\r\n\r\n" + body) +
                          "]"});
        ASSERT_NE(peer.port(), 0);
        auto gateway = Gateway(peer.port());
        gateway->m_bLoggedIn = 1;
        ASSERT_EQ(gateway->SetAuthCookie("logout-cookie"), 1);
        EXPECT_EQ(gateway->Logout(nullptr), c.result) << c.answer;
        // Holds for the refused logout too: the client treats itself as logged out even when the
        // gateway reports an error, and the error shows only in the return value.
        EXPECT_EQ(gateway->m_bLoggedIn, 0) << c.answer;
    }
}

TEST_F(GatewayTlsTest, RequestThroughTinyproxy) {
    kovtest::TinyproxyPeer proxy(kovtest::TinyproxyPeer::Options{});
    ASSERT_TRUE(proxy.ready());
    GatewayPeer peer({"[" + text_piece("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied") + "]"});
    auto gateway = Gateway(peer.port());
    // Zero-initialised, so the fields the test does not set hold no random values when SetProxy
    // reads the structure.
    ProxyParams params{};
    std::strcpy(params.host, "127.0.0.1");
    params.port = proxy.port();
    gateway->SetProxy(&params);
    char* answer = nullptr;
    EXPECT_EQ(gateway->SendNReceive(false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", &answer, false), 0);
    std::unique_ptr<char[]> owned(answer);
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer, "proxied");

    // The proxy really carries the request: with none listening, nothing goes.
    params.port = kovtest::free_loopback_port();
    gateway->SetProxy(&params);
    // A separate pointer, because the earlier one still refers to the buffer that is already owned
    // above.
    char* none = nullptr;
    EXPECT_EQ(gateway->SendNReceive(false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", &none, false), -1);
    EXPECT_EQ(none, nullptr);
}

}  // namespace
